/*
 * Checks how URIs are parsed, printed, cloned, built by setters and escaped. Text is parsed into
 * an osip_uri_t whose fields are kept decoded, and the printer escapes them again, so a test
 * compares the fields, the printed form and the printed form of a clone. Each URI is made by
 * osip_uri_init and released by osip_uri_free together with the strings handed to it. The pound
 * switch is global and cannot be turned off again, so the parse test, which expects "%23" in
 * print, has to run before the test that sets it.
 */
#include <string>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

// A std::string cannot be built from a null pointer. The marker also keeps a missing field apart
// from an empty one: ";lr" gives "[lr=(null)]", a last header "b=" gives "[b=]".
std::string s(const char *p)
{
    return p != nullptr ? p : "(null)";
}

// Serves parameters and headers alike, as both lists hold osip_uri_param_t. The brackets make
// stray blanks visible, as in "[ a=1]".
std::string params_of(const osip_list_t *li)
{
    std::string out;
    for (int pos = 0; osip_list_eol(li, pos) == 0; pos++) {
        auto *p = static_cast<const osip_uri_param_t *>(osip_list_get(li, pos));
        out += "[" + s(p->name) + "=" + s(p->value) + "]";
    }
    return out;
}

// Copies the printed text and frees the original, so callers own nothing. When printing fails the
// output pointer must still be null.
std::string print(const osip_uri_t *u)
{
    char *t = nullptr;
    if (osip_uri_to_str(u, &t) != 0) {
        EXPECT_EQ(t, nullptr);
        return "(fail)";
    }
    std::string r = t;
    osip_free(t);
    return r;
}

struct UriCase {
    const char *in;
    // For schemes other than sip and sips all that follows the colon goes to string, and user,
    // host and port stay null.
    const char *scheme, *user, *password, *host, *port, *params, *headers, *string;
    // May differ from the input, since the printer writes what was stored: blanks around host and
    // port are gone, and "%41" comes out as "A".
    const char *printed;
};

}  // namespace

TEST(Uri, ParseFieldsAndPrint)
{
    // A malformed parameter or header does not fail the parse; it ends its list there.
    // "a=1&noeq&c=3" keeps only a=1, and "x=;y=1" keeps nothing, because an empty value is taken
    // only in the last header, as in "b=".
    const UriCase cases[] = {
        {"sip:alice@gw1:5060;transport=udp?subject=x", "sip", "alice", "(null)", "gw1", "5060",
         "[transport=udp]", "[subject=x]", "(null)", "sip:alice@gw1:5060;transport=udp?subject=x"},
        {"sip:host", "sip", "(null)", "(null)", "host", "(null)", "", "", "(null)", "sip:host"},
        {"sip:bob:se%20cret@h", "sip", "bob", "se cret", "h", "(null)", "", "", "(null)", "sip:bob:se%20cret@h"},
        {"sip:[::1]:5062", "sip", "(null)", "(null)", "::1", "5062", "", "", "(null)", "sip:[::1]:5062"},
        {"sips:u@[2001:db8::7];lr", "sips", "u", "(null)", "2001:db8::7", "(null)", "[lr=(null)]", "", "(null)",
         "sips:u@[2001:db8::7];lr"},
        {"tel:+123", "tel", "(null)", "(null)", "(null)", "(null)", "", "", "+123", "tel:+123"},
        {"SIP:Bob@Host", "SIP", "Bob", "(null)", "Host", "(null)", "", "", "(null)", "SIP:Bob@Host"},
        {"sip:12%2334@gw", "sip", "12#34", "(null)", "gw", "(null)", "", "", "(null)", "sip:12%2334@gw"},
        // Every parameter is unescaped, the last one too, so printing is stable.
        {"sip:a@b;x=%41;y=%41", "sip", "a", "(null)", "b", "(null)", "[x=A][y=A]", "", "(null)", "sip:a@b;x=A;y=A"},
        {"sip:a@b;x=;y=1", "sip", "a", "(null)", "b", "(null)", "", "", "(null)", "sip:a@b"},
        {"sip:a@b;x=1;;y=2", "sip", "a", "(null)", "b", "(null)", "[x=1]", "", "(null)", "sip:a@b;x=1"},
        {"sip:a@b;na%20me=v%3B1", "sip", "a", "(null)", "b", "(null)", "[na me=v;1]", "", "(null)",
         "sip:a@b;na%20me=v%3B1"},
        {"sip:h? a=1&b=", "sip", "(null)", "(null)", "h", "(null)", "", "[ a=1][b=]", "(null)", "sip:h?%20a=1&b="},
        {"sip:h?a=&b=1", "sip", "(null)", "(null)", "h", "(null)", "", "", "(null)", "sip:h"},
        {"sip:h?a=1&noeq&c=3", "sip", "(null)", "(null)", "h", "(null)", "", "[a=1]", "(null)", "sip:h?a=1"},
        // Headers are kept decoded and escaped again on printing.
        {"sip:u@h?Replaces=abc%40def", "sip", "u", "(null)", "h", "(null)", "", "[Replaces=abc@def]", "(null)",
         "sip:u@h?Replaces=abc%40def"},
        {"sip: gw1 : 5060 ", "sip", "(null)", "(null)", "gw1", "5060", "", "", "(null)", "sip:gw1:5060"},
        {"sip:1234567@h:1234567", "sip", "1234567", "(null)", "h", "1234567", "", "", "(null)",
         "sip:1234567@h:1234567"},
        // The first at sign counts, even one inside a header value.
        {"sip:h?x=a@b", "sip", "h?x=a", "(null)", "b", "(null)", "", "", "(null)", "sip:h?x=a@b"},
        // A user part may hold semicolons.
        {"sip:12;ext=3@gw1", "sip", "12;ext=3", "(null)", "gw1", "(null)", "", "", "(null)", "sip:12;ext=3@gw1"},
        {"mailto:x@y", "mailto", "(null)", "(null)", "(null)", "(null)", "", "", "x@y", "mailto:x@y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        osip_uri_t *u = nullptr;
        ASSERT_EQ(osip_uri_init(&u), 0);
        ASSERT_EQ(osip_uri_parse(u, c.in), 0);
        EXPECT_EQ(s(u->scheme), c.scheme);
        EXPECT_EQ(s(u->username), c.user);
        EXPECT_EQ(s(u->password), c.password);
        EXPECT_EQ(s(u->host), c.host);
        EXPECT_EQ(s(u->port), c.port);
        EXPECT_EQ(params_of(u->parameters), c.params);
        EXPECT_EQ(params_of(u->headers), c.headers);
        EXPECT_EQ(s(u->string), c.string);
        EXPECT_EQ(print(u), c.printed);

        osip_uri_t *copy = nullptr;
        ASSERT_EQ(osip_uri_clone(u, &copy), 0);
        // The clone must own its strings: it is freed before u, and anything shared would be freed
        // twice.
        EXPECT_EQ(print(copy), c.printed);
        osip_uri_free(copy);
        osip_uri_free(u);
    }
}

TEST(Uri, ParseFailures)
{
    // The port limit lies between the 7 characters accepted in the parse test and the 8 refused
    // here. Control characters are looked for after decoding, in header names as well as values,
    // because a decoded CR LF could start a new line wherever the value is written out unescaped.
    const char *bad[] = {
        "",              // empty
        "nocolon",       //
        "s:abc",         // one-character scheme
        "tel:1",         // fewer than 2 characters after the colon
        "sip:host:",     // empty port
        "sip:h:12345678",  // port of 8 characters
        "sip:h:  ",      // port of blanks only
        "sip:@host",     // empty user part
        "sip:u:@host",   // empty password
        "sip:",          // no host
        "sip:u@",        // no host
        "sip:u@:5060",   // no host before the port
        "sip:h?x=1;y=2", // parameters behind the headers
        "sip:::1]",      // closing bracket without an opening one
        "sip@x:u@h",     // at sign before the scheme colon
        "sip:h?x=a%0D%0AVia:%20evil",  // decoded header holds CR LF
        "sip:h?x%0A=1",
        "sip:h?x=%7F",
    };
    // Each input gets a fresh URI, since a failed parse may leave some fields filled.
    for (const char *in : bad) {
        osip_uri_t *u = nullptr;
        ASSERT_EQ(osip_uri_init(&u), 0);
        EXPECT_EQ(osip_uri_parse(u, in), -1) << in;
        osip_uri_free(u);  // whatever was stored before the failure
    }
    osip_uri_t *u = nullptr;
    ASSERT_EQ(osip_uri_init(&u), 0);
    EXPECT_EQ(osip_uri_parse(u, nullptr), -1);
    EXPECT_EQ(osip_uri_parse(nullptr, "sip:h"), -1);
    osip_uri_free(u);
    osip_uri_free(nullptr);
}

TEST(Uri, PoundSwitch)
{
    // The switch only ever goes on, so this test checks "off" first.
    osip_uri_t *u = nullptr;
    ASSERT_EQ(osip_uri_init(&u), 0);
    ASSERT_EQ(osip_uri_parse(u, "sip:12%2334@gw"), 0);
    EXPECT_EQ(osip_is_alphanum('#'), 0);
    EXPECT_EQ(print(u), "sip:12%2334@gw");
    // Passing 0 changes nothing, whether the switch is off, as here, or on, as further down.
    set_osip_pound_as_alphanum(0);
    EXPECT_EQ(osip_pound_as_alphanum, 0);
    // Any non-zero value is stored as 1.
    set_osip_pound_as_alphanum(5);
    EXPECT_EQ(osip_pound_as_alphanum, 1);
    // The same URI now prints differently: the user name is stored as "12#34", and escaping is
    // decided at the time of printing.
    EXPECT_EQ(print(u), "sip:12#34@gw");
    set_osip_pound_as_alphanum(0);  // stays set
    EXPECT_EQ(osip_pound_as_alphanum, 1);
    osip_uri_free(u);
}

TEST(Uri, BuiltWithSetters)
{
    osip_uri_t *u = nullptr;
    ASSERT_EQ(osip_uri_init(&u), 0);
    // With neither a host nor a string there is nothing to print, and cloning fails as well.
    EXPECT_EQ(print(u), "(fail)");  // no host
    osip_uri_t *copy = nullptr;
    EXPECT_EQ(osip_uri_clone(u, &copy), -1);
    EXPECT_EQ(copy, nullptr);
    // The setters take over the heap string; osip_uri_free releases it, so the test must not.
    osip_uri_set_host(u, osip_strdup("10.0.0.1"));
    EXPECT_EQ(print(u), "sip:10.0.0.1");  // default scheme
    osip_uri_set_password(u, osip_strdup("pw"));
    EXPECT_EQ(print(u), "sip:10.0.0.1");  // a password alone is not printed
    // Once there is a user name the password set earlier is printed too.
    osip_uri_set_username(u, osip_strdup("a b@c"));
    osip_uri_set_port(u, osip_strdup("5070"));
    // Blanks around name and value are trimmed, so the lookup below finds "tcp".
    osip_uri_uparam_add(u, osip_strdup(" transport "), osip_strdup(" tcp "));
    osip_uri_uparam_add(u, osip_strdup("lr"), nullptr);
    char *esc = __osip_uri_escape_nonascii_and_nondef("abc@def;x", "-.");
    EXPECT_STREQ(esc, "abc%40def%3Bx");
    osip_free(esc);
    // Header values are given decoded: the printer escapes them.
    osip_uri_uheader_add(u, osip_strdup("Replaces"), osip_strdup("abc@def;x"));
    // The blank and the at sign in the user name become "%20" and "%40". Left bare, that at sign
    // would end the user part on parsing, as the first one counts.
    EXPECT_EQ(print(u), "sip:a%20b%40c:pw@10.0.0.1:5070;transport=tcp;lr?Replaces=abc%40def%3Bx");
    EXPECT_STREQ(osip_uri_get_host(u), "10.0.0.1");
    EXPECT_STREQ(osip_uri_get_port(u), "5070");
    // The "sip" seen in print is only a default of the printer; the field itself stays null.
    EXPECT_EQ(osip_uri_get_scheme(u), nullptr);
    EXPECT_EQ(osip_uri_get_host(nullptr), nullptr);

    osip_uri_param_t *p = nullptr;
    // Names are compared without regard to case. A failed lookup also resets p to null, so a
    // pointer from an earlier hit does not survive.
    EXPECT_EQ(osip_uri_uparam_get_byname(u, "TRANSPORT", &p), 0);
    EXPECT_STREQ(p->value, "tcp");
    EXPECT_EQ(osip_uri_uparam_get_byname(u, "trans", &p), -1);  // same length needed
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(osip_uri_uparam_get_byname(u, "", &p), -1);
    EXPECT_EQ(osip_uri_uparam_get_byname(u, nullptr, &p), -1);

    char *canon = nullptr;
    ASSERT_EQ(osip_uri_to_str_canonical(u, &canon), 0);
    // The canonical form writes the stored text without escaping. Its user name holds a bare at
    // sign, so parsing it again would split it elsewhere.
    EXPECT_STREQ(canon, "sip:a b@c:pw@10.0.0.1:5070;transport=tcp;lr?Replaces=abc@def;x");
    osip_free(canon);

    // A parameter without a name cannot be copied.
    osip_list_add(u->parameters, [] {
        // The list takes over this parameter, and osip_uri_free releases it with the rest.
        osip_uri_param_t *np = nullptr;
        osip_uri_param_init(&np);
        return np;
    }(), -1);
    EXPECT_EQ(osip_uri_clone(u, &copy), -1);
    EXPECT_EQ(copy, nullptr);
    osip_uri_free(u);

    ASSERT_EQ(osip_uri_init(&u), 0);
    osip_uri_set_scheme(u, nullptr);
    u->string = osip_strdup("+1");
    EXPECT_EQ(print(u), "(fail)");  // text without a scheme
    osip_uri_free(u);
}

TEST(Uri, EscapeAndUnescape)
{
    struct {
        // A percent sign without two hex digits behind it stays as it is: in "%%41" the first is
        // kept and "%41" becomes "A". "%00" is also left alone, because a decoded NUL would cut
        // the string short.
        const char *in, *out;
    } un[] = {
        {"a%41b", "aAb"}, {"%4a%4A", "JJ"}, {"50%", "50%"}, {"5%4", "5%4"}, {"%zz", "%zz"},
        {"%%41", "%A"}, {"", ""}, {"a%00b", "a%00b"},
    };
    for (const auto &c : un) {
        std::string buf = c.in;
        // Works in place, as three characters shrink to one. The std::string keeps its old size,
        // so the result is compared through c_str, up to the new NUL.
        __osip_uri_unescape(&buf[0]);
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
    // Each part has its own set of characters to escape. A colon in the user name would start the
    // password, so it becomes "%3A", while ';' and '?' may stay; the password helper does escape
    // ';'.
    char *e = __osip_uri_escape_userinfo("a:b\xff;?");
    EXPECT_STREQ(e, "a%3Ab%FF;?");
    osip_free(e);
    e = __osip_uri_escape_password("a;b");
    EXPECT_STREQ(e, "a%3Bb");
    osip_free(e);
    // Brackets and colons pass, but '=' would split name from value.
    e = __osip_uri_escape_uri_param("[::1]=x");
    EXPECT_STREQ(e, "[::1]%3Dx");
    osip_free(e);
    // '&' separates headers and must be escaped; '?' need not be.
    e = __osip_uri_escape_header_param("a?b&c");
    EXPECT_STREQ(e, "a?b%26c");
    osip_free(e);
    EXPECT_EQ(next_separator("a=b;c", '=', ';') - "a=b;c", 0 + 1);
    // The first separator counts only if it comes before the second: here '=' stands at 3, behind
    // ';' at 1, so the result is null, as it is when neither occurs.
    EXPECT_EQ(next_separator("a;b=c", '=', ';'), nullptr);
    EXPECT_EQ(next_separator("abc", '=', ';'), nullptr);
}
