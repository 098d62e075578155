/*
 * Checks how address headers with an optional display name, a URI and parameters are parsed,
 * printed, copied and compared. From, To, Contact and Record-Route functions are all applied to
 * the same osip_from_t, so the tests mix them freely on one object. Small helpers turn a parsed
 * structure into plain strings, which lets tables state the expected result as text. The last test
 * feeds the parameter parser directly, without an address around it.
 */
#include <string>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

// Makes an absent string visible as "(null)", apart from an empty one; building a std::string from
// a null pointer would be undefined.
std::string s(const char *p)
{
    return p != nullptr ? p : "(null)";
}

// Writes each parameter in list order as [name=value], so tag=a1 followed by a bare lr reads
// [tag=a1][lr=(null)].
std::string params_of(const osip_list_t *li)
{
    std::string out;
    for (int pos = 0; osip_list_eol(li, pos) == 0; pos++) {
        auto *p = static_cast<const osip_generic_param_t *>(osip_list_get(li, pos));
        out += "[" + s(p->name) + "=" + s(p->value) + "]";
    }
    return out;
}

// The printed text is allocated by the library, so it is copied and released with osip_free.
std::string uri_of(const osip_uri_t *u)
{
    char *t = nullptr;
    if (osip_uri_to_str(u, &t) != 0)
        return "(none)";
    std::string r = t;
    osip_free(t);
    return r;
}

// Uses the Contact printer for every header kind because it also handles the "*" wildcard. On
// failure the output pointer must still be null, which leaves nothing to release.
std::string print(const osip_from_t *f)
{
    char *t = nullptr;
    if (osip_contact_to_str(f, &t) != 0) {
        EXPECT_EQ(t, nullptr);
        return "(fail)";
    }
    std::string r = t;
    osip_free(t);
    return r;
}

// Returns an object the caller must free, or null after freeing the half-filled one itself. The
// parser is an argument so that Contact can be read with its own function.
osip_from_t *parsed(const char *value, int (*parse)(osip_from_t *, const char *) = osip_from_parse)
{
    osip_from_t *f = nullptr;
    EXPECT_EQ(osip_from_init(&f), 0);
    if (parse(f, value) != 0) {
        osip_from_free(f);
        return nullptr;
    }
    return f;
}

}  // namespace

TEST(NameAddr, ParseFieldsAndPrint)
{
    struct {
        // The printed form is normalized and can differ from the input: a bare address gains
        // brackets and blanks around parameters go. In sip:12;ext=3@gw1;tag=x the semicolon before
        // the @ belongs to the user part, and the one after it starts the header parameters. A
        // display name of blanks becomes empty instead of null, and prints as one leading space.
        const char *in, *display, *uri, *params, *printed;
    } cases[] = {
        {"Bob <sip:bob@gw1>;tag=a1", "Bob", "sip:bob@gw1", "[tag=a1]", "Bob <sip:bob@gw1>;tag=a1"},
        {"\"Bob \\\"B\\\" Smith\" <sip:bob@gw1>", "\"Bob \\\"B\\\" Smith\"", "sip:bob@gw1", "",
         "\"Bob \\\"B\\\" Smith\" <sip:bob@gw1>"},
        // Quoted display names may hold angle brackets.
        {"\"a<b>c\" <sip:x@h1>;tag=9", "\"a<b>c\"", "sip:x@h1", "[tag=9]", "\"a<b>c\" <sip:x@h1>;tag=9"},
        {"\"Al\" sip:x <sip:al@h1>", "\"Al\"", "sip:al@h1", "", "\"Al\" <sip:al@h1>"},
        {"<sip:bob@gw1;transport=udp>;tag=1", "(null)", "sip:bob@gw1;transport=udp", "[tag=1]",
         "<sip:bob@gw1;transport=udp>;tag=1"},
        // A bare address's URI parameters become header parameters.
        {"sip:bob@gw1;transport=udp", "(null)", "sip:bob@gw1", "[transport=udp]", "<sip:bob@gw1>;transport=udp"},
        {"sip:12;ext=3@gw1", "(null)", "sip:12;ext=3@gw1", "", "<sip:12;ext=3@gw1>"},
        {"sip:12;ext=3@gw1;tag=x", "(null)", "sip:12;ext=3@gw1", "[tag=x]", "<sip:12;ext=3@gw1>;tag=x"},
        // A quoted tag value is no display name.
        {"<sip:a@h1>;tag=\"q\"", "(null)", "sip:a@h1", "[tag=\"q\"]", "<sip:a@h1>;tag=\"q\""},
        {"sip:a@h1;tag=\"q\"", "(null)", "sip:a@h1", "[tag=\"q\"]", "<sip:a@h1>;tag=\"q\""},
        {"<sip:a@h1>;tag=", "(null)", "sip:a@h1", "[tag=(null)]", "<sip:a@h1>;tag"},
        {"<sip:a@h1> ; lr ; x = 1 ;y", "(null)", "sip:a@h1", "[lr=(null)][x=1][y=(null)]", "<sip:a@h1>;lr;x=1;y"},
        {"<sip:a@h1>;x=,y", "(null)", "sip:a@h1", "[x=(null)]", "<sip:a@h1>;x"},
        {"<sip:a@h1>;x=%41", "(null)", "sip:a@h1", "[x=%41]", "<sip:a@h1>;x=%41"},  // never unescaped
        {"   <sip:a@h1>", "", "sip:a@h1", "", " <sip:a@h1>"},  // blanks give an empty name
        {"\t Alice\t <sip:a@[2001:db8::1]:5070>;expires=60", "Alice", "sip:a@[2001:db8::1]:5070", "[expires=60]",
         "Alice <sip:a@[2001:db8::1]:5070>;expires=60"},
        // Folded blanks around the display name.
        {"Bob\r\n\t<sip:bob@gw1>;tag=a1", "Bob", "sip:bob@gw1", "[tag=a1]", "Bob <sip:bob@gw1>;tag=a1"},
        {"<tel:+4912345>", "(null)", "tel:+4912345", "", "<tel:+4912345>"},
        {"sip:ab", "(null)", "sip:ab", "", "<sip:ab>"},
        {"sip:h", "(null)", "sip:h", "", "<sip:h>"},  // 5 characters up to the end are enough
    };
    for (const auto &c : cases) {
        // Names the input in any failure below, including those raised inside the helpers.
        SCOPED_TRACE(c.in);
        osip_from_t *f = parsed(c.in);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(s(osip_from_get_displayname(f)), c.display);
        EXPECT_EQ(uri_of(osip_from_get_url(f)), c.uri);
        EXPECT_EQ(params_of(f->parameters), c.params);
        EXPECT_EQ(print(f), c.printed);
        osip_from_t *copy = nullptr;
        // The copy has to print like the original and compare equal to it, and each of the two is
        // freed separately.
        ASSERT_EQ(osip_from_clone(f, &copy), 0);
        EXPECT_EQ(print(copy), c.printed);
        EXPECT_EQ(osip_from_compare(f, copy), 0);
        osip_from_free(copy);
        osip_from_free(f);
    }
}

TEST(NameAddr, ParseFailures)
{
    // The minimum length depends on what ends the address. sip:h has 5 characters, which is enough
    // at the end of the text but one short before a bracket or a semicolon, where 6 are needed.
    const char *bad[] = {
        "Bob <sip:bob@gw1",       // no closing bracket
        "<sip:a@h1>;tag=;x",      // empty value before a semicolon
        "<sip:a@h1>;;x",          // empty name
        "<sip:a@h1>; =1",         // blank name
        "\"unterminated <sip:a@h1>",
        "<sip:h>",                // fewer than 6 characters before the bracket
        "sip:h;x",                // nor before a semicolon
        "sip:",                   // fewer than 5 up to the end
        "<sip:@h1>",              // URI failure
        "<nocolonhere>",
    };
    for (const char *in : bad) {
        osip_from_t *f = parsed(in);
        EXPECT_EQ(f, nullptr) << in;
        // Normally frees null; it releases the object if an input parses against expectation.
        osip_from_free(f);
    }
    osip_from_t *f = nullptr;
    EXPECT_EQ(osip_from_parse(nullptr, "<sip:a@h1>"), -1);
    ASSERT_EQ(osip_from_init(&f), 0);
    // The object stays empty after this failed call, which the print check that follows relies on.
    EXPECT_EQ(osip_from_parse(f, nullptr), -1);
    EXPECT_EQ(print(f), "(fail)");  // no URI
    osip_from_free(f);
    // Freeing null must be accepted, as callers clean up without testing the pointer.
    osip_from_free(nullptr);
}

TEST(NameAddr, ContactWildcard)
{
    osip_from_t *c = parsed("*", osip_contact_parse);
    ASSERT_NE(c, nullptr);
    // The wildcard is kept as a display name with no URI. Code that reads a Contact must therefore
    // expect a null url even after a successful parse.
    EXPECT_STREQ(c->displayname, "*");
    EXPECT_EQ(c->url, nullptr);
    EXPECT_EQ(print(c), "*");
    osip_from_t *copy = nullptr;
    // Cloning has to cope with the missing URI as well.
    ASSERT_EQ(osip_contact_clone(c, &copy), 0);
    EXPECT_EQ(print(copy), "*");
    osip_from_free(copy);
    osip_from_free(c);

    // An ordinary address goes through the same Contact parser, so the wildcard check must not
    // catch it. The pointer is reused after the first object was freed.
    c = parsed("<sip:u@10.0.0.1:5062>;expires=3600", osip_contact_parse);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(print(c), "<sip:u@10.0.0.1:5062>;expires=3600");
    osip_contact_free(c);
    EXPECT_EQ(osip_contact_parse(nullptr, "*"), -1);
}

TEST(NameAddr, CompareAndTags)
{
    struct {
        const char *a, *b;
        // Two separate results, 0 for equal. compare looks at the URI and lets a tag on one side
        // pass, while tag_match looks at tags alone and needs both or neither. For TAG=1 against
        // tag=2, compare misses the upper-case name, sees a single tag and gives 0; tag_match
        // finds both, and 1 is not 2, so it gives -1.
        int compare, tag_match;
    } cases[] = {
        {"<sip:a@h>", "<sip:a@h>;tag=1", 0, -1},
        {"<sip:a@h>;tag=1", "<sip:a@h>;tag=1", 0, 0},
        {"<sip:a@h>;tag=1", "<sip:a@h>;tag=2", -1, -1},
        {"sip:a@h", "sip:A@h", -1, 0},
        {"<sip:a@h>", "<sip:a@H>", -1, 0},
        {"<sip:h1>", "<sip:a@h1>", 0, 0},        // user on one side only
        {"<sip:a@h>;TAG=1", "<sip:a@h>;tag=2", 0, -1},  // compare: case-sensitive "tag" prefix
        {"<sip:a@h>;tagx=1", "<sip:a@h>;tag=2", -1, -1},  // compare: any name starting with tag
        {"<sip:a@h>;tag", "<sip:a@h>;tag", 0, -1},  // a tag without a value never matches
        {"<tel:+123>", "<tel:+123>", 0, 0},
        {"<tel:+123>", "<tel:+124>", -1, 0},
        {"<tel:+123>", "<sip:a@h>", -1, 0},
        {"Bob <sip:a@h>;x=1", "Alice <sip:a@h>", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        osip_from_t *a = parsed(c.a), *b = parsed(c.b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(osip_from_compare(a, b), c.compare);
        // Swapping the sides must not change the answer, even when just one of them has a user or
        // a tag.
        EXPECT_EQ(osip_from_compare(b, a), c.compare);
        EXPECT_EQ(osip_from_tag_match(a, b), c.tag_match);
        // The To variant is called with the sides swapped and has to agree with the From one.
        EXPECT_EQ(osip_to_tag_match(b, a), c.tag_match);
        osip_from_free(a);
        osip_from_free(b);
    }
    osip_from_t *a = parsed("<sip:a@h>");
    // A missing operand counts as different, not as an error to report separately.
    EXPECT_EQ(osip_from_compare(a, nullptr), -1);
    EXPECT_EQ(osip_from_tag_match(nullptr, a), -1);
    osip_from_t *empty = nullptr;
    osip_from_init(&empty);
    // An object without a URI equals nothing that has one.
    EXPECT_EQ(osip_from_compare(a, empty), -1);
    osip_from_free(empty);
    osip_from_free(a);
}

TEST(NameAddr, AccessorsAndBuilding)
{
    osip_from_t *f = nullptr;
    ASSERT_EQ(osip_to_init(&f), 0);
    osip_uri_t *u = nullptr;
    ASSERT_EQ(osip_uri_init(&u), 0);
    ASSERT_EQ(osip_uri_parse(u, "sip:100@192.0.2.5"), 0);
    // The header takes over the URI and the duplicated strings below; the test frees none of them
    // itself and releases everything through osip_to_free at the end.
    osip_from_set_url(f, u);
    osip_from_set_displayname(f, osip_strdup("\"100\""));
    EXPECT_EQ(osip_to_set_tag(f, osip_strdup("abc")), 0);
    // A null value makes a flag parameter, printed as ;lr without an equals sign.
    EXPECT_EQ(osip_from_param_add(f, osip_strdup("lr"), nullptr), 0);
    EXPECT_EQ(print(f), "\"100\" <sip:100@192.0.2.5>;tag=abc;lr");

    osip_generic_param_t *p = nullptr;
    // Success returns the position itself, so 1 here and 0 for the first parameter; a caller must
    // test for a negative result, not for non-zero.
    EXPECT_EQ(osip_from_param_get(f, 1, &p), 1);
    EXPECT_STREQ(osip_generic_param_get_name(p), "lr");
    EXPECT_EQ(osip_generic_param_get_value(p), nullptr);
    EXPECT_EQ(osip_from_param_get(f, 2, &p), -1);
    // The failed lookup also clears the pointer, which still held the lr parameter from the call
    // before.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(osip_to_get_tag(f, &p), 0);
    EXPECT_STREQ(osip_generic_param_get_value(p), "abc");
    // p points into the header's own list, so the change shows up when f is printed. The old value
    // is released by hand before the pointer is replaced.
    osip_free(p->value);
    osip_generic_param_set_value(p, osip_strdup("def"));
    EXPECT_EQ(print(f), "\"100\" <sip:100@192.0.2.5>;tag=def;lr");

    // A parameter without a name reports no value even though one is stored. It lives on the stack
    // and points to a literal, so it must not go to the library's free functions.
    osip_generic_param_t nameless = {nullptr, const_cast<char *>("v")};
    EXPECT_EQ(osip_generic_param_get_value(&nameless), nullptr);
    EXPECT_EQ(osip_generic_param_get_value(nullptr), nullptr);
    EXPECT_EQ(osip_from_get_url(nullptr), nullptr);
    EXPECT_EQ(osip_from_get_displayname(nullptr), nullptr);

    char *t = nullptr;
    // The Record-Route printer gives the same form as the Contact printer used by print.
    EXPECT_EQ(osip_record_route_to_str(f, &t), 0);
    EXPECT_STREQ(t, "\"100\" <sip:100@192.0.2.5>;tag=def;lr");
    osip_free(t);
    osip_to_free(f);
}

TEST(GenericParams, ParseAll)
{
    struct {
        const char *in;
        int rc;
        // Parsing stops at the first bad parameter and keeps the ones before it: ;a=1;b=;c returns
        // -1 but leaves a=1 in the list. A blank value at the very end is accepted as no value.
        // Only the first equals sign splits, so ;a=b=c gives the value b=c, and quotes do not
        // protect a semicolon, so "x;y" is cut in two.
        const char *params;
    } cases[] = {
        {";a=1;b;c=3", 0, "[a=1][b=(null)][c=3]"},
        {"; a = 1 ", 0, "[a=1]"},
        {";a=1;b=;c", -1, "[a=1]"},  // those before the failure stay
        {";a=1;=2", -1, "[a=1]"},
        {";a= ", 0, "[a=(null)]"},
        {";a=b=c", 0, "[a=b=c]"},
        {";boundary=\"x;y\"", 0, "[boundary=\"x][y\"=(null)]"},
    };
    for (const auto &c : cases) {
        // The list header comes from osip_malloc, since osip_generic_param_freelist is the one
        // call that releases it together with its parameters.
        osip_list_t *li = static_cast<osip_list_t *>(osip_malloc(sizeof(osip_list_t)));
        osip_list_init(li);
        EXPECT_EQ(__osip_generic_param_parseall(li, c.in), c.rc) << c.in;
        // Checked after failures too, because the caller then still owns what was added.
        EXPECT_EQ(params_of(li), c.params) << c.in;
        osip_generic_param_freelist(li);
    }
}
