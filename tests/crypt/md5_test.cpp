// MD5 against the test suite of RFC 1321, whole and fed in pieces.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "md5.h"
#include "test_support.h"

namespace {

struct Vector {
    const char *in;
    const char *digest;
};

const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Vectors)
{
    for (const auto &v : kRfc1321) {
        unsigned char d[16];
        MD5(v.in, strlen(v.in), d);
        EXPECT_EQ(hex_of(d, 16), v.digest) << '"' << v.in << '"';
    }
}

// Every split point of the longest vector, including the block boundary at
// 64 and the padding edge at 56, gives the same digest.
TEST(Md5, PiecewiseUpdateMatchesWhole)
{
    const Vector &v = kRfc1321[6];
    size_t n = strlen(v.in);
    for (size_t cut = 0; cut <= n; cut++) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, v.in, cut);
        MD5Update(&ctx, v.in + cut, n - cut);
        unsigned char d[16];
        MD5Final(d, &ctx);
        EXPECT_EQ(hex_of(d, 16), v.digest) << "cut at " << cut;
    }
    // Lengths around the padding edge, whole against byte by byte.
    std::string s(130, 'q');
    for (size_t len = 50; len <= 130; len++) {
        unsigned char whole[16], bytes[16];
        MD5(s.data(), len, whole);
        MD5_CTX ctx;
        MD5Init(&ctx);
        for (size_t i = 0; i < len; i++)
            MD5Update(&ctx, s.data() + i, 1);
        MD5Final(bytes, &ctx);
        EXPECT_EQ(hex_of(whole, 16), hex_of(bytes, 16)) << len;
    }
}

} // namespace
