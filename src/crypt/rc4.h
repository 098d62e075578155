// RC4 stream cipher, shared by the datagram transport and the rc4 and vos
// scramblers, and the rc4 scrambler's settings.
#ifndef SRC_RC4_H
#define SRC_RC4_H

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rc4_state {
    int x;      // index i of the generator
    int y;      // index j
    int S[256]; // the permutation, one value per cell
} rc4_state;

// Key schedule. An empty (or absent) key acts as a key of one 0x00 byte.
void rc4_setup(rc4_state *s, const unsigned char *key, int length);
// XORs buf in place with the keystream and advances the state.
void rc4_crypt(rc4_state *s, unsigned char *buf, int length);

// --rc4-crypt and --rc4-key. The key text (without its NUL) keys a fresh
// state for every datagram in both directions.

#ifdef __cplusplus
}
#endif

#endif
