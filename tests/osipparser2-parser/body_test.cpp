// The body record: text and binary data, multipart parts, printing, copies.
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

using namespace ptest;

namespace {

// Lets unique_ptr hand the record back to the library's own free function. unique_ptr skips the
// call for a null pointer, so HeadersContentTypeAndClone tests osip_body_free(nullptr) by hand.
struct BodyFree {
    void operator()(osip_body *b) const { osip_body_free(b); }
};
using Body = std::unique_ptr<osip_body, BodyFree>;

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns one.
Body new_body()
{
    osip_body *b = nullptr;
    EXPECT_EQ(osip_body_init(&b), 0);
    return Body(b);
}

// Prints a record into a string that also tells how a failure went. The pointer starts as the
// invalid address 1, so a printer that fails without clearing it gives "<fail with text>", and one
// that sets it to null gives "<null>". The address is not read or freed on the failure path.
std::string body_text(const osip_body *b)
{
    char *t = reinterpret_cast<char *>(1);
    if (osip_body_to_str(b, &t) != 0)
        return t == nullptr ? "<null>" : "<fail with text>";
    // The copy stops at the first zero byte, so binary data shows only its beginning here.
    std::string s = t;
    osip_free(t);
    return s;
}

TEST(Body, ParseMimePart)
{
    struct Case {
        const char *part;
        int rc;
        const char *printed;  // osip_body_to_str of the part
    } cases[] = {
        {"Content-Type: text/plain\r\nX-Id: 7\r\n\r\nhello\r\n", 0,
         "content-type: text/plain\r\nX-Id: 7\r\n\r\nhello\r\n"},
        {"x-id:   7  \r\n\r\ndata", 0, "x-id: 7\r\n\r\ndata"},
        {"CONTENT-TYPE: application/sdp\n\nv=0\n", 0, "content-type: application/sdp\r\n\r\nv=0\n"},
        {"Content-Type: text/plain\r\rdata", 0, "content-type: text/plain\r\n\r\ndata"},
        {"X-A: 1\r\n\r\n", 0, "X-A: 1\r\n\r\n"},  // empty data
        {"\r\ndata", -1, nullptr},                // no header line
        {"X-A: 1\r\ndata", -1, nullptr},          // no empty line, the text ends in a header
        {"X-A 1\r\n\r\n", -1, nullptr},           // no colon
        {": 1\r\n\r\n", -1, nullptr},             // empty name
        {"X-A:\r\n\r\n", -1, nullptr},            // empty value
        {"X-A:\n\n", -1, nullptr},                // empty value with LF line ends
        {"X-A: b\n\n", 0, "X-A: b\r\n\r\n"},      // one character with an LF line end
        {"Content-Type: nonsense\r\n\r\nx", -1, nullptr},
    };
    // A new record for each row keeps the headers of one part out of the printed text of the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.part);
        Body b = new_body();
        EXPECT_EQ(osip_body_parse_mime(b.get(), c.part), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(body_text(b.get()), c.printed);
        }
    }
    EXPECT_EQ(osip_body_parse_mime(nullptr, "X: 1\r\n\r\n"), -1);
    Body b = new_body();
    EXPECT_EQ(osip_body_parse_mime(b.get(), nullptr), -1);
}

TEST(Body, TextAndBinaryData)
{
    Body b = new_body();
    ASSERT_EQ(osip_body_parse(b.get(), "v=0\r\n"), 0);
    EXPECT_STREQ(b->body, "v=0\r\n");
    EXPECT_EQ(body_text(b.get()), "v=0\r\n");

    // The zero at index 1 tells a copy by length from a copy by strlen, which would stop after
    // 'a'. Index 4 lies behind the data, where the record must add its own terminator.
    const char bytes[] = {'a', 0, 'b', 'c'};
    Body bin = new_body();
    ASSERT_EQ(osip_body_parse2(bin.get(), bytes, 4), 0);
    EXPECT_EQ(memcmp(bin->body, bytes, 4), 0);
    EXPECT_EQ(bin->body[4], '\0');
    EXPECT_EQ(body_text(bin.get()), "a");  // printed as text

    osip_body *copy = nullptr;
    ASSERT_EQ(osip_body_clone(bin.get(), &copy), 0);
    Body c(copy);
    EXPECT_EQ(memcmp(c->body, bytes, 4), 0);
    EXPECT_EQ(c->body[4], '\0');

    EXPECT_EQ(osip_body_parse(nullptr, "x"), -1);
    EXPECT_EQ(osip_body_parse(b.get(), nullptr), -1);
    EXPECT_EQ(osip_body_parse2(b.get(), nullptr, 3), -1);
    EXPECT_EQ(osip_body_parse2(nullptr, "abc", 3), -1);
}

TEST(Body, HeadersContentTypeAndClone)
{
    Body b = new_body();
    ASSERT_EQ(osip_body_parse(b.get(), "data"), 0);
    EXPECT_EQ(osip_body_set_header(b.get(), "X-A", nullptr), -1);
    EXPECT_EQ(osip_body_set_header(b.get(), nullptr, "1"), -1);
    ASSERT_EQ(osip_body_set_header(b.get(), "X-A", "1"), 0);
    EXPECT_EQ(osip_body_set_contenttype(b.get(), nullptr), -1);
    ASSERT_EQ(osip_body_set_contenttype(b.get(), "text/plain;charset=utf-8"), 0);
    // The Content-Type prints first although X-A was set before it, and the refused calls above
    // left no second X-A.
    EXPECT_EQ(body_text(b.get()), "content-type: text/plain ;charset=utf-8\r\nX-A: 1\r\n\r\ndata");

    osip_body *copy = nullptr;
    ASSERT_EQ(osip_body_clone(b.get(), &copy), 0);
    Body c(copy);
    EXPECT_EQ(body_text(c.get()), body_text(b.get()));

    // A Content-Type that cannot be parsed leaves none.
    EXPECT_EQ(osip_body_set_contenttype(b.get(), "plain"), -1);
    // The text/plain value set earlier is gone as well; it is not kept as a fallback.
    EXPECT_EQ(b->content_type, nullptr);
    EXPECT_EQ(body_text(b.get()), "X-A: 1\r\n\r\ndata");

    // A part Content-Type parameter without value cannot be printed.
    ASSERT_EQ(osip_body_set_contenttype(b.get(), "text/plain;flag"), 0);
    EXPECT_EQ(body_text(b.get()), "<null>");

    Body empty = new_body();
    EXPECT_EQ(body_text(empty.get()), "<null>");  // no data
    EXPECT_EQ(body_text(nullptr), "<null>");
    // c owns the earlier clone, so reusing copy here loses nothing.
    EXPECT_EQ(osip_body_clone(empty.get(), &copy), -1);
    osip_body_free(nullptr);
}

TEST(Body, MessageBodySetters)
{
    Msg m = fresh();
    EXPECT_EQ(osip_message_get__property(m.get()), 3);
    ASSERT_EQ(osip_message_set_body(m.get(), "one"), 0);
    EXPECT_EQ(osip_message_get__property(m.get()), 2);
    ASSERT_EQ(osip_message_set_body2(m.get(), "tw\0o", 4), 0);
    ASSERT_EQ(osip_message_set_body_mime(m.get(), "X-P: 3\r\n\r\nthree"), 0);
    EXPECT_EQ(osip_message_set_body_mime(m.get(), "no header\r\n\r\n"), -1);
    EXPECT_EQ(osip_message_set_body(m.get(), nullptr), -1);
    EXPECT_EQ(osip_message_set_body(nullptr, "x"), -1);
    // Three setters succeeded; the refused calls must not leave a record in the list.
    EXPECT_EQ(osip_list_size(m->bodies), 3);

    osip_body *b = nullptr;
    // On success the getter returns the position it was asked for, so the right result here is 2,
    // not 0. Position 3 equals the list size and fails, and the output pointer is then cleared.
    EXPECT_EQ(osip_message_get_body(m.get(), 2, &b), 2);
    EXPECT_STREQ(b->body, "three");
    EXPECT_EQ(osip_message_get_body(m.get(), 3, &b), -1);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(osip_message_get_body(m.get(), -1, &b), -1);
    EXPECT_EQ(osip_message_get_body(nullptr, 0, &b), -1);
}

}  // namespace
