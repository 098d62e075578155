// The "fast" datagram scrambler: XTEA with 8 cycles on independent 8-byte
// blocks, and the frame (leading spaces, text, NUL) it is sent in.
#ifndef SRC_FASTCRYPT_H
#define SRC_FASTCRYPT_H

#include <stdint.h>

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

// --fast-crypt.
// The 128-bit key, four 32-bit words stored little-endian. Both ends must
// share it; the default is built in, set_crypto_key replaces it.
extern unsigned char gs_fast_key[16];

// Enciphers / deciphers length bytes block by block into out (may be in).
// 0, or -1 (nothing written) when length is not a multiple of 8.
int fast_encrypt(const unsigned char *in, int length, unsigned char *out);
int fast_decrypt(const unsigned char *in, int length, unsigned char *out);
// Replaces the key when count is 4 (words); 0, else -1.
int set_crypto_key(const unsigned char *key, int count);

// XTEA on one block (v[0], v[1]) with the given number of cycles.
void xtea_encipher(uint32_t v[2], const uint32_t key[4], unsigned cycles);
void xtea_decipher(uint32_t v[2], const uint32_t key[4], unsigned cycles);

// Frame of a text of n bytes: n + P + 1 bytes, P = 8 - ((n + 1) mod 8).
int fast_frame_length(int n);
// Builds the frame of text into out and enciphers it: the frame length,
// or -1 when n < 0 or the frame does not fit outsize. out may not overlap text.
int fast_frame_encode(const unsigned char *text, int n, unsigned char *out, int outsize);
// Deciphers a received frame in place, drops its leading spaces and one
// trailing NUL and moves the text to the front: the text length, or -1
// (buffer untouched) when length is not a positive multiple of 8.
int fast_frame_decode(unsigned char *buf, int length);

#ifdef __cplusplus
}
#endif

#endif
