// MD5 as RFC 1321 describes it: 64-byte blocks, four rounds of sixteen steps.
#include "md5.h"

#include <string.h>

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Shift amounts per round, four per round.
const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * |sin(i + 1)|).
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Writes each word low byte first, whatever the byte order of the machine: 0x67452301 becomes 01
// 23 45 67.
void encode_le(unsigned char *out, const uint32_t *in, size_t words)
{
    for (size_t i = 0; i < words; i++) {
        out[4 * i] = (unsigned char)in[i];
        out[4 * i + 1] = (unsigned char)(in[i] >> 8);
        out[4 * i + 2] = (unsigned char)(in[i] >> 16);
        out[4 * i + 3] = (unsigned char)(in[i] >> 24);
    }
}

} // namespace

extern "C" {

void MD5Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[4 * i] | ((uint32_t)block[4 * i + 1] << 8) | ((uint32_t)block[4 * i + 2] << 16) |
               ((uint32_t)block[4 * i + 3] << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        switch (i / 16) {
        case 0:
            f = F(b, c, d);
            k = i;
            break;
        case 1:
            f = G(b, c, d);
            // Each later round visits all sixteen words in another order: here i = 16, 17, 18 pick
            // words 1, 6, 11.
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = H(b, c, d);
            k = (3 * i + 5) % 16;
            break;
        default:
            f = I(b, c, d);
            k = (7 * i) % 16;
            break;
        }
        // The four registers shift by one place per step and only b gets a new value. t holds the
        // old d, which may become a only after the old a has been used.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + x[k] + kT[i], kShift[i / 16][i % 4]);
        a = t;
    }
    // The result is added to the state the block started from, so blocks must be processed in
    // message order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(MD5_CTX *ctx)
{
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void MD5Update(MD5_CTX *ctx, const void *data, size_t len)
{
    const unsigned char *in = static_cast<const unsigned char *>(data);
    // The fill of the buffer is not stored but derived from the bit count: 67 bytes are 536 bits,
    // and 536 >> 3 masked with 0x3f is 3.
    size_t used = (ctx->count[0] >> 3) & 0x3f;
    // Joining the two halves lets a carry pass from the low word to the high one.
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)len << 3);
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);
    size_t room = 64 - used;
    size_t i = 0;
    // The buffered bytes are completed to a block first, then whole blocks are taken straight from
    // the input, and the rest waits in the buffer. With 10 bytes buffered and 200 new ones, 54
    // fill the block, two blocks of 64 follow and 18 are kept.
    if (len >= room) {
        memcpy(ctx->buffer + used, in, room);
        MD5Transform(ctx->state, ctx->buffer);
        for (i = room; i + 63 < len; i += 64)
            MD5Transform(ctx->state, in + i);
        used = 0;
    }
    if (len > i)
        memcpy(ctx->buffer + used, in + i, len - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX *ctx)
{
    unsigned char bits[8];
    // The length is saved before padding, since the MD5Update calls below add to the count.
    encode_le(bits, ctx->count, 2);
    size_t used = (ctx->count[0] >> 3) & 0x3f;
    static const unsigned char pad[64] = {0x80};
    // Pads to 8 bytes short of a block end, with at least one byte: 55 used bytes need 1, while 56
    // need 64 and run into a further block.
    MD5Update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    MD5Update(ctx, bits, 8);
    encode_le(digest, ctx->state, 4);
    // This clears the starting values too, so MD5Init must run before the context is used again.
    memset(ctx, 0, sizeof *ctx);
}

void MD5(const void *data, size_t len, unsigned char digest[16])
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len);
    MD5Final(digest, &ctx);
}

} // extern "C"
