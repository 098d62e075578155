// Datagram scramblers: known answers, framing, lengths and round trips.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avscrypt.h"
#include "et263_encrypt.h"
#include "fastcrypt.h"
#include "n2c_crypt.h"
#include "rc4.h"

namespace {

using bytes = std::vector<unsigned char>;

// Takes two digits at a time and skips spaces between bytes. A single digit left at the end is
// dropped, so "0a1" gives one byte, and text that is not hex makes std::stoi throw.
bytes hex(const char *h)
{
    bytes out;
    for (const char *p = h; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back((unsigned char)std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

// Repeatable data: byte i is seed * 31 + i * 7 + i / 8, cut to eight bits, so seed 1 starts 31,
// 38, 45. Without the i / 8 term the bytes would repeat after 256.
bytes pattern(int n, unsigned seed = 1)
{
    bytes b((size_t)n);
    for (int i = 0; i < n; i++)
        b[(size_t)i] = (unsigned char)(seed * 31 + (unsigned)i * 7 + ((unsigned)i >> 3));
    return b;
}

// The avs and n2c encoders take the address of the pointer and return a datagram 4 bytes longer,
// so the buffer comes from malloc and is later freed through that same pointer. The extra byte
// holds a NUL and keeps the size above zero for empty input.
char *heap_copy(const bytes &b)
{
    char *p = static_cast<char *>(malloc(b.size() + 1));
    if (!b.empty())
        memcpy(p, b.data(), b.size());
    p[b.size()] = 0;
    return p;
}

// RC4 XORs its stream onto the data, so zeros come out as the bare stream. The state can only run
// forward: skip 16 with n 16 generates 32 bytes and returns the last 16.
bytes keystream(const bytes &key, size_t skip, size_t n)
{
    rc4_state s;
    rc4_setup(&s, key.data(), (int)key.size());
    bytes b(skip + n, 0);
    rc4_crypt(&s, b.data(), (int)b.size());
    return bytes(b.begin() + (long)skip, b.end());
}

// ---- RC4 -------------------------------------------------------------

TEST(Rc4, KnownKeystreams)
{
    struct {
        const char *key;
        size_t offset;
        const char *stream;
    } cases[] = {
        // 40-bit and 128-bit keys of the published RC4 test vectors.
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        // One zero byte (the same schedule as any all-zero key).
        {"00", 0, "de188941a3375d3a"},
    };
    for (const auto &c : cases) {
        bytes want = hex(c.stream);
        EXPECT_EQ(keystream(hex(c.key), c.offset, want.size()), want) << c.key << " @" << c.offset;
    }
}

TEST(Rc4, TextKeyAndEmptyKey)
{
    rc4_state s;
    unsigned char msg[] = "Plaintext";
    rc4_setup(&s, reinterpret_cast<const unsigned char *>("Key"), 3);
    rc4_crypt(&s, msg, 9);
    EXPECT_EQ(bytes(msg, msg + 9), hex("bbf316e8d940af0ad3"));

    // An empty key acts as the one-byte key 0x00.
    EXPECT_EQ(keystream(bytes(), 0, 64), keystream(hex("00"), 0, 64));
    // Null with length 0 is the other form of an empty key, and the pointer must not be read.
    rc4_state a;
    rc4_setup(&a, nullptr, 0);
    unsigned char z[8] = {0};
    rc4_crypt(&a, z, 8);
    EXPECT_EQ(bytes(z, z + 8), hex("de188941a3375d3a"));
}

TEST(Rc4, FreshStatePerDatagramGivesSameOutputAndRoundTrips)
{
    const char *key = "secret";
    bytes d = pattern(40);
    // Sets up a new state on each call, so each datagram starts at the beginning of the stream.
    // That is why equal input gives equal output and a second pass restores the text; with one
    // state running on, both would fail. The copy in b leaves d unchanged.
    auto scramble = [&](bytes b) {
        rc4_state s;
        rc4_setup(&s, reinterpret_cast<const unsigned char *>(key), (int)strlen(key));
        rc4_crypt(&s, b.data(), (int)b.size());
        return b;
    };
    EXPECT_EQ(scramble(d), scramble(d));
    EXPECT_NE(scramble(d), d);
    EXPECT_EQ(scramble(scramble(d)), d);
}

// ---- XTEA / fast -------------------------------------------------------

TEST(Xtea, StandardVectorsWith32Cycles)
{
    struct {
        uint32_t key[4];
        uint32_t plain[2];
        uint32_t cipher[2];
    } cases[] = {
        {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x41424344, 0x45464748}, {0x497df3d0, 0x72612cb5}},
        {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x41414141, 0x41414141}, {0xe78f2d13, 0x744341d8}},
        {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x5a5b6e27, 0x8948d77f}, {0x41414141, 0x41414141}},
        {{0, 0, 0, 0}, {0x41424344, 0x45464748}, {0xa0390589, 0xf8b8efa5}},
        {{0, 0, 0, 0}, {0x41414141, 0x41414141}, {0xed23375a, 0x821a8c2d}},
        {{0, 0, 0, 0}, {0x70e1225d, 0x6e4e7655}, {0x41414141, 0x41414141}},
    };
    for (const auto &c : cases) {
        uint32_t v[2] = {c.plain[0], c.plain[1]};
        // Works on v in place, so the decipher call below starts from the cipher words just
        // checked. The last argument is the cycle count: 32 fits the published vectors, while the
        // fast blocks use 8.
        xtea_encipher(v, c.key, 32);
        EXPECT_EQ(v[0], c.cipher[0]);
        EXPECT_EQ(v[1], c.cipher[1]);
        xtea_decipher(v, c.key, 32);
        EXPECT_EQ(v[0], c.plain[0]);
        EXPECT_EQ(v[1], c.plain[1]);
    }
}

// Saves and restores the process-wide gs_fast_key around each test, since set_crypto_key
// overwrites it and a later test would otherwise run under the key of an earlier one.
class FastKey : public ::testing::Test {
protected:
    void SetUp() override { memcpy(saved_, gs_fast_key, sizeof saved_); }
    void TearDown() override { memcpy(gs_fast_key, saved_, sizeof saved_); }
    unsigned char saved_[16];
};

// Key bytes 03 02 01 00 are read as the word 0x00010203, but data bytes 41 42 43 44 as 0x41424344,
// so key and data have opposite byte order. The expected block comes from xtea_encipher, which the
// standard vectors above check on its own.
TEST_F(FastKey, BlocksAreEightCycleXteaBigEndianWithLittleEndianKeyWords)
{
    const unsigned char key[16] = {0x03, 0x02, 0x01, 0x00, 0x07, 0x06, 0x05, 0x04,
                                   0x0b, 0x0a, 0x09, 0x08, 0x0f, 0x0e, 0x0d, 0x0c};
    ASSERT_EQ(set_crypto_key(key, 4), 0);
    const uint32_t words[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    uint32_t v[2] = {0x41424344, 0x45464748};
    xtea_encipher(v, words, 8);

    bytes in = hex("4142434445464748 4142434445464748");
    bytes out(16);
    ASSERT_EQ(fast_encrypt(in.data(), 16, out.data()), 0);
    bytes want = {(unsigned char)(v[0] >> 24), (unsigned char)(v[0] >> 16), (unsigned char)(v[0] >> 8),
                  (unsigned char)v[0],         (unsigned char)(v[1] >> 24), (unsigned char)(v[1] >> 16),
                  (unsigned char)(v[1] >> 8),  (unsigned char)v[1]};
    // No chaining: both equal blocks give the same cipher block.
    EXPECT_EQ(bytes(out.begin(), out.begin() + 8), want);
    EXPECT_EQ(bytes(out.begin() + 8, out.end()), want);
    // Input and output are the same buffer. Decrypting in place has to work, and
    // FramePaddingAndLength uses it the same way.
    ASSERT_EQ(fast_decrypt(out.data(), 16, out.data()), 0);
    EXPECT_EQ(out, in);

    // The length counts 32-bit words, not bytes: 4 takes in the whole 16-byte key, and 3 is
    // refused.
    EXPECT_EQ(set_crypto_key(key, 3), -1);
}

TEST_F(FastKey, LengthNotMultipleOfEightIsRefusedUntouched)
{
    for (int len : {1, 7, 9, 12, 20}) {
        // Filling the output with 0xaa beforehand makes a byte written before the refusal show up.
        bytes in = pattern(len), out(len, 0xaa);
        EXPECT_EQ(fast_encrypt(in.data(), len, out.data()), -1) << len;
        EXPECT_EQ(fast_decrypt(in.data(), len, out.data()), -1) << len;
        EXPECT_EQ(out, bytes(len, 0xaa));
    }
    EXPECT_EQ(fast_frame_decode(pattern(20).data(), 20), -1);
    bytes twenty = pattern(20);
    // Decoding works in place, so the length must be checked before the first block is decrypted,
    // or a refused datagram would come back damaged.
    EXPECT_EQ(fast_frame_decode(twenty.data(), 20), -1);
    EXPECT_EQ(twenty, pattern(20));
}

// Before encryption a frame is spaces, the text and one NUL. At least one space is needed, so n +
// 2 is rounded up to a multiple of 8: 3 gives 5, then 8 with 4 spaces; 6 gives 8 with one space; 7
// gives 9, then 16 with 8 spaces.
TEST_F(FastKey, FramePaddingAndLength)
{
    struct {
        int n, spaces, total;
    } cases[] = {{3, 4, 8}, {7, 8, 16}, {8, 7, 16}, {15, 8, 24}, {0, 7, 8}, {6, 1, 8}};
    for (const auto &c : cases) {
        bytes text(c.n, 'x');
        unsigned char frame[64];
        ASSERT_EQ(fast_frame_encode(text.data(), c.n, frame, sizeof frame), c.total) << c.n;
        EXPECT_EQ(fast_frame_length(c.n), c.total);
        bytes plain(frame, frame + c.total);
        ASSERT_EQ(fast_decrypt(plain.data(), c.total, plain.data()), 0);
        bytes want(c.spaces, ' ');
        want.insert(want.end(), text.begin(), text.end());
        want.push_back(0);
        EXPECT_EQ(plain, want) << c.n;
        EXPECT_EQ(fast_frame_decode(frame, c.total), c.n);
        EXPECT_EQ(bytes(frame, frame + c.n), text);
    }
    unsigned char small[16];
    // Ten bytes need 12, rounded up to 16, so a capacity of 15 is one short.
    EXPECT_EQ(fast_frame_encode(reinterpret_cast<const unsigned char *>("0123456789"), 10, small, 15), -1);
}

TEST_F(FastKey, FrameRoundTripsEveryLength)
{
    for (int n = 0; n <= 64; n++) {
        bytes text = pattern(n, (unsigned)n);
        // The frame has no length field, so padding cannot be told from a text that itself begins
        // with a space. Replacing these bytes keeps the round trip unambiguous.
        for (auto &b : text)
            if (b == ' ' || b == 0)
                b = 'a'; // a text never starts with a space or ends in a NUL
        unsigned char frame[80];
        int len = fast_frame_encode(text.data(), n, frame, sizeof frame);
        ASSERT_EQ(len % 8, 0);
        // One space and the NUL make the least overhead, 2. Rounding up adds at most 7 more, hence
        // 9, as with n = 7 and a frame of 16.
        ASSERT_GE(len - n, 2);
        ASSERT_LE(len - n, 9);
        ASSERT_EQ(fast_frame_decode(frame, len), n);
        EXPECT_EQ(bytes(frame, frame + n), text) << n;
    }
}

// ---- et263 ---------------------------------------------------------------

class Et263 : public ::testing::Test {
protected:
    // The converter picked on first use is kept, so setting the options is not enough: without the
    // reset a test would run with the kind of the one before.
    void SetUp() override
    {
        gi_et263_crypt = 1;
        gi_et263_crypt_l = 40;
        et263_crypt_reset();
    }
    void TearDown() override
    {
        gi_et263_crypt = 0;
        gi_et263_crypt_t = 1;
        gi_et263_crypt_l = 40;
        et263_crypt_reset();
    }
    // Resets before setting kind and depth, so each run picks its converter anew. The string comes
    // by value, so the change in place hits the copy and the caller's text stays.
    std::string run(int type, int depth, std::string s, int *rc = nullptr)
    {
        et263_crypt_reset();
        gi_et263_crypt_t = type;
        gi_et263_crypt_l = depth;
        int r = et263_crypt(reinterpret_cast<unsigned char *>(&s[0]), (int)s.size());
        if (rc)
            *rc = r;
        return s;
    }
};

// Kind 1 reverses the order of the byte pairs within whole groups of four, so ab cd ef gh becomes
// gh ef cd ab and ij stays. Kind 2 reverses the bytes, kind 3 swaps the two pairs in each group of
// four, and kind 4 swaps the bytes in each pair. Unknown kinds such as 0 and 9 act as kind 1.
TEST_F(Et263, TenBytesEveryKind)
{
    struct {
        int type;
        const char *out;
    } cases[] = {{1, "ghefcdabij"}, {2, "jihgfedcba"}, {3, "cdabghefij"}, {4, "badcfehgji"}, {0, "ghefcdabij"},
                 {9, "ghefcdabij"}};
    for (const auto &c : cases) {
        int rc = 7;
        EXPECT_EQ(run(c.type, 40, "abcdefghij", &rc), c.out) << c.type;
        EXPECT_EQ(rc, 0);
    }
}

// Kinds 1 and 3 work in units of four bytes, kinds 2 and 4 in units of two. A depth smaller than
// the unit is an error, -1, but a text shorter than the unit is not: it returns 0 and stays as it
// was.
TEST_F(Et263, DepthAndLengthLimits)
{
    struct {
        int type, depth;
        const char *in, *out;
        int rc;
    } cases[] = {
        {1, 2, "abcdefghij", "abcdefghij", -1}, // depth below one 16-bit pair
        {1, 3, "abcdefghij", "abcdefghij", -1},
        {1, 4, "abcdefghij", "cdabefghij", 0},
        {1, 6, "abcdefghij", "cdabefghij", 0}, // depth rounded down to 4
        {2, 1, "abcdefghij", "abcdefghij", -1},
        {2, 3, "abcdefghij", "bacdefghij", 0}, // depth rounded down to 2
        {4, 5, "abcdefghij", "badcefghij", 0},
        {1, 40, "abc", "abc", 0}, // length below one pair: untouched
        {2, 40, "a", "a", 0},
        {3, 40, "abcdefg", "cdabefg", 0},
        {1, 40, "", "", 0},
    };
    for (const auto &c : cases) {
        int rc = 7;
        EXPECT_EQ(run(c.type, c.depth, c.in, &rc), c.out) << c.type << "/" << c.depth << "/" << c.in;
        EXPECT_EQ(rc, c.rc);
    }
}

TEST_F(Et263, OffDoesNothingAndTypeIsReadOnlyOnFirstUse)
{
    // Switched off, the call returns 0 just as a success does, so the result does not tell whether
    // the data was changed.
    gi_et263_crypt = 0;
    std::string s = "abcdefghij";
    EXPECT_EQ(et263_crypt(reinterpret_cast<unsigned char *>(&s[0]), 10), 0);
    EXPECT_EQ(s, "abcdefghij");

    gi_et263_crypt = 1;
    gi_et263_crypt_t = 2;
    ASSERT_EQ(et263_crypt(reinterpret_cast<unsigned char *>(&s[0]), 10), 0);
    EXPECT_EQ(s, "jihgfedcba");
    gi_et263_crypt_t = 1; // the converter is kept
    ASSERT_EQ(et263_crypt(reinterpret_cast<unsigned char *>(&s[0]), 10), 0);
    // A second byte reversal restores the text, so kind 2 is still in use. Kind 1 would have given
    // "dcfehgjiba".
    EXPECT_EQ(s, "abcdefghij");
}

TEST_F(Et263, EveryKindIsItsOwnInverseAtEveryLength)
{
    for (int type = 1; type <= 4; type++)
        for (int n = 0; n <= 64; n++) {
            bytes d = pattern(n, (unsigned)type);
            std::string s(d.begin(), d.end());
            std::string once = run(type, 40, s);
            EXPECT_EQ(run(type, 40, once), s) << type << "/" << n;
            // Bytes beyond the depth of 40 are left alone; at n = 64 these are the last 24.
            if (n > 40) {
                EXPECT_EQ(once.substr(40), s.substr(40));
            }
        }
}

// ---- avs -------------------------------------------------------------------

TEST(Avs, HeaderLengthAndRoundTrip)
{
    bytes text = pattern(100);
    char *buf = heap_copy(text);
    ASSERT_EQ(avs_encrypt(&buf, 100), 104);
    const unsigned char *p = reinterpret_cast<unsigned char *>(buf);
    // The first two bytes travel in clear and choose the mask: a 16-byte row of Secret_Data and a
    // factor XORed onto each byte. They are read back from the datagram, not expected as fixed
    // values.
    int row = p[0], factor = p[1];
    EXPECT_EQ(p[2] ^ Secret_Data[row * 16 + 0] ^ factor, 0x00);
    // Bytes 2 and 3 hold the length 0x0068, which is 104, so it counts the 4 header bytes too. The
    // text goes on at row byte 2: offset 4 uses (4 - 2) % 16 = 2, and offset 18 wraps to 0.
    EXPECT_EQ(p[3] ^ Secret_Data[row * 16 + 1] ^ factor, 0x68);
    for (int off = 4; off < 104; off++)
        ASSERT_EQ(p[off] ^ Secret_Data[row * 16 + (off - 2) % 16] ^ factor, text[(size_t)off - 4]) << off;
    EXPECT_EQ(check_packet(p, 104), 1);
    // The size passed in must match the 104 in the header, so a datagram one byte short is not
    // taken for an avs one.
    EXPECT_EQ(check_packet(p, 103), 0);
    ASSERT_EQ(avs_decrypt(buf, 104), 1);
    EXPECT_EQ(bytes(buf, buf + 100), text);
    // Decrypting moves the text down over the header, and the 4 bytes this frees at the end are
    // zeroed. The return value is 1 for success, not a length.
    EXPECT_EQ(bytes(buf + 100, buf + 104), bytes(4, 0));
    free(buf);
}

TEST(Avs, RoundTripsEveryLength)
{
    // An empty text gives 0, not a bare header of 4 bytes.
    char *empty = heap_copy(bytes());
    EXPECT_EQ(avs_encrypt(&empty, 0), 0);
    free(empty);
    for (int n = 1; n <= 64; n++) {
        bytes text = pattern(n, (unsigned)n);
        char *buf = heap_copy(text);
        ASSERT_EQ(avs_encrypt(&buf, n), n + 4);
        ASSERT_EQ(avs_decrypt(buf, n + 4), 1) << n;
        EXPECT_EQ(bytes(buf, buf + n), text);
        free(buf);
    }
}

TEST(Avs, ForeignDatagramsPassUntouched)
{
    bytes text = pattern(30);
    char *buf = heap_copy(text);
    ASSERT_EQ(avs_encrypt(&buf, 30), 34);
    // Kept to compare with afterwards: a refused datagram must come back unchanged, not half
    // decrypted.
    bytes scrambled(buf, buf + 34);
    // Wrong length: one byte cut off, and a datagram with a trailer.
    EXPECT_EQ(avs_decrypt(buf, 33), 0);
    EXPECT_EQ(bytes(buf, buf + 34), scrambled);
    // Too short to carry a header.
    for (int n : {0, 1, 4}) {
        bytes d = pattern(n);
        EXPECT_EQ(avs_decrypt(reinterpret_cast<char *>(d.data()), n), 0);
        EXPECT_EQ(d, pattern(n));
    }
    free(buf);
}

// ---- n2c --------------------------------------------------------------------

TEST(N2c, TablesArePermutationAndInverse)
{
    ASSERT_EQ(init_security_map(1), 0);
    EXPECT_EQ(MapSize, 256);
    // Counts how often each value occurs. In a permutation all 256 counts are 1; a duplicate would
    // leave a 2 in one place and a 0 in another.
    std::vector<int> seen(256, 0);
    for (int i = 0; i < 256; i++) {
        seen[EncodeMapTable[i]]++;
        EXPECT_EQ(DecodeMapTable[EncodeMapTable[i]], i);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 256);
    int fixed = 0;
    for (int i = 0; i < 256; i++)
        fixed += EncodeMapTable[i] == i;
    // A random shuffle leaves about one value in its place on average, so 16 is a loose bound, yet
    // an identity table would fail it.
    EXPECT_LT(fixed, 16);
    EXPECT_EQ(init_security_map(7), 0); // built already: nothing to do
}

TEST(N2c, HeaderAndPayload)
{
    bytes text = pattern(100);
    char *buf = heap_copy(text);
    ASSERT_EQ(n2c_encrypt(&buf, 100), 104);
    const unsigned char *p = reinterpret_cast<unsigned char *>(buf);
    // Bytes 00 01 are the type and 00 64 the length, 100 with the high byte first. Unlike the avs
    // length, it leaves out the 4 header bytes.
    EXPECT_EQ(bytes(p, p + 4), hex("00010064"));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[4 + i], EncodeMapTable[text[(size_t)i]]);
    // A NUL stands behind the datagram but is not counted in the 104, so the buffer has to hold at
    // least 105 bytes.
    EXPECT_EQ(p[104], 0);
    ASSERT_EQ(n2c_decrypt(&buf, 104), 100);
    EXPECT_EQ(bytes(buf, buf + 100), text);
    free(buf);

    char *none = heap_copy(bytes(1, 'x'));
    // Lengths of 0 and below are errors here, where avs_encrypt returns 0 for an empty text.
    EXPECT_EQ(n2c_encrypt(&none, 0), -1);
    EXPECT_EQ(n2c_encrypt(&none, -3), -1);
    EXPECT_EQ(none[0], 'x');
    free(none);
}

TEST(N2c, RoundTripsEveryLength)
{
    for (int n = 1; n <= 64; n++) {
        bytes text = pattern(n, (unsigned)n + 3);
        char *buf = heap_copy(text);
        ASSERT_EQ(n2c_encrypt(&buf, n), n + 4);
        ASSERT_EQ(n2c_decrypt(&buf, n + 4), n) << n;
        EXPECT_EQ(bytes(buf, buf + n), text);
        free(buf);
    }
}

TEST(N2c, ForeignDatagramsAreRefusedUntouched)
{
    // A datagram passes only with type 1, a length that fits the bytes after the header, and at
    // least one such byte. "00010005" before four bytes claims one too many, and "00010000" fits
    // its length but carries nothing.
    struct {
        const char *name;
        bytes d;
    } cases[] = {
        {"header only", hex("00010000")},
        {"short", hex("0001")},
        {"8 bytes, no header", hex("4142434445464748")},
        {"type 2", hex("00020004 41424344")},
        {"length too long", hex("00010005 41424344")},
        {"length too short", hex("00010003 41424344")},
    };
    for (auto &c : cases) {
        bytes d = c.d;
        // This memory belongs to the vector and not to malloc, so a refusal must neither free nor
        // reallocate it.
        char *p = reinterpret_cast<char *>(d.data());
        EXPECT_EQ(n2c_decrypt(&p, (int)d.size()), -1) << c.name;
        EXPECT_EQ(d, c.d) << c.name;
    }
}

} // namespace
