// The avs datagram scrambler: a 4-byte header (row, factor, length) and an
// XOR with one 16-byte row of a shared table and a one-byte factor.
#ifndef SRC_AVSCRYPT_H
#define SRC_AVSCRYPT_H

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

// --avs-crypt.
// The XOR table, 256 rows of 16 bytes. Both ends must share it; it starts
// with the built-in default and may be replaced before use.
extern unsigned char Secret_Data[4096];

// Replaces *buf (malloc memory) with the scrambled datagram of its first
// length bytes: the new length (length + 4), 0 for length 0, -1 when the
// length does not fit the header or memory runs out (*buf untouched).
int avs_encrypt(char **buf, int length);
// 1 when buf is an avs datagram of that length: the payload (length - 4
// bytes) is then at the start and the rest is zero. 0 otherwise, untouched.
int avs_decrypt(char *buf, int length);

// The XOR pass: writes the datagram of the length-byte payload in (header
// included, length + 4 bytes) to out. 0, or -1 when it does not fit.
int VULM_Secret(const unsigned char *in, int length, int SCNo, int Factor, unsigned char *out);
// The inverse pass over a whole datagram into out (length bytes, header
// un-XORed as well): 1 when its length field equals length, else 0.
int VULM_DeSecret(const unsigned char *in, int length, unsigned char *out);
// 1 when buf (more than 4 bytes) carries an avs header of that length.
int check_packet(const unsigned char *buf, int length);
// Prints the bytes as "%x " each, then a newline, to standard output.
void dump(const unsigned char *bytes, int length);

#ifdef __cplusplus
}
#endif

#endif
