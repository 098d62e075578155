// MD5 message digest (RFC 1321).
#ifndef SRC_MD5_H
#define SRC_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5_CTX {
    uint32_t state[4];        // A, B, C, D
    uint32_t count[2];        // number of bits, low word first
    unsigned char buffer[64]; // input block being filled
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const void *data, size_t len);
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);
// One 64-byte block into the state.
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
// Init, update and final in one call.
void MD5(const void *data, size_t len, unsigned char digest[16]);

#ifdef __cplusplus
}
#endif

#endif
