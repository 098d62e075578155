/*
 * Enciphers and deciphers buffers with XTEA in 8-byte blocks, and wraps a text in a padded frame
 * that fits those blocks. The frame functions go through fast_encrypt and fast_decrypt to
 * run_blocks, which reads the shared gs_fast_key on each call. A key set with set_crypto_key
 * therefore applies from the next call on, to both directions.
 */
#include "fastcrypt.h"

#include <string.h>

unsigned char gs_fast_key[16] = {'G', 'W', '-', 'X', 'T', 'E', 'A', '-', 'K', 'E', 'Y', '-', '0', '0', '0', '1'};

namespace {

const uint32_t kDelta = 0x9E3779B9u;
const unsigned kCycles = 8;

uint32_t get_be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

void key_words(uint32_t k[4])
{
    for (int i = 0; i < 4; i++) {
        const unsigned char *p = gs_fast_key + 4 * i;
        // Key words are read little-endian while the data words in run_blocks are big-endian; both
        // ends must keep this mix.
        k[i] = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    }
}

int run_blocks(const unsigned char *in, int length, unsigned char *out, bool enc)
{
    if (length < 0 || length % 8 != 0 || (length && (!in || !out)))
        return -1;
    uint32_t k[4];
    key_words(k);
    for (int off = 0; off < length; off += 8) {
        // Both words are loaded before either is stored, which lets out be the same buffer as in.
        uint32_t v[2] = {get_be32(in + off), get_be32(in + off + 4)};
        if (enc)
            xtea_encipher(v, k, kCycles);
        else
            xtea_decipher(v, k, kCycles);
        put_be32(out + off, v[0]);
        put_be32(out + off + 4, v[1]);
    }
    return 0;
}

} // namespace

extern "C" void xtea_encipher(uint32_t v[2], const uint32_t key[4], unsigned cycles)
{
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (unsigned i = 0; i < cycles; i++) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += kDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

extern "C" void xtea_decipher(uint32_t v[2], const uint32_t key[4], unsigned cycles)
{
    // Starts from the sum that xtea_encipher ends with, modulo 2^32 (0xF1BBCDC8 for 8 cycles), and
    // undoes its steps in reverse order.
    uint32_t v0 = v[0], v1 = v[1], sum = kDelta * cycles;
    for (unsigned i = 0; i < cycles; i++) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kDelta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

extern "C" int fast_encrypt(const unsigned char *in, int length, unsigned char *out)
{
    return run_blocks(in, length, out, true);
}

extern "C" int fast_decrypt(const unsigned char *in, int length, unsigned char *out)
{
    return run_blocks(in, length, out, false);
}

extern "C" int set_crypto_key(const unsigned char *key, int count)
{
    if (!key || count != 4)
        return -1;
    memcpy(gs_fast_key, key, sizeof gs_fast_key);
    return 0;
}

extern "C" int fast_frame_length(int n)
{
    if (n < 0)
        return -1;
    // The padding is 1 to 8 bytes, never 0: n = 5 gives 5 + 2 + 1 = 8, and n = 7 gives 7 + 8 + 1 =
    // 16.
    return n + (8 - (n + 1) % 8) + 1;
}

extern "C" int fast_frame_encode(const unsigned char *text, int n, unsigned char *out, int outsize)
{
    if (n < 0 || (n && !text) || !out || n > outsize)
        return -1;
    int total = fast_frame_length(n);
    if (total > outsize)
        return -1;
    int pad = total - n - 1;
    memset(out, ' ', (size_t)pad);
    if (n)
        memcpy(out + pad, text, (size_t)n);
    out[pad + n] = 0;
    return fast_encrypt(out, total, out) == 0 ? total : -1;
}

extern "C" int fast_frame_decode(unsigned char *buf, int length)
{
    if (!buf || length <= 0 || fast_decrypt(buf, length, buf) != 0)
        return -1;
    int start = 0;
    while (start < length && buf[start] == ' ')
        start++;
    int n = length - start;
    memmove(buf, buf + start, (size_t)n);
    // A frame of nothing but spaces leaves n at 0, and the first test then keeps buf[-1] from
    // being read.
    if (n > 0 && buf[n - 1] == 0)
        n--;
    return n;
}
