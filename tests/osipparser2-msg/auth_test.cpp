// Digest challenge and answer headers.
#include <string>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

// Building a std::string from a null pointer is undefined, so a missing text becomes the marker
// "<null>". A failed comparison then shows that the field was unset instead of crashing the test.
std::string str_or(const char *s)
{
    return s ? s : "<null>";
}

// Works for both record types because T is deduced from the record and from its printer, which
// must agree. The printer hands back heap text through its second argument. A non-zero result
// becomes "<fail>", the same marker the case tables use, so a caller can compare success and
// failure with one string check.
template <class T>
std::string printed(const T *rec, int (*to_str)(const T *, char **))
{
    char *out = nullptr;
    if (to_str(rec, &out) != 0) {
        // A failing printer must leave the output pointer null. The helper returns without freeing
        // anything here, so text left behind would leak.
        EXPECT_EQ(out, nullptr);
        return "<fail>";
    }
    // The text is copied before osip_free releases it, so the returned string doesn't depend on
    // the library's buffer.
    std::string s = out;
    osip_free(out);
    return s;
}

// Every field of a challenge as "name=value|..." (unset fields left out).
std::string fields(const osip_www_authenticate_t *w)
{
    std::string s = "scheme=" + str_or(w->auth_type);
    // Null fields are skipped, not written as empty, so a field that should have been dropped
    // shows up as extra text. For example realm="r" with no nonce gives scheme=Digest|realm="r".
    // The order of the calls below fixes the order in the expected strings, and a new field must
    // be added in the same place in both.
    auto add = [&](const char *n, const char *v) {
        if (v)
            s += std::string("|") + n + "=" + v;
    };
    add("realm", w->realm);
    add("domain", w->domain);
    add("nonce", w->nonce);
    add("opaque", w->opaque);
    add("stale", w->stale);
    add("algorithm", w->algorithm);
    add("qop", w->qop_options);
    return s;
}

// Overload for the answer record, picked by the pointer type. Quotes are part of the stored
// values, so username="bob" keeps them while qop=auth and nc=00000001 have none.
std::string fields(const osip_authorization_t *a)
{
    std::string s = "scheme=" + str_or(a->auth_type);
    auto add = [&](const char *n, const char *v) {
        if (v)
            s += std::string("|") + n + "=" + v;
    };
    add("username", a->username);
    add("realm", a->realm);
    add("nonce", a->nonce);
    add("uri", a->uri);
    add("response", a->response);
    // No case in this file expects this field, so a parser that began to fill it would break the
    // comparisons.
    add("digest", a->digest);
    add("algorithm", a->algorithm);
    add("cnonce", a->cnonce);
    add("opaque", a->opaque);
    add("qop", a->message_qop);
    add("nc", a->nonce_count);
    return s;
}

// One row of a parse table. Rows with rc -1 carry null in the last two members, so a loop may read
// those only after checking that rc is 0.
struct AuthCase {
    const char *value;
    int rc;
    const char *fields; // when rc is 0
    const char *print;  // "<fail>" when it cannot be printed
};

} // namespace

TEST(WwwAuthenticate, ParsePrintClone)
{
    // This text is both an input and the expected output, so it must follow the printer's order:
    // realm, nonce, algorithm, qop. Several differently written inputs below are expected to come
    // out as exactly this text.
    const char *canonical = "Digest realm=\"atlanta.com\", nonce=\"84a4cc6f\", algorithm=MD5, qop=\"auth\"";
    const char *canonical_fields =
        "scheme=Digest|realm=\"atlanta.com\"|nonce=\"84a4cc6f\"|algorithm=MD5|qop=\"auth\"";
    const AuthCase cases[] = {
        {canonical, 0, canonical_fields, canonical},
        // Printed in table order whatever the received order.
        {"Digest qop=\"auth\", algorithm=MD5, nonce=\"84a4cc6f\", realm=\"atlanta.com\"", 0, canonical_fields,
         canonical},
        {"Digest  realm=\"atlanta.com\",nonce=\"84a4cc6f\" ,algorithm = MD5 ,qop=\"auth\"", 0,
         canonical_fields, canonical},
        // Names compare without regard to case.
        {"Digest REALM=\"r\", Nonce=\"n\", STALE=true", 0, "scheme=Digest|realm=\"r\"|nonce=\"n\"|stale=true",
         "Digest realm=\"r\", nonce=\"n\", stale=true"},
        // An empty opaque is not kept.
        {"Digest realm=\"r\", nonce=\"n\", opaque=\"\"", 0, "scheme=Digest|realm=\"r\"|nonce=\"n\"",
         "Digest realm=\"r\", nonce=\"n\""},
        {"Digest realm=\"r\", opaque=\"\", nonce=\"n\"", 0, "scheme=Digest|realm=\"r\"|nonce=\"n\"",
         "Digest realm=\"r\", nonce=\"n\""},
        // Escaped quotes stay inside the value, escapes untouched.
        {"Digest realm=\"a\\\"b,c\", nonce=\"n\"", 0, "scheme=Digest|realm=\"a\\\"b,c\"|nonce=\"n\"",
         "Digest realm=\"a\\\"b,c\", nonce=\"n\""},
        // Unknown parameters, one quoted with a comma inside, are stepped over.
        {"Digest realm=\"r\", foo=\"a,b\", nonce=\"n\"", 0, "scheme=Digest|realm=\"r\"|nonce=\"n\"",
         "Digest realm=\"r\", nonce=\"n\""},
        {"Digest foo=\"x,y\", realm=\"r\", bar=baz, nonce=\"n\", stale=FALSE", 0,
         "scheme=Digest|realm=\"r\"|nonce=\"n\"|stale=FALSE", "Digest realm=\"r\", nonce=\"n\", stale=FALSE"},
        {"Digest realm=\"r\", domain=\"sip:a.com sip:b.com\", nonce=\"n\", opaque=\"o\"", 0,
         "scheme=Digest|realm=\"r\"|domain=\"sip:a.com sip:b.com\"|nonce=\"n\"|opaque=\"o\"",
         "Digest realm=\"r\", domain=\"sip:a.com sip:b.com\", nonce=\"n\", opaque=\"o\""},
        // A repeated parameter: the first one counts.
        {"Digest realm=\"a\", realm=\"b\", nonce=\"n\"", 0, "scheme=Digest|realm=\"a\"|nonce=\"n\"",
         "Digest realm=\"a\", nonce=\"n\""},
        // Without realm or nonce it parses but cannot be printed.
        {"Digest nonce=\"n\"", 0, "scheme=Digest|nonce=\"n\"", "<fail>"},
        {"Digest realm=\"r\"", 0, "scheme=Digest|realm=\"r\"", "<fail>"},
        // No blank after the scheme, or an empty scheme.
        {"Digest", -1, nullptr, nullptr},
        {"Digest,realm=\"r\",nonce=\"n\"", -1, nullptr, nullptr},
        {" realm=\"r\"", -1, nullptr, nullptr},
        // Unterminated quoted values.
        {"Digest realm=\"r, nonce=\"n", -1, nullptr, nullptr},
        {"Digest realm=\"r\", foo=\"x, y", -1, nullptr, nullptr},
        // Stricter than common traffic: a short unknown last parameter, and a
        // trailing comma, leave too little text for the next quoted name.
        {"Digest realm=\"r\", nonce=\"n\", x=1", -1, nullptr, nullptr},
        {"Digest realm=\"r\", nonce=\"n\",", -1, nullptr, nullptr},
        // An empty token value fails.
        {"Digest realm=\"r\", nonce=\"n\", algorithm= , stale=1", -1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // Adds the input text to each failure message in this pass, since the rows share the same
        // check lines.
        SCOPED_TRACE(c.value);
        osip_www_authenticate_t *w = nullptr;
        ASSERT_EQ(osip_www_authenticate_init(&w), 0);
        int rc = osip_www_authenticate_parse(w, c.value);
        // A non-fatal check, so a wrong result still reaches the free at the end of the pass and
        // the other rows still run.
        EXPECT_EQ(rc, c.rc);
        // Both results must be 0: a row that expects failure has null strings to compare with, and
        // a record whose parse failed has no defined fields to check.
        if (rc == 0 && c.rc == 0) {
            EXPECT_EQ(fields(w), c.fields);
            std::string p = printed(w, osip_www_authenticate_to_str);
            EXPECT_EQ(p, c.print);
            osip_www_authenticate_t *copy = nullptr;
            // A challenge that cannot be printed cannot be cloned either, as with a lone nonce="n"
            // that lacks its realm. The failed clone must also leave the copy null. The answer
            // header behaves differently, as its own test shows.
            if (p == "<fail>") {
                EXPECT_EQ(osip_www_authenticate_clone(w, &copy), -1);
                EXPECT_EQ(copy, nullptr);
            } else {
                ASSERT_EQ(osip_www_authenticate_clone(w, &copy), 0);
                EXPECT_EQ(fields(copy), c.fields);
                // What we print reads back to the same record.
                osip_www_authenticate_t *again = nullptr;
                // A fresh record is needed for the second reading, because a field that is already
                // set is not read again.
                osip_www_authenticate_init(&again);
                EXPECT_EQ(osip_www_authenticate_parse(again, p.c_str()), 0);
                EXPECT_EQ(fields(again), c.fields);
                osip_www_authenticate_free(again);
            }
            // On the "<fail>" path the copy is still null here, so this relies on the free
            // function accepting null.
            osip_www_authenticate_free(copy);
        }
        osip_www_authenticate_free(w);
    }
}

TEST(Authorization, ParsePrintClone)
{
    // Ten parameters in the printer's order. The two rows after the first give the same parameters
    // shuffled or with other letter case in the names, and both must print as this text.
    const char *canonical =
        "Digest username=\"bob\", realm=\"biloxi.com\", nonce=\"dcd98b\", uri=\"sip:bob@biloxi.com\", "
        "response=\"6629fae4\", algorithm=MD5, cnonce=\"0a4f113b\", opaque=\"5ccc069c\", qop=auth, "
        "nc=00000001";
    const char *canonical_fields =
        "scheme=Digest|username=\"bob\"|realm=\"biloxi.com\"|nonce=\"dcd98b\"|uri=\"sip:bob@biloxi.com\"|"
        "response=\"6629fae4\"|algorithm=MD5|cnonce=\"0a4f113b\"|opaque=\"5ccc069c\"|qop=auth|nc=00000001";
    const AuthCase cases[] = {
        {canonical, 0, canonical_fields, canonical},
        {"Digest nc=00000001, qop=auth, response=\"6629fae4\", uri=\"sip:bob@biloxi.com\", "
         "username=\"bob\", realm=\"biloxi.com\", nonce=\"dcd98b\", cnonce=\"0a4f113b\", algorithm=MD5, "
         "opaque=\"5ccc069c\"",
         0, canonical_fields, canonical},
        {"Digest USERNAME=\"bob\", Realm=\"biloxi.com\", NONCE=\"dcd98b\", URI=\"sip:bob@biloxi.com\", "
         "Response=\"6629fae4\", ALGORITHM=MD5, CNonce=\"0a4f113b\", Opaque=\"5ccc069c\", QOP=auth, "
         "NC=00000001",
         0, canonical_fields, canonical},
        {"Digest username=\"bob\", realm=\"r\", nonce=\"n\", uri=\"sip:h\", response=\"d41d8cd9\"", 0,
         "scheme=Digest|username=\"bob\"|realm=\"r\"|nonce=\"n\"|uri=\"sip:h\"|response=\"d41d8cd9\"",
         "Digest username=\"bob\", realm=\"r\", nonce=\"n\", uri=\"sip:h\", response=\"d41d8cd9\""},
        // Without a username the realm follows the scheme after a blank (a
        // comma there would be read back as part of the scheme).
        {"Digest realm=\"r\", nonce=\"n\", response=\"abcdef01\"", 0,
         "scheme=Digest|realm=\"r\"|nonce=\"n\"|response=\"abcdef01\"",
         "Digest realm=\"r\", nonce=\"n\", response=\"abcdef01\""},
        {"Digest username=\"bob\"", 0, "scheme=Digest|username=\"bob\"", "<fail>"},
        {"Digest", -1, nullptr, nullptr},
        {"Digest username=\"bob, realm=\"r\"", -1, nullptr, nullptr},
        // qop without a value.
        {"Digest username=\"bob\", realm=\"r\", nonce=\"n\", qop=, nc=00000001", -1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        osip_authorization_t *a = nullptr;
        ASSERT_EQ(osip_authorization_init(&a), 0);
        int rc = osip_authorization_parse(a, c.value);
        EXPECT_EQ(rc, c.rc);
        // As for the challenge, the expected strings exist just for rows that parse, so the
        // comparisons wait for both results to be 0.
        if (rc == 0 && c.rc == 0) {
            EXPECT_EQ(fields(a), c.fields);
            std::string p = printed(a, osip_authorization_to_str);
            EXPECT_EQ(p, c.print);
            // The answer clones even when it cannot be printed.
            osip_authorization_t *copy = nullptr;
            // A fatal check, because the next line reads through the copy. The row with just
            // username="bob" prints as "<fail>" and yet must clone with its one field, so cloning
            // an answer can't depend on having a realm or nonce.
            ASSERT_EQ(osip_authorization_clone(a, &copy), 0);
            EXPECT_EQ(fields(copy), c.fields);
            osip_authorization_free(copy);
        }
        osip_authorization_free(a);
    }
}

TEST(Authorization, BuiltWithSetters)
{
    osip_authorization_t *a = nullptr;
    ASSERT_EQ(osip_authorization_init(&a), 0);
    // The setters receive heap copies that this test does not free itself: the record takes them
    // over and releases them when it is freed. A string literal passed directly would end up in
    // that free.
    osip_authorization_set_auth_type(a, osip_strdup("Digest"));
    // The caller supplies the quotes, since the printer adds none. The stored text "1001" with its
    // quotes prints as username="1001", while auth, set below without quotes, prints as qop=auth.
    osip_authorization_set_username(a, osip_strdup("\"1001\""));
    osip_authorization_set_nonce(a, osip_strdup("\"abc\""));
    osip_authorization_set_uri(a, osip_strdup("\"sip:gw1\""));
    osip_authorization_set_response(a, osip_strdup("\"0123\""));
    // No realm: cannot be printed.
    EXPECT_EQ(printed(a, osip_authorization_to_str), "<fail>");
    osip_authorization_set_realm(a, osip_strdup("\"gw1\""));
    osip_authorization_set_message_qop(a, osip_strdup("auth"));
    osip_authorization_set_nonce_count(a, osip_strdup("00000002"));
    osip_authorization_set_cnonce(a, osip_strdup("\"c1\""));
    // The output follows the printer's order, not the order of the setter calls: cnonce is set
    // last but comes before qop and nc. The unset algorithm and opaque leave no trace, not even a
    // comma.
    EXPECT_EQ(printed(a, osip_authorization_to_str),
              "Digest username=\"1001\", realm=\"gw1\", nonce=\"abc\", uri=\"sip:gw1\", response=\"0123\", "
              "cnonce=\"c1\", qop=auth, nc=00000002");
    // Getters return the stored text with its quotes. They give null for an unset field, and the
    // username getter also does so for a null record.
    EXPECT_STREQ(osip_authorization_get_realm(a), "\"gw1\"");
    EXPECT_STREQ(osip_authorization_get_nonce_count(a), "00000002");
    EXPECT_EQ(osip_authorization_get_opaque(a), nullptr);
    EXPECT_EQ(osip_authorization_get_username(nullptr), nullptr);
    osip_authorization_free(a);
    // Freeing null must be harmless for both record types, which lets cleanup code run without
    // checking first.
    osip_authorization_free(nullptr);
    osip_www_authenticate_free(nullptr);

    osip_authorization_t *copy = nullptr;
    EXPECT_EQ(osip_authorization_clone(nullptr, &copy), -1);
    osip_www_authenticate_t *wcopy = nullptr;
    EXPECT_EQ(osip_www_authenticate_clone(nullptr, &wcopy), -1);
}

// Each reader tries one parameter name against the start of the text. A result of 0 covers three
// outcomes: the value was read, the name was different, or the field was already set. The caller
// tells them apart by the field and by where next points; -1 means the text is malformed.
TEST(AuthReaders, OneAttempt)
{
    char *field = nullptr;
    const char *next = nullptr;
    // Not this parameter: position after the separators, nothing read.
    EXPECT_EQ(__osip_quoted_string_set("realm", ", nonce=\"n\"", &field, &next), 0);
    EXPECT_EQ(field, nullptr);
    EXPECT_STREQ(next, "nonce=\"n\"");
    // A longer name that starts like ours is not ours.
    EXPECT_EQ(__osip_quoted_string_set("nonce", "noncex=\"n\", a=b", &field, &next), 0);
    EXPECT_EQ(field, nullptr);
    // Blanks between the name and "=" are allowed.
    EXPECT_EQ(__osip_quoted_string_set("nonce", "nonce = \"n\" , a=bcdef", &field, &next), 0);
    EXPECT_STREQ(field, "\"n\"");
    EXPECT_STREQ(next, "a=bcdef");
    // Already set: nothing happens.
    const char *text = "nonce=\"m\"";
    EXPECT_EQ(__osip_quoted_string_set("nonce", text, &field, &next), 0);
    // Compares addresses, not contents: next must be the very pointer passed in. The field still
    // holds "n" and not "m", which is how the first of two repeated parameters wins.
    EXPECT_EQ(next, text);
    EXPECT_STREQ(field, "\"n\"");
    osip_free(field);
    // The pointer must be cleared after the free. A non-null field would make the next call skip
    // its text and return 0, and the freed memory would still look like a value.
    field = nullptr;
    EXPECT_EQ(__osip_quoted_string_set("nonce", "nonce", &field, &next), -1);

    // The token reader takes an unquoted value up to the comma, so TRUE is stored without the
    // comma and next moves past the separator to x=y.
    EXPECT_EQ(__osip_token_set("stale", "stale=TRUE, x=y", &field, &next), 0);
    EXPECT_STREQ(field, "TRUE");
    EXPECT_STREQ(next, "x=y");
    osip_free(field);
    field = nullptr;
    EXPECT_EQ(__osip_token_set("stale", "stale", &field, &next), -1); // no "=" at all
    EXPECT_EQ(__osip_token_set("stale", "a=b", &field, &next), 0);    // short: the end
    // A null next marks the end of the text. It replaces the x=y position left by the earlier
    // call, so a caller must test next before reading on.
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(field, nullptr);
}

TEST(AuthMessage, SettersAndGetters)
{
    osip_message_t *m = nullptr;
    ASSERT_EQ(osip_message_init(&m), 0);
    using setter = int (*)(osip_message_t *, const char *);
    // The four setters share one signature, so a single loop covers them. A null message fails, a
    // null or empty value succeeds without storing anything, and "Digest" fails because no blank
    // follows the scheme.
    for (setter set : {osip_message_set_authorization, osip_message_set_proxy_authorization,
                       osip_message_set_www_authenticate, osip_message_set_proxy_authenticate}) {
        EXPECT_EQ(set(nullptr, "Digest realm=\"r\""), -1);
        EXPECT_EQ(set(m, nullptr), 0);
        EXPECT_EQ(set(m, ""), 0);
        EXPECT_EQ(set(m, "Digest"), -1);
    }
    // The property is still 3 after these calls, including the failed parses. It becomes 2 below,
    // once a header has really been stored.
    EXPECT_EQ(osip_message_get__property(m), 3);

    ASSERT_EQ(osip_message_set_www_authenticate(m, "Digest realm=\"a\", nonce=\"1\""), 0);
    EXPECT_EQ(osip_message_get__property(m), 2);
    ASSERT_EQ(osip_message_set_www_authenticate(m, "Digest realm=\"b\", nonce=\"2\""), 0);
    ASSERT_EQ(osip_message_set_proxy_authenticate(m, "Digest realm=\"p\", nonce=\"3\""), 0);
    ASSERT_EQ(osip_message_set_authorization(m, "Digest username=\"u\", realm=\"a\", nonce=\"1\""), 0);
    ASSERT_EQ(osip_message_set_proxy_authorization(m, "Digest username=\"v\", realm=\"p\", nonce=\"3\""), 0);

    osip_www_authenticate_t *w = nullptr;
    // The getter returns the position it found, not a plain 0 for success, so position 1 gives 1.
    // Callers must test for -1 and not for non-zero.
    EXPECT_EQ(osip_message_get_www_authenticate(m, 1, &w), 1);
    EXPECT_STREQ(w->realm, "\"b\"");
    EXPECT_EQ(osip_message_get_www_authenticate(m, 2, &w), -1);
    // The pointer held the second challenge until this call. Clearing it on failure keeps a caller
    // from going on with the previous record.
    EXPECT_EQ(w, nullptr);
    // Position 0 here is the proxy challenge with realm "p", although two other challenges were
    // stored earlier, so the two header kinds are kept in separate lists.
    EXPECT_EQ(osip_message_get_proxy_authenticate(m, 0, &w), 0);
    EXPECT_STREQ(w->realm, "\"p\"");
    osip_authorization_t *a = nullptr;
    EXPECT_EQ(osip_message_get_authorization(m, 0, &a), 0);
    EXPECT_STREQ(a->username, "\"u\"");
    EXPECT_EQ(osip_message_get_proxy_authorization(m, 0, &a), 0);
    EXPECT_STREQ(a->username, "\"v\"");
    EXPECT_EQ(osip_message_get_proxy_authorization(m, 1, &a), -1);
    EXPECT_EQ(osip_message_get_authorization(nullptr, 0, &a), -1);
    // The records returned by the getters belong to the message. They are not freed one by one,
    // and the pointers must not be used after this call.
    osip_message_free(m);
}
