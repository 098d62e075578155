/*
 * Scrambles a datagram by replacing each payload byte through a fixed table behind a 4-byte
 * header, and reverses this on the way in. Both directions first call ensure_context, which makes
 * the shared context and, through it, the two tables. The tables are built once from
 * gi_n2c_map_mult, so a later change of the multiplier has no effect.
 */
#include "n2c_crypt.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"

int gi_n2c_map_mult = 157;
n2c_crypt_context *n2c_crypt = nullptr;
unsigned char EncodeMapTable[512];
unsigned char DecodeMapTable[512];
int MapSize = 0;

namespace {

const int kHeader = 4;
const int kType = 1;

bool ensure_context()
{
    if (!n2c_crypt)
        n2c_crypt = create_n2c_crypt();
    return n2c_crypt != nullptr;
}

bool grow(n2c_crypt_context *c, int size)
{
    if (c->size >= size)
        return true;
    unsigned char *p = static_cast<unsigned char *>(realloc(c->buf, (size_t)size));
    if (!p)
        return false;
    c->buf = p;
    c->size = size;
    return true;
}

} // namespace

extern "C" int init_security_map(int mode)
{
    if (MapSize != 0)
        return 0;
    if (mode != 1) {
        klog("Unknown map mode %d", mode);
        return -1;
    }
    // Take the values out of an ordered pool one by one, each at a place
    // given by the step and the multiplier.
    unsigned char pool[256];
    for (int i = 0; i < 256; i++)
        pool[i] = (unsigned char)i;
    uint32_t mult = (uint32_t)gi_n2c_map_mult;
    for (int j = 0; j < 256; j++) {
        uint32_t left = 256u - (uint32_t)j;
        // left shrinks with the pool, so pos stays inside it. With multiplier 157, j = 0 takes
        // place 157 and j = 1 takes 314 % 255 = 59, so bytes 0 and 1 map to 157 and 59.
        uint32_t pos = ((uint32_t)(j + 1) * mult) % left;
        unsigned char v = pool[pos];
        // Closing the gap makes each value come out exactly once, which is what lets
        // DecodeMapTable be the inverse.
        memmove(pool + pos, pool + pos + 1, left - pos - 1);
        EncodeMapTable[j] = v;
        DecodeMapTable[v] = (unsigned char)j;
    }
    MapSize = 256;
    return 0;
}

extern "C" n2c_crypt_context *create_n2c_crypt(void)
{
    if (init_security_map(1) != 0)
        return nullptr;
    n2c_crypt_context *c = static_cast<n2c_crypt_context *>(calloc(1, sizeof *c));
    if (!c)
        return nullptr;
    c->type = kType;
    return c;
}

extern "C" int n2c_encrypt(char **buf, int length)
{
    if (!ensure_context())
        return -1;
    if (length <= 0) {
        klog("Encode error: code: : %d", length);
        return -1;
    }
    // The header has 16 bits for the payload length, hence the limit of 0xffff.
    if (!buf || !*buf || length > 0xffff || !grow(n2c_crypt, length + kHeader))
        return -1;
    unsigned char *out = n2c_crypt->buf;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(*buf);
    out[0] = 0;
    out[1] = kType;
    out[2] = (unsigned char)(length >> 8);
    out[3] = (unsigned char)length;
    for (int i = 0; i < length; i++)
        out[kHeader + i] = EncodeMapTable[in[i]];
    // The caller gets a copy because the context keeps its own buffer for the next datagram.
    char *copy = static_cast<char *>(malloc((size_t)length + kHeader + 1));
    if (!copy)
        return -1;
    memcpy(copy, out, (size_t)length + kHeader);
    copy[length + kHeader] = 0;
    free(*buf);
    *buf = copy;
    return length + kHeader;
}

extern "C" int n2c_decrypt(char **buf, int length)
{
    if (!ensure_context())
        return -1;
    // Any datagram with a valid header and at least one payload byte is
    // taken, so that every text the sending side scrambles comes back.
    unsigned char *p = buf ? reinterpret_cast<unsigned char *>(*buf) : nullptr;
    if (!p || length <= kHeader || (p[0] << 8 | p[1]) != kType || (p[2] << 8 | p[3]) != length - kHeader) {
        klog("FUNCTION FAILED");
        return -1;
    }
    int n = length - kHeader;
    // Reading runs four bytes ahead of writing, so decoding and moving to the front can share one
    // pass.
    for (int i = 0; i < n; i++)
        p[i] = DecodeMapTable[p[kHeader + i]];
    return n;
}
