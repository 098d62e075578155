// The n2c datagram scrambler: a 4-byte header (type 1, payload length) and
// a fixed byte substitution of the payload.
#ifndef SRC_N2C_CRYPT_H
#define SRC_N2C_CRYPT_H

#include <stdint.h>

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct n2c_crypt_context {
    uint16_t type;      // 1
    unsigned char *buf; // output buffer, owned
    int size;           // its size
} n2c_crypt_context;

// --n2c-crypt.
// The multiplier of the substitution rule. Both ends must share it; read
// once, when the tables are built.
extern int gi_n2c_map_mult;

// The process's context, made on first use.
extern n2c_crypt_context *n2c_crypt;

extern unsigned char EncodeMapTable[512];
extern unsigned char DecodeMapTable[512];
// Entries in each table: 256 once init_security_map has built them, else 0.
extern int MapSize;

// Builds the tables (mode 1) unless they are built: 0, or -1 for another mode.
int init_security_map(int mode);
// A new context of type 1 with the tables built; null without memory.
n2c_crypt_context *create_n2c_crypt(void);

// Replaces *buf (malloc memory) with the scrambled datagram of its first
// length bytes, followed by a NUL: length + 4, or -1 (*buf untouched).
int n2c_encrypt(char **buf, int length);
// Unscrambles the datagram in *buf in place, payload moved to the front:
// the payload length, or -1 (untouched) when it is not an n2c datagram.
int n2c_decrypt(char **buf, int length);

#ifdef __cplusplus
}
#endif

#endif
