// Header families other than name-addr, Via and authentication.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

// Lets null be compared as text. The default marker keeps an absent value distinct from an empty
// one, which the Call-ID cases need: no host gives "<null>", an empty host gives "".
std::string str_or(const char *s, const char *none = "<null>")
{
    return s ? s : none;
}

// Prints a record with its printer, or "<fail>".
template <class T>
std::string printed(const T *rec, int (*to_str)(const T *, char **))
{
    // The printer allocates the text and the helper releases it after copying. On failure nothing
    // is freed, so the pointer is required to be still null.
    char *out = nullptr;
    if (to_str(rec, &out) != 0) {
        EXPECT_EQ(out, nullptr);
        return "<fail>";
    }
    std::string s = out;
    osip_free(out);
    return s;
}

// Flattens a parameter list into one string, so that order, count and missing values are checked
// by a single comparison. A list holding q=1.0 and a bare level gives [q=1.0][level=<null>], and
// an empty list gives "".
std::string params(const osip_list_t *l)
{
    std::string s;
    // osip_list_eol gives 0 while the position still holds an element, so the loop ends at the
    // first position past the list.
    for (int pos = 0; osip_list_eol(l, pos) == 0; ++pos) {
        auto *p = static_cast<const osip_uri_param_t *>(osip_list_get(l, pos));
        s += "[" + str_or(p->name) + "=" + str_or(p->value) + "]";
    }
    return s;
}

// Gives the caller a message to release with osip_message_free. The check is EXPECT because a
// fatal ASSERT returns without a value and can't be used in a function that returns one.
osip_message_t *new_msg()
{
    osip_message_t *m = nullptr;
    EXPECT_EQ(osip_message_init(&m), 0);
    return m;
}

} // namespace

// ------------------------------------------------------------------ Call-ID

struct CallIdCase {
    const char *value;
    int rc;
    // For rows that parse, a null host means there was no "@", and an empty host means nothing
    // followed it.
    const char *number, *host, *print;
};

TEST(CallId, ParseAndPrint)
{
    // The first "@" splits the value, so a@b@c has number a and host b@c. Blanks around both parts
    // are dropped. The number must not be empty, while the host may be: "abc@" keeps an empty host
    // and therefore prints its "@" again.
    const CallIdCase cases[] = {
        {"a84b4c76e66710@pc33", 0, "a84b4c76e66710", "pc33", "a84b4c76e66710@pc33"},
        {"a84b4c76e66710", 0, "a84b4c76e66710", nullptr, "a84b4c76e66710"},
        {"abc@", 0, "abc", "", "abc@"},
        {" abc @ h1 ", 0, "abc", "h1", "abc@h1"},
        {"a@b@c", 0, "a", "b@c", "a@b@c"},
        {"@pc33", -1, nullptr, nullptr, nullptr},
        {" @pc33", -1, nullptr, nullptr, nullptr},
        {"", -1, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        osip_call_id_t *id = nullptr;
        ASSERT_EQ(osip_call_id_init(&id), 0);
        ASSERT_EQ(osip_call_id_parse(id, c.value), c.rc);
        if (c.rc == 0) {
            // Both sides go through str_or, so a null expected host is compared as "<null>" and
            // not handed to a string comparison as a null pointer.
            EXPECT_EQ(str_or(osip_call_id_get_number(id)), str_or(c.number));
            EXPECT_EQ(str_or(osip_call_id_get_host(id)), str_or(c.host));
            EXPECT_EQ(printed(id, osip_call_id_to_str), c.print);
            osip_call_id_t *copy = nullptr;
            ASSERT_EQ(osip_call_id_clone(id, &copy), 0);
            EXPECT_EQ(printed(copy, osip_call_id_to_str), c.print);
            // The match function returns 0 for equal, like strcmp, so a copy must give 0 against
            // its source.
            EXPECT_EQ(osip_call_id_match(id, copy), 0);
            osip_call_id_free(copy);
        }
        osip_call_id_free(id);
    }
}

// Number and host are both compared with regard to case, and a host on one side alone is a
// mismatch in either direction. An empty host is not the same as none: "abc@" against "abc" gives
// -1, while "abc@" against itself gives 0.
TEST(CallId, Match)
{
    struct {
        const char *a, *b;
        int rc;
    } cases[] = {
        {"abc@h", "abc", -1},   {"abc", "abc@h", -1},   {"abc", "abc", 0},   {"abc@h", "abc@h", 0},
        {"abc@h", "abc@H", -1}, {"abc@h", "ABC@h", -1}, {"abc@", "abc", -1}, {"abc@", "abc@", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        osip_call_id_t *a = nullptr, *b = nullptr;
        osip_call_id_init(&a);
        osip_call_id_init(&b);
        ASSERT_EQ(osip_call_id_parse(a, c.a), 0);
        ASSERT_EQ(osip_call_id_parse(b, c.b), 0);
        EXPECT_EQ(osip_call_id_match(a, b), c.rc);
        osip_call_id_free(a);
        osip_call_id_free(b);
    }
    osip_call_id_t *empty = nullptr;
    osip_call_id_init(&empty);
    // A record without a number doesn't match even itself, so a match result of 0 implies that
    // both sides hold a number.
    EXPECT_EQ(osip_call_id_match(empty, empty), -1);
    EXPECT_EQ(osip_call_id_match(nullptr, empty), -1);
    // Starts from a non-null value that is not a real address, to prove that the failing printer
    // itself clears the pointer. With a null start the check below would pass even if the printer
    // left it alone.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(osip_call_id_to_str(empty, &out), -1);
    EXPECT_EQ(out, nullptr);
    osip_call_id_t *copy = nullptr;
    EXPECT_EQ(osip_call_id_clone(empty, &copy), -1);
    EXPECT_EQ(copy, nullptr);
    osip_call_id_free(empty);
    osip_call_id_free(nullptr);
}

// ------------------------------------------------------------------ CSeq

TEST(CSeq, ParseAndPrint)
{
    // The first space ends the number and the rest, trimmed of blanks, is the method: "1 REGISTER
    // x" gives the method "REGISTER x". That space is required even when no method follows, so
    // "4711 " parses with an empty method and "4711" fails.
    struct {
        const char *value;
        int rc;
        const char *number, *method, *print;
    } cases[] = {
        {"4711 INVITE", 0, "4711", "INVITE", "4711 INVITE"},
        {"4711  INVITE ", 0, "4711", "INVITE", "4711 INVITE"},
        {"4711 ", 0, "4711", "", "4711 "},       // a blank and nothing: empty method
        {"abc BYE", 0, "abc", "BYE", "abc BYE"}, // the number is taken as written
        {"1 REGISTER x", 0, "1", "REGISTER x", "1 REGISTER x"},
        {"4711", -1, nullptr, nullptr, nullptr},
        {"4711\tINVITE", -1, nullptr, nullptr, nullptr}, // only a space separates
        {" INVITE", -1, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        osip_cseq_t *cs = nullptr;
        ASSERT_EQ(osip_cseq_init(&cs), 0);
        // Fatal on a mismatch, since the checks that follow depend on the outcome. For rows
        // expecting -1 the record is just freed.
        ASSERT_EQ(osip_cseq_parse(cs, c.value), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(str_or(osip_cseq_get_number(cs)), c.number);
            EXPECT_EQ(str_or(osip_cseq_get_method(cs)), c.method);
            EXPECT_EQ(printed(cs, osip_cseq_to_str), c.print);
            osip_cseq_t *copy = nullptr;
            ASSERT_EQ(osip_cseq_clone(cs, &copy), 0);
            EXPECT_EQ(printed(copy, osip_cseq_to_str), c.print);
            osip_cseq_free(copy);
        }
        osip_cseq_free(cs);
    }
}

// An INVITE and an ACK with the same number match in either order, and this is the one pair of
// different methods here that does: CANCEL against INVITE fails. Numbers are compared as text, so
// 01 and 1 differ, and methods with regard to case, so "invite" doesn't pair with ACK.
TEST(CSeq, Match)
{
    struct {
        const char *a, *b;
        int rc;
    } cases[] = {
        {"1 INVITE", "1 ACK", 0}, {"1 ACK", "1 INVITE", 0},     {"1 ACK", "1 ACK", 0},
        {"1 BYE", "1 ACK", -1},   {"1 ACK", "1 BYE", -1},       {"1 INVITE", "2 INVITE", -1},
        {"1 BYE", "1 BYE", 0},    {"1 BYE", "1 bye", -1},       {"1 invite", "1 ACK", -1},
        {"01 BYE", "1 BYE", -1},  {"1 CANCEL", "1 INVITE", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        osip_cseq_t *a = nullptr, *b = nullptr;
        osip_cseq_init(&a);
        osip_cseq_init(&b);
        ASSERT_EQ(osip_cseq_parse(a, c.a), 0);
        ASSERT_EQ(osip_cseq_parse(b, c.b), 0);
        EXPECT_EQ(osip_cseq_match(a, b), c.rc);
        osip_cseq_free(a);
        osip_cseq_free(b);
    }
    // Records built by hand without a method do not match or print.
    osip_cseq_t *a = nullptr;
    osip_cseq_init(&a);
    // The record takes over the heap copy and frees it later, so the test has no free of its own
    // for the string.
    osip_cseq_set_number(a, osip_strdup("1"));
    EXPECT_EQ(osip_cseq_match(a, a), -1);
    EXPECT_EQ(printed(a, osip_cseq_to_str), "<fail>");
    // Adding the method is enough to make the same record match itself and print, so the failures
    // above came from the missing method alone.
    osip_cseq_set_method(a, osip_strdup("OPTIONS"));
    EXPECT_EQ(osip_cseq_match(a, a), 0);
    EXPECT_EQ(printed(a, osip_cseq_to_str), "1 OPTIONS");
    osip_cseq_free(a);
}

// ------------------------------------------------------------------ Content-Type / Accept

TEST(ContentType, ParseAndPrint)
{
    // The printer puts a blank before the first parameter but not before later ones: text/plain
    // ;charset=UTF-8;format=flowed. Both halves of the type must be non-empty, and the slash must
    // come before the first semicolon, which is why text;x=a/b fails.
    struct {
        const char *value;
        int rc;
        const char *type, *subtype, *params, *print;
    } cases[] = {
        {"application/sdp", 0, "application", "sdp", "", "application/sdp"},
        {"multipart/mixed;boundary=x", 0, "multipart", "mixed", "[boundary=x]",
         "multipart/mixed ;boundary=x"},
        {"text/plain ; charset = UTF-8;format=flowed", 0, "text", "plain", "[charset=UTF-8][format=flowed]",
         "text/plain ;charset=UTF-8;format=flowed"},
        {" application / sdp ", 0, "application", "sdp", "", "application/sdp"},
        // A parameter without a value parses but cannot be printed.
        {"text/plain;flag", 0, "text", "plain", "[flag=<null>]", "<fail>"},
        // Parameters are cut at every semicolon, even inside quotes.
        {"application/pidf+xml;q=\"a;b\"", 0, "application", "pidf+xml", "[q=\"a][b\"=<null>]", "<fail>"},
        {"text", -1, nullptr, nullptr, nullptr, nullptr},
        {"/sdp", -1, nullptr, nullptr, nullptr, nullptr},
        {"application/", -1, nullptr, nullptr, nullptr, nullptr},
        {"application/;x=1", -1, nullptr, nullptr, nullptr, nullptr},
        {"text;x=a/b", -1, nullptr, nullptr, nullptr, nullptr},
        {"text/plain;=1", -1, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        osip_content_type_t *ct = nullptr;
        ASSERT_EQ(osip_content_type_init(&ct), 0);
        int rc = osip_content_type_parse(ct, c.value);
        // Failing rows leave the loop pass here, because their expected strings are null. The
        // record has to be freed before the continue, as the free at the bottom is skipped.
        if (c.rc != 0) {
            EXPECT_EQ(rc, -1);
            osip_content_type_free(ct);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(str_or(ct->type), c.type);
        EXPECT_EQ(str_or(ct->subtype), c.subtype);
        EXPECT_EQ(params(ct->gen_params), c.params);
        EXPECT_EQ(printed(ct, osip_content_type_to_str), c.print);
        osip_content_type_t *copy = nullptr;
        // The clone must succeed even for rows whose print is "<fail>", so it can't be made by
        // printing and parsing again. For those rows the parameter comparison below is what shows
        // that the copy is complete.
        ASSERT_EQ(osip_content_type_clone(ct, &copy), 0);
        EXPECT_EQ(params(copy->gen_params), c.params);
        EXPECT_EQ(printed(copy, osip_content_type_to_str), c.print);
        osip_content_type_free(copy);
        osip_content_type_free(ct);
    }
}

// ------------------------------------------------------------------ single text

TEST(ContentLength, TakesTheValueAsWritten)
{
    // The text is neither trimmed nor checked for digits: " 12 " keeps its blanks and abc is
    // accepted. Code that needs a number has to convert and check the value itself.
    for (const char *v : {"0", "1234", "abc", " 12 "}) {
        SCOPED_TRACE(v);
        osip_content_length_t *cl = nullptr;
        ASSERT_EQ(osip_content_length_init(&cl), 0);
        ASSERT_EQ(osip_content_length_parse(cl, v), 0);
        EXPECT_EQ(printed(cl, osip_content_length_to_str), v);
        osip_content_length_t *copy = nullptr;
        ASSERT_EQ(osip_content_length_clone(cl, &copy), 0);
        EXPECT_STREQ(copy->value, v);
        osip_content_length_free(copy);
        osip_content_length_free(cl);
    }
    osip_content_length_t *cl = nullptr;
    osip_content_length_init(&cl);
    EXPECT_EQ(osip_content_length_parse(cl, ""), -1);
    // The refused empty value leaves the record without text, and a record without text can't be
    // printed.
    EXPECT_EQ(printed(cl, osip_content_length_to_str), "<fail>");
    osip_content_length_free(cl);
}

// ------------------------------------------------------------------ Call-Info family

TEST(CallInfo, ParseAndPrint)
{
    struct {
        const char *value;
        int rc;
        const char *element, *params, *print;
    } cases[] = {
        {"<sip:tone1@h1> ;appearance=2", 0, "<sip:tone1@h1>", "[appearance=2]",
         "<sip:tone1@h1>;appearance=2"},
        {"<http://www.example.com/alice/photo.jpg> ;purpose=icon", 0,
         "<http://www.example.com/alice/photo.jpg>", "[purpose=icon]",
         "<http://www.example.com/alice/photo.jpg>;purpose=icon"},
        {"<http://x/a;b=c>;p", 0, "<http://x/a;b=c>", "[p=<null>]", "<http://x/a;b=c>;p"},
        {"<urn:alert:tone:internal>", 0, "<urn:alert:tone:internal>", "", "<urn:alert:tone:internal>"},
        {"Bell <sip:b@h>", 0, "Bell <sip:b@h>", "", "Bell <sip:b@h>"},
        // The address must stand in angle brackets.
        {"http://www.example.com/sounds/moo.wav", -1, nullptr, nullptr, nullptr},
        {"<sip:tone1@h1", -1, nullptr, nullptr, nullptr},
        {"<sip:a@h>;=1", -1, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        osip_call_info_t *ci = nullptr;
        ASSERT_EQ(osip_call_info_init(&ci), 0);
        int rc = osip_call_info_parse(ci, c.value);
        if (c.rc != 0) {
            EXPECT_EQ(rc, -1);
            osip_call_info_free(ci);
            continue;
        }
        ASSERT_EQ(rc, 0);
        // The getter is named for a URI but returns the whole element, so the expected text has
        // its angle brackets.
        EXPECT_EQ(str_or(osip_call_info_get_uri(ci)), c.element);
        EXPECT_EQ(params(ci->gen_params), c.params);
        EXPECT_EQ(printed(ci, osip_call_info_to_str), c.print);
        osip_call_info_t *copy = nullptr;
        ASSERT_EQ(osip_call_info_clone(ci, &copy), 0);
        EXPECT_EQ(printed(copy, osip_call_info_to_str), c.print);
        osip_call_info_free(copy);
        osip_call_info_free(ci);
    }
}

// ------------------------------------------------------------------ Accept-Encoding family

TEST(AcceptEncoding, ParseAndPrint)
{
    // Blanks around the element, the names and the values are dropped, so "da ; q = 1.0 ;level"
    // prints as da;q=1.0;level. The element must hold something other than blanks, which is why
    // both ";q=1" and "  ;q=1" fail.
    struct {
        const char *value;
        int rc;
        const char *element, *params, *print;
    } cases[] = {
        {"gzip", 0, "gzip", "", "gzip"},
        {"gzip;q=0.5", 0, "gzip", "[q=0.5]", "gzip;q=0.5"},
        {"da ; q = 1.0 ;level", 0, "da", "[q=1.0][level=<null>]", "da;q=1.0;level"},
        {"en-gb;q=0.8", 0, "en-gb", "[q=0.8]", "en-gb;q=0.8"},
        {";q=1", -1, nullptr, nullptr, nullptr},
        {"  ;q=1", -1, nullptr, nullptr, nullptr},
        {"", -1, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        osip_accept_encoding_t *ae = nullptr;
        ASSERT_EQ(osip_accept_encoding_init(&ae), 0);
        int rc = osip_accept_encoding_parse(ae, c.value);
        if (c.rc != 0) {
            // The expected strings of a failing row are null, so the pass ends after checking the
            // result and freeing the record.
            EXPECT_EQ(rc, -1);
            osip_accept_encoding_free(ae);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(str_or(osip_accept_encoding_get_element(ae)), c.element);
        EXPECT_EQ(params(ae->gen_params), c.params);
        EXPECT_EQ(printed(ae, osip_accept_encoding_to_str), c.print);
        osip_accept_encoding_t *copy = nullptr;
        ASSERT_EQ(osip_accept_encoding_clone(ae, &copy), 0);
        EXPECT_EQ(printed(copy, osip_accept_encoding_to_str), c.print);
        osip_accept_encoding_free(copy);
        osip_accept_encoding_free(ae);
    }
}

// ------------------------------------------------------------------ message setters

TEST(MessageSetters, SingleHeaders)
{
    osip_message_t *m = new_msg();
    // Null and empty values store nothing and succeed.
    EXPECT_EQ(osip_message_set_call_id(m, nullptr), 0);
    EXPECT_EQ(osip_message_set_call_id(m, ""), 0);
    EXPECT_EQ(osip_message_get_call_id(m), nullptr);
    // The property stays 3 as long as nothing has been stored, whether a call was ignored or
    // failed. The first stored header below turns it to 2.
    EXPECT_EQ(osip_message_get__property(m), 3);

    // A failed parse leaves the header absent, so a good value can follow.
    EXPECT_EQ(osip_message_set_call_id(m, "@h"), -1);
    EXPECT_EQ(osip_message_get_call_id(m), nullptr);
    EXPECT_EQ(osip_message_set_cseq(m, "12"), -1);
    EXPECT_EQ(osip_message_get_cseq(m), nullptr);
    EXPECT_EQ(osip_message_get__property(m), 3);

    EXPECT_EQ(osip_message_set_call_id(m, "abc@h"), 0);
    EXPECT_EQ(osip_message_get__property(m), 2);
    EXPECT_EQ(osip_message_set_cseq(m, "12 INVITE"), 0);
    EXPECT_EQ(osip_message_set_content_length(m, "0"), 0);
    EXPECT_EQ(osip_message_set_mime_version(m, "1.0"), 0);
    // A second one is refused and the first kept.
    EXPECT_EQ(osip_message_set_call_id(m, "other@h"), -1);
    EXPECT_EQ(osip_message_set_cseq(m, "13 BYE"), -1);
    EXPECT_EQ(osip_message_set_content_length(m, "5"), -1);
    EXPECT_EQ(osip_message_set_mime_version(m, "2.0"), -1);
    EXPECT_STREQ(osip_message_get_call_id(m)->number, "abc");
    EXPECT_STREQ(osip_message_get_cseq(m)->method, "INVITE");
    EXPECT_STREQ(osip_message_get_content_length(m)->value, "0");
    EXPECT_STREQ(osip_message_get_mime_version(m)->value, "1.0");
    osip_message_free(m);

    EXPECT_EQ(osip_message_set_call_id(nullptr, "abc"), -1);
    EXPECT_EQ(osip_message_get_call_id(nullptr), nullptr);
}

TEST(MessageSetters, ContentTypeIsLenient)
{
    osip_message_t *m = new_msg();
    // A value that cannot be read is dropped without failing the message.
    EXPECT_EQ(osip_message_set_content_type(m, "text"), 0);
    EXPECT_EQ(osip_message_get_content_type(m), nullptr);
    EXPECT_EQ(osip_message_get__property(m), 3);
    EXPECT_EQ(osip_message_set_content_type(m, ""), 0);
    EXPECT_EQ(osip_message_set_content_type(m, "application/sdp"), 0);
    EXPECT_EQ(osip_message_get__property(m), 2);
    ASSERT_NE(osip_message_get_content_type(m), nullptr);
    EXPECT_STREQ(osip_message_get_content_type(m)->subtype, "sdp");
    // A second one is refused whatever its value.
    EXPECT_EQ(osip_message_set_content_type(m, "text/plain"), -1);
    // The same empty value returned 0 before a header was stored. It gives -1 now, so the check
    // for an existing header comes before the look at the value.
    EXPECT_EQ(osip_message_set_content_type(m, ""), -1);
    EXPECT_EQ(osip_message_set_content_type(m, nullptr), -1);
    EXPECT_STREQ(osip_message_get_content_type(m)->type, "application");
    osip_message_free(m);
}

TEST(MessageSetters, ListHeaders)
{
    using setter = int (*)(osip_message_t *, const char *);
    // One row for each header that may occur more than once. The pointer to member names the list
    // in which the setter must put its records, so a setter that filled another family's list
    // would fail the size check. A null bad value means the row has no text to be refused.
    struct {
        const char *name;
        setter set;
        osip_list_t *osip_message_t::*list;
        const char *good1, *good2, *bad;
    } cases[] = {
        {"accept", osip_message_set_accept, &osip_message_t::accepts, "application/sdp", "text/plain",
         "application"},
        {"allow", osip_message_set_allow, &osip_message_t::allows, "INVITE", "ACK", nullptr},
        {"content-encoding", osip_message_set_content_encoding, &osip_message_t::content_encodings, "gzip",
         "deflate", nullptr},
        {"call-info", osip_message_set_call_info, &osip_message_t::call_infos, "<http://a/b>",
         "<http://c/d>;purpose=icon", "http://a/b"},
        {"alert-info", osip_message_set_alert_info, &osip_message_t::alert_infos, "<sip:t@h>", "<sip:u@h>",
         "sip:t@h"},
        {"error-info", osip_message_set_error_info, &osip_message_t::error_infos, "<sip:e@h>", "<sip:f@h>",
         "<sip:e@h"},
        {"accept-encoding", osip_message_set_accept_encoding, &osip_message_t::accept_encodings, "gzip",
         "identity;q=0", ";q=1"},
        {"accept-language", osip_message_set_accept_language, &osip_message_t::accept_languages, "en",
         "fr;q=0.5", ";q=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        osip_message_t *m = new_msg();
        EXPECT_EQ(c.set(m, nullptr), 0);
        EXPECT_EQ(c.set(m, ""), 0);
        EXPECT_EQ(osip_message_get__property(m), 3);
        if (c.bad != nullptr) {
            // A refused value must leave the property at 3, and the final size of 2 shows that it
            // left no entry behind in the list either. Accept refuses "application" with -1,
            // whereas the Content-Type setter drops an unreadable value and returns 0.
            EXPECT_EQ(c.set(m, c.bad), -1);
            EXPECT_EQ(osip_message_get__property(m), 3);
        }
        EXPECT_EQ(c.set(m, c.good1), 0);
        EXPECT_EQ(osip_message_get__property(m), 2);
        EXPECT_EQ(c.set(m, c.good2), 0);
        // A second value is added to the list, not refused as it is for the single headers. The
        // member pointer c.list is taken first and then applied to m.
        EXPECT_EQ(osip_list_size(m->*c.list), 2);
        osip_message_free(m);
    }
}

TEST(MessageGetters, ListPositions)
{
    osip_message_t *m = new_msg();
    ASSERT_EQ(osip_message_set_allow(m, "INVITE"), 0);
    ASSERT_EQ(osip_message_set_allow(m, "BYE"), 0);
    // Allow values are kept in the same record type as Content-Length, a single text, so the value
    // is read through that type.
    osip_content_length_t *a = nullptr;
    // The result is the position, so 1 is success here. Past the end, as with position 2 of two
    // entries, the result is -1 and the pointer is cleared.
    EXPECT_EQ(osip_message_get_allow(m, 1, &a), 1);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->value, "BYE");
    EXPECT_EQ(osip_message_get_allow(m, 2, &a), -1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(osip_message_get_allow(m, -1, &a), -1);
    EXPECT_EQ(osip_message_get_allow(nullptr, 0, &a), -1);

    ASSERT_EQ(osip_message_set_accept_language(m, "de"), 0);
    // Accept-Language shares its record type with Accept-Encoding, so the compiler can't catch a
    // mix-up of the two getters. The check on the empty Accept-Encoding list below shows that the
    // stored language doesn't appear there.
    osip_accept_encoding_t *l = nullptr;
    EXPECT_EQ(osip_message_get_accept_language(m, 0, &l), 0);
    EXPECT_STREQ(l->element, "de");
    EXPECT_EQ(osip_message_get_accept_encoding(m, 0, &l), -1);
    EXPECT_EQ(l, nullptr);
    osip_message_free(m);
}

// ------------------------------------------------------------------ other headers

TEST(OtherHeaders, SetFindAndPrint)
{
    // The calls below build the list Max-Forwards, Expires, Event, expires at positions 0 to 3.
    // The later position checks depend on that order, so adding or moving a setter call shifts
    // them.
    osip_message_t *m = new_msg();
    EXPECT_EQ(osip_message_set_header(m, nullptr, "x"), -1);
    EXPECT_EQ(osip_message_get__property(m), 3);
    // Blanks around the name and the value are removed when storing, which is why the lookup below
    // finds Expires and 3600 without them.
    EXPECT_EQ(osip_message_set_header(m, " Expires ", " 3600 "), 0);
    EXPECT_EQ(osip_message_get__property(m), 2);
    EXPECT_EQ(osip_message_set_header(m, "Event", nullptr), 0);
    EXPECT_EQ(osip_message_set_header(m, "expires", "60"), 0);
    // This one goes to the front and moves the three headers already stored up by one position.
    EXPECT_EQ(osip_message_set_topheader(m, "Max-Forwards", "70"), 0);

    osip_header_t *h = nullptr;
    // The search starts at the given position and returns where it found the name, so a caller can
    // go on from the result plus one. From 0 it passes Max-Forwards and gives 1; from 2 it passes
    // Event and gives 3. Letter case in the name is ignored, but the whole name must match.
    EXPECT_EQ(osip_message_header_get_byname(m, "EXPIRES", 0, &h), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->hname, "Expires");
    EXPECT_STREQ(h->hvalue, "3600");
    EXPECT_EQ(osip_message_header_get_byname(m, "expires", 2, &h), 3);
    EXPECT_STREQ(osip_header_get_value(h), "60");
    EXPECT_EQ(osip_message_header_get_byname(m, "expires", 4, &h), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(osip_message_header_get_byname(m, "expire", 0, &h), -1);
    EXPECT_EQ(osip_message_header_get_byname(m, nullptr, 0, &h), -1);
    // A start position beyond the list is an ordinary miss with -1, not an error the caller has to
    // prevent.
    EXPECT_EQ(osip_message_header_get_byname(m, "expires", 99, &h), -1);

    // The plain getter gives 0, not the position.
    EXPECT_EQ(osip_message_get_header(m, 0, &h), 0);
    EXPECT_STREQ(osip_header_get_name(h), "Max-Forwards");
    EXPECT_EQ(printed(h, osip_header_to_str), "Max-Forwards: 70");
    EXPECT_EQ(osip_message_get_header(m, 2, &h), 0);
    // A header stored with a null value keeps it as null. It still prints, with nothing after the
    // colon and blank, and it can be cloned.
    EXPECT_EQ(h->hvalue, nullptr);
    EXPECT_EQ(printed(h, osip_header_to_str), "Event: ");
    osip_header_t *copy = nullptr;
    ASSERT_EQ(osip_header_clone(h, &copy), 0);
    EXPECT_EQ(printed(copy, osip_header_to_str), "Event: ");
    osip_header_free(copy);
    EXPECT_EQ(osip_message_get_header(m, 4, &h), -1);
    EXPECT_EQ(h, nullptr);
    osip_message_free(m);

    osip_header_t *bare = nullptr;
    osip_header_init(&bare);
    // The name is what a header can't do without: with neither name nor value set, printing and
    // cloning both fail, while Event above managed without a value.
    EXPECT_EQ(printed(bare, osip_header_to_str), "<fail>");
    EXPECT_EQ(osip_header_clone(bare, &copy), -1);
    osip_header_free(bare);
}
