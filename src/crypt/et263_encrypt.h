// The et263 datagram scrambler: byte-order swaps over the first bytes of a
// datagram. Every transform is its own inverse.
#ifndef SRC_ET263_ENCRYPT_H
#define SRC_ET263_ENCRYPT_H

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct et263_converter et263_converter;

typedef struct et263_converter_ops {
    void (*release)(et263_converter *c);
    // buffer, length, depth: 0, or -1 when the depth is too small.
    int (*transform)(et263_converter *c, unsigned char *buf, int length, int depth);
    int (*transform2)(et263_converter *c, unsigned char *buf, int length, int depth);
} et263_converter_ops;

struct et263_converter {
    const et263_converter_ops *ops;
};

extern const et263_converter_ops convert_16_ops;
extern const et263_converter_ops convert_8_ops;
extern const et263_converter_ops parity_exchange_16_ops;
extern const et263_converter_ops parity_exchange_8_ops;

et263_converter *create_convert_16(void);
et263_converter *create_convert_8(void);
et263_converter *create_parity_exchange_16(void);
et263_converter *create_parity_exchange_8(void);

// The process's converter, made on first use from gi_et263_crypt_t.
extern et263_converter *encryptent;

// --et263-crypt, --et263-crypt-type (1 to 4), --et263-crypt-dep (bytes).

// Converts in place when gi_et263_crypt is set: 0, or -1 when the depth
// setting is too small or no converter can be made (nothing done).
int et263_crypt(unsigned char *buf, int length);

// Releases the process's converter so that the next use makes a new one
// from the current type (tests, and a changed type at run time).
void et263_crypt_reset(void);

#ifdef __cplusplus
}
#endif

#endif
