// HTTP digest computations for SIP authentication (RFC 2617 over MD5).
#ifndef SRC_DIGEST_H
#define SRC_DIGEST_H

#ifdef __cplusplus
extern "C" {
#endif

#define HASHLEN 16
typedef unsigned char HASH[HASHLEN];
#define HASHHEXLEN 32
typedef char HASHHEX[HASHHEXLEN + 1];

// 16 bytes to 32 lower-case hex characters and a NUL.
void CvtHex(const HASH bin, HASHHEX hex);

// H(user:realm:password), or for "md5-sess" (any case) H(H(...):nonce:cnonce).
// Null texts count as empty.
void DigestCalcHA1(const char *alg, const char *user_name, const char *realm, const char *password, const char *nonce,
                   const char *cnonce, HASHHEX session_key);

// The request-digest. qop null or empty: H(HA1:nonce:HA2); else
// H(HA1:nonce:nc:cnonce:qop:HA2). HA2 = H(method:uri), with ":" and the
// entity hash appended for qop "auth-int" (any case).
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nonce_count, const char *cnonce,
                        const char *qop, const char *method, const char *digest_uri, const HASHHEX hentity,
                        HASHHEX response);

#ifdef __cplusplus
}
#endif

#endif
