#include <string>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

std::string s(const char *p)
{
    return p != nullptr ? p : "(null)";
}

std::string params_of(const osip_list_t *li)
{
    std::string out;
    for (int pos = 0; osip_list_eol(li, pos) == 0; pos++) {
        auto *p = static_cast<const osip_generic_param_t *>(osip_list_get(li, pos));
        out += "[" + s(p->name) + "=" + s(p->value) + "]";
    }
    return out;
}

std::string print(const osip_via_t *v)
{
    char *t = nullptr;
    if (osip_via_to_str(v, &t) != 0) {
        EXPECT_EQ(t, nullptr);
        return "(fail)";
    }
    std::string r = t;
    osip_free(t);
    return r;
}

osip_via_t *parsed(const char *value)
{
    osip_via_t *v = nullptr;
    EXPECT_EQ(osip_via_init(&v), 0);
    if (osip_via_parse(v, value) != 0) {
        osip_via_free(v);
        return nullptr;
    }
    return v;
}

}  // namespace

TEST(Via, ParseFieldsAndPrint)
{
    struct {
        const char *in, *version, *protocol, *host, *port, *params, *comment, *printed;
    } cases[] = {
        {"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK77;rport", "2.0", "UDP", "192.0.2.1", "5060",
         "[branch=z9hG4bK77][rport=(null)]", "(null)", "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK77;rport"},
        {"SIP / 2.0 / UDP  host", "2.0", "UDP", "host", "(null)", "", "(null)", "SIP/2.0/UDP host"},
        {"SIP/2.0/TCP [2001:db8::1]:5062", "2.0", "TCP", "2001:db8::1", "5062", "", "(null)",
         "SIP/2.0/TCP [2001:db8::1]:5062"},
        {"SIP/2.0/UDP [::1];branch=z9hG4bK1", "2.0", "UDP", "::1", "(null)", "[branch=z9hG4bK1]", "(null)",
         "SIP/2.0/UDP [::1];branch=z9hG4bK1"},
        {"SIP/2.0/UDP h1:5060;branch=z9;rport (a comment)", "2.0", "UDP", "h1", "5060",
         "[branch=z9][rport=(null)]", "a comment", "SIP/2.0/UDP h1:5060;branch=z9;rport (a comment)"},
        {"SIP/2.0/UDP h1 (c)", "2.0", "UDP", "h1", "(null)", "", "c", "SIP/2.0/UDP h1 (c)"},
        // A malformed parameter ends the list; the Via still parses.
        {"SIP/2.0/UDP h1;branch=;x", "2.0", "UDP", "h1", "(null)", "", "(null)", "SIP/2.0/UDP h1"},
        {"SIP/2.0/UDP h1;a=1;=2;b", "2.0", "UDP", "h1", "(null)", "[a=1]", "(null)", "SIP/2.0/UDP h1;a=1"},
        {"SIP/2.0/UDP h1 ; received = 10.0.0.1 ; rport = 5070", "2.0", "UDP", "h1", "(null)",
         "[received=10.0.0.1][rport=5070]", "(null)", "SIP/2.0/UDP h1;received=10.0.0.1;rport=5070"},
        {"SIP/2.0/UDP h1: 123456789", "2.0", "UDP", "h1", "123456789", "", "(null)",
         "SIP/2.0/UDP h1:123456789"},  // no length limit
        // Brackets inside the parameters are no IPv6 reference.
        {"SIP/2.0/UDP h1:5;x=[a]", "2.0", "UDP", "h1", "5", "[x=[a]]", "(null)", "SIP/2.0/UDP h1:5;x=[a]"},
        {"SIP/2.0/UDP\r\n 10.1.1.1:5060\r\n ;branch=z9hG4bKx", "2.0", "UDP", "10.1.1.1", "5060", "[branch=z9hG4bKx]",
         "(null)", "SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bKx"},
        {"sip/2.0/udp h1", "2.0", "udp", "h1", "(null)", "", "(null)", "SIP/2.0/udp h1"},
        {"XYZ/3.0/SCTP\th1", "3.0", "SCTP", "h1", "(null)", "", "(null)", "SIP/3.0/SCTP h1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        osip_via_t *v = parsed(c.in);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(s(via_get_version(v)), c.version);
        EXPECT_EQ(s(via_get_protocol(v)), c.protocol);
        EXPECT_EQ(s(via_get_host(v)), c.host);
        EXPECT_EQ(s(via_get_port(v)), c.port);
        EXPECT_EQ(params_of(v->parameters), c.params);
        EXPECT_EQ(s(via_get_comment(v)), c.comment);
        EXPECT_EQ(print(v), c.printed);
        osip_via_t *copy = nullptr;
        ASSERT_EQ(osip_via_clone(v, &copy), 0);
        EXPECT_EQ(print(copy), c.printed);
        EXPECT_EQ(osip_via_match(v, copy), 0);
        osip_via_free(copy);
        osip_via_free(v);
    }
}

TEST(Via, ParseFailures)
{
    const char *bad[] = {
        "SIP/2.0 UDP h1",          // no second slash
        "SIP//UDP h1",             // empty version
        "SIP/ /UDP h1",            // blank version
        "SIP/2.0/UDP",             // no blank after the transport
        "SIP/2.0/ U",              // one character after the blanks
        "SIP/2.0/ h1",             // transport ends the text
        "SIP/2.0/UDP host:;branch=1",  // empty port
        "SIP/2.0/UDP host: ",      // blank port
        "SIP/2.0/UDP h1 (c",       // comment not closed
        "SIP/2.0/UDP h1 ()",       // empty comment
        "SIP/2.0/UDP (c)",         // no host
        "SIP/2.0/UDP  ;branch=1",  // no host
        "SIP/2.0/UDP :5060",       // no host
        "SIP/2.0/UDP [::1:5060",   // bracket not closed
        "SIP/2.0/UDP []:5060",     // empty bracketed host
        "",
    };
    for (const char *in : bad) {
        osip_via_t *v = parsed(in);
        EXPECT_EQ(v, nullptr) << in;
        osip_via_free(v);
    }
    osip_via_t *v = nullptr;
    ASSERT_EQ(osip_via_init(&v), 0);
    EXPECT_EQ(osip_via_parse(v, nullptr), -1);
    EXPECT_EQ(osip_via_parse(nullptr, "SIP/2.0/UDP h"), -1);
    EXPECT_EQ(print(v), "(fail)");
    osip_via_t *copy = nullptr;
    EXPECT_EQ(osip_via_clone(v, &copy), -1);
    EXPECT_EQ(copy, nullptr);
    osip_via_free(v);
    osip_via_free(nullptr);
}

// What a parsed Via prints reads back as the same Via. A sent-by holds one
// bracketed host at most: text with more bracketed groups, in the port or
// in the host, is refused rather than read differently on each round.
TEST(Via, PrintedViaReadsBackTheSame)
{
    const char *good[] = {
        "SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK1",
        "SIP/2.0/UDP [x]:5060",         // bracketed host without a colon prints bare
        "SIP/2.0/UDP [x] junk:5060",    // text between the bracket and the port is dropped
        "SIP/2.0/UDP a]b:5060",         // a lone closing bracket is part of the host
        "SIP/2.0/UDP h:5:6;x=[a]",      // port as written; brackets in a parameter
        "SIP/2.0/UDP [::1]:5060 (c[d])",
    };
    for (const char *in : good) {
        osip_via_t *v = parsed(in);
        ASSERT_NE(v, nullptr) << in;
        const std::string first = print(v);
        osip_via_t *again = parsed(first.c_str());
        ASSERT_NE(again, nullptr) << in;
        EXPECT_EQ(print(again), first) << in;
        EXPECT_EQ(s(again->host), s(v->host)) << in;
        EXPECT_EQ(s(again->port), s(v->port)) << in;
        osip_via_free(again);
        osip_via_free(v);
    }
    const char *refused[] = {
        "SIP/2.0/UDP [x]:[\"]:[\"]:5060",  // each round lost one group
        "SIP/2.0/UDP [x]:[y]",
        "SIP/2.0/UDP [x][y]:5060",
        "SIP/2.0/UDP [x]:5]060",
        "SIP/2.0/UDP [[x]:5060",         // printed bare, "[x" opens a bracket never closed
        "SIP/2.0/UDP [a[b:1]:5060",
    };
    for (const char *in : refused) {
        osip_via_t *v = parsed(in);
        EXPECT_EQ(v, nullptr) << in << " -> " << (v != nullptr ? print(v) : "");
        osip_via_free(v);
    }
}

TEST(Via, Match)
{
    struct {
        const char *a, *b;
        int match;
    } cases[] = {
        {"SIP/2.0/UDP h1:5060;branch=z9hG4bK1", "SIP/2.0/UDP  h1:5060 ;branch=z9hG4bK1", 0},
        {"SIP/2.0/UDP h1;branch=z9hG4bK1", "SIP/2.0/UDP h1;BRANCH=z9hG4bK1", -1},
        {"SIP/2.0/UDP h1;branch=1", "SIP/2.0/UDP h1;branch=2", -1},
        {"SIP/2.0/UDP h1", "SIP/2.0/TCP h1", -1},
    };
    for (const auto &c : cases) {
        osip_via_t *a = parsed(c.a), *b = parsed(c.b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(osip_via_match(a, b), c.match) << c.a << " vs " << c.b;
        osip_via_free(a);
        osip_via_free(b);
    }
    osip_via_t *a = parsed("SIP/2.0/UDP h1"), *empty = nullptr;
    osip_via_init(&empty);
    EXPECT_EQ(osip_via_match(a, nullptr), -1);
    EXPECT_EQ(osip_via_match(a, empty), -1);  // cannot be printed
    osip_via_free(a);
    osip_via_free(empty);
}

TEST(Via, BuiltWithSetters)
{
    osip_via_t *v = nullptr;
    ASSERT_EQ(osip_via_init(&v), 0);
    via_set_version(v, osip_strdup("2.0"));
    via_set_protocol(v, osip_strdup("UDP"));
    via_set_host(v, osip_strdup("fe80::1"));
    via_set_port(v, osip_strdup("5060"));
    osip_via_param_add(v, osip_strdup("branch"), osip_strdup("z9hG4bK42"));
    osip_via_param_add(v, osip_strdup("rport"), nullptr);
    via_set_comment(v, osip_strdup("gw"));
    EXPECT_EQ(print(v), "SIP/2.0/UDP [fe80::1]:5060;branch=z9hG4bK42;rport (gw)");
    osip_generic_param_t *p = nullptr;
    EXPECT_EQ(osip_via_param_get_byname(v, "Branch", &p), 0);
    EXPECT_STREQ(p->value, "z9hG4bK42");
    EXPECT_EQ(via_get_host(nullptr), nullptr);
    osip_via_free(v);
}
