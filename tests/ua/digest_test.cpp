// Digest computations against the published example and a recomputation.
#include <string.h>
#include <strings.h>

#include <string>

#include <gtest/gtest.h>

#include "digest.h"
#include "agent_support.h"
#include "md5.h"

namespace {

// Checks the functions against fixed results, so an error shared by them and the recomputation
// below would still show here.
TEST(Digest, PublishedExampleWithQopAuth)
{
    HASHHEX ha1, resp;
    DigestCalcHA1("md5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                  "0a4f113b", ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                       "/dir/index.html", "", resp);
    EXPECT_STREQ(resp, "6629fae49393a05397450978507c4ef1");
}

// A null or blank qop selects the short response form. The entity is the hash of the body in hex,
// not the body.
struct Case {
    const char *alg;
    const char *qop;
    const char *entity;
};

TEST(Digest, RecomputedForEveryForm)
{
    const std::string user = "u", realm = "r", pw = "p", nonce = "n0", cnonce = "c0", nc = "00000002",
                      method = "REGISTER", uri = "sip:127.0.0.1";
    // The table keeps pointers into this string, so it must outlive the loop.
    const std::string body_hash = md5_hex("v=0");
    const Case cases[] = {
        {nullptr, nullptr, ""},       {"MD5", "", ""},           {"MD5-sess", "auth", ""},
        {"md5-SESS", nullptr, ""},    {nullptr, "auth-int", body_hash.c_str()},
        {nullptr, "AUTH-INT", body_hash.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.alg ? c.alg : "-") + "/" + (c.qop ? c.qop : "-"));
        HASHHEX ha1, resp;
        DigestCalcHA1(c.alg, user.c_str(), realm.c_str(), pw.c_str(), nonce.c_str(), cnonce.c_str(), ha1);
        std::string want_ha1 = md5_hex(user + ":" + realm + ":" + pw);
        // The algorithm name is matched without regard to case, so "md5-SESS" takes this path too.
        // The inner hash goes in as 16 raw bytes.
        if (c.alg && strcasecmp(c.alg, "md5-sess") == 0) {
            unsigned char raw[16];
            std::string first = user + ":" + realm + ":" + pw;
            MD5(first.data(), first.size(), raw);
            std::string s(reinterpret_cast<char *>(raw), 16);
            want_ha1 = md5_hex(s + ":" + nonce + ":" + cnonce);
        }
        EXPECT_EQ(want_ha1, ha1);
        DigestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), c.qop, method.c_str(), uri.c_str(),
                           c.entity, resp);
        // The entity hash counts only for auth-int, in either case.
        const bool int_ = c.qop && strcasecmp(c.qop, "auth-int") == 0;
        std::string ha2 = md5_hex(method + ":" + uri + (int_ ? ":" + std::string(c.entity) : ""));
        // The qop is hashed exactly as given: "AUTH-INT" goes into the response in capitals,
        // though it is matched without regard to case.
        std::string want = (c.qop && *c.qop)
                               ? md5_hex(want_ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + c.qop + ":" + ha2)
                               : md5_hex(want_ha1 + ":" + nonce + ":" + ha2);
        EXPECT_EQ(want, resp);
    }
}

} // namespace
