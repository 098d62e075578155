// STUN codec: wire bytes, malformed datagrams, and a real server's answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stun.h"
#include "test_peers.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

// Writes the 20-byte header with big-endian fields and the fixed transaction ID 0xa0 to 0xaf,
// which tests can look for. len is taken as given, so a caller can make it disagree with what
// follows.
bytes header(uint16_t type, uint16_t len)
{
    bytes b = {(unsigned char)(type >> 8), (unsigned char)type, (unsigned char)(len >> 8), (unsigned char)len};
    for (int i = 0; i < 16; i++)
        b.push_back((unsigned char)(0xa0 + i));
    return b;
}

// Appends one attribute to b. claimed, when not negative, replaces only the length field while the
// bytes of value stay as they are, which is how the truncated messages are made. No padding is
// added, so odd sizes reach the parser unchanged.
void attr(bytes &b, uint16_t type, const bytes &value, int claimed = -1)
{
    unsigned len = claimed < 0 ? (unsigned)value.size() : (unsigned)claimed;
    b.push_back((unsigned char)(type >> 8));
    b.push_back((unsigned char)type);
    b.push_back((unsigned char)(len >> 8));
    b.push_back((unsigned char)len);
    b.insert(b.end(), value.begin(), value.end());
}

// A message of the given attributes with a correct header length.
bytes message(uint16_t type, const std::vector<std::pair<uint16_t, bytes>> &attrs)
{
    bytes body;
    for (const auto &a : attrs)
        attr(body, a.first, a.second);
    bytes m = header(type, (uint16_t)body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// After a zero byte and family 1 comes the port 0x13c4, that is 19 * 256 + 196 = 5060, and then
// the four address bytes.
const bytes kMapped = {0x00, 0x01, 0x13, 0xc4, 0xc0, 0xa8, 0x01, 0x02}; // 192.168.1.2:5060

// Holds what one parse gave: its result, the text it printed and the decoded message, so that a
// test can check all three together.
struct parsed {
    bool ok;
    std::string out;
    StunMessage msg;
};

// Runs the parser with stdout captured, because the decoder reports its errors there and not
// through the return value. Captures cannot be nested, so do not call this while another stdout
// capture is open.
parsed parse(const bytes &b, bool verbose = false)
{
    parsed p;
    testing::internal::CaptureStdout();
    p.ok = stunParseMessage(reinterpret_cast<const char *>(b.data()), (unsigned)b.size(), &p.msg, verbose);
    // Pushes out text still held in the stdio buffer, so that it belongs to this capture.
    fflush(stdout);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

TEST(StunEncode, UserAgentRequestIs28Bytes)
{
    StunMessage req;
    stunBuildReqSimple(&req, nullptr, false, false, 0);
    char buf[2048];
    unsigned len = stunEncodeMessage(&req, buf, sizeof buf, nullptr, false);
    ASSERT_EQ(len, 28u);
    bytes b(buf, buf + len);
    // Type 1 and length 8: the length leaves out the 20-byte header. The 8 bytes are a change
    // request (type 3, length 4) with value 0, which is sent even when both flags are false.
    EXPECT_EQ(bytes(b.begin(), b.begin() + 4), (bytes{0x00, 0x01, 0x00, 0x08}));
    EXPECT_EQ(bytes(b.begin() + 4, b.begin() + 20), bytes(req.msgHdr.id.octet, req.msgHdr.id.octet + 16));
    EXPECT_EQ(bytes(b.begin() + 20, b.end()), (bytes{0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}));
}

TEST(StunEncode, RequestFlagsUsernameAndId)
{
    StunAtrString user{};
    // Eight characters, because the encoder insists on string sizes that are a multiple of 4.
    memcpy(user.value, "abcdefgh", 8);
    user.sizeValue = 8;
    StunMessage req;
    stunBuildReqSimple(&req, &user, true, true, 0x42);
    EXPECT_EQ(req.msgHdr.id.octet[0], 0x42);
    // The first flag contributes 0x02 and the second 0x04, so both together give 0x06. The call
    // with only the first one set, further down, gives 0x02.
    EXPECT_EQ(req.changeRequest.value, 0x06u);
    ASSERT_TRUE(req.hasUsername);
    char buf[2048];
    unsigned len = stunEncodeMessage(&req, buf, sizeof buf, nullptr, false);
    // Header 20, change request 4 + 4, user name 4 + 8: 40 bytes in all.
    ASSERT_EQ(len, 20u + 8u + 12u);
    parsed p = parse(bytes(buf, buf + len));
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_STREQ(p.msg.username.value, "abcdefgh");
    EXPECT_EQ(p.msg.changeRequest.value, 0x06u);

    // A user name of size 0 counts as none, so no empty attribute is put into the request.
    StunAtrString empty{};
    stunBuildReqSimple(&req, &empty, true, false, 0);
    EXPECT_FALSE(req.hasUsername);
    EXPECT_EQ(req.changeRequest.value, 0x02u);
}

TEST(StunEncode, TransactionIdsDiffer)
{
    std::set<std::string> ids;
    for (int i = 0; i < 50; i++) {
        StunMessage req;
        stunBuildReqSimple(&req, nullptr, false, false, 0);
        const uint8_t *o = req.msgHdr.id.octet;
        ids.insert(std::string(reinterpret_cast<const char *>(o), 16));
        // Fails if the four 32-bit words of an ID are all equal, as they would be if one random
        // word were repeated. Comparing whole IDs would not notice that.
        EXPECT_FALSE(memcmp(o, o + 4, 4) == 0 && memcmp(o, o + 8, 4) == 0 && memcmp(o, o + 12, 4) == 0);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST(StunEncode, EveryAttributeRoundTrips)
{
    StunMessage m{};
    m.msgHdr.msgType = STUN_BIND_RESPONSE;
    StunAtrAddress4 a{0, STUN_FAMILY_IPV4, {3478, 0x0a000001}};
    m.hasMappedAddress = m.hasResponseAddress = m.hasSourceAddress = m.hasChangedAddress = m.hasReflectedFrom = true;
    m.mappedAddress = a;
    m.responseAddress = a;
    m.sourceAddress = a;
    m.changedAddress = a;
    m.reflectedFrom = a;
    // A port of its own for this attribute reveals a mix-up between the address fields, which are
    // otherwise identical.
    m.reflectedFrom.ipv4.port = 9;
    m.hasErrorCode = true;
    m.errorCode.errorClass = 4;
    m.errorCode.number = 20;
    memcpy(m.errorCode.reason, "Unknown!", 8);
    m.errorCode.sizeReason = 8;
    m.hasUnknownAttributes = true;
    m.unknownAttributes.attrType[0] = 0x0021;
    m.unknownAttributes.attrType[1] = 0x0022;
    m.unknownAttributes.attrType[2] = 0x0023;
    // Three two-byte types make 6 bytes, which is not a multiple of 4. The encoder has to write a
    // fourth to reach 8.
    m.unknownAttributes.numAttributes = 3;
    StunAtrString pw{};
    memcpy(pw.value, "pass", 4);
    pw.sizeValue = 4;

    char buf[2048];
    testing::internal::CaptureStdout();
    // A password that is not null makes the encoder add the integrity attribute. Tracing is on so
    // that the texts below can be checked, and the password itself must not show up in them.
    unsigned len = stunEncodeMessage(&m, buf, sizeof buf, &pw, true);
    std::string trace = testing::internal::GetCapturedStdout();
    ASSERT_GT(len, 20u);
    EXPECT_NE(trace.find("Encoding ErrorCode: class=4 number=20 reason=Unknown!\n"), std::string::npos);
    EXPECT_NE(trace.find("mappedAddress is 10.0.0.1:3478\n"), std::string::npos);
    EXPECT_EQ(trace.find("pass"), std::string::npos);

    parsed p = parse(bytes(buf, buf + len));
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_EQ(p.msg.msgHdr.msgType, STUN_BIND_RESPONSE);
    EXPECT_EQ(p.msg.mappedAddress.ipv4.addr, 0x0a000001u);
    EXPECT_EQ(p.msg.reflectedFrom.ipv4.port, 9);
    EXPECT_TRUE(p.msg.hasChangedAddress && p.msg.hasSourceAddress && p.msg.hasResponseAddress);
    ASSERT_TRUE(p.msg.hasErrorCode);
    EXPECT_EQ(p.msg.errorCode.errorClass, 4);
    EXPECT_EQ(p.msg.errorCode.number, 20);
    EXPECT_STREQ(p.msg.errorCode.reason, "Unknown!");
    ASSERT_TRUE(p.msg.hasUnknownAttributes);
    ASSERT_EQ(p.msg.unknownAttributes.numAttributes, 4); // odd count padded by a repeat
    EXPECT_EQ(p.msg.unknownAttributes.attrType[2], 0x0023);
    EXPECT_EQ(p.msg.unknownAttributes.attrType[3], 0x0023);
    ASSERT_TRUE(p.msg.hasMessageIntegrity);
    // The hash is a field of 20 bytes without a terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(p.msg.messageIntegrity.hash, 20), "ttut-wjp-nurwfkrenaw");
}

TEST(StunEncode, TooSmallBufferFailsWithoutOverrun)
{
    StunMessage req;
    StunAtrString user{};
    memset(user.value, 'u', 64);
    user.sizeValue = 64;
    stunBuildReqSimple(&req, &user, false, false, 0);
    // The whole message would need 20 + 8 + 68 = 96 bytes, but the encoder is told 32. The buffer
    // really has 40, filled with a marker, so a write past the limit changes byte 32 without
    // leaving the vector.
    std::vector<char> buf(40, 0x5a);
    EXPECT_EQ(stunEncodeMessage(&req, buf.data(), 32, nullptr, false), 0u);
    EXPECT_EQ(buf[32], 0x5a);
    // 300 is already a multiple of 4, so the size passes that check and the encoder has to refuse
    // it for its length instead of reading past the array.
    user.sizeValue = 300 & ~3; // beyond the value array
    stunBuildReqSimple(&req, &user, false, false, 0);
    char big[2048];
    EXPECT_EQ(stunEncodeMessage(&req, big, sizeof big, nullptr, false), 0u);
}

TEST(StunEncodeDeath, AssertionsStopTheProcess)
{
    // The threadsafe style runs the test binary again for each death check instead of only forking
    // the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StunMessage req;
    stunBuildReqSimple(&req, nullptr, false, false, 0);
    // One byte less than the 20-byte header. The pattern is matched against the text of the failed
    // assertion, so rewording that condition means changing the pattern too.
    char buf[19];
    EXPECT_DEATH(stunEncodeMessage(&req, buf, sizeof buf, nullptr, false), "bufLen >= sizeof\\(StunMsgHdr\\)");
    // The fields are set by hand, since the aim is to bring a size that is no multiple of 4
    // directly to the encoder.
    StunAtrString user{};
    user.sizeValue = 5;
    req.hasUsername = true;
    req.username = user;
    char big[2048];
    EXPECT_DEATH(stunEncodeMessage(&req, big, sizeof big, nullptr, false), "patr->sizeValue % 4 == 0");
}

TEST(StunParse, HeaderChecks)
{
    bytes short19 = header(STUN_BIND_RESPONSE, 0);
    short19.pop_back();
    parsed p = parse(short19);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, "Bad message\n");

    bytes m = message(STUN_BIND_RESPONSE, {{STUN_ATTR_MAPPED_ADDRESS, kMapped}});
    ASSERT_EQ(m.size(), 32u);
    p = parse(m);
    ASSERT_TRUE(p.ok) << p.out;
    EXPECT_TRUE(p.msg.hasMappedAddress);
    EXPECT_EQ(p.msg.mappedAddress.ipv4.addr, 0xc0a80102u);
    EXPECT_EQ(p.msg.mappedAddress.ipv4.port, 5060);
    EXPECT_EQ(p.msg.msgHdr.msgLength, 12);
    EXPECT_EQ(p.msg.msgHdr.id.octet[15], 0xaf);

    // Byte 3 is the low half of the length field. It now claims 16 bytes while 12 follow the
    // header, and the parser must reject that before it decodes an attribute, so hasMappedAddress
    // stays false.
    m[3] = 16;
    p = parse(m);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, "Message header length doesn't match message size: 16 - 32\n");
    EXPECT_FALSE(p.msg.hasMappedAddress);

    // A header with length 0 and no attributes is a valid message.
    p = parse(message(STUN_BIND_RESPONSE, {}));
    EXPECT_TRUE(p.ok);
}

TEST(StunParse, AttributeCases)
{
    bytes str8(8, 'x'), str252(252, 'y');
    // Many rows sit on either side of a limit: a user name of 252 passes and 256 fails, and an
    // error code of 259 passes and 260 fails. Unknown types from 0x8000 up are optional and
    // skipped, while lower ones such as 0x7fff make the whole message fail.
    struct {
        const char *name;
        std::vector<std::pair<uint16_t, bytes>> attrs;
        bool ok;
        const char *line; // expected in the output; empty for none
    } cases[] = {
        {"unknown optional attribute skipped", {{STUN_ATTR_MAPPED_ADDRESS, kMapped}, {0x8022, bytes(12, 's')}}, true, ""},
        {"unknown required attribute", {{STUN_ATTR_MAPPED_ADDRESS, kMapped}, {0x7fff, bytes(4, 0)}}, false, ""},
        {"ipv6 address", {{STUN_ATTR_MAPPED_ADDRESS, {0, 2, 0, 1, 1, 2, 3, 4}}}, false, "ipv6 not supported\n"},
        {"bad family", {{STUN_ATTR_SOURCE_ADDRESS, {0, 7, 0, 1, 1, 2, 3, 4}}}, false, "bad address family: 7\n"},
        {"address of 12 bytes", {{STUN_ATTR_MAPPED_ADDRESS, bytes(12, 1)}}, false, "hdrlen wrong for Address\n"},
        {"address problem line", {{STUN_ATTR_MAPPED_ADDRESS, bytes(4, 1)}}, false, "problem parsing MappedAaddress\n"},
        {"change request of 8", {{STUN_ATTR_CHANGE_REQUEST, bytes(8, 0)}}, false, "Incorrect size for ChangRequest\n"},
        {"username of 8", {{STUN_ATTR_USERNAME, str8}}, true, ""},
        {"username of 252", {{STUN_ATTR_USERNAME, str252}}, true, ""},
        {"username of 256", {{STUN_ATTR_USERNAME, bytes(256, 'z')}}, false, "String is too large\n"},
        {"password of 6", {{STUN_ATTR_PASSWORD, bytes(6, 'p')}}, false, "Bad length string 6\n"},
        {"integrity of 16", {{STUN_ATTR_MESSAGE_INTEGRITY, bytes(16, 0)}}, false, "MessageIntegrity must be 20 bytes\n"},
        {"error code of 4", {{STUN_ATTR_ERROR_CODE, {0, 0, 4, 1}}}, true, ""},
        {"error code of 259", {{STUN_ATTR_ERROR_CODE, bytes(259, 'e')}}, true, ""},
        {"error code of 260", {{STUN_ATTR_ERROR_CODE, bytes(260, 'e')}}, false, "head on Error too large\n"},
        {"error code of 263", {{STUN_ATTR_ERROR_CODE, bytes(263, 'e')}}, false, "head on Error too large\n"},
        {"error code of 3", {{STUN_ATTR_ERROR_CODE, bytes(3, 'e')}}, false, "problem parsing ErrorCode\n"},
        {"unknown attributes of 16", {{STUN_ATTR_UNKNOWN_ATTRIBUTES, bytes(16, 1)}}, true, ""},
        {"unknown attributes of 20", {{STUN_ATTR_UNKNOWN_ATTRIBUTES, bytes(20, 1)}}, false, ""},
        {"unknown attributes of 6", {{STUN_ATTR_UNKNOWN_ATTRIBUTES, bytes(6, 1)}}, false, ""},
    };
    for (const auto &c : cases) {
        parsed p = parse(message(STUN_BIND_RESPONSE, c.attrs));
        EXPECT_EQ(p.ok, c.ok) << c.name << ": " << p.out;
        // An empty line means that the output is not checked for this row, not that nothing was
        // printed.
        if (*c.line) {
            EXPECT_NE(p.out.find(c.line), std::string::npos) << c.name << ": " << p.out;
        }
    }
    // Of the 259 bytes 4 are class and number, which leaves a reason of 255 characters, the most
    // that fits with its terminator.
    parsed p = parse(message(STUN_BIND_RESPONSE, {{STUN_ATTR_ERROR_CODE, bytes(259, 'e')}}));
    EXPECT_EQ(strlen(p.msg.errorCode.reason), 255u);
    EXPECT_EQ(p.msg.errorCode.sizeReason, 255);
    // 16 bytes carry 8 types, the highest count accepted in the table above. Distinct values show
    // that the last slot is filled with the right one.
    p = parse(message(STUN_BIND_RESPONSE, {{STUN_ATTR_UNKNOWN_ATTRIBUTES, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}}}));
    ASSERT_EQ(p.msg.unknownAttributes.numAttributes, 8);
    EXPECT_EQ(p.msg.unknownAttributes.attrType[7], 8);
}

TEST(StunParse, TruncatedAndOversizedAttributes)
{
    // In each case the header length agrees with the real size, so the message passes the header
    // check and the fault has to be found while walking the attributes.
    struct {
        const char *name;
        bytes m;
        const char *line;
    } cases[] = {
        {"value runs past the end", [] {
             bytes b = header(STUN_BIND_RESPONSE, 12);
             // The attribute claims 12 bytes of value, but only 8 are left in the message.
             attr(b, STUN_ATTR_MAPPED_ADDRESS, kMapped, 12);
             return b;
         }(), "claims attribute is larger than size of message (attribute type=1)\n"},
        {"length field of 0xffff", [] {
             bytes b = header(STUN_BIND_RESPONSE, 12);
             // The largest length a 16-bit field can hold must be compared without wrapping, or it
             // could appear to fit.
             attr(b, 0x8022, bytes(8, 0), 0xffff);
             return b;
         }(), "claims attribute is larger than size of message (attribute type=8022)\n"},
        {"partial attribute header", [] {
             bytes b = message(STUN_BIND_RESPONSE, {{STUN_ATTR_MAPPED_ADDRESS, kMapped}});
             // Two bytes remain after the first attribute, too few for a 4-byte attribute header.
             // The length goes from 12 to 14 to match.
             b.insert(b.end(), {0x00, 0x01});
             b[3] = 14;
             return b;
         }(), "Bad message\n"},
        {"second attribute cut", [] {
             bytes b = message(STUN_BIND_RESPONSE, {{STUN_ATTR_MAPPED_ADDRESS, kMapped}});
             // The second attribute has a complete header but 4 of its 8 bytes. It adds 8 bytes to
             // the 12 already there, hence the length of 20.
             attr(b, STUN_ATTR_SOURCE_ADDRESS, bytes(4, 0), 8);
             b[3] = 20;
             return b;
         }(), "claims attribute is larger than size of message (attribute type=4)\n"},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.m);
        EXPECT_FALSE(p.ok) << c.name;
        // The output is compared as a whole, so the parser must stop at the first error and print
        // just that line.
        EXPECT_EQ(p.out, c.line) << c.name;
    }
}

TEST(StunParse, VerboseTraces)
{
    parsed p = parse(message(STUN_BIND_RESPONSE, {{STUN_ATTR_MAPPED_ADDRESS, kMapped}}), true);
    ASSERT_TRUE(p.ok);
    // A search from the end limited to position 0 succeeds only if the text starts with this line.
    EXPECT_EQ(p.out.rfind("Received stun message: 32 bytes\n", 0), 0u) << p.out;
    EXPECT_NE(p.out.find("192.168.1.2:5060\n"), std::string::npos) << p.out;
    p = parse(message(STUN_BIND_RESPONSE, {{STUN_ATTR_MAPPED_ADDRESS, kMapped}}), false);
    EXPECT_EQ(p.out, "");
}

// What a STUN peer wrote into its texts reaches the traces escaped, the
// whole counted text (a NUL inside included), on decoding and encoding.
TEST(StunParse, VerboseTracesEscapeThePeersTexts)
{
    auto text = [](const std::string &s) { return bytes(s.begin(), s.end()); };
    const struct {
        uint16_t type;
        // The texts are built with an explicit length because they contain a NUL, at which a plain
        // literal would be cut. The user name comes to 10 + 2 = 12 bytes, a multiple of 4; the
        // error code starts with 4 bytes for class 4 and number 1.
        std::string value;
        std::string parsed;  // the decoding trace
        std::string encoded; // the trace of the same message encoded
    } cases[] = {
        {STUN_ATTR_USERNAME, std::string("ab\x1b[2J\0\a\xc2\x9b", 10) + "xx",
         "Username = ab\\x1B[2J\\x00\\x07\\xC2\\x9Bxx\n", "Encoding Username: ab\\x1B[2J\\x00\\x07\\xC2\\x9Bxx\n"},
        {STUN_ATTR_ERROR_CODE, std::string("\0\0\x04\x01", 4) + std::string("no\0\x1b]0;x\a", 9),
         "ErrorCode = 4 1 no\\x00\\x1B]0;x\\x07\n", "reason=no\\x00\\x1B]0;x\\x07\n"},
    };
    for (const auto &c : cases) {
        parsed p = parse(message(STUN_BIND_RESPONSE, {{c.type, text(c.value)}}), true);
        ASSERT_TRUE(p.ok) << p.out;
        EXPECT_NE(p.out.find(c.parsed), std::string::npos) << p.out;
        char buf[2048];
        testing::internal::CaptureStdout();
        // Encodes the message just decoded, so the peer's bytes pass through both traces without
        // being built a second time.
        EXPECT_GT(stunEncodeMessage(&p.msg, buf, sizeof buf, nullptr, true), 20u);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_NE(trace.find(c.encoded), std::string::npos) << trace;
        // Neither trace may contain a raw escape, bell or NUL byte. The set has an explicit length
        // of 3, as the NUL in it would otherwise be lost.
        for (const std::string &out : {p.out, trace})
            EXPECT_EQ(out.find_first_of(std::string("\x1b\a\0", 3)), std::string::npos) << out;
    }
}

TEST(StunHelpers, NamesAndPasswords)
{
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_TRUE(stunParseHostName("127.0.0.1:3479", &ip, &port, 3478));
    EXPECT_EQ(ip, 0x7f000001u);
    EXPECT_EQ(port, 3479);
    // A port that is not a clean number is not an error: the name is accepted with the default
    // port. Numeric ports of 1023 and 65535 are refused.
    EXPECT_TRUE(stunParseHostName("127.0.0.2:12x", &ip, &port, 3478));
    EXPECT_EQ(port, 3478);
    EXPECT_FALSE(stunParseHostName("127.0.0.1:1023", &ip, &port, 3478));
    EXPECT_FALSE(stunParseHostName("127.0.0.1:65535", &ip, &port, 3478));
    EXPECT_FALSE(stunParseHostName(std::string(600, 'a').c_str(), &ip, &port, 3478));
    StunAddress4 a{};
    EXPECT_FALSE(stunParseServerName("127.0.0.1:80", &a));
    // After a failure the port reads 0xFFFF, so the address cannot be taken for a usable one.
    EXPECT_EQ(a.port, 0xFFFF);
    EXPECT_TRUE(stunParseServerName("127.0.0.1", &a));
    EXPECT_EQ(a.port, 3478);

    StunAtrString user{}, pw{};
    StunAddress4 src{5060, 0x0a000001};
    stunGetUserNameAndPassword(&src, &user, &pw);
    // The encoder takes only sizes that are a multiple of 4, so the generated name must keep to
    // that. It begins with the address as eight hex digits and a colon.
    EXPECT_EQ(user.sizeValue % 4, 0);
    EXPECT_EQ(std::string(user.value, 9), "0a000001:");
    EXPECT_EQ(pw.sizeValue, 40);
    EXPECT_EQ(strlen(pw.value), 40u);
}

// The request of the user agent against a real STUN server, and the parse
// of its answer (which carries a SOFTWARE attribute of its own).
TEST(StunPeer, BindingAgainstTurnserver)
{
    const char *bin = "/usr/bin/turnserver";
    if (!have_binary(bin))
        GW_SKIP_OR_FAIL("turnserver not installed");
    GwRoot root;
    unsigned n = (unsigned)getpid();
    std::string ip = "127.0.34." + std::to_string(1 + n % 250);
    int port = 20000 + (int)(n % 20000);
    // A nearly empty file given with -c keeps the server from using a configuration installed on
    // the machine.
    std::string conf = root.write("/etc/turn.conf", "\n");
    PeerProcess turn;
    ASSERT_TRUE(turn.start({bin, "-c", conf, "--stun-only", "--listening-ip=" + ip,
                            "--listening-port=" + std::to_string(port), "--no-cli", "--no-tls", "--no-dtls",
                            "--log-file=stdout", "--simple-log", "--pidfile=" + root.dir() + "/turn.pid",
                            "--userdb=" + root.dir() + "/turndb"},
                           root.dir() + "/turn.log"));

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    socklen_t ml = sizeof me;
    // The bind left the port at 0, so the kernel chose one. It is read back because the server's
    // answer has to name exactly this port.
    getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml);
    sockaddr_in srv{};
    srv.sin_family = AF_INET;
    srv.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip.c_str(), &srv.sin_addr);

    StunMessage req;
    stunBuildReqSimple(&req, nullptr, false, false, 0);
    char out[2048];
    unsigned len = stunEncodeMessage(&req, out, sizeof out, nullptr, false);
    ASSERT_EQ(len, 28u);

    char in[2048];
    ssize_t got = -1;
    // The server needs a moment to open its sockets: repeat for up to 10 s.
    for (int i = 0; i < 100 && got < 0 && turn.running(); i++) {
        // A request sent before the server listens is lost, so every round sends the same bytes
        // again. The transaction ID therefore stays the same, whichever request is answered.
        sendto(fd, out, len, 0, reinterpret_cast<sockaddr *>(&srv), sizeof srv);
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) == 1)
            got = recv(fd, in, sizeof in, 0);
    }
    close(fd);
    ASSERT_GT(got, 20) << root.read("/turn.log");
    StunMessage resp;
    testing::internal::CaptureStdout();
    bool ok = stunParseMessage(in, (unsigned)got, &resp, true);
    std::string trace = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << trace;
    // The type is printed in hex. As an optional type it is reported in the trace and skipped, and
    // the parse still succeeds.
    EXPECT_NE(trace.find("Unknown attribute: 8022"), std::string::npos) << trace;
    EXPECT_EQ(resp.msgHdr.msgType, STUN_BIND_RESPONSE);
    // The server must return the ID of the request, which is how a client ties an answer to its
    // question.
    EXPECT_EQ(memcmp(resp.msgHdr.id.octet, req.msgHdr.id.octet, 16), 0);
    ASSERT_TRUE(resp.hasMappedAddress);
    EXPECT_EQ(resp.mappedAddress.ipv4.addr, 0x7f000001u);
    EXPECT_EQ(resp.mappedAddress.ipv4.port, ntohs(me.sin_port));
    turn.stop();
}

} // namespace
