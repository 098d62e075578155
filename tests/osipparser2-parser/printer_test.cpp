// Printing messages: the fixed header order, the Content-Length field, the
// Route-less and binary-body variants, the print cache, reason phrases.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

using namespace ptest;

namespace {

// A request built with the setters, as the user agent builds one.
Msg built_request()
{
    Msg m = fresh();
    osip_message_set_method(m.get(), osip_strdup("OPTIONS"));
    osip_uri *u = nullptr;
    osip_uri_init(&u);
    osip_uri_parse(u, "sip:gw@192.0.2.10");
    osip_message_set_uri(m.get(), u);
    osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));
    // The headers are set in an order unlike the printed one, Max-Forwards first and Via last, so
    // a printer that simply followed the order of the setter calls would not produce
    // kBuiltPrinted.
    osip_message_set_header(m.get(), "Max-Forwards", "30");
    osip_message_set_contact(m.get(), "<sip:me@192.0.2.1>");
    osip_message_set_cseq(m.get(), "1 OPTIONS");
    osip_message_set_call_id(m.get(), "c1@192.0.2.1");
    osip_message_set_to(m.get(), "<sip:gw@192.0.2.10>");
    osip_message_set_from(m.get(), "<sip:me@192.0.2.1>;tag=9");
    osip_message_set_via(m.get(), "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK5");
    return m;
}

// Written with bare line feeds, so it has to go through crlf() before a comparison. A length of 0
// is printed without padding, while other lengths are right-aligned in five columns.
// BinaryBodyVariant relies on that when it swaps the last header line.
const char kBuiltPrinted[] =
    "OPTIONS sip:gw@192.0.2.10 SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK5\n"
    "From: <sip:me@192.0.2.1>;tag=9\n"
    "To: <sip:gw@192.0.2.10>\n"
    "Call-ID: c1@192.0.2.1\n"
    "CSeq: 1 OPTIONS\n"
    "Contact: <sip:me@192.0.2.1>\n"
    "Max-Forwards: 30\n"
    "Content-Length: 0\n\n";

TEST(MessagePrint, BuiltRequestInFixedOrder)
{
    Msg m = built_request();
    EXPECT_EQ(print(m.get()), crlf(kBuiltPrinted));
}

TEST(MessagePrint, EveryHeaderKindInTableOrder)
{
    // The input is the expected output turned upside down, with Content-Length kept last in both.
    // A printer that kept the received order for even two neighbouring headers would fail.
    const char in[] =
        "SIP/2.0 200 OK\n"
        "Accept-Language: en\n"
        "Accept-Encoding: gzip\n"
        "Accept: application/sdp\n"
        "Error-Info: <sip:err@h>\n"
        "Alert-Info: <http://h/ring>\n"
        "Call-Info: <http://h/info>\n"
        "Mime-Version: 1.0\n"
        "Content-Encoding: gzip\n"
        "Content-Type: text/plain\n"
        "Allow: ACK\n"
        "X-Other: 1\n"
        "Proxy-Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\"\n"
        "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\n"
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\n"
        "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\"\n"
        "Contact: <sip:c@h>\n"
        "CSeq: 1 INVITE\n"
        "Call-ID: id\n"
        "To: <sip:t@h>\n"
        "From: <sip:f@h>\n"
        "Route: <sip:r@h;lr>\n"
        "Record-Route: <sip:rr@h;lr>\n"
        "Via: SIP/2.0/UDP h\n"
        "Content-Length: 0\n\n";
    // X-Other comes back as x-other because the name of a header without a field of its own is
    // lower-cased on parsing. Names given to osip_message_set_header keep their case, as
    // Max-Forwards does in kBuiltPrinted.
    const char out[] =
        "SIP/2.0 200 OK\n"
        "Via: SIP/2.0/UDP h\n"
        "Record-Route: <sip:rr@h;lr>\n"
        "Route: <sip:r@h;lr>\n"
        "From: <sip:f@h>\n"
        "To: <sip:t@h>\n"
        "Call-ID: id\n"
        "CSeq: 1 INVITE\n"
        "Contact: <sip:c@h>\n"
        "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\"\n"
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\n"
        "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\n"
        "Proxy-Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\"\n"
        "x-other: 1\n"
        "Allow: ACK\n"
        "Content-Type: text/plain\n"
        "Content-Encoding: gzip\n"
        "Mime-Version: 1.0\n"
        "Call-Info: <http://h/info>\n"
        "Alert-Info: <http://h/ring>\n"
        "Error-Info: <sip:err@h>\n"
        "Accept: application/sdp\n"
        "Accept-Encoding: gzip\n"
        "Accept-Language: en\n"
        "Content-Length: 0\n\n";
    int rc = 99;
    Msg m = parse(crlf(in), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(print(m.get()), crlf(out));
}

TEST(MessagePrint, ContentLengthField)
{
    // Each line holds the padded number: one space after the colon, then five columns. So 5 is
    // preceded by five spaces in all and 12345 by one.
    struct Case {
        size_t n;
        const char *line;  // nullptr: not printable
    } cases[] = {
        {5, "Content-Length:     5\r\n"},
        {123, "Content-Length:   123\r\n"},
        {12345, "Content-Length: 12345\r\n"},
        {99999, "Content-Length: 99999\r\n"},
        {100000, nullptr},  // does not fit the field
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        Msg m = built_request();
        // The body is made of plain letters because osip_message_set_body takes a C string and
        // would end at a NUL.
        std::string body(c.n, 'b');
        // Setting the body succeeds even for 100000 bytes; it is the later print that fails, since
        // six digits do not fit the five columns.
        ASSERT_EQ(osip_message_set_body(m.get(), body.c_str()), 0);
        std::string p = print(m.get());
        if (c.line == nullptr) {
            // print() gives this text only if the printer both returned an error and set the
            // output pointer to null.
            EXPECT_EQ(p, "<null>");
            continue;
        }
        size_t at = p.find("Content-Length:");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(p.substr(at, strlen(c.line)), c.line);
        // Content-Length is the last header, so the blank line and the body follow it directly,
        // and nothing may come after the body.
        EXPECT_EQ(p.substr(at + strlen(c.line)), "\r\n" + body);
    }
}

TEST(MessagePrint, OwnContentLengthRecordIsNotPrinted)
{
    Msg m = built_request();
    // osip_message_to_str computes the length from the bodies, here 0, and ignores the stored 77.
    // The binary variant, osip_message_to_str2, does need the stored record.
    osip_message_set_content_length(m.get(), "77");
    EXPECT_EQ(print(m.get()), crlf(kBuiltPrinted));
}

TEST(MessagePrint, MimeVersionBoundaries)
{
    Msg m = built_request();
    osip_message_set_mime_version(m.get(), "1.0");
    osip_message_set_body(m.get(), "first\r\n");
    osip_message_set_body(m.get(), "second\r\n");
    std::string p = print(m.get());
    // Each body gets an opening line and the last one is followed by the closing line: 6 + 7 + 6 +
    // 8 + 8 = 35 bytes. The two digits therefore stand behind four spaces in the length field.
    const std::string bodies = "--++\r\nfirst\r\n--++\r\nsecond\r\n--++--\r\n";
    EXPECT_NE(p.find("Mime-Version: 1.0\r\nContent-Length:    " + std::to_string(bodies.size()) + "\r\n\r\n" + bodies),
              std::string::npos)
        << p;
    // The first blank line ends the headers, and the 4 skips its two CR LF pairs. What remains
    // must be exactly the 35 bytes counted in the header.
    EXPECT_EQ(p.size() - p.find("\r\n\r\n") - 4, bodies.size());
}

TEST(MessagePrint, MimeVersionWithSingleTypeBody)
{
    // An SDP body of a message with Mime-Version is printed as it is, not
    // inside boundary lines its Content-Type does not announce.
    const std::string in = crlf(
        "INVITE sip:b@h SIP/2.0\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\n"
        "MIME-Version: 1.0\nContent-Type: application/sdp\nContent-Length: 5\n\nv=0\n");
    Msg m = parse(in);
    std::string p = print(m.get());
    // Content-Type is printed before Mime-Version, so this tail holds just the version, the length
    // and the body. The length is 5 because v=0 is followed by CR LF.
    EXPECT_EQ(p.substr(p.find("Mime-Version")),
              "Mime-Version: 1.0\r\nContent-Length:     5\r\n\r\nv=0\r\n");
    // Printing is stable over a round trip: the parser accepts the padded length, and the second
    // message prints to the same text.
    Msg again = parse(p);
    EXPECT_EQ(print(again.get()), p);
}

TEST(MessagePrint, CachedTextAndItsState)
{
    Msg m = built_request();
    // 2 means that the text must be built again at the next print; 1 means that m->message holds
    // the printed text and will be used.
    EXPECT_EQ(osip_message_get__property(m.get()), 2);
    std::string first = print(m.get());
    EXPECT_EQ(osip_message_get__property(m.get()), 1);
    ASSERT_NE(m->message, nullptr);
    EXPECT_EQ(first, m->message);

    // A start-line change does not mark the text: the cached text comes back.
    osip_free(m->sip_method);
    osip_message_set_method(m.get(), osip_strdup("INFO"));
    EXPECT_EQ(print(m.get()), first);
    // Replacing the cache's text shows that the second print copies it.
    osip_free(m->message);
    // The message owns its cached text, so the replacement must also come from osip_strdup.
    m->message = osip_strdup("cached");
    EXPECT_EQ(print(m.get()), "cached");
    // Needed after a change the setters do not mark. Without it the next print would return
    // "cached" again and the new method would never appear.
    osip_message_force_update(m.get());
    EXPECT_EQ(print(m.get()).substr(0, 5), "INFO ");

    // A header setter marks the text as changed.
    osip_message_set_header(m.get(), "X-A", "1");
    // The print just above had set the state to 1, so the 2 seen here can only come from the
    // header setter.
    EXPECT_EQ(osip_message_get__property(m.get()), 2);
    EXPECT_NE(print(m.get()).find("X-A: 1\r\n"), std::string::npos);
}

TEST(MessagePrint, RouteLessVariant)
{
    Msg m = built_request();
    osip_message_set_route(m.get(), "<sip:p1@h;lr>");
    std::string with = print(m.get());
    ASSERT_NE(with.find("Route: <sip:p1@h;lr>\r\n"), std::string::npos);
    // The print above left the text cached. Marking it as changed makes the next call build its
    // text from the message, so the uncached path is tested first.
    osip_message_force_update(m.get());

    char *t = nullptr;
    ASSERT_EQ(osip_message_to_str_route(m.get(), &t, 1), 0);
    std::string without = t;
    osip_free(t);
    // The search would also match a Record-Route line, so the message must not have one.
    EXPECT_EQ(without.find("Route:"), std::string::npos);
    EXPECT_EQ(osip_message_get__property(m.get()), 2);  // neither cached nor marked printed
    EXPECT_EQ(print(m.get()), with);

    // With the text cached, the flag still leaves the Routes out.
    ASSERT_EQ(osip_message_get__property(m.get()), 1);
    ASSERT_EQ(osip_message_to_str_route(m.get(), &t, 1), 0);
    EXPECT_EQ(std::string(t), without);
    osip_free(t);
    // The call without Routes must not have replaced the cached text, or this print would lose the
    // Route line.
    EXPECT_EQ(print(m.get()), with);
}

TEST(MessagePrint, NotPrintable)
{
    // Each spoil function breaks one thing in an otherwise printable message. Fields it frees are
    // also set to null or replaced, because the message frees its fields again when Msg goes out
    // of scope.
    struct Case {
        const char *name;
        void (*spoil)(osip_message *);
    } cases[] = {
        {"no To", [](osip_message *m) { osip_from_free(m->to); m->to = nullptr; }},
        {"no From", [](osip_message *m) { osip_from_free(m->from); m->from = nullptr; }},
        {"request without Request-URI", [](osip_message *m) { osip_uri_free(m->req_uri); m->req_uri = nullptr; }},
        {"neither method nor status", [](osip_message *m) { osip_free(m->sip_method); m->sip_method = nullptr; }},
        {"status 99", [](osip_message *m) {
             // Without a method the message is taken as a response. The reason phrase is filled in
             // so that the code is the sole cause of the failure; 99 and 700 lie just outside the
             // printable range of 100 to 699.
             osip_free(m->sip_method);
             m->sip_method = nullptr;
             m->status_code = 99;
             m->reason_phrase = osip_strdup("Low");
         }},
        {"status 700", [](osip_message *m) {
             osip_free(m->sip_method);
             m->sip_method = nullptr;
             m->status_code = 700;
             m->reason_phrase = osip_strdup("High");
         }},
        {"response without reason phrase", [](osip_message *m) {
             // The code 200 is valid here, so the null reason phrase alone must make the print
             // fail.
             osip_free(m->sip_method);
             m->sip_method = nullptr;
             m->status_code = 200;
         }},
        {"Authorization without realm",
         [](osip_message *m) { osip_message_set_authorization(m, "Digest username=\"u\", nonce=\"n\""); }},
        {"other header without name", [](osip_message *m) {
             osip_header *h = nullptr;
             osip_header_init(&h);
             // The header goes into the list with its name still null. From here on the list owns
             // it, and it is released with the message.
             osip_list_add(m->headers, h, -1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Msg m = built_request();
        c.spoil(m.get());
        // Writing to the fields directly does not mark the text as changed, so it is done by hand;
        // a cached text would hide the broken field.
        osip_message_force_update(m.get());
        // Starting from a pointer that is neither null nor valid shows that the printer itself
        // clears the output on failure.
        char *t = reinterpret_cast<char *>(1);
        EXPECT_EQ(osip_message_to_str(m.get(), &t), -1);
        EXPECT_EQ(t, nullptr);
        t = reinterpret_cast<char *>(1);
        EXPECT_EQ(osip_message_to_str_route(m.get(), &t, 1), -1);
        EXPECT_EQ(t, nullptr);
    }
    char *t = nullptr;
    EXPECT_EQ(osip_message_to_str(nullptr, &t), -1);
    EXPECT_EQ(osip_message_to_str(nullptr, nullptr), -1);
}

TEST(MessagePrint, StatusLine)
{
    // Via, Call-ID and CSeq are missing, yet the message prints: From and To are required, these
    // are not. The Content-Length line is added although the input has none.
    Msg m = parse("SIP/2.0 100 Trying\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\n\r\n");
    EXPECT_EQ(print(m.get()), "SIP/2.0 100 Trying\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\nContent-Length: 0\r\n\r\n");
    osip_free(m->sip_version);
    m->sip_version = nullptr;
    osip_message_force_update(m.get());
    // A null version is printed as SIP/2.0. The 20 characters are the whole status line with its
    // CR LF.
    EXPECT_EQ(print(m.get()).substr(0, 20), "SIP/2.0 100 Trying\r\n");
}

TEST(MessagePrint, BinaryBodyVariant)
{
    // The bytes include a line feed, a NUL and a value above 0x7F, so code that treats the body as
    // a C string would lose the last two.
    const char payload[4] = {0x03, 0x0A, 0x00, static_cast<char>(0xA0)};
    Msg m = built_request();
    ASSERT_EQ(osip_message_set_body2(m.get(), payload, 4), 0);
    osip_message_set_content_length(m.get(), "4");
    char *t = nullptr;
    ASSERT_EQ(osip_message_to_str2(m.get(), &t), 0);
    std::string head = crlf(kBuiltPrinted);
    // The replaced text is 17 characters long. The new one is longer because a length other than 0
    // is padded, so head.size() must be taken after this step.
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length:     4");
    // The length is passed explicitly because the payload has a NUL at its third byte; a string
    // built from the pointer alone would stop there.
    EXPECT_EQ(std::string(t, head.size() + 4), head + std::string(payload, 4));
    EXPECT_EQ(t[head.size() + 4], '\0');
    osip_free(t);
    EXPECT_EQ(osip_message_get__property(m.get()), 1);
    EXPECT_EQ(std::string(m->message), head + "\x03\x0A");  // up to the first NUL

    // The no-route form leaves the cache alone.
    osip_free(m->message);
    m->message = osip_strdup("kept");
    ASSERT_EQ(osip_message_to_str2_route(m.get(), &t, 1), 0);
    osip_free(t);
    EXPECT_STREQ(m->message, "kept");

    // A cloned message keeps the four bytes.
    osip_message *copy = nullptr;
    // The clone must carry the stored Content-Length as well as the body, since the binary printer
    // fails without either. Msg takes over the copy and frees it.
    ASSERT_EQ(osip_message_clone(m.get(), &copy), 0);
    Msg c(copy);
    ASSERT_EQ(osip_message_to_str2(c.get(), &t), 0);
    EXPECT_EQ(std::string(t, head.size() + 4), head + std::string(payload, 4));
    osip_free(t);
}

TEST(MessagePrint, BinaryBodyVariantFailures)
{
    char *t = reinterpret_cast<char *>(1);
    Msg no_body = built_request();
    // A stored length alone is not enough: without a body the binary printer fails and clears the
    // output.
    osip_message_set_content_length(no_body.get(), "4");
    EXPECT_EQ(osip_message_to_str2(no_body.get(), &t), -1);
    EXPECT_EQ(t, nullptr);

    Msg no_length = built_request();
    osip_message_set_body2(no_length.get(), "\x01\x02\x03\x04", 4);
    EXPECT_EQ(osip_message_to_str2(no_length.get(), &t), -1);

    Msg wide = built_request();
    osip_message_set_body2(wide.get(), "\x01\x02\x03\x04", 4);
    // The six digits do not fit the five-column length field, so the call fails whatever the size
    // of the body.
    osip_message_set_content_length(wide.get(), "123456");
    EXPECT_EQ(osip_message_to_str2(wide.get(), &t), -1);

    // A body shorter than four bytes is padded, never read past its end.
    Msg shorter = built_request();
    osip_message_set_body(shorter.get(), "a");
    osip_message_set_content_length(shorter.get(), "4");
    ASSERT_EQ(osip_message_to_str2(shorter.get(), &t), 0);
    // strlen stops at the first padding NUL, just behind the letter a, so one less is the offset
    // at which the body starts.
    size_t head = strlen(t) - 1;
    EXPECT_EQ(std::string(t + head, 4), std::string("a\0\0\0", 4));
    osip_free(t);
}

TEST(ReasonPhrases, Table)
{
    // A null text marks codes without a phrase: gaps inside a class such as 199 and 412, codes
    // beyond either end such as 99 and 700, and zero or negative numbers, which must not be used
    // as a table index.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {100, "Trying"},         {183, "Session Progress"},
        {202, "Accepted"},       {302, "Moved Temporarily"},
        {380, "Alternative Service"}, {401, "Unauthorized"},
        {481, "Call Leg/Transaction Does Not Exist"}, {486, "Busy Here"},
        {489, "Bad Event"},      {505, "SIP Version not supported"},
        {600, "Busy Everywhere"}, {606, "Not Acceptable"},
        {199, nullptr},          {412, nullptr},
        {700, nullptr},          {99, nullptr},
        {0, nullptr},            {-100, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // The result is a constant string that the caller does not free.
        const char *r = osip_message_get_reason(c.code);
        if (c.text == nullptr)
            EXPECT_EQ(r, nullptr);
        else
            EXPECT_STREQ(r, c.text);
    }
}

}  // namespace
