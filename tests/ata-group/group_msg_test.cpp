// The group mode message codec and address parser.
#include <arpa/inet.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "ata.h"

namespace {

// Feeds hand-written datagrams and address texts to the codec and compares what comes back. Most
// of the cases are rows of one table run by a single parameterised test: uimsg_parse gives 1 for a
// message, 0 when there is none and -1 for a malformed one, and only after a 1 does the caller
// have a message to release with uimsg_free. The tests after the table cover what its columns
// can't show: attribute lookup, cut values, the packing side and sock_aton.
struct ParseCase {
    const char *what;
    std::string data;
    int result;         // of uimsg_parse
    std::string name;   // expected name when 1
    int attrs;          // expected attribute count when 1
    int body_len;       // expected body length when 1
};

std::string rep(char c, size_t n) { return std::string(n, c); }

class ParseTable : public ::testing::TestWithParam<ParseCase> {
protected:
    // The level is global to the process, so it is lowered for each case and set to 4 again
    // afterwards.
    void SetUp() override { appfw_set_log_level(0); }
    void TearDown() override { appfw_set_log_level(4); }
};

TEST_P(ParseTable, Parses)
{
    const ParseCase &c = GetParam();
    uimsg msg;
    int r = uimsg_parse(c.data.data(), c.data.size(), &msg);
    EXPECT_EQ(c.result, r) << c.what;
    // Goes by the actual result, not the expected one, so a message that parses against
    // expectation is still freed.
    if (r == 1) {
        EXPECT_EQ(c.name, std::string(msg.name)) << c.what;
        EXPECT_EQ(c.attrs, msg.attr_count) << c.what;
        EXPECT_EQ(c.body_len, msg.body_len) << c.what;
        uimsg_free(&msg);
    } else {
        // msg was never initialised here, so this holds only if the parser itself clears body
        // before it returns 0 or -1. A caller may rely on having nothing to free then.
        EXPECT_EQ(nullptr, msg.body) << c.what;
    }
}

// The first of the three closing newlines ends the state line, the second is the empty line that
// ends the headers, and the third is left over. Without a Content-Length that extra byte is no
// body, so body_len is 0.
const std::string kKeepAlive = "KeepAlive KeepAlive ui/1.0\nnum: 13800\nstate: 0\n\n\n";

// Limits are tested from both sides: names of 31 characters pass and 32 fail, and with four bytes
// left a Content-Length of 4 passes and 5 fails. 4294967297 is 2^32 + 1: cut to 32 bits it would
// become 1, which fits the two bytes left, so the row fails if the length is narrowed before it is
// checked.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseTable,
    ::testing::Values(
        ParseCase{"keep-alive as clients send it", kKeepAlive, 1, "KeepAlive", 2, 0},
        ParseCase{"discovery without trailing line", "Discovery Discovery ui/1.0\nnum: 1\nstate: 2\n\n", 1,
                  "Discovery", 2, 0},
        ParseCase{"server answer", "Discovery Discovery ui/1.0\naction:Ack\n\n", 1, "Discovery", 1, 0},
        ParseCase{"CR LF line ends", "KeepAlive x\r\nnum: 1\r\nstate: 0\r\n\r\n", 1, "KeepAlive", 2, 0},
        ParseCase{"any character and a blank after the name", "A A ui/1.0\nnum= 5\n\n", 1, "A", 1, 0},
        ParseCase{"empty first line is no message", "\nnum: 1\n\n", 0, "", 0, 0},
        ParseCase{"empty datagram is no message", "", 0, "", 0, 0},
        ParseCase{"first line without a name is no message", " x\n\n", 0, "", 0, 0},
        ParseCase{"attribute line without ':'", "KeepAlive KeepAlive ui/1.0\nnum 1234\nstate: 0\n\n", -1, "", 0, 0},
        ParseCase{"attribute with a bad character", "A A\nn*m: 1\n\n", -1, "", 0, 0},
        ParseCase{"name of 31 characters", rep('N', 31) + "\nnum: 1\n\n", 1, rep('N', 31), 1, 0},
        ParseCase{"name of 32 characters", rep('N', 32) + "\nnum: 1\n\n", -1, "", 0, 0},
        ParseCase{"attribute name of 31 characters", "A A\n" + rep('a', 31) + ": 1\n\n", 1, "A", 1, 0},
        ParseCase{"attribute name of 32 characters", "A A\n" + rep('a', 32) + ": 1\n\n", -1, "", 0, 0},
        ParseCase{"header block cut off", "KeepAlive KeepAlive ui/1.0\nnum: 1\nstate: 0\n", -1, "", 0, 0},
        ParseCase{"first line only", "KeepAlive KeepAlive ui/1.0", -1, "", 0, 0},
        ParseCase{"Content-Length 0", "A A\nContent-Length: 0\n\n", 1, "A", 1, 0},
        ParseCase{"body of exactly the bytes left", "A A\ncontent-length: 4\n\nabcd", 1, "A", 1, 4},
        ParseCase{"body shorter than the bytes left", "A A\nContent-Length: 2\n\nabcd", 1, "A", 1, 2},
        ParseCase{"body longer than the bytes left", "A A\nContent-Length: 5\n\nabcd", -1, "", 0, 0},
        ParseCase{"negative Content-Length", "A A\nContent-Length: -1\n\nabcd", -1, "", 0, 0},
        ParseCase{"huge Content-Length", "A A\nContent-Length: 4294967297\n\nab", -1, "", 0, 0},
        ParseCase{"non-numeric Content-Length", "A A\nContent-Length: 2x\n\nab", -1, "", 0, 0},
        ParseCase{"empty Content-Length", "A A\nContent-Length:\n\nab", -1, "", 0, 0},
        ParseCase{"name and colon only", "A A\n:\n\n", 1, "A", 1, 0},
        ParseCase{"seventeen attributes keep sixteen", [] {
                      std::string s = "A A\n";
                      // Builds k0 to k16. The surplus attribute does not make the message
                      // malformed: the result is still 1, with a count of 16.
                      for (int i = 0; i < 17; i++)
                          s += "k" + std::to_string(i) + ": v\n";
                      return s + "\n";
                  }(),
                  1, "A", 16, 0},
        ParseCase{"line over 511 characters", "A A\nnum: " + rep('1', 520) + "\n\n", -1, "", 0, 0}));

TEST(GroupMsg, ValuesAndLastAttributeWin)
{
    appfw_set_log_level(0);
    std::string d = "A A\nnum: 111\nNUMBER: 222\nstate: 1\nvalue: " + rep('v', 200) + "\nContent-Length: 3\n\nxyz";
    uimsg msg;
    ASSERT_EQ(1, uimsg_parse(d.data(), d.size(), &msg));
    // The lookup for "num" also matches NUMBER, ignoring case and taking the name as a prefix, and
    // the later line wins: 222, not 111.
    EXPECT_STREQ("222", uimsg_attr_value(&msg, "num"));
    EXPECT_STREQ("1", uimsg_attr_value(&msg, "STATE"));
    EXPECT_EQ(nullptr, uimsg_attr_value(&msg, "missing"));
    // The value was sent with 200 characters. A long value is cut to 127 and the message stays
    // valid, unlike a long name, which is refused.
    EXPECT_EQ(127u, strlen(uimsg_attr_value(&msg, "value")));
    ASSERT_NE(nullptr, msg.body);
    EXPECT_STREQ("xyz", msg.body);
    // Index 3 is the terminator that the string comparison needs; index 4 must be zero too, so the
    // body buffer holds at least two bytes more than Content-Length.
    EXPECT_EQ(0, msg.body[4]);
    uimsg_free(&msg);
    // The value begins two characters after the name, as peers expect.
    std::string ack = "Discovery Discovery ui/1.0\naction:Ack\n\n";
    ASSERT_EQ(1, uimsg_parse(ack.data(), ack.size(), &msg));
    // The two characters passed over are the ':' and the 'A', since no blank follows the colon in
    // this answer.
    EXPECT_STREQ("ck", msg.attrs[0].value);
    uimsg_free(&msg);
    appfw_set_log_level(4);
}

TEST(GroupMsg, PackEventRoundTrip)
{
    char buf[512];
    // pack_event writes the name twice, then the protocol tag, the body and two newlines. This
    // body ends with its own newline, which makes three in a row.
    int n = pack_event(buf, sizeof buf, "KeepAlive", "num: 123\nstate: 1\n");
    EXPECT_STREQ("KeepAlive KeepAlive ui/1.0\nnum: 123\nstate: 1\n\n\n", buf);
    EXPECT_EQ((int)strlen(buf), n);
    uimsg msg;
    ASSERT_EQ(1, uimsg_parse(buf, (size_t)n, &msg));
    EXPECT_STREQ("123", uimsg_attr_value(&msg, "num"));
    uimsg_free(&msg);
    char small[16];
    // The first line alone takes 27 characters, so 16 bytes can't hold the message. The result is
    // -1, not a shortened text or the length it would have had.
    EXPECT_EQ(-1, pack_event(small, sizeof small, "KeepAlive", "num: 1"));
    // The return value is the length without the terminator: 16 for "Content-Length: ", 2 for the
    // digits and 1 for the newline. The text replaces the message in buf.
    EXPECT_EQ(19, add_content_len(buf, sizeof buf, 12));
    EXPECT_STREQ("Content-Length: 12\n", buf);
}

TEST(GroupMsg, SockAton)
{
    // One leading blank is accepted and two are not, a missing port gives 0, but a colon with
    // nothing after it is an error. Host names are refused, not resolved.
    struct {
        const char *text;
        int result;
        const char *addr;
        int port;
    } cases[] = {
        {"192.168.1.10", 0, "192.168.1.10", 0},
        {"192.168.1.10:5000", 0, "192.168.1.10", 5000},
        {" 10.0.0.1:65535", 0, "10.0.0.1", 65535},
        {"0.0.0.0:0", 0, "0.0.0.0", 0},
        {"  10.0.0.1", -1, nullptr, 0},
        {"10.0.0.256", -1, nullptr, 0},
        {"10.0.0", -1, nullptr, 0},
        {"10.0.0.1.2", -1, nullptr, 0},
        {"10.0.0.1:65536", -1, nullptr, 0},
        {"10.0.0.1:", -1, nullptr, 0},
        {"10.0.0.1:80x", -1, nullptr, 0},
        {"10.0..1", -1, nullptr, 0},
        {"host.example:45001", -1, nullptr, 0},
        {"1000.0.0.1", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (auto &c : cases) {
        sockaddr_in a{};
        EXPECT_EQ(c.result, sock_aton(c.text, &a, sizeof a)) << c.text;
        if (c.result == 0) {
            char text[INET_ADDRSTRLEN];
            EXPECT_STREQ(c.addr, inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) << c.text;
            // The port is stored in network byte order, so it must be converted before the
            // comparison.
            EXPECT_EQ(c.port, ntohs(a.sin_port)) << c.text;
            EXPECT_EQ(AF_INET, a.sin_family);
        }
    }
    sockaddr_in a{};
    // 15 is one byte less than a sockaddr_in, so a good address must still be refused when the
    // result doesn't fit.
    EXPECT_EQ(-1, sock_aton("1.2.3.4", &a, 15));
    EXPECT_EQ(-1, sock_aton(nullptr, &a, sizeof a));
}

} // namespace
