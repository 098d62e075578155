// The VOS datagram: header bytes, the account chosen by the user name, the
// RC4 text checked against published keystreams, round trips, refusals.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gw_clock.h"
#include "gw_random.h"
#include "sipagent.h"
#include "phone_tree.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

// RFC 6229 keys and the first keystream bytes (offsets 0 and 240).
const unsigned char kKey40[] = {0x01, 0x02, 0x03, 0x04, 0x05};
const bytes kKs40At0 = {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27,
                        0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8};
// This block is right only if the cipher state runs on through the first 240 bytes of the same
// text; a state set up anew within a datagram would repeat the block at offset 0.
const bytes kKs40At240 = {0x28, 0xcb, 0x11, 0x32, 0xc9, 0x6c, 0xe2, 0x86,
                          0x42, 0x1d, 0xca, 0xad, 0xb8, 0xb6, 0x9e, 0xae};
const unsigned char kKey64[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
const bytes kKs64At0 = {0x97, 0xab, 0x8a, 0x1b, 0xf0, 0xaf, 0xb9, 0x61,
                        0x32, 0xf2, 0xf6, 0x72, 0x58, 0xda, 0x15, 0xa8};

// A SIP text of exactly total bytes (a Subject header pads it).
std::string sip_text(bool request, const std::string &from_user, const std::string &to_user, size_t total)
{
    std::string from = from_user.empty() ? "<sip:10.1.1.1>" : "<sip:" + from_user + "@h>";
    std::string to = to_user.empty() ? "<sip:10.1.1.1>" : "<sip:" + to_user + "@h>";
    std::string head = request ? "INVITE sip:" + (to_user.empty() ? std::string("x") : to_user) + "@h SIP/2.0\r\n"
                               : std::string("SIP/2.0 200 OK\r\n");
    head += "Via: SIP/2.0/UDP h;branch=z9hG4bK7\r\n"
            "From: " + from + ";tag=1\r\n"
            "To: " + to + (request ? "" : ";tag=2") + "\r\n"
            "Call-ID: c\r\nCSeq: 1 INVITE\r\n";
    const std::string subj = "Subject: ", end = "\r\n\r\n";
    // Everything except the padding. total must be larger than this, as total - fixed is unsigned
    // and would wrap; the padding then brings the sum to total exactly.
    size_t fixed = head.size() + subj.size() + end.size();
    EXPECT_GE(total, fixed + 1);
    return head + subj + std::string(total - fixed, 'x') + end;
}

// The default To number belongs to no account of VosTest, so a request that encrypts must have
// found its password through From.
std::string request(const std::string &from, size_t total, const std::string &to = "5555")
{
    return sip_text(true, from, to, total);
}

// The copy has no terminating NUL, so its length must travel with it. It comes from malloc because
// the callee gets the pointer's address and the caller frees whatever the pointer holds
// afterwards.
char *heap_copy(const std::string &s)
{
    char *b = static_cast<char *>(malloc(s.size()));
    memcpy(b, s.data(), s.size());
    return b;
}

// Encrypts text; the datagram, or empty when vos_encrypt refused.
bytes encrypt(const std::string &text)
{
    char *b = heap_copy(text);
    int n = vos_encrypt(&b, static_cast<int>(text.size()));
    bytes out;
    if (n > 0)
        out.assign(b, b + n);
    else
        EXPECT_EQ(0, memcmp(b, text.data(), text.size())) << "buffer changed on refusal";
    free(b);
    return out;
}

// A datagram built by hand: header fields as given, identifier, payload
// (RC4 under key when a key is given).
bytes datagram(const std::string &id, const std::string &payload, const std::string *key, int field_delta = 0)
{
    // Eight header bytes, then the identifier's type and its length. The length field counts what
    // follows the eight, so it is 2 + 4 + 200 = 206 (0x00CE) for a 200-byte text from 1001. A
    // field_delta other than 0 makes the field disagree with the real size.
    bytes d(10);
    vos_crypt_build_header(d.data(), static_cast<int>(id.size() + payload.size() + 2) + field_delta);
    d[8] = 0;
    d[9] = static_cast<unsigned char>(id.size());
    d.insert(d.end(), id.begin(), id.end());
    size_t at = d.size();
    d.insert(d.end(), payload.begin(), payload.end());
    if (key) {
        // A fresh state for each datagram starts the keystream at offset 0 of the payload. The
        // identifier before it stays in clear, since the receiver needs it to find the password.
        rc4_state s;
        rc4_setup(&s, reinterpret_cast<const unsigned char *>(key->data()), static_cast<int>(key->size()));
        rc4_crypt(&s, d.data() + at, static_cast<int>(payload.size()));
    }
    return d;
}

// Numbers 1001 and 1002 share one account, while 2001, 2002 and 3001 have an account each. The raw
// RC4 keys can serve as passwords because they contain no zero byte, which would end the C string
// early.
class VosTest : public GwRootTest {
protected:
    void SetUp() override
    {
        gw_clock_fake(1000000);
        gw_random_seed_for_test(3);
        // This setting outlives the test object, so TearDown sets it back to 0 for the tests that
        // follow.
        gi_vos_crypt = 1;
        // A phone without lines: only the accounts matter here.
        ASSERT_EQ(tree_phone_init(&ast_app, &phone_, nullptr), 0);
        // Group A: one account with two numbers; group B: one account.
        group *a = tree_group(&phone_);
        alias *acc = tree_account(a, AccountSpec());
        add_contact(acc, "1001", "s3cr3t-1001");
        add_contact(acc, "1002", std::string(reinterpret_cast<const char *>(kKey40), sizeof kKey40));
        // Three accounts go into this group, one number in each, so a lookup has to go past a
        // group's first account.
        group *b = tree_group(&phone_);
        add_contact(tree_account(b, AccountSpec()), "2001", "Key");
        add_contact(tree_account(b, AccountSpec()), "2002",
                    std::string(reinterpret_cast<const char *>(kKey64), sizeof kKey64));
        // nullptr selects the const char * overload, so no std::string is built from a null
        // pointer.
        add_contact(tree_account(b, AccountSpec()), "3001", nullptr);
    }
    void TearDown() override
    {
        tree_phone_destroy(&ast_app, &phone_);
        gi_vos_crypt = 0;
        gw_clock_real();
    }
    void add_contact(alias *a, const char *digits, const std::string &pw) { add_contact(a, digits, pw.c_str()); }
    void add_contact(alias *a, const char *digits, const char *pw)
    {
        NumberSpec n;
        n.digits = n.login = digits;
        n.password = pw;
        tree_number(a, n);
    }

    phone phone_{};
};

// ---------------------------------------------------------------- sending

TEST_F(VosTest, HeaderOfAnInviteFromAccount1001)
{
    std::string text = request("1001", 200);
    bytes d = encrypt(text);
    ASSERT_EQ(d.size(), 214u);
    const bytes head = {0x4B, 0x53, 0x00, 0x00, 0x00, 0x01, 0x00, 0xCE, 0x00, 0x04, '1', '0', '0', '1'};
    EXPECT_EQ(bytes(d.begin(), d.begin() + 14), head);
    // The text part is the RC4 of the text under the password.
    std::string pw = "s3cr3t-1001";
    // datagram() uses the program's own header and RC4 functions, so this shows that vos_encrypt
    // combines them as expected; the published keystreams in the next test check the cipher
    // itself.
    bytes expect = datagram("1001", text, &pw);
    EXPECT_EQ(d, expect);
    EXPECT_NE(0, memcmp(d.data() + 14, text.data(), 200));
}

TEST_F(VosTest, TextCipherMatchesPublishedRc4Keystreams)
{
    // 1002's password is the RFC 6229 40-bit key, 2002's the 64-bit key:
    // text XOR datagram gives the keystream.
    struct Case {
        const char *user;
        size_t offset;
        const bytes *keystream;
    } cases[] = {{"1002", 0, &kKs40At0}, {"1002", 240, &kKs40At240}, {"2002", 0, &kKs64At0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        std::string text = request(c.user, 300);
        bytes d = encrypt(text);
        ASSERT_EQ(d.size(), 300u + 10 + 4);
        // The text starts at byte 14, after ten fixed bytes and four digits, so keystream byte i
        // is d[14 + offset + i] XOR text[offset + i].
        bytes ks;
        for (size_t i = 0; i < 16; ++i)
            ks.push_back(static_cast<unsigned char>(d[14 + c.offset + i] ^ static_cast<unsigned char>(text[c.offset + i])));
        EXPECT_EQ(ks, *c.keystream);
    }
    // A printable password: the classic "Key" / "Plaintext" vector.
    std::string key = "Key";
    // This goes through datagram(), so it also checks the helper on which the receiving tests are
    // built.
    bytes d = datagram("2001", "Plaintext", &key);
    const bytes want = {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3};
    EXPECT_EQ(bytes(d.begin() + 14, d.end()), want);
}

// A request is encrypted for its From user and a response for its To user, so in both cases the
// sender names its own account.
TEST_F(VosTest, IdentifierFromFromOfRequestsAndToOfResponses)
{
    struct Case {
        bool request;
        const char *from, *to, *want;
    } cases[] = {
        {true, "2001", "1001", "2001"},
        {false, "1001", "2001", "2001"},
        {true, "1001", "", "1001"},
        {false, "2001", "", ""}, // the To URI has no user
        {true, "", "2001", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + "->" + c.to);
        std::string text = sip_text(c.request, c.from, c.to, 260);
        // A message that parses but lacks the user gives an empty string; null is kept for text
        // that does not parse. vos_encrypt has to refuse both.
        const char *id = get_vos_id_by_msg(text.c_str());
        ASSERT_TRUE(id);
        EXPECT_STREQ(id, c.want);
        bytes d = encrypt(text);
        if (*c.want) {
            ASSERT_GT(d.size(), 10u);
            EXPECT_EQ(std::string(d.begin() + 10, d.begin() + 10 + d[9]), c.want);
        } else {
            EXPECT_TRUE(d.empty()) << "no user, no datagram";
        }
    }
}

TEST_F(VosTest, IdentifierOfMessagesThatDoNotParseOrAreLong)
{
    EXPECT_EQ(get_vos_id_by_msg("not a SIP message at all"), nullptr);
    EXPECT_EQ(get_vos_id_by_msg(""), nullptr);
    EXPECT_EQ(get_vos_id_by_msg(nullptr), nullptr);
    EXPECT_TRUE(encrypt("not a SIP message at all").empty());
    // At most 127 characters are taken.
    std::string longuser(200, '7');
    // The message is a temporary that is gone after this statement, so the returned pointer must
    // not point into it.
    const char *id = get_vos_id_by_msg(request(longuser, 600).c_str());
    ASSERT_TRUE(id);
    EXPECT_EQ(std::string(id), std::string(127, '7'));
}

TEST_F(VosTest, SendingRefusedLeavesTheBufferAsItWas)
{
    // No account with these digits; an account without a password.
    EXPECT_TRUE(encrypt(request("4444", 200)).empty());
    EXPECT_TRUE(encrypt(request("3001", 200)).empty());
    // The 16-bit length field bounds the datagram: L + n + 2 <= 65535.
    EXPECT_EQ(encrypt(request("1001", 65529)).size(), 65529u + 14);
    // 65529 + 4 + 2 = 65535 still fits the field; one more text byte makes 65536, which does not
    // fit in 16 bits.
    EXPECT_TRUE(encrypt(request("1001", 65530)).empty());
    // Missing buffers and lengths.
    char *none = nullptr;
    EXPECT_EQ(vos_encrypt(&none, 10), -1);
    EXPECT_EQ(vos_encrypt(nullptr, 10), -1);
    char *b = heap_copy("x");
    EXPECT_EQ(vos_encrypt(&b, 0), -1);
    free(b);
}

TEST_F(VosTest, WithoutThePhoneNoAccountIsFound)
{
    phone_destroy(&phone_);
    EXPECT_TRUE(encrypt(request("1001", 200)).empty());
    EXPECT_EQ(get_vos_passwd_by_id("1001"), nullptr);
    // TearDown destroys phone_ once more, so it must be a valid phone again by then.
    ASSERT_EQ(phone_init(&phone_, &ast_app), 0);
}

TEST_F(VosTest, PasswordLookupChoosesTheNumbersContact)
{
    // 1001 and 1002 lie in the same account, so the password has to come from the matching number
    // rather than from the account.
    EXPECT_STREQ(get_vos_passwd_by_id("1001"), "s3cr3t-1001");
    EXPECT_EQ(get_vos_passwd_by_id("1002"), std::string(reinterpret_cast<const char *>(kKey40), 5));
    EXPECT_STREQ(get_vos_passwd_by_id("2001"), "Key");
    // A prefix of 1001 finds nothing: the whole number has to match.
    EXPECT_EQ(get_vos_passwd_by_id("100"), nullptr);
    EXPECT_EQ(get_vos_passwd_by_id(""), nullptr);
    EXPECT_EQ(get_vos_passwd_by_id(nullptr), nullptr);
}

TEST_F(VosTest, ContextRefusesMissingParts)
{
    EXPECT_EQ(create_voscrypt(nullptr, "pw"), nullptr);
    EXPECT_EQ(create_voscrypt("1001", nullptr), nullptr);
    EXPECT_EQ(create_voscrypt("", "pw"), nullptr);
    // The identifier's length goes into one byte: 255 is the largest that fits, and 256 is refused
    // at creation.
    EXPECT_EQ(create_voscrypt(std::string(256, '1').c_str(), "pw"), nullptr);
    voscrypt *ctx = create_voscrypt(std::string(255, '1').c_str(), "pw");
    ASSERT_TRUE(ctx);
    const unsigned char text[] = "abc";
    EXPECT_EQ(vos_crypt_encrypt(ctx, text, 3), 255 + 3 + 10);
    EXPECT_EQ(ctx->output[9], 255);
    EXPECT_EQ(vos_crypt_encrypt(ctx, text, 0), -1);
    EXPECT_EQ(vos_crypt_encrypt(ctx, nullptr, 3), -1);
    vos_crypt_release(ctx);
    vos_crypt_release(nullptr);
}

// ---------------------------------------------------------------- receiving

// Decrypts a copy of d; the result and the buffer afterwards.
int decrypt(const bytes &d, bytes *after)
{
    // malloc(0) may return null, so one byte is taken to give the empty datagram a real pointer;
    // it is then refused for its length.
    char *b = static_cast<char *>(malloc(d.size() ? d.size() : 1));
    if (!d.empty())
        memcpy(b, d.data(), d.size());
    int r = vos_decrypt(&b, static_cast<int>(d.size()));
    // Reads as many bytes as came in, not r, so callers can check the zeros after a shorter text
    // or an unchanged buffer after -1.
    after->assign(b, b + d.size());
    free(b);
    return r;
}

TEST_F(VosTest, RoundTripsAtManyLengths)
{
    const char *users[] = {"1001", "1002", "2001", "2002"};
    // Lengths on both sides of 256, the size of RC4's state, and up to the most that fits with a
    // four-digit identifier.
    const size_t lengths[] = {160, 161, 255, 256, 257, 511, 1024, 1500, 4096, 9000, 65535 - 6};
    for (const char *u : users) {
        for (size_t n : lengths) {
            SCOPED_TRACE(std::string(u) + " " + std::to_string(n));
            std::string text = request(u, n);
            bytes d = encrypt(text);
            ASSERT_EQ(d.size(), n + 14);
            bytes after;
            ASSERT_EQ(decrypt(d, &after), static_cast<int>(n));
            ASSERT_EQ(after.size(), d.size());
            EXPECT_EQ(0, memcmp(after.data(), text.data(), n));
            // The text now starts at the front of the buffer and is 14 bytes shorter than the
            // datagram; those last 14 bytes must be cleared.
            EXPECT_EQ(bytes(after.begin() + n, after.end()), bytes(14, 0)) << "zeros after the text";
        }
    }
    // A response goes back the same way under the To account's password.
    std::string resp = sip_text(false, "1001", "2002", 300);
    bytes after;
    ASSERT_EQ(decrypt(encrypt(resp), &after), 300);
    EXPECT_EQ(std::string(after.begin(), after.begin() + 300), resp);
}

TEST_F(VosTest, ReceiverTakesThePasswordOfTheHeadersUser)
{
    // The same text under each account's password, named in the header: each
    // comes out clear, and only under the account it names.
    std::string text = "OPTIONS sip:x SIP/2.0\r\n\r\n";
    struct Case {
        const char *id, *pw;
    } cases[] = {{"1001", "s3cr3t-1001"}, {"2001", "Key"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        std::string pw = c.pw;
        bytes after;
        ASSERT_EQ(decrypt(datagram(c.id, text, &pw), &after), static_cast<int>(text.size()));
        EXPECT_EQ(std::string(after.begin(), after.begin() + text.size()), text);
    }
    // Named 2001 but encrypted under 1001's password: not the text.
    std::string wrong = "s3cr3t-1001";
    bytes after;
    // A wrong password is not reported: the header agrees with the size, so the text length comes
    // back and only the bytes differ.
    ASSERT_EQ(decrypt(datagram("2001", text, &wrong), &after), static_cast<int>(text.size()));
    EXPECT_NE(std::string(after.begin(), after.begin() + text.size()), text);
}

TEST_F(VosTest, ReservedAndAlgorithmFieldsAndTheIdentifierTypeAreNotChecked)
{
    std::string pw = "Key", text = "payload";
    bytes d = datagram("2001", text, &pw);
    // A sent datagram has 0, 0, 1 and 0 in bytes 2, 3, 5 and 8. None of them takes part in finding
    // the password or the text, so changed values give the same result.
    d[2] = 0x12;
    d[3] = 0x34;
    d[5] = 0x07;
    d[8] = 0x09;
    bytes after;
    EXPECT_EQ(decrypt(d, &after), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(after.begin(), after.begin() + text.size()), text);
}

TEST_F(VosTest, DatagramsThatAreNotValidStayAsReceived)
{
    std::string pw = "Key", text = "SIP/2.0 200 OK\r\n\r\n";
    bytes good = datagram("2001", text, &pw);
    auto with = [&](size_t at, unsigned char v) {
        bytes d = good;
        d[at] = v;
        return d;
    };
    // The length field keeps its old value here, so a cut datagram also disagrees with its size;
    // short_one makes the two agree, so that the size alone is wrong.
    auto cut = [&](size_t n) { return bytes(good.begin(), good.begin() + n); };
    // Short datagrams whose length field agrees with their length.
    auto short_one = [](size_t n) {
        bytes d(n, 0);
        vos_crypt_build_header(d.data(), static_cast<int>(n - 8));
        return d;
    };
    // good is 32 bytes: 10, then 4 of identifier and 18 of text. An identifier length of 200 runs
    // past the end, and 22 leaves no text. The five-byte identifier ending in a zero would look
    // like 1001 to C string functions, so it must be refused rather than matched.
    struct Case {
        const char *what;
        bytes d;
    } cases[] = {
        {"empty", {}},
        {"shorter than the header", cut(7)},
        {"only the header", cut(8)},
        {"header and identifier type", cut(9)},
        {"8 bytes that agree with their length", short_one(8)},
        {"9 bytes that agree with their length", short_one(9)},
        {"10 bytes that agree with their length", short_one(10)},
        {"wrong protocol id", with(0, 0x4C)},
        {"length field one less", datagram("2001", text, &pw, -1)},
        {"length field one more", datagram("2001", text, &pw, +1)},
        {"truncated after the identifier", datagram("2001", "", &pw)},
        {"identifier longer than the datagram", with(9, 200)},
        {"identifier reaching the end", with(9, static_cast<unsigned char>(4 + text.size()))},
        {"empty identifier", datagram("", text, &pw)},
        {"unknown user", datagram("9999", text, &pw)},
        {"user without a password", datagram("3001", text, &pw)},
        {"a NUL inside the identifier", datagram(std::string("1001\0", 5), text, &pw)},
        {"a plain SIP text", bytes(text.begin(), text.end())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bytes after;
        EXPECT_EQ(decrypt(c.d, &after), -1);
        // A refusal must change nothing, so that a caller can still use the bytes as they came,
        // such as a plain SIP text.
        EXPECT_EQ(after, c.d);
    }
    char *none = nullptr;
    EXPECT_EQ(vos_decrypt(&none, 20), -1);
    EXPECT_EQ(vos_decrypt(nullptr, 20), -1);
    unsigned char *p = nullptr;
    EXPECT_EQ(vos_crypt_decrypt(&p, 20), -1);
}

TEST_F(VosTest, NoLogLineShowsThePassword)
{
    ::testing::internal::CaptureStderr();
    std::string text = request("1001", 400);
    bytes d = encrypt(text);
    bytes after;
    EXPECT_EQ(decrypt(d, &after), 400);
    std::string pw = "s3cr3t-1001";
    EXPECT_EQ(decrypt(datagram("9999", text, &pw), &after), -1);
    std::string log = ::testing::internal::GetCapturedStderr();
    // These two finds prove that both paths did log; without them the missing password would prove
    // nothing.
    EXPECT_NE(log.find("ID=1001"), std::string::npos);
    EXPECT_NE(log.find("no group matched!"), std::string::npos);
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

// The identifier is the sender's text: its control bytes are shown escaped.
TEST_F(VosTest, IdentifierIsLoggedEscaped)
{
    ::testing::internal::CaptureStderr();
    bytes after;
    std::string pw = "x";
    // No account has this identifier, hence -1, but it is logged all the same. Printed raw, 0x1B
    // and 0x07 would make a terminal obey the text instead of showing it.
    EXPECT_EQ(decrypt(datagram("\x1b[2J\x1b]0;t\x07", request("1001", 200), &pw), &after), -1);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("identifier = \\x1B[2J\\x1B]0;t\\x07"), std::string::npos) << log;
    EXPECT_EQ(log.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(log.find("\x07"), std::string::npos);
}

} // namespace
