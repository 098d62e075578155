// The message record, its text state and the header table.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

// Returns an owned message that the caller must release with osip_message_free. EXPECT is used
// because GoogleTest's ASSERT macros can only return from void functions, so a failed init is
// reported but the pointer is still handed back.
osip_message_t *new_msg()
{
    osip_message_t *m = nullptr;
    EXPECT_EQ(osip_message_init(&m), 0);
    return m;
}

// T is deduced from both the record and the printer, so a mismatched pair does not compile. A null
// record and a failed print both give "<fail>", which lets a dump include headers that the message
// does not carry.
template <class T>
std::string printed(const T *rec, int (*to_str)(const T *, char **))
{
    char *out = nullptr;
    if (rec == nullptr || to_str(rec, &out) != 0)
        return "<fail>";
    // The text has to be copied before the osip_free below, since the printer's buffer belongs to
    // this function.
    std::string s = out;
    osip_free(out);
    return s;
}

// Every header of a message that this library can print, one per line, so
// that two messages can be compared without the serialiser.
std::string dump(const osip_message_t *m)
{
    std::string s;
    auto line = [&](const char *name, const std::string &v) { s += std::string(name) + ": " + v + "\n"; };
    // Unset text fields become "-" because a std::string must not be built from a null pointer. A
    // fresh message therefore gives "start: - <fail> - 0 -".
    line("start", std::string(m->sip_method ? m->sip_method : "-") + " " +
                      printed(m->req_uri, osip_uri_to_str) + " " + (m->sip_version ? m->sip_version : "-") +
                      " " + std::to_string(m->status_code) + " " +
                      (m->reason_phrase ? m->reason_phrase : "-"));
    line("call-id", printed(m->call_id, osip_call_id_to_str));
    line("cseq", printed(m->cseq, osip_cseq_to_str));
    line("content-type", printed(m->content_type, osip_content_type_to_str));
    line("content-length", printed(m->content_length, osip_content_length_to_str));
    // This compiles only because the mime_version and content_length fields point to the same
    // record type.
    line("mime-version", printed(m->mime_version, osip_content_length_to_str));
    // Walks a list until osip_list_eol reports the end. An element that cannot be printed still
    // adds a "<fail>" line, so a count or order difference between two messages stays visible in
    // the dump.
    auto each = [&](const char *name, const osip_list_t *l, int (*to_str)(const void *, char **)) {
        for (int pos = 0; osip_list_eol(l, pos) == 0; ++pos) {
            char *out = nullptr;
            auto *el = osip_list_get(l, pos);
            if (to_str(el, &out) == 0) {
                line(name, out);
                osip_free(out);
            } else {
                line(name, "<fail>");
            }
        }
    };
// The lists hold untyped pointers, so T must name the type really stored in the field; the cast
// hides a wrong choice from the compiler. The lambda captures nothing, which is what allows it to
// convert to the plain function pointer that each() takes.
#define EACH(name, field, T, fn)                                                                             \
    each(name, m->field, [](const void *el, char **out) { return fn(static_cast<const T *>(el), out); })
    EACH("accept", accepts, osip_content_type_t, osip_content_type_to_str);
    EACH("accept-encoding", accept_encodings, osip_accept_encoding_t, osip_accept_encoding_to_str);
    EACH("accept-language", accept_languages, osip_accept_encoding_t, osip_accept_encoding_to_str);
    EACH("alert-info", alert_infos, osip_call_info_t, osip_call_info_to_str);
    EACH("allow", allows, osip_content_length_t, osip_content_length_to_str);
    EACH("authorization", authorizations, osip_authorization_t, osip_authorization_to_str);
    EACH("call-info", call_infos, osip_call_info_t, osip_call_info_to_str);
    EACH("content-encoding", content_encodings, osip_content_length_t, osip_content_length_to_str);
    EACH("error-info", error_infos, osip_call_info_t, osip_call_info_to_str);
    EACH("proxy-authenticate", proxy_authenticates, osip_www_authenticate_t, osip_www_authenticate_to_str);
    EACH("proxy-authorization", proxy_authorizations, osip_authorization_t, osip_authorization_to_str);
    EACH("www-authenticate", www_authenticates, osip_www_authenticate_t, osip_www_authenticate_to_str);
    EACH("header", headers, osip_header_t, osip_header_to_str);
#undef EACH
    // Contacts, routes, record-routes and vias enter the dump by count alone, and from and to
    // below by presence alone. Equal dumps therefore do not show that the text of these headers is
    // equal.
    s += "contacts: " + std::to_string(osip_list_size(m->contacts)) + "\n";
    s += "routes: " + std::to_string(osip_list_size(m->routes)) + "\n";
    s += "record-routes: " + std::to_string(osip_list_size(m->record_routes)) + "\n";
    s += "vias: " + std::to_string(osip_list_size(m->vias)) + "\n";
    s += "bodies: " + std::to_string(osip_list_size(m->bodies)) + "\n";
    for (int pos = 0; osip_list_eol(m->bodies, pos) == 0; ++pos) {
        auto *b = static_cast<const osip_body_t *>(osip_list_get(m->bodies, pos));
        // The body is read as a C string: it must not be null, and the comparison stops at its
        // first zero byte.
        s += std::string("body: ") + b->body + " ct=" + printed(b->content_type, osip_content_type_to_str) +
             " headers=" + std::to_string(osip_list_size(b->headers)) + "\n";
    }
    s += std::string("from: ") + (m->from ? "yes" : "no") + " to: " + (m->to ? "yes" : "no") + "\n";
    return s;
}

} // namespace

// ------------------------------------------------------------------ life cycle and text state

TEST(Message, FreshMessage)
{
    // State 3 is the starting state, before a header has been stored or a text kept. The tests
    // below move it to 2 when the content changes and use 1 for a message whose text is kept.
    osip_message_t *m = new_msg();
    EXPECT_EQ(osip_message_get__property(m), 3);
    EXPECT_EQ(m->message, nullptr);
    // Unlike the lists checked next, this one is not created by init, so code using a fresh
    // message cannot assume it points to a list.
    EXPECT_EQ(m->content_dispositions, nullptr);
    for (osip_list_t *l : {m->accepts, m->accept_encodings, m->accept_languages, m->alert_infos, m->allows,
                           m->authorizations, m->call_infos, m->contacts, m->content_encodings,
                           m->error_infos, m->proxy_authenticates, m->proxy_authorizations, m->record_routes,
                           m->routes, m->vias, m->www_authenticates, m->headers, m->bodies}) {
        // ASSERT ends the test on a missing list, so the size below is never asked of a null
        // pointer.
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(osip_list_size(l), 0);
    }
    EXPECT_EQ(osip_message_get_status_code(m), 0);
    EXPECT_EQ(osip_message_get_method(m), nullptr);
    osip_message_free(m);
    osip_message_free(nullptr);
    EXPECT_EQ(osip_message_init(nullptr), -1);
}

// Follows message_property through its changes: 3 after init, 2 after a stored header, 1 set by
// hand in place of a print, then back to 2 once by a header setter and once by force_update.
TEST(Message, TextState)
{
    osip_message_t *m = new_msg();
    // Start-line setters leave the state alone.
    osip_message_set_method(m, osip_strdup("INVITE"));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t *uri = nullptr;
    ASSERT_EQ(osip_uri_init(&uri), 0);
    ASSERT_EQ(osip_uri_parse(uri, "sip:bob@gw1"), 0);
    // The message takes over the uri, as it does the osip_strdup strings: the getter below returns
    // the same pointer, and the test frees none of them itself.
    osip_message_set_uri(m, uri);
    EXPECT_EQ(osip_message_get__property(m), 3);
    EXPECT_STREQ(osip_message_get_method(m), "INVITE");
    EXPECT_STREQ(osip_message_get_version(m), "SIP/2.0");
    EXPECT_EQ(osip_message_get_uri(m), uri);

    // A header setter that stores something marks the text changed.
    EXPECT_EQ(osip_message_set_call_id(m, "a@b"), 0);
    // The state goes from 3 straight to 2 although no text was ever kept, so 2 does not imply that
    // the message field is set.
    EXPECT_EQ(osip_message_get__property(m), 2);

    // As a print would: text kept, state 1. Changing a header record or the
    // start line afterwards keeps the state; a setter or force_update not.
    m->message = osip_strdup("INVITE sip:bob@gw1 SIP/2.0\r\n\r\n");
    m->message_property = 1;
    osip_message_set_status_code(m, 0);
    // The getter returns the live record, so the edit below changes the message without its state
    // noticing. Code that edits a record this way has to call osip_message_force_update, or the
    // message still counts as unchanged with its old text.
    osip_call_id_t *id = osip_message_get_call_id(m);
    osip_free(osip_call_id_get_host(id)); // setters free no earlier value
    osip_call_id_set_host(id, osip_strdup("c"));
    EXPECT_EQ(osip_message_get__property(m), 1);
    EXPECT_EQ(osip_message_set_header(m, "Max-Forwards", "70"), 0);
    EXPECT_EQ(osip_message_get__property(m), 2);
    // Back to 1 first, so that the 2 seen below can only come from force_update and not from the
    // set_header call above.
    m->message_property = 1;
    EXPECT_EQ(osip_message_force_update(m), 0);
    EXPECT_EQ(osip_message_get__property(m), 2);
    EXPECT_EQ(osip_message_force_update(nullptr), -1);
    EXPECT_EQ(osip_message_get__property(nullptr), -1);
    osip_message_free(m);
}

TEST(Message, ResponseStartLine)
{
    // A response has a status code and reason but no method or uri, and those getters then return
    // null. Filling the start line alone leaves state 3. The status getter tells an unset code (0,
    // as in a fresh message) from a null message (-1).
    osip_message_t *m = new_msg();
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, 486);
    osip_message_set_reason_phrase(m, osip_strdup("Busy Here"));
    EXPECT_EQ(osip_message_get_status_code(m), 486);
    EXPECT_STREQ(osip_message_get_reason_phrase(m), "Busy Here");
    EXPECT_EQ(osip_message_get_method(m), nullptr);
    EXPECT_EQ(osip_message_get_uri(m), nullptr);
    EXPECT_EQ(osip_message_get__property(m), 3);
    osip_message_free(m);
    EXPECT_EQ(osip_message_get_status_code(nullptr), -1);
    EXPECT_EQ(osip_message_get_reason_phrase(nullptr), nullptr);
}

TEST(Message, CloneIsDeepAndKeepsTheText)
{
    osip_message_t *m = new_msg();
    osip_message_set_method(m, osip_strdup("INVITE"));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t *uri = nullptr;
    osip_uri_init(&uri);
    ASSERT_EQ(osip_uri_parse(uri, "sip:bob@gw1:5060;user=phone"), 0);
    osip_message_set_uri(m, uri);
    // The values go in by header name, some in the short forms "l" and "e". Accept and Allow
    // appear twice so that the dump also compares the order of entries within a list, and several
    // values carry parameters that the copy has to keep.
    const char *values[][2] = {
        {"call-id", "a84b4c76e66710@pc33"},
        {"cseq", "314159 INVITE"},
        {"content-type", "multipart/mixed;boundary=b1"},
        {"l", "42"},
        {"mime-version", "1.0"},
        {"accept", "application/sdp;level=1"},
        {"accept", "text/plain"},
        {"accept-encoding", "gzip;q=0.5"},
        {"accept-language", "en"},
        {"alert-info", "<sip:tone1@h1> ;appearance=2"},
        {"allow", "INVITE"},
        {"allow", "BYE"},
        {"authorization", "Digest username=\"u\", realm=\"r\", nonce=\"n\", qop=auth, nc=00000001"},
        {"call-info", "<http://x/y>;purpose=icon"},
        {"e", "gzip"},
        {"error-info", "<sip:not-in-service@h>"},
        {"proxy-authenticate", "Digest realm=\"p\", nonce=\"1\""},
        {"proxy-authorization", "Digest username=\"v\", realm=\"p\", nonce=\"1\""},
        {"www-authenticate", "Digest realm=\"w\", nonce=\"2\", stale=TRUE"},
        {"from", "Alice <sip:alice@atlanta.com>;tag=1928301774"},
        {"to", "Bob <sip:bob@biloxi.com>"},
        {"contact", "<sip:alice@pc33.atlanta.com>"},
        {"route", "<sip:p1.example.com;lr>"},
        {"record-route", "<sip:p2.example.com;lr>"},
        {"via", "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds"},
    };
    for (auto &v : values) {
        // The lookup gives the row and the call runs that row's setter on the message. The row is
        // checked in between because an unknown name gives -1, which is no valid row.
        int row = __osip_message_is_known_header(v[0]);
        ASSERT_GE(row, 0) << v[0];
        ASSERT_EQ(__osip_message_call_method(row, m, v[1]), 0) << v[0];
    }
    ASSERT_EQ(osip_message_set_header(m, "Max-Forwards", "70"), 0);
    // A header may be stored with a name and no value; the clone has to cope with the null value
    // and give the same dump line.
    ASSERT_EQ(osip_message_set_header(m, "Subject", nullptr), 0);
    osip_body_t *body = nullptr;
    ASSERT_EQ(osip_body_init(&body), 0);
    // The data must be set before the message is cloned, since a body without data cannot be
    // copied (see Body.InitCloneFree).
    body->body = osip_strdup("v=0\r\n");
    ASSERT_EQ(osip_content_type_init(&body->content_type), 0);
    ASSERT_EQ(osip_content_type_parse(body->content_type, "application/sdp"), 0);
    osip_header_t *ph = nullptr;
    osip_header_init(&ph);
    ph->hname = osip_strdup("Content-ID");
    ph->hvalue = osip_strdup("<p1>");
    // The lists keep the pointers given to them, so the header now belongs to the body and, one
    // line further, the body to the message. Freeing either here as well would release it twice.
    osip_list_add(body->headers, ph, -1);
    osip_list_add(m->bodies, body, -1);
    m->message = osip_strdup("the printed text");
    // This has to come after the setters above, each of which would put the state back to 2. The
    // clone must carry over both the 1 and the text.
    m->message_property = 1;

    osip_message_t *c = nullptr;
    ASSERT_EQ(osip_message_clone(m, &c), 0);
    // The dump is a plain string with no pointers into the message, so it can still be compared
    // once m has been freed.
    std::string before = dump(m);
    EXPECT_EQ(dump(c), before);
    EXPECT_EQ(osip_message_get__property(c), 1);
    ASSERT_NE(c->message, nullptr);
    EXPECT_STREQ(c->message, "the printed text");
    EXPECT_NE(c->message, m->message);
    // Nothing is shared: the copy outlives the original.
    EXPECT_NE(c->call_id, m->call_id);
    EXPECT_NE(c->req_uri, m->req_uri);
    // Comparing the elements and not just the lists shows that the entries themselves were copied.
    EXPECT_NE(osip_list_get(c->accepts, 0), osip_list_get(m->accepts, 0));
    osip_message_free(m);
    EXPECT_EQ(dump(c), before);
    EXPECT_EQ(osip_list_size(c->contacts), 1);
    EXPECT_EQ(osip_list_size(c->vias), 1);
    osip_message_free(c);

    // At this point c still holds the address of the freed copy, so the null check below proves
    // that a failed clone clears the output pointer.
    EXPECT_EQ(osip_message_clone(nullptr, &c), -1);
    EXPECT_EQ(c, nullptr);
}

TEST(Message, CloneFailsOnAnIncompleteRecord)
{
    osip_message_t *m = new_msg();
    osip_cseq_t *cs = nullptr;
    osip_cseq_init(&cs);
    osip_cseq_set_number(cs, osip_strdup("1")); // no method: cannot be copied
    // The record is assigned directly, with no text to parse, which is how it can lack a method.
    // The message owns it from here on, and osip_message_free must be able to release it half
    // filled.
    m->cseq = cs;
    // The made-up non-null start value makes the later null check meaningful; with a null start it
    // would pass even if clone never wrote to c.
    osip_message_t *c = reinterpret_cast<osip_message_t *>(1);
    EXPECT_EQ(osip_message_clone(m, &c), -1);
    EXPECT_EQ(c, nullptr);
    osip_message_free(m);
}

// ------------------------------------------------------------------ header table

TEST(HeaderTable, SortedAndComplete)
{
    // Pins the row count. The row numbers in the Lookups test depend on it too: a new row shifts
    // the index of those after it, for instance "via" from 29 to 30.
    ASSERT_EQ(NUMBER_OF_HEADERS, 31);
    EXPECT_EQ(parser_init(), 0);
    for (int i = 0; i < NUMBER_OF_HEADERS; ++i) {
        const char *n = parser_header_table[i].hname;
        ASSERT_NE(parser_header_table[i].setheader, nullptr);
        if (i > 0) {
            // Strictly less in byte order, which rules out duplicate names as well as wrong order.
            EXPECT_LT(strcmp(parser_header_table[i - 1].hname, n), 0) << n;
        }
        for (const char *p = n; *p; ++p)
            EXPECT_FALSE(*p >= 'A' && *p <= 'Z') << n;
        // Found in lower case, upper case and mixed case.
        std::string upper = n, mixed = n;
        for (size_t k = 0; k < upper.size(); ++k) {
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF. Only even positions go into the mixed form, so "via" is tried as
            // "ViA" and "cseq" as "CsEq".
            upper[k] = static_cast<char>(toupper(static_cast<unsigned char>(upper[k])));
            if (k % 2 == 0)
                mixed[k] = upper[k];
        }
        EXPECT_EQ(__osip_message_is_known_header(n), i) << n;
        EXPECT_EQ(__osip_message_is_known_header(upper.c_str()), i) << upper;
        EXPECT_EQ(__osip_message_is_known_header(mixed.c_str()), i) << mixed;
    }
}

// Short and long forms have rows of their own, such as "v" at 28 and "via" at 29. The misses probe
// the edges of a search in a sorted table: "a" sorts before row 0, "zzz" after row 30, and "vi"
// falls between "v" and "via". Prefixes do not match, and trailing blanks, tabs or line ends are
// not trimmed, so a caller must pass the bare name.
TEST(HeaderTable, Lookups)
{
    struct {
        const char *name;
        int row;
    } cases[] = {
        {"via", 29},
        {"v", 28},
        {"VIA", 29},
        {"V", 28},
        {"Via", 29},
        {"accept", 0},
        {"www-authenticate", 30},
        {"c", 6},
        {"i", 18},
        {"m", 20},
        {"via ", -1},
        {"vias", -1},
        {"vi", -1},
        {"subject", -1},
        {"s", -1},
        {"k", -1},
        {"max-forwards", -1},
        {"", -1},
        {"a", -1},
        {"zzz", -1},
        {"accep", -1},
        {"accept-", -1},
        {"content", -1},
        {"from ", -1},
        {"to\t", -1},
        {"content-type\r\n", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(__osip_message_is_known_header(c.name), c.row) << "[" << c.name << "]";
    EXPECT_EQ(__osip_message_is_known_header(nullptr), -1);
}

TEST(HeaderTable, RowsReachTheirSetters)
{
    using check = bool (*)(const osip_message_t *);
    // Each case pairs a name and value with a check on the field where the value should land, so a
    // row wired to the wrong setter fails here even though its call returns 0. The short forms
    // must fill the same field as the long ones.
    struct {
        const char *name, *value;
        check stored;
    } cases[] = {
        {"Accept", "application/sdp",
         [](const osip_message_t *m) { return osip_list_size(m->accepts) == 1; }},
        {"accept-encoding", "gzip",
         [](const osip_message_t *m) { return osip_list_size(m->accept_encodings) == 1; }},
        {"accept-language", "en",
         [](const osip_message_t *m) { return osip_list_size(m->accept_languages) == 1; }},
        {"alert-info", "<sip:a@h>",
         [](const osip_message_t *m) { return osip_list_size(m->alert_infos) == 1; }},
        {"allow", "INVITE", [](const osip_message_t *m) { return osip_list_size(m->allows) == 1; }},
        {"authorization", "Digest realm=\"r\"",
         [](const osip_message_t *m) { return osip_list_size(m->authorizations) == 1; }},
        {"c", "text/plain", [](const osip_message_t *m) { return m->content_type != nullptr; }},
        {"content-type", "text/plain", [](const osip_message_t *m) { return m->content_type != nullptr; }},
        {"call-id", "x@y", [](const osip_message_t *m) { return m->call_id != nullptr; }},
        {"i", "x@y", [](const osip_message_t *m) { return m->call_id != nullptr; }},
        {"call-info", "<http://a/b>",
         [](const osip_message_t *m) { return osip_list_size(m->call_infos) == 1; }},
        {"contact", "<sip:a@h>", [](const osip_message_t *m) { return osip_list_size(m->contacts) == 1; }},
        {"m", "<sip:a@h>", [](const osip_message_t *m) { return osip_list_size(m->contacts) == 1; }},
        {"content-encoding", "gzip",
         [](const osip_message_t *m) { return osip_list_size(m->content_encodings) == 1; }},
        {"e", "gzip", [](const osip_message_t *m) { return osip_list_size(m->content_encodings) == 1; }},
        {"content-length", "0", [](const osip_message_t *m) { return m->content_length != nullptr; }},
        {"l", "0", [](const osip_message_t *m) { return m->content_length != nullptr; }},
        {"cseq", "1 BYE", [](const osip_message_t *m) { return m->cseq != nullptr; }},
        {"error-info", "<sip:e@h>",
         [](const osip_message_t *m) { return osip_list_size(m->error_infos) == 1; }},
        {"from", "<sip:a@h>", [](const osip_message_t *m) { return m->from != nullptr; }},
        {"f", "<sip:a@h>", [](const osip_message_t *m) { return m->from != nullptr; }},
        {"mime-version", "1.0", [](const osip_message_t *m) { return m->mime_version != nullptr; }},
        {"proxy-authenticate", "Digest realm=\"r\"",
         [](const osip_message_t *m) { return osip_list_size(m->proxy_authenticates) == 1; }},
        {"proxy-authorization", "Digest realm=\"r\"",
         [](const osip_message_t *m) { return osip_list_size(m->proxy_authorizations) == 1; }},
        {"record-route", "<sip:p@h;lr>",
         [](const osip_message_t *m) { return osip_list_size(m->record_routes) == 1; }},
        {"route", "<sip:p@h;lr>", [](const osip_message_t *m) { return osip_list_size(m->routes) == 1; }},
        {"to", "<sip:b@h>", [](const osip_message_t *m) { return m->to != nullptr; }},
        {"t", "<sip:b@h>", [](const osip_message_t *m) { return m->to != nullptr; }},
        {"via", "SIP/2.0/UDP h", [](const osip_message_t *m) { return osip_list_size(m->vias) == 1; }},
        {"v", "SIP/2.0/UDP h", [](const osip_message_t *m) { return osip_list_size(m->vias) == 1; }},
        {"www-authenticate", "Digest realm=\"r\"",
         [](const osip_message_t *m) { return osip_list_size(m->www_authenticates) == 1; }},
    };
    // Records which rows were reached, so a header added to the table without a case here makes
    // the test fail and prints its name.
    std::vector<bool> seen(NUMBER_OF_HEADERS, false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new message per case, so a list size of 1 or state 2 cannot be left over from an
        // earlier case.
        osip_message_t *m = new_msg();
        int row = __osip_message_is_known_header(c.name);
        ASSERT_GE(row, 0);
        seen[row] = true;
        EXPECT_EQ(__osip_message_call_method(row, m, c.value), 0);
        EXPECT_TRUE(c.stored(m));
        EXPECT_EQ(osip_message_get__property(m), 2);
        osip_message_free(m);
    }
    for (int i = 0; i < NUMBER_OF_HEADERS; ++i)
        EXPECT_TRUE(seen[i]) << parser_header_table[i].hname;

    osip_message_t *m = new_msg();
    // -1 is what the lookup returns for an unknown name, and NUMBER_OF_HEADERS is the first index
    // past the table. Both are refused, so a failed lookup passed straight on gives an error, not
    // a read outside the table.
    EXPECT_EQ(__osip_message_call_method(-1, m, "x"), -1);
    EXPECT_EQ(__osip_message_call_method(NUMBER_OF_HEADERS, m, "x"), -1);
    osip_message_free(m);
}

// ------------------------------------------------------------------ bodies

TEST(Body, InitCloneFree)
{
    // Init creates the header list but no data, and clone insists on data. A missing content type
    // is no obstacle: it stays null in the copy.
    osip_body_t *b = nullptr;
    ASSERT_EQ(osip_body_init(&b), 0);
    ASSERT_NE(b->headers, nullptr);
    osip_body_t *c = nullptr;
    EXPECT_EQ(osip_body_clone(b, &c), -1); // no data yet
    EXPECT_EQ(c, nullptr);
    b->body = osip_strdup("hello");
    ASSERT_EQ(osip_body_clone(b, &c), 0);
    EXPECT_STREQ(c->body, "hello");
    EXPECT_EQ(c->content_type, nullptr);
    EXPECT_EQ(osip_list_size(c->headers), 0);
    osip_body_free(c);
    osip_body_free(b);
    osip_body_free(nullptr);
}

// ------------------------------------------------------------------ name-address and Via headers

namespace {

// From, To, Contact, Route and Record-Route getters all hand out osip_from_t records, so the
// contact printer serves them all, including the "*" contact.
std::string print_from(const osip_from_t *f)
{
    char *out = nullptr;
    if (f == nullptr || osip_contact_to_str(f, &out) != 0)
        return "<fail>";
    std::string s = out;
    osip_free(out);
    return s;
}

std::string print_via(const osip_via_t *v)
{
    return printed(v, osip_via_to_str);
}

} // namespace

// Null and empty values succeed without storing anything, so 0 from the setter does not mean that
// the header now exists. A malformed value gives -1 and likewise leaves the field null and the
// state at 3.
TEST(MessageAddr, FromAndToAreSingle)
{
    using setter = int (*)(osip_message_t *, const char *);
    using getter = osip_from_t *(*)(const osip_message_t *);
    struct {
        const char *name;
        setter set;
        getter get;
    } cases[] = {{"from", osip_message_set_from, osip_message_get_from},
                 {"to", osip_message_set_to, osip_message_get_to}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        osip_message_t *m = new_msg();
        EXPECT_EQ(c.set(m, nullptr), 0);
        EXPECT_EQ(c.set(m, ""), 0);
        EXPECT_EQ(c.set(m, "<sip:bob@gw1"), -1); // no closing bracket
        EXPECT_EQ(c.get(m), nullptr);
        EXPECT_EQ(osip_message_get__property(m), 3);
        EXPECT_EQ(c.set(m, "Bob <sip:bob@gw1>;tag=a1"), 0);
        EXPECT_EQ(osip_message_get__property(m), 2);
        // The value is well formed but refused because the header is already set; the first one
        // stays in place, as the next line checks.
        EXPECT_EQ(c.set(m, "<sip:carol@gw2>"), -1);
        EXPECT_EQ(print_from(c.get(m)), "Bob <sip:bob@gw1>;tag=a1");
        osip_message_free(m);
        EXPECT_EQ(c.set(nullptr, "<sip:a@b>"), -1);
        EXPECT_EQ(c.get(nullptr), nullptr);
    }
}

TEST(MessageAddr, ContactRouteRecordRouteAreLists)
{
    using setter = int (*)(osip_message_t *, const char *);
    using getter = int (*)(const osip_message_t *, int, osip_from_t **);
    struct {
        const char *name;
        setter set;
        getter get;
        // b_printed is separate from b because the printed form can differ. Without brackets,
        // ";lr" counts as a parameter of the header and not of the uri, so "sip:p2.example.com;lr"
        // comes back as "<sip:p2.example.com>;lr".
        const char *a, *b, *b_printed;
    } cases[] = {
        {"contact", osip_message_set_contact, osip_message_get_contact, "<sip:alice@pc33>;expires=60", "*",
         "*"},
        {"route", osip_message_set_route, osip_message_get_route, "<sip:p1.example.com;lr>",
         "sip:p2.example.com;lr", "<sip:p2.example.com>;lr"},
        {"record-route", osip_message_set_record_route, osip_message_get_record_route,
         "<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>", "<sip:p2.example.com;lr>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        osip_message_t *m = new_msg();
        EXPECT_EQ(c.set(m, ""), 0);
        EXPECT_EQ(c.set(m, "<sip:x@h"), -1);
        EXPECT_EQ(osip_message_get__property(m), 3);
        EXPECT_EQ(c.set(m, c.a), 0);
        EXPECT_EQ(c.set(m, c.b), 0);
        osip_from_t *f = nullptr;
        EXPECT_EQ(c.get(m, 0, &f), 0);
        EXPECT_EQ(print_from(f), c.a);
        // On success the getter returns the position it was asked for, not 0, so callers should
        // test for a negative result.
        EXPECT_EQ(c.get(m, 1, &f), 1);
        EXPECT_EQ(print_from(f), c.b_printed);
        EXPECT_EQ(c.get(m, 2, &f), -1);
        // f still pointed to the second entry before this call, so the null shows that a position
        // past the end clears the output.
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(c.get(nullptr, 0, &f), -1);
        osip_message_free(m);
    }
}

// set_via adds at the end of the list and append_via at the front. After two sets the order is
// top, second; the append makes it newtop, top, second. Position 1 is then top, and position 3 is
// the first one past the end.
TEST(MessageAddr, ViaOrder)
{
    osip_message_t *m = new_msg();
    EXPECT_EQ(osip_message_set_via(m, ""), 0);
    EXPECT_EQ(osip_message_set_via(m, "SIP/2.0 host"), -1);
    EXPECT_EQ(osip_message_get__property(m), 3);
    ASSERT_EQ(osip_message_set_via(m, "SIP/2.0/UDP top:5060;branch=z9hG4bK1"), 0);
    ASSERT_EQ(osip_message_set_via(m, "SIP/2.0/UDP second;branch=z9hG4bK2"), 0);
    // Set to 1 by hand so that the 2 below can be put down to append_via.
    m->message_property = 1;
    ASSERT_EQ(osip_message_append_via(m, "SIP/2.0/TCP newtop;branch=z9hG4bK3"), 0);
    EXPECT_EQ(osip_message_get__property(m), 2);
    EXPECT_EQ(osip_message_append_via(m, "bad"), -1);
    osip_via_t *v = nullptr;
    EXPECT_EQ(osip_message_get_via(m, 0, &v), 0);
    EXPECT_EQ(print_via(v), "SIP/2.0/TCP newtop;branch=z9hG4bK3");
    EXPECT_EQ(osip_message_get_via(m, 1, &v), 1);
    EXPECT_EQ(print_via(v), "SIP/2.0/UDP top:5060;branch=z9hG4bK1");
    EXPECT_EQ(osip_message_get_via(m, 3, &v), -1);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(osip_message_get_via(nullptr, 0, &v), -1);
    osip_message_free(m);
}

TEST(MessageAddr, FixLastVia)
{
    struct {
        const char *via;
        bool request;
        const char *addr;
        int port;
        int rc;
        const char *after;
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport", true, "192.0.2.7", 5062, 0,
         "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport=5062;received=192.0.2.7"},
        {"SIP/2.0/UDP 192.0.2.7;rport=1;branch=z9hG4bK1", true, "192.0.2.7", 5062, 0,
         "SIP/2.0/UDP 192.0.2.7;rport=1;branch=z9hG4bK1"},
        {"SIP/2.0/UDP host;branch=z9hG4bK1", true, "HOST", 5060, 0,
         "SIP/2.0/UDP host;branch=z9hG4bK1;received=HOST"},
        // A response is left alone.
        {"SIP/2.0/UDP 10.0.0.1;rport", false, "192.0.2.7", 5062, 0, "SIP/2.0/UDP 10.0.0.1;rport"},
        {nullptr, true, "192.0.2.7", 5062, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.via ? c.via : "no via");
        osip_message_t *m = new_msg();
        // What makes the message a request here is its method; with only a status code it is a
        // response, for which the call returns 0 and changes nothing.
        if (c.request)
            osip_message_set_method(m, osip_strdup("INVITE"));
        else
            osip_message_set_status_code(m, 200);
        if (c.via) {
            ASSERT_EQ(osip_message_set_via(m, c.via), 0);
        }
        EXPECT_EQ(osip_message_fix_last_via_header(m, c.addr, c.port), c.rc);
        if (c.after) {
            osip_via_t *v = nullptr;
            // The message holds a single Via, so position 0 is also the last one, the entry the
            // call works on.
            osip_message_get_via(m, 0, &v);
            EXPECT_EQ(print_via(v), c.after);
        }
        osip_message_free(m);
    }
}
