// Parsing whole messages: start line, unfolding, comma splitting, header
// dispatch, bodies by Content-Length and Content-Type, the log lines, and
// the parse -> print -> parse fixed point over the corpus.
#include <dirent.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "test_util.h"

using namespace ptest;

namespace {

// A start line and five header lines, without the empty line, so that a test can add headers and
// then end them itself. HeaderBound and LogLinesOnStandardOutput count on the five: 5 + 251 makes
// 256. A header line added or removed here shifts those limits.
const char kHead[] =
    "INVITE sip:bob@example.com SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\n"
    "From: <sip:alice@example.com>;tag=88\n"
    "To: <sip:bob@example.com>\n"
    "Call-ID: abc@pc33\n"
    "CSeq: 1 INVITE\n";

// What the printer gives for kHead. The two texts are equal because kHead is already in the
// printer's order and spelling; a change to one needs the matching change in the other. Added
// headers are expected after the CSeq line, before Content-Length.
const char kPrintedHead[] =
    "INVITE sip:bob@example.com SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\n"
    "From: <sip:alice@example.com>;tag=88\n"
    "To: <sip:bob@example.com>\n"
    "Call-ID: abc@pc33\n"
    "CSeq: 1 INVITE\n";

// n header lines of an unknown header.
std::string other_headers(int n)
{
    // The value has no comma, so each line counts as exactly one header value. With n = 2 the text
    // is "X-H0: v" and "X-H1: v", each with its line end.
    std::string s;
    for (int i = 0; i < n; i++)
        s += "X-H" + std::to_string(i) + ": v\n";
    return s;
}

// One Allow line with n methods.
std::string allow_line(int n)
{
    // With n = 3 this gives "Allow: M0,M1,M2", three values on one line. The names have at least
    // two characters on purpose: CommaSplitting shows that a single character after the last comma
    // is dropped, which would make the count one too small.
    std::string s = "Allow: ";
    for (int i = 0; i < n; i++)
        s += (i != 0 ? "," : "") + std::string("M") + std::to_string(i);
    return s + "\n";
}

// The texts are std::string because some rows are put together at run time from kHead, a body and
// its computed length.
struct WholeCase {
    const char *name;
    std::string in;  // with \n for CR LF
    int rc;
    std::string out;  // printed, with \n for CR LF; "<null>" when not printable
};

// Message -> parse result -> exact printed bytes.
TEST(MessageParse, WholeMessagesPrintExactly)
{
    // The six lines take 81 bytes as written and 87 with CR LF. Content-Length counts the bytes
    // that are sent, so the row that uses this text computes the number from crlf(sdp), not from
    // sdp.
    const std::string sdp = "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                            "m=audio 4000 RTP/AVP 0\n";
    // The expected texts show what the printer normalises: compact names become full ones, comma
    // lists become one line per element, and headers follow a fixed order whatever the input order
    // was. Each character of a folded line end becomes a blank, so "lunch," CR LF and two blanks
    // give four blanks before "today". With a body, Content-Length is right-aligned in five
    // columns after its blank: three blanks in front of 104 and four in front of 51. Without a
    // body it is a plain 0.
    const WholeCase cases[] = {
        {"folded mixed-case compact request",
         "INVITE sip:bob@example.com SIP/2.0\n"
         "V: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK1\n"
         "f: \"Alice, A.\" <sip:alice@example.com>;tag=88\n"
         "T: <sip:bob@example.com>\n"
         "I: abc@pc33\n"
         "cseq: 1\n"
         "\tINVITE\n"
         "SUBJECT: lunch,\n"
         "  today\n"
         "M: <sip:alice@pc33.example.com>\n"
         "l: 0\n\n",
         0,
         "INVITE sip:bob@example.com SIP/2.0\n"
         "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bK1\n"
         "From: \"Alice, A.\" <sip:alice@example.com>;tag=88\n"
         "To: <sip:bob@example.com>\n"
         "Call-ID: abc@pc33\n"
         "CSeq: 1 INVITE\n"
         "Contact: <sip:alice@pc33.example.com>\n"
         "subject: lunch,    today\n"
         "Content-Length: 0\n\n"},
        {"response with several Vias and Record-Routes",
         "SIP/2.0 180 Ringing\n"
         "Via: SIP/2.0/UDP p1.example.com;branch=z9hG4bKa, SIP/2.0/UDP p2.example.com:5070;branch=z9hG4bKb\n"
         "v: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKc;rport=5060\n"
         "Record-Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\n"
         "Record-Route: <sip:p3.example.com;lr>\n"
         "To: <sip:bob@example.com>;tag=99\n"
         "From: <sip:alice@example.com>;tag=88\n"
         "Call-ID: abc@pc33\n"
         "CSeq: 1 INVITE\n"
         "Content-Length: 0\n\n",
         0,
         "SIP/2.0 180 Ringing\n"
         "Via: SIP/2.0/UDP p1.example.com;branch=z9hG4bKa\n"
         "Via: SIP/2.0/UDP p2.example.com:5070;branch=z9hG4bKb\n"
         "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKc;rport=5060\n"
         "Record-Route: <sip:p1.example.com;lr>\n"
         "Record-Route: <sip:p2.example.com;lr>\n"
         "Record-Route: <sip:p3.example.com;lr>\n"
         "From: <sip:alice@example.com>;tag=88\n"
         "To: <sip:bob@example.com>;tag=99\n"
         "Call-ID: abc@pc33\n"
         "CSeq: 1 INVITE\n"
         "Content-Length: 0\n\n"},
        {"REGISTER with Authorization (fields in table order)",
         "REGISTER sip:example.com SIP/2.0\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK2\n"
         "From: <sip:1001@example.com>;tag=5\n"
         "To: <sip:1001@example.com>\n"
         "Call-ID: reg1@192.0.2.1\n"
         "CSeq: 2 REGISTER\n"
         "Expires: 3600\n"
         "Authorization: Digest realm=\"example.com\", username=\"1001\", nonce=\"n0\", "
         "response=\"0123abcd\", uri=\"sip:example.com\", algorithm=MD5\n"
         "Contact: <sip:1001@192.0.2.1:5060>;expires=3600\n"
         "Content-Length: 0\n\n",
         0,
         "REGISTER sip:example.com SIP/2.0\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK2\n"
         "From: <sip:1001@example.com>;tag=5\n"
         "To: <sip:1001@example.com>\n"
         "Call-ID: reg1@192.0.2.1\n"
         "CSeq: 2 REGISTER\n"
         "Contact: <sip:1001@192.0.2.1:5060>;expires=3600\n"
         "Authorization: Digest username=\"1001\", realm=\"example.com\", nonce=\"n0\", "
         "uri=\"sip:example.com\", response=\"0123abcd\", algorithm=MD5\n"
         "expires: 3600\n"
         "Content-Length: 0\n\n"},
        {"401 with WWW-Authenticate",
         "SIP/2.0 401 Unauthorized\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK2\n"
         "From: <sip:1001@example.com>;tag=5\n"
         "To: <sip:1001@example.com>;tag=77\n"
         "Call-ID: reg1@192.0.2.1\n"
         "CSeq: 1 REGISTER\n"
         "WWW-Authenticate: Digest qop=\"auth,auth-int\", nonce=\"n1\", realm=\"example.com\", algorithm=MD5\n"
         "Content-Length: 0\n\n",
         0,
         "SIP/2.0 401 Unauthorized\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK2\n"
         "From: <sip:1001@example.com>;tag=5\n"
         "To: <sip:1001@example.com>;tag=77\n"
         "Call-ID: reg1@192.0.2.1\n"
         "CSeq: 1 REGISTER\n"
         "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5, qop=\"auth,auth-int\"\n"
         "Content-Length: 0\n\n"},
        {"INVITE with an SDP body",
         std::string(kHead) + "Content-Type: application/sdp\nContent-Length: " + std::to_string(crlf(sdp).size()) +
             "\n\n" + sdp,
         0,
         std::string(kPrintedHead) +
             "Content-Type: application/sdp\nContent-Length:    " + std::to_string(crlf(sdp).size()) + "\n\n" + sdp},
        {"multipart body printed with its own boundary",
         std::string(kHead) + "Content-Type: multipart/mixed; boundary=b7\n"
                              "Mime-Version: 1.0\n\n"
                              "--b7\nContent-Type: text/plain\n\nhello\n"
                              "--b7\nContent-Type: application/sdp\nX-Part: 2\n\nv=0\n"
                              "--b7--\n",
         0,
         std::string(kPrintedHead) + "Content-Type: multipart/mixed ;boundary=b7\n"
                                     "Mime-Version: 1.0\n"
                                     "Content-Length:   104\n\n"
                                     "--b7\ncontent-type: text/plain\n\nhello\n"
                                     "--b7\ncontent-type: application/sdp\nX-Part: 2\n\nv=0\n"
                                     "--b7--\n"},
        {"multipart body with a quoted boundary and no Mime-Version",
         std::string(kHead) + "Content-Type: multipart/mixed;boundary=\"x-1\"\n\n"
                              "--x-1\nContent-Type: text/plain\n\nhello\n"
                              "--x-1--\n",
         0,
         std::string(kPrintedHead) + "Content-Type: multipart/mixed ;boundary=\"x-1\"\n"
                                     "Content-Length:    51\n\n"
                                     "--x-1\ncontent-type: text/plain\n\nhello\n"
                                     "--x-1--\n"},
        {"Content-Length shorter than the body keeps its first bytes",
         std::string(kHead) + "Content-Type: text/plain\nContent-Length: 10\n\n0123456789abcdefghij", 0,
         std::string(kPrintedHead) + "Content-Type: text/plain\nContent-Length:    10\n\n0123456789"},
        {"Content-Length too long keeps the message without a body",
         std::string(kHead) + "Content-Type: text/plain\nContent-Length: 30\n\n0123456789abcdefghij", 0,
         std::string(kPrintedHead) + "Content-Type: text/plain\nContent-Length: 0\n\n"},
        {"negative Content-Length keeps the message without a body",
         std::string(kHead) + "Content-Type: text/plain\nContent-Length: -5\n\n0123456789abcdefghij", 0,
         std::string(kPrintedHead) + "Content-Type: text/plain\nContent-Length: 0\n\n"},
        {"missing Content-Length takes the rest of the text",
         std::string(kHead) + "Content-Type: text/plain\n\n0123456789abcdefghij", 0,
         std::string(kPrintedHead) + "Content-Type: text/plain\nContent-Length:    20\n\n0123456789abcdefghij"},
        {"body without Content-Type is not read", std::string(kHead) + "Content-Length: 5\n\nhello", 0,
         std::string(kPrintedHead) + "Content-Length: 0\n\n"},
        {"status line with an empty reason phrase", "SIP/2.0 180 \nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n\n", 0,
         "SIP/2.0 180 \nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\nContent-Length: 0\n\n"},
        {"status outside 100-699 parses but does not print",
         "SIP/2.0 700 Odd\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n\n", 0, "<null>"},
        {"message without To parses but does not print", "SIP/2.0 200 OK\nFrom: <sip:a@h>;tag=1\n\n", 0, "<null>"},
        {"challenge without nonce parses but does not print",
         "SIP/2.0 401 Unauthorized\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n"
         "WWW-Authenticate: Digest realm=\"r\"\n\n",
         0, "<null>"},
        {"Content-Type parameter without value parses but does not print",
         std::string(kHead) + "Content-Type: text/plain;charset\nContent-Length: 0\n\n", 0, "<null>"},
    };
    for (const WholeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The parser is expected to give 0 or -1, so 99 shows up as a result that was not set.
        int rc = 99;
        Msg m = parse(crlf(c.in), &rc);
        EXPECT_EQ(rc, c.rc);
        // Printing is checked apart from parsing, because the parser accepts messages that the
        // printer refuses, such as a response without To.
        EXPECT_EQ(print(m.get()), c.out == "<null>" ? c.out : crlf(c.out));
    }
}

// The record and the printed header can differ. A length of 30 for a 20-byte body stays "30" in
// the record, while the same message prints Content-Length: 0 in WholeMessagesPrintExactly. When
// the header is absent, the parser makes the record itself and fills in the size it found, here
// "20" or "0". A value that is no number is kept as text.
TEST(MessageParse, ContentLengthRecordAfterParse)
{
    struct Case {
        const char *tail;
        const char *content_length;  // the record's text afterwards
        int bodies;
    } cases[] = {
        {"Content-Type: text/plain\nContent-Length: 30\n\n0123456789abcdefghij", "30", 0},
        {"Content-Type: text/plain\n\n0123456789abcdefghij", "20", 1},
        {"\n", "0", 0},           // nothing behind the empty line
        {"\nab", "0", 0},         // at most two characters behind it
        {"Content-Length: abc\n\n", "abc", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tail);
        int rc = 99;
        Msg m = parse(crlf(std::string(kHead) + c.tail), &rc);
        ASSERT_EQ(rc, 0);
        // This must stop the test, because the next line reads through the pointer.
        ASSERT_NE(m->content_length, nullptr);
        EXPECT_STREQ(m->content_length->value, c.content_length);
        EXPECT_EQ(osip_list_size(m->bodies), c.bodies);
    }
}

TEST(MessageParse, StartLineAndHeaderFailures)
{
    // Complete, valid headers with their empty line, so that a row with a bad start line can only
    // fail because of that start line.
    const std::string hdrs = "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n\r\n";
    // The texts carry their own line ends and do not go through crlf(), because several rows are
    // about lone CR, lone LF or a line end that is absent. Some rows pass for a reason that is
    // easy to miss: in "From <sip:a@h>" the name is all text before the first colon, "From <sip",
    // which is just an unknown header. An unclosed quote matters only where a value has to be
    // split at commas.
    struct Case {
        const char *name;
        std::string text;
        int rc;
    } cases[] = {
        {"status without a second blank", "SIP/2.0 180\r\n" + hdrs, -1},
        {"status without digits", "SIP/2.0 abc OK\r\n" + hdrs, -1},
        {"status with two blanks before the code", "SIP/2.0  200 OK\r\n" + hdrs, -1},
        {"request line with only a method", "INVITE\r\n" + hdrs, -1},
        {"request line without version", "INVITE sip:a@h\r\n" + hdrs, -1},
        {"request line with an empty version", "INVITE sip:a@h \r\n" + hdrs, -1},
        {"request line with an empty Request-URI", "INVITE  sip:a@h SIP/2.0\r\n" + hdrs, -1},
        {"request line that begins with a blank", " INVITE sip:a@h SIP/2.0\r\n" + hdrs, -1},
        {"Request-URI that cannot be parsed", "INVITE sip:@h SIP/2.0\r\n" + hdrs, -1},
        {"start line without line end", "INVITE sip:a@h SIP/2.0", -1},
        {"lower-case sip/ is a request line", "sip/2.0 200 OK\r\n" + hdrs, -1},
        {"any version is accepted", "INVITE sip:a@h HTTP/1.1\r\n" + hdrs, 0},
        {"start line and no header line", "INVITE sip:a@h SIP/2.0\r\n\r\n", -1},
        {"last header not followed by the empty line", "INVITE sip:a@h SIP/2.0\r\nFrom: <sip:a@h>\r\n", -1},
        {"header text ends without line end", "INVITE sip:a@h SIP/2.0\r\nFrom: <sip:a@h>", -1},
        {"header line without colon", "INVITE sip:a@h SIP/2.0\r\nX-Note 1\r\n\r\n", -1},
        {"colon in the address makes a name", "INVITE sip:a@h SIP/2.0\r\nFrom <sip:a@h>\r\n\r\n", 0},
        {"header line with an empty name", "INVITE sip:a@h SIP/2.0\r\n : x\r\n\r\n", -1},
        {"two Content-Length headers", "INVITE sip:a@h SIP/2.0\r\nl: 0\r\nContent-Length: 0\r\n\r\n", -1},
        {"two From headers", "INVITE sip:a@h SIP/2.0\r\nFrom: <sip:a@h>\r\nf: <sip:b@h>\r\n\r\n", -1},
        {"value its setter cannot parse", "INVITE sip:a@h SIP/2.0\r\nCSeq: 1\r\n\r\n", -1},
        {"Accept without a slash", "INVITE sip:a@h SIP/2.0\r\nAccept: sdp\r\n\r\n", -1},
        {"empty element between commas", "INVITE sip:a@h SIP/2.0\r\nAllow: INVITE,,ACK\r\n\r\n", -1},
        {"comma first", "INVITE sip:a@h SIP/2.0\r\nAllow: ,ACK\r\n\r\n", -1},
        {"unclosed quote in a split value", "INVITE sip:a@h SIP/2.0\r\nContact: <sip:a@h>, \"x <sip:b@h>\r\n\r\n",
         -1},
        {"unclosed quote without comma is the setter's affair",
         "INVITE sip:a@h SIP/2.0\r\nX-Note: \"open\r\n\r\n", 0},
        {"lone CR line ends", "INVITE sip:a@h SIP/2.0\rFrom: <sip:a@h>;tag=1\rTo: <sip:b@h>\r\r", 0},
        {"LF line ends", "INVITE sip:a@h SIP/2.0\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 99;
        // Refused messages make the parser write log lines, which are kept out of the test output
        // here. Each capture has to be closed by GetCapturedStdout before the next one starts,
        // since gtest allows only one at a time.
        testing::internal::CaptureStdout();
        Msg m = parse(c.text, &rc);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
    }
}

// Unfolding ends at the empty line that ends the headers, also when the
// header lines end in LF and the empty line in CR LF: the body keeps its
// own folds.
TEST(MessageParse, UnfoldingStopsAtTheBody)
{
    // Not passed through crlf(), because the mix of line ends is the point: the last header ends
    // in LF and the empty line is CR LF. If unfolding ran past it, the line end in the body would
    // turn into blanks and "line" and "indented" would end up on one line.
    std::string text = "MESSAGE sip:b@h SIP/2.0\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n"
                       "Subject: one\n two\nContent-Type: text/plain\n\r\nline\r\n indented";
    int rc = 99;
    Msg m = parse(text, &rc);
    ASSERT_EQ(rc, 0);
    osip_header *h = nullptr;
    ASSERT_EQ(osip_message_header_get_byname(m.get(), "subject", 0, &h), 0);
    // The LF becomes one blank and the blank that began the folded line stays, hence two.
    EXPECT_STREQ(h->hvalue, "one  two");
    osip_body *b = nullptr;
    ASSERT_EQ(osip_message_get_body(m.get(), 0, &b), 0);
    EXPECT_STREQ(b->body, "line\r\n indented");
}

TEST(MessageParse, StartLineFields)
{
    // The version is everything after the second blank, so "extra" belongs to it. A request leaves
    // status_code at 0 and reason_phrase null; a response leaves sip_method and req_uri null,
    // which is how the two kinds can be told apart. The single Content-Length header is there
    // because a message with no header line at all is refused.
    Msg r = parse("INVITE sip:a@h SIP/2.0 extra\r\nl: 0\r\n\r\n");
    ASSERT_NE(r->sip_method, nullptr);
    EXPECT_STREQ(r->sip_method, "INVITE");
    EXPECT_STREQ(r->sip_version, "SIP/2.0 extra");
    EXPECT_EQ(r->status_code, 0);
    EXPECT_EQ(r->reason_phrase, nullptr);
    Msg s = parse("SIP/2.0 486 Busy Here Now\r\nl: 0\r\n\r\n");
    // Only the first blank after the code separates; the later ones belong to the phrase.
    EXPECT_EQ(s->status_code, 486);
    EXPECT_STREQ(s->reason_phrase, "Busy Here Now");
    EXPECT_EQ(s->sip_method, nullptr);
    EXPECT_EQ(s->req_uri, nullptr);
}

// Header line -> what the printer gives for it (between CSeq and
// Content-Length).
TEST(MessageParse, CommaSplitting)
{
    // Whether a value is split depends on the header name. Date, Subject, User-Agent, Server and
    // Expires stay whole, since a comma can be part of their text. "Datex" is split, so Date
    // counts only as a whole name, while "Organization-X" stays whole because its beginning is
    // enough. Other unknown headers are split and print their names in lower case, except when the
    // value is missing altogether, as in "X-Empty:".
    struct Case {
        const char *line;
        const char *printed;
    } cases[] = {
        {"Allow: INVITE, ACK,BYE", "Allow: INVITE, ACK, BYE\n"},
        {"Allow: INVITE,A", "Allow: INVITE\n"},          // one character after the last comma
        {"Allow: INVITE, A", "Allow: INVITE, A\n"},      // two characters
        {"Allow: INVITE, ,ACK", "Allow: INVITE, ACK\n"}, // blank element stores nothing
        {"Contact: \"Bob, B\" <sip:b@h>, <sip:c@h>", "Contact: \"Bob, B\" <sip:b@h>\nContact: <sip:c@h>\n"},
        {"Contact: <sip:c@h>, \"Bob, B\" <sip:b@h>", "Contact: <sip:c@h>\nContact: \"Bob, B\" <sip:b@h>\n"},
        {"Subject: a, b", "subject: a, b\n"},
        {"User-Agent: x, y", "user-agent: x, y\n"},
        {"Server: x, y", "server: x, y\n"},
        {"Date: Sat, 13 Nov 2010 23:29:00 GMT", "date: Sat, 13 Nov 2010 23:29:00 GMT\n"},
        {"Datex: a, b", "datex: a\ndatex: b\n"},
        {"Expires: 3600, 1", "expires: 3600, 1\n"},
        {"Organization-X: a, b", "organization-x: a, b\n"},  // prefix match
        {"X-Q: \"a\\\",b\", c", "x-q: \"a\\\",b\"\nx-q: c\n"},   // escaped quote stays inside
        {"X-Empty:", "X-Empty: \n"},                        // no value: name as written
        {"X-Blank: ", "x-blank: \n"},
        {"Max-Forwards: 70", "max-forwards: 70\n"},
        {"k: timer, 100rel", "k: timer\nk: 100rel\n"},      // compact forms without a row
        {"e: gzip, x-z", "Content-Encoding: gzip, x-z\n"},
        {"Call-Info: <http://h/a> ;purpose=icon, <http://h/b>",
         "Call-Info: <http://h/a>;purpose=icon\nCall-Info: <http://h/b>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int rc = 99;
        // The first \n ends the header line under test and the second one is the empty line that
        // closes the headers.
        Msg m = parse(crlf(std::string(kHead) + c.line + "\n\n"), &rc);
        ASSERT_EQ(rc, 0);
        // The whole message is compared, so the row also proves that the header left nothing
        // elsewhere in the text and did not disturb the lines around it.
        EXPECT_EQ(print(m.get()), crlf(std::string(kPrintedHead) + c.printed + "Content-Length: 0\n\n"));
    }
}

TEST(MessageParse, MultipartBodies)
{
    // A part is kept only when another delimiter follows it. The follower may be cut short: "--b",
    // "--b-" and "--b--" all end the part before them. With "two" running to the end of the text,
    // only "one" counts, so the result is 1. Reading also stops at the first part that is refused:
    // of three parts with a bad second one, the third is lost too, although it is well formed.
    struct Case {
        const char *name;
        const char *body;
        int bodies;
        const char *first_type;  // subtype of the first part's Content-Type
    } cases[] = {
        {"two parts",
         "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: text/html\r\n\r\ntwo\r\n--b--\r\n", 2,
         "plain"},
        {"preamble before the first delimiter", "junk\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b--", 1,
         "plain"},
        {"missing closing delimiter keeps earlier parts",
         "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: text/html\r\n\r\ntwo\r\n", 1, "plain"},
        {"text ends right after the next delimiter", "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b", 1, "plain"},
        {"one character after the next delimiter", "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b-", 1, "plain"},
        {"delimiters back to back", "--b--b--\r\n", 0, nullptr},
        {"delimiter followed by its line end and the next", "--b\r\n--b--\r\n", 0, nullptr},
        {"part without header line", "--b\r\n\r\none\r\n--b--\r\n", 0, nullptr},
        {"part header without colon", "--b\r\nContent-Type text/plain\r\n\r\none\r\n--b--\r\n", 0, nullptr},
        {"a refused part keeps those before it",
         "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: plain\r\n\r\ntwo\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nthree\r\n--b--\r\n",
         1, "plain"},
        {"part header with an empty value", "--b\r\nX-A: \r\n\r\none\r\n--b--\r\n", 0, nullptr},
        {"part Content-Type that cannot be parsed", "--b\r\nContent-Type: plain\r\n\r\none\r\n--b--\r\n", 0, nullptr},
        {"LF-only part keeps whole values", "--b\nContent-Type: text/plain\n\none\n--b--\n", 1, "plain"},
        {"no delimiter at all", "hello\r\n", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 99;
        testing::internal::CaptureStdout();
        // Only the headers go through crlf(); the body is appended as it stands, so that the row
        // with LF line ends keeps them. With no Content-Length, the parser takes the rest of the
        // text as the body.
        Msg m = parse(crlf(std::string(kHead) + "Content-Type: multipart/mixed;boundary=b\n\n") + c.body, &rc);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        // Bad parts do not fail the message: the result is 0 and the number of bodies is what
        // tells how much was read.
        ASSERT_EQ(osip_list_size(m->bodies), c.bodies);
        // What was kept prints as a text that reads back the same.
        std::string printed = print(m.get());
        // The second round starts from the printed text, not from the input. Preambles, cut
        // delimiters and refused parts are gone by then, so the number of parts and the text must
        // both stay the same.
        Msg again = parse(printed, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(osip_list_size(again->bodies), c.bodies);
        EXPECT_EQ(print(again.get()), printed);
        if (c.first_type != nullptr) {
            osip_body *b = nullptr;
            ASSERT_EQ(osip_message_get_body(m.get(), 0, &b), 0);
            ASSERT_NE(b->content_type, nullptr);
            EXPECT_STREQ(b->content_type->subtype, c.first_type);
            // Only the first three characters are compared, because the line end kept behind them
            // differs between rows.
            EXPECT_EQ(std::string(b->body).substr(0, 3), "one");
        }
    }
    // Without a boundary parameter nothing is read.
    testing::internal::CaptureStdout();
    Msg m = parse(crlf(std::string(kHead) + "Content-Type: multipart/mixed\n\n--b\nX: 1\n\nx\n--b--\n"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(osip_list_size(m->bodies), 0);
}

TEST(MessageParse, LogLinesOnStandardOutput)
{
    // The result and the log line are separate matters: a body that cannot be read is logged, yet
    // the message is kept with result 0. The last row has 5 + 252 = 257 header lines, one above
    // the limit.
    struct Case {
        std::string text;
        int rc;
        const char *line;
    } cases[] = {
        {"BAD\r\n\r\n", -1, "Could not parse start line of message."},
        {"INVITE sip:a@h SIP/2.0\r\nnocolon\r\n\r\n", -1, "error in msg_header_parse()."},
        {crlf(std::string(kHead) + "Content-Type: text/plain\nContent-Length: 99\n\nshort"), 0,
         "error in msg_osip_body_parse()."},
        {crlf(std::string(kHead) + other_headers(252) + "\n"), -1, "more than 256 headers, message refused."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStdout();
        int rc = 99;
        Msg m = parse(c.text, &rc);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        // The pattern is source path, line number, message and line end. The number is left open
        // so that edits to the parser do not break the test. The inner replace puts a backslash
        // before each bracket and dot, so "parse()." becomes "parse\(\)\." and matches literally.
        // regex_match needs the whole output to fit, so a second log line would fail as well.
        std::regex want(std::string("src/osipparser2/osip_parser\\.cpp [0-9]+: ") +
                        std::regex_replace(c.line, std::regex(R"([().])"), R"(\$&)") + "\n");
        EXPECT_TRUE(std::regex_match(out, want)) << out;

        // The buffer variant says nothing.
        testing::internal::CaptureStdout();
        // The result does not matter in this step; only the silence does. A fresh message is used
        // because m already holds the records of the first parse.
        Msg m2 = fresh();
        osip_message_parse2(m2.get(), c.text.data(), c.text.size());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// At most 256 header values per message, one per line or one per element of
// a split line; a message with more is refused before a record is built.
TEST(MessageParse, HeaderBound)
{
    // kHead has five header lines.
    struct Case {
        // In others and allows, -1 means that the count is not checked. The rows sit on both sides
        // of the limit once the five lines of kHead are added: 5 + 251 = 256 passes and 5 + 252 =
        // 257 fails. The mixed row gives 5 + 100 + 152 = 257, which shows that lines and split
        // elements share one count.
        const char *name;
        std::string extra;
        int rc;
        int others; // other headers kept
        int allows;
    } cases[] = {
        {"256 lines", other_headers(251), 0, 251, 0},
        {"257 lines", other_headers(252), -1, 0, 0},
        {"3000 lines", other_headers(2995), -1, 0, 0},
        {"256 values with a split line", allow_line(251), 0, 0, 251},
        {"257 values with a split line", allow_line(252), -1, -1, -1},
        {"one line of 3000 values", allow_line(3000), -1, -1, -1},
        {"lines and values together", other_headers(100) + allow_line(152), -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        int rc = 99;
        Msg m = parse(crlf(std::string(kHead) + c.extra + "\n"), &rc);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        // Compares two truth values: the log line has to be there when the message is refused, and
        // must be absent when it is accepted.
        EXPECT_EQ(out.find("more than 256 headers, message refused.") != std::string::npos, c.rc != 0) << out;
        if (c.others >= 0) {
            EXPECT_EQ(osip_list_size(m->headers), c.others);
        }
        if (c.allows >= 0) {
            EXPECT_EQ(osip_list_size(m->allows), c.allows);
        }
        // Picks the rows refused for their number of lines. From is the second header of kHead, so
        // a null record shows that the parser stopped before it worked through the headers.
        if (c.rc != 0 && c.others == 0) {
            EXPECT_EQ(m->from, nullptr); // refused before any record
        }
    }
}

// osip_message_parse2 takes a length and is stricter than the text variant. Without Content-Length
// it reads a body only for application/sdp, in whatever case that is written, and it fails for
// text/plain, where osip_message_parse takes the rest of the text. A body that cannot be read
// makes the result -1 instead of being dropped with result 0.
TEST(MessageParse, BufferVariant)
{
    const std::string plain = crlf(std::string(kHead) + "Content-Type: text/plain\nContent-Length: 5\n\nhello");
    struct Case {
        const char *name;
        std::string text;
        size_t drop;  // bytes at the end not given to the parser
        int rc;
        int bodies;
    } cases[] = {
        {"SDP without Content-Length", crlf(std::string(kHead) + "Content-Type: Application/SDP\n\nv=0\n"), 0, 0, 1},
        {"other type without Content-Length", crlf(std::string(kHead) + "Content-Type: text/plain\n\nhello\n"), 0,
         -1, 0},
        {"body failure gives -1", crlf(std::string(kHead) + "Content-Type: text/plain\nContent-Length: 9\n\nabc"), 0,
         -1, 0},
        {"body within the given length only", plain, 2, -1, 0},
        {"bytes beyond the length are not read", plain + "GARBAGE", 7, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Msg m = fresh();
        // The dropped bytes stay in memory behind the given length, so reading too far would
        // change the result. With drop = 2 the parser may see "hel" against a Content-Length of 5
        // and must fail, although "lo" follows. With drop = 7 exactly "GARBAGE" is cut off and the
        // whole of "hello" is left.
        EXPECT_EQ(osip_message_parse2(m.get(), c.text.data(), c.text.size() - c.drop), c.rc);
        EXPECT_EQ(osip_list_size(m->bodies), c.bodies);
    }
    Msg m = fresh();
    EXPECT_EQ(osip_message_parse2(m.get(), nullptr, 0), -1);
    EXPECT_EQ(osip_message_parse(m.get(), nullptr), -1);
    EXPECT_EQ(osip_message_parse(nullptr, "INVITE sip:a@h SIP/2.0\r\nl: 0\r\n\r\n"), -1);
}

TEST(MessageParse, LargeDatagram)
{
    // Longer than the parser's stack copy: the heap copy is used.
    std::string body(9000, 'x');
    int rc = 99;
    // No Content-Length is given, so the 9000 in the record checked below has to come from
    // measuring the body.
    Msg m = parse(crlf(std::string(kHead) + "Content-Type: text/plain\n\n") + body, &rc);
    ASSERT_EQ(rc, 0);
    osip_body *b = nullptr;
    ASSERT_EQ(osip_message_get_body(m.get(), 0, &b), 0);
    EXPECT_EQ(strlen(b->body), body.size());
    EXPECT_STREQ(m->content_length->value, "9000");
}

TEST(LineFunctions, FindNextLine)
{
    // A CR LF pair counts as one line end, which gives offset 4 for "ab\r\ncd" and 3 for a lone CR
    // or LF. A blank or tab after the line end means that the line goes on, so there is no next
    // line and the result is -1. In "ab\r\n\r\n" the next line is the empty one. The offset of a
    // failing row is not looked at.
    struct Case {
        const char *text;
        int rc;
        int offset;  // of the next line
    } cases[] = {
        {"ab\r\ncd", 0, 4}, {"ab\rcd", 0, 3}, {"ab\ncd", 0, 3}, {"ab\r\n\r\n", 0, 4},
        {"ab", -1, 0},      {"ab\r\n cd", -1, 0}, {"ab\n\tcd", -1, 0}, {"", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const char *next = nullptr;
        EXPECT_EQ(__osip_find_next_crlf(c.text, &next), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(next - c.text, c.offset);
        }
    }
    const char *pos = nullptr;
    const char *t = "a: 1\r\nb: 2\r\n\r\nbody";
    // The position lies behind the empty line, at the first byte of the body. Without an empty
    // line the call fails, even though the text ends in a line end.
    ASSERT_EQ(__osip_find_next_crlfcrlf(t, &pos), 0);
    EXPECT_STREQ(pos, "body");
    EXPECT_EQ(__osip_find_next_crlfcrlf("a: 1\r\nb: 2\r\n", &pos), -1);
    // The position is the start of the match itself, not the text behind it, so the "--b" is still
    // there.
    ASSERT_EQ(__osip_find_next_occurence("--b", "x--b y", &pos), 0);
    EXPECT_STREQ(pos, "--b y");
    EXPECT_EQ(__osip_find_next_occurence("--c", "x--b y", &pos), -1);
    EXPECT_EQ(__osip_find_next_occurence(nullptr, "x", &pos), -1);
}

// Every corpus message parses, prints, and prints the same again after a
// second parse; a clone prints the same too.
TEST(MessageParse, CorpusReachesFixedPoint)
{
    DIR *d = opendir(PARSER_CORPUS_DIR);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> files;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The size test comes first: it keeps n.size() - 4 from wrapping around for short names
        // such as "." and "..", and it also leaves out a file named just ".sip".
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sip") == 0)
            files.push_back(n);
    }
    closedir(d);
    // Without a lower limit, a wrong or empty directory would let the loop below run zero times
    // and the test pass.
    ASSERT_GE(files.size(), 10u);
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        int rc = 99;
        Msg m = parse(read_file(std::string(PARSER_CORPUS_DIR) + "/" + f), &rc);
        ASSERT_EQ(rc, 0);
        std::string first = print(m.get());
        ASSERT_NE(first, "<null>");
        // The comparison starts from the first printed text, not from the file, because the
        // printer may reorder and respell headers. From then on, another parse and print must
        // change nothing.
        Msg again = parse(first, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(print(again.get()), first);
        osip_message *copy = nullptr;
        ASSERT_EQ(osip_message_clone(again.get(), &copy), 0);
        Msg c(copy);
        // Asks for the text to be built again, so that the comparison covers the clone's own
        // records and not a text kept from an earlier print.
        osip_message_force_update(c.get());
        EXPECT_EQ(print(c.get()), first);
    }
}

// A multipart MESSAGE whose second part the parser refuses keeps its first
// part through every round, inside its own boundary lines.
TEST(MessageParse, MultipartWithARefusedPartKeepsWhatCameBefore)
{
    // One capture spans both parses, because the first one logs the refused part.
    testing::internal::CaptureStdout();
    int rc = 99;
    Msg m = parse(read_file(std::string(PARSER_CORPUS_DIR) + "/multipart_refused_part.sip"), &rc);
    ASSERT_EQ(rc, 0);
    std::string first = print(m.get());
    Msg again = parse(first, &rc);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    // The same checks run on the message from the file and on the one read back from its printed
    // text. The loop goes over pointers, so neither owner is copied or moved.
    for (const Msg *x : {&m, &again}) {
        osip_body *b = nullptr;
        ASSERT_EQ(osip_list_size((*x)->bodies), 1);
        ASSERT_EQ(osip_message_get_body(x->get(), 0, &b), 0);
        EXPECT_STREQ(b->body, "kept part\r\n");
        ASSERT_NE(b->content_type, nullptr);
        EXPECT_STREQ(b->content_type->subtype, "plain");
    }
    // The opening boundary must follow the empty line directly, and the closing one must be there
    // too. Without them the second parse could not find the part again.
    EXPECT_NE(first.find("\r\n\r\n--sms-part\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("--sms-part--\r\n"), std::string::npos) << first;
}

}  // namespace

namespace {

// A row that must fail has a null printed text; the loop leaves such a row before it uses that
// field.
struct FixedPointCase {
    const char *line;     // one header line added to kHead
    int rc;               // parse result
    const char *printed;  // how the line prints (and prints again)
};

// Headers whose printed form once changed, or failed to parse, on the next
// round: each prints a text that parses back to the same message.
TEST(MessageParse, PrintedHeadersParseBackToTheSameText)
{
    // The rows show why escapes have to come back. "a%26b%3Dc%3E" is held as "a&b=c>"; printed
    // like that, the & would begin a second URI header and the > would close the address. "%0D%0A"
    // decodes to a line end, which could start a header line of its own in the printed text, so
    // that row is refused outright.
    const FixedPointCase cases[] = {
        // No username: the first field follows the scheme after a blank.
        {"Authorization: Digest realm=\"r\", nonce=\"n\", response=\"ab\"", 0,
         "Authorization: Digest realm=\"r\", nonce=\"n\", response=\"ab\""},
        {"Proxy-Authorization: Digest nonce=\"n\", realm=\"r\"", 0,
         "Proxy-Authorization: Digest realm=\"r\", nonce=\"n\""},
        // A '>' of an opaque URI would close the brackets early.
        {"Contact: tel:12>34", 0, "Contact: <tel:12%3E34>"},
        {"Route: urn:a>b>c;lr", 0, "Route: <urn:a%3Eb%3Ec>;lr"},
        // URI headers are kept decoded and escaped again when printed.
        {"Contact: <sip:u@h?Replaces=a%26b%3Dc%3E>", 0, "Contact: <sip:u@h?Replaces=a%26b%3Dc%3E>"},
        {"Record-Route: <sip:h?x=%40%3B%25&y=1>", 0, "Record-Route: <sip:h?x=%40%3B%25&y=1>"},
        {"Contact: <sip:h?na%20me=%22v%22>", 0, "Contact: <sip:h?na%20me=%22v%22>"},
        // A decoded control byte still fails the parse.
        {"Contact: <sip:h?x=%0D%0AVia:%20x>", -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int rc = 99;
        Msg m = parse(crlf(std::string(kHead) + c.line + "\n\n"), &rc);
        ASSERT_EQ(rc, c.rc);
        if (c.rc != 0)
            continue;
        std::string first = print(m.get());
        // Searches for the line together with its CR LF, because the printer puts different
        // headers in different places and a longer line must not pass as a match.
        EXPECT_NE(first.find(crlf(std::string(c.printed) + "\n")), std::string::npos) << first;
        Msg again = parse(first, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(print(again.get()), first);
    }
}

}  // namespace

// A request whose Via sent-by has several bracketed groups is refused: read
// as it was, each parse and print dropped one group.
TEST(MessageParse, ViaWithBracketedGroupsIsRefused)
{
    testing::internal::CaptureStdout();
    int rc = 99;
    // Seven bracketed groups stand before the port: [x] and six that hold a quote. Everything else
    // in the request is valid, so the refusal can only be due to the sent-by.
    const std::string text = "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP [x]:[\"]:[\"]:[\"]:[\"]:[\"]:[\"]:5060;branch=z9hG4bKgroups\r\n"
                             "From: <sip:a@127.0.0.2>;tag=1\r\nTo: <sip:100@127.0.0.1>\r\n"
                             "Call-ID: groups@127.0.0.2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    Msg m = parse(text, &rc);
    EXPECT_NE(rc, 0);
    std::string sane = text;
    // Replaces the text from "[x]" up to ";branch" with one bracketed address and its port. The
    // rest stays byte for byte the same, which shows that a single group is still accepted.
    sane.replace(sane.find("[x]"), sane.find(";branch") - sane.find("[x]"), "[::1]:5060");
    Msg ok = parse(sane, &rc);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    const std::string first = print(ok.get());
    EXPECT_NE(first.find("Via: SIP/2.0/UDP [::1]:5060;branch=z9hG4bKgroups\r\n"), std::string::npos) << first;
    // The temporary message lives until print has returned its string, so the raw pointer stays
    // valid for the call.
    EXPECT_EQ(print(parse(first, &rc).get()), first);
}

// A caller frees the texts of parsed records with osip_free and puts its
// own malloc texts (strdup, osip_strdup) in their place, or takes a text
// out and frees it after the message; texts too long for the stack's small
// blocks are kept as well. The message prints the new texts and frees
// every one of them.
TEST(MessageParse, CallersReplaceAndTakeTheTextsOfRecords)
{
    const std::string big(1500, 'x');
    const std::string in = crlf(std::string(kHead) + "X-Big: " + big + "\nContent-Length: 0\n\n");
    Msg m = parse(in);
    ASSERT_NE(m->req_uri, nullptr);
    ASSERT_NE(m->from, nullptr);
    // tag, via and xbig point into records that the message owns. They are not freed here, and
    // they must not be used after m.reset().
    osip_generic_param_t *tag = nullptr;
    ASSERT_EQ(osip_from_get_tag(m->from, &tag), 0);
    osip_via *via = nullptr;
    ASSERT_EQ(osip_message_get_via(m.get(), 0, &via), 0);
    osip_header *xbig = nullptr;
    // The lookup returns the position of the header found, so every result from 0 up is a success.
    // The name is given in lower case although the message has "X-Big".
    ASSERT_GE(osip_message_header_get_byname(m.get(), "x-big", 0, &xbig), 0);
    EXPECT_EQ(std::string(xbig->hvalue), big);

    // Holds the address of the text field, not the text, so that the loop can free the old string
    // and store a new one in the same place.
    struct Swap {
        char **text;
        char *(*dup)(const char *);
    };
    // A lambda without captures converts to the plain function pointer that Swap holds.
    auto libc_dup = [](const char *s) { return strdup(s); };
    // The two ways of allocating alternate over URI, parameter, Via, Call-ID, CSeq and plain
    // header records, so that the free code of each kind meets a text the parser did not make.
    // X-Big adds the case of a long original text being freed.
    const Swap swaps[] = {
        {&m->req_uri->username, libc_dup},
        {&m->req_uri->host, osip_strdup},
        {&tag->value, libc_dup},
        {&via->host, osip_strdup},
        {&m->call_id->number, libc_dup},
        {&m->cseq->method, osip_strdup},
        {&xbig->hvalue, libc_dup},
    };
    for (const Swap &s : swaps) {
        // The old text is freed before the pointer is overwritten; after the assignment its
        // address would be lost.
        osip_free(*s.text);
        *s.text = s.dup("n");
    }
    // Takes the host out of the message. The field gets a new text at once, so that the message
    // prints and frees that one, and taken belongs to the test from here on.
    char *taken = m->to->url->host;
    m->to->url->host = osip_strdup("t.example");
    // The fields were written directly, without a setter, so the message has to be told that its
    // text must be built again.
    osip_message_force_update(m.get());
    // Only the swapped texts change. The start line still says INVITE while CSeq says "n", because
    // the two methods are separate strings. In the same way the To host is separate from the host
    // of the Request-URI, and only the part of the Call-ID before the @ was replaced.
    EXPECT_EQ(print(m.get()), crlf("INVITE sip:n@n SIP/2.0\n"
                                   "Via: SIP/2.0/UDP n;branch=z9hG4bK1\n"
                                   "From: <sip:alice@example.com>;tag=n\n"
                                   "To: <sip:bob@t.example>\n"
                                   "Call-ID: n@pc33\n"
                                   "CSeq: 1 n\n"
                                   "x-big: n\n"
                                   "Content-Length: 0\n\n"));
    // The message goes first and the text that was taken is read afterwards. This shows that the
    // text does not live in memory released with the message, and that the caller can still free
    // it with osip_free.
    m.reset();
    EXPECT_STREQ(taken, "example.com");
    osip_free(taken);
}
