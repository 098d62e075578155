/*
 * Computes the MD5 values of HTTP-style digest authentication as lower-case hex. DigestCalcHA1
 * runs first, and its hex result is the ha1 input of DigestCalcResponse, which combines it with
 * the nonce values and a hash of method and URI.
 */
#include "digest.h"

#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "md5.h"

namespace {

void upd(MD5_CTX *c, const char *s)
{
    if (s)
        MD5Update(c, s, strlen(s));
}

void colon(MD5_CTX *c) { MD5Update(c, ":", 1); }

// The texts with a colon between each two (a null one adds only its colon).
void joined(MD5_CTX *c, std::initializer_list<const char *> texts)
{
    // The colon depends on position, not content: "u", null, "p" gives "u::p", so a missing text
    // keeps its place.
    bool first = true;
    for (const char *s : texts) {
        if (!first)
            colon(c);
        first = false;
        upd(c, s);
    }
}

} // namespace

extern "C" void CvtHex(const HASH bin, HASHHEX hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; ++i) {
        hex[i * 2] = digits[(bin[i] >> 4) & 0xf];
        hex[i * 2 + 1] = digits[bin[i] & 0xf];
    }
    hex[HASHHEXLEN] = '\0';
}

extern "C" void DigestCalcHA1(const char *alg, const char *user_name, const char *realm, const char *password,
                              const char *nonce, const char *cnonce, HASHHEX session_key)
{
    MD5_CTX c;
    HASH ha1;
    MD5Init(&c);
    joined(&c, {user_name, realm, password});
    MD5Final(ha1, &c);
    if (alg && strcasecmp(alg, "md5-sess") == 0) {
        MD5Init(&c);
        // The session variant hashes the 16 raw bytes of the first hash, not their hex form.
        MD5Update(&c, ha1, HASHLEN);
        colon(&c);
        joined(&c, {nonce, cnonce});
        MD5Final(ha1, &c);
    }
    CvtHex(ha1, session_key);
    // The first hash stands for the password: leave no copy on the stack.
    memset(ha1, 0, sizeof ha1);
    memset(&c, 0, sizeof c);
}

extern "C" void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nonce_count, const char *cnonce,
                                   const char *qop, const char *method, const char *digest_uri, const HASHHEX hentity,
                                   HASHHEX response)
{
    MD5_CTX c;
    HASH h;
    HASHHEX ha2hex;
    MD5Init(&c);
    joined(&c, {method, digest_uri});
    // Only auth-int brings the body hash in; for other values hentity is ignored and may be null.
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        colon(&c);
        upd(&c, hentity);
    }
    MD5Final(h, &c);
    CvtHex(h, ha2hex);

    MD5Init(&c);
    // Here the hash goes in as its 32 hex digits, so ha1 must be a full CvtHex result.
    MD5Update(&c, ha1, HASHHEXLEN);
    colon(&c);
    upd(&c, nonce);
    colon(&c);
    // A null or empty qop selects the short form, ha1:nonce:ha2, without count and cnonce.
    if (qop && *qop) {
        joined(&c, {nonce_count, cnonce, qop});
        colon(&c);
    }
    MD5Update(&c, ha2hex, HASHHEXLEN);
    MD5Final(h, &c);
    CvtHex(h, response);
    memset(&c, 0, sizeof c);
}
