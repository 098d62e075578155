/*
 * Scrambles and restores datagrams by XOR with a table row and a factor, both picked afresh for
 * each datagram and sent in clear in its first two bytes. VULM_Secret and VULM_DeSecret do the
 * pass between separate buffers, and avs_encrypt and avs_decrypt wrap them for callers that want
 * the result in their own buffer. The length field is scrambled along with the payload, so a match
 * after unmasking is how a datagram is recognised. Both ends need the same Secret_Data, in place
 * before the first datagram.
 */
#include "avscrypt.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <vector>

#include "gw_random.h"
#include "log.h"

namespace {

const int kHeader = 4;
// The length field has 16 bits and counts the header, which leaves at most 65531 bytes of payload.
const int kMaxTotal = 0xffff;

// The built-in table: a fixed xorshift sequence, the same on every build.
constexpr std::array<unsigned char, 4096> default_table()
{
    std::array<unsigned char, 4096> t{};
    uint32_t x = 0x5ec2e7dau;
    for (size_t i = 0; i < t.size(); i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        t[i] = (unsigned char)(x >> 24);
    }
    return t;
}

constexpr std::array<unsigned char, 4096> kDefaultTable = default_table();

// Row and factor of each datagram come from a generator of our own, so
// that nothing here touches the C library's rand() state.
struct row_generator {
    uint64_t s = 0;
    bool seeded = false;
    unsigned next()
    {
        if (!seeded) {
            // Seeded on first use from two 32-bit random values; later calls only step the state.
            s = (uint64_t)gw_random_u32() << 32 | gw_random_u32();
            seeded = true;
        }
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (unsigned)((z ^ (z >> 31)) & 0xff);
    }
} g_gen;

inline unsigned char mask(int row, int factor, int off)
{
    // Masking starts at offset 2, so that byte uses column 0 of the row. With row 3, offset 2
    // takes table byte 48, offset 17 byte 63, and offset 18 is back at 48.
    return (unsigned char)(Secret_Data[(row & 0xff) * 16 + (off - 2) % 16] ^ (factor & 0xff));
}

} // namespace

unsigned char Secret_Data[4096];
// The copy runs during static initialisation, so a replacement table must be written after that or
// it would be overwritten.
static const bool s_table_ready = (memcpy(Secret_Data, kDefaultTable.data(), sizeof Secret_Data), true);

extern "C" int VULM_Secret(const unsigned char *in, int length, int SCNo, int Factor, unsigned char *out)
{
    (void)s_table_ready;
    if (length < 0 || length > kMaxTotal - kHeader || !out || (length && !in))
        return -1;
    int total = length + kHeader;
    out[0] = (unsigned char)SCNo;
    out[1] = (unsigned char)Factor;
    out[2] = (unsigned char)(total >> 8);
    out[3] = (unsigned char)total;
    if (length)
        memcpy(out + kHeader, in, (size_t)length);
    // Starts at 2 to leave row and factor readable for the receiver. A 10-byte payload has length
    // bytes 00 0e, and these are masked too.
    for (int off = 2; off < total; off++)
        out[off] ^= mask(SCNo, Factor, off);
    return 0;
}

extern "C" int VULM_DeSecret(const unsigned char *in, int length, unsigned char *out)
{
    if (!in || !out || length < kHeader)
        return 0;
    int row = in[0], factor = in[1];
    out[0] = in[0];
    out[1] = in[1];
    for (int off = 2; off < length; off++)
        out[off] = in[off] ^ mask(row, factor, off);
    // The loop above has already unmasked both length bytes. out is filled even when the lengths
    // differ, so it means something only with result 1.
    int raw = out[2] << 8 | out[3];
    klog("SCNo=%d Factor=%d raw_len=%d len=%d", row, factor, raw, length);
    return raw == length ? 1 : 0;
}

extern "C" int avs_encrypt(char **buf, int length)
{
    if (!buf || length < 0 || length > kMaxTotal - kHeader || (length && !*buf))
        return -1;
    if (length == 0)
        return 0;
    int row = (int)g_gen.next();
    int factor = (int)g_gen.next();
    unsigned char *out = static_cast<unsigned char *>(malloc((size_t)length + kHeader));
    if (!out)
        return -1;
    // The result needs no test, since the checks above cover its failure cases. The old buffer is
    // freed only after this, because it is the input.
    VULM_Secret(reinterpret_cast<const unsigned char *>(*buf), length, row, factor, out);
    free(*buf);
    *buf = reinterpret_cast<char *>(out);
    klog("SCNo=%d Factor=%d", row, factor);
    return length + kHeader;
}

extern "C" int avs_decrypt(char *buf, int length)
{
    if (!buf || length <= kHeader)
        return 0;
    // Unmasking into a scratch buffer keeps buf unchanged when the length does not match.
    std::vector<unsigned char> plain((size_t)length);
    if (!VULM_DeSecret(reinterpret_cast<const unsigned char *>(buf), length, plain.data()))
        return 0;
    memset(buf, 0, (size_t)length);
    memcpy(buf, plain.data() + kHeader, (size_t)length - kHeader);
    return 1;
}

extern "C" int check_packet(const unsigned char *buf, int length)
{
    if (!buf || length <= kHeader)
        return 0;
    // Unmasks just the two length bytes, so a datagram can be recognised without a copy or a full
    // pass.
    int hi = buf[2] ^ mask(buf[0], buf[1], 2);
    int lo = buf[3] ^ mask(buf[0], buf[1], 3);
    return (hi << 8 | lo) == length ? 1 : 0;
}

extern "C" void dump(const unsigned char *bytes, int length)
{
    for (int i = 0; bytes && i < length; i++)
        printf("%x ", bytes[i]);
    printf("\n");
}
