// Authentication headers: digest challenges and answers.
#include "osip_auth.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "osip_message.h"
#include "osip_msg_util.h"
#include "osip_port.h"

using namespace osipmsg;

namespace {

// Covers only the blanks allowed within a line. The quoted-string reader relies on this to handle
// line ends in a step of their own.
bool is_sp_tab(char c)
{
    return c == ' ' || c == '\t';
}

// One parameter of a record: its wire name, whether its value is a quoted
// string, and where it is kept.
template <class R>
struct field_row {
    // Compared with the header text without regard to case when parsing, and written exactly as
    // spelled here when printing.
    const char *name;
    // Chooses the reader used in parsing. Printing does not consult it, because a quoted value is
    // stored with its quotes.
    bool quoted;
    // A pointer to member lets the same templates serve both record types. A field without a row
    // is neither parsed, printed, copied nor freed, so a new string field needs its row as well.
    char *R::*field;
};

// clang-format off
const field_row<osip_authorization> authorization_rows[] = {
    {"username", true, &osip_authorization::username},
    {"realm", true, &osip_authorization::realm},
    {"nonce", true, &osip_authorization::nonce},
    {"uri", true, &osip_authorization::uri},
    {"response", true, &osip_authorization::response},
    {"digest", true, &osip_authorization::digest},
    {"algorithm", false, &osip_authorization::algorithm},
    {"cnonce", true, &osip_authorization::cnonce},
    {"opaque", true, &osip_authorization::opaque},
    {"qop", false, &osip_authorization::message_qop},
    {"nc", false, &osip_authorization::nonce_count},
};
// clang-format on

const field_row<osip_www_authenticate> www_authenticate_rows[] = {
    {"realm", true, &osip_www_authenticate::realm},
    {"domain", true, &osip_www_authenticate::domain},
    {"nonce", true, &osip_www_authenticate::nonce},
    {"opaque", true, &osip_www_authenticate::opaque},
    {"stale", false, &osip_www_authenticate::stale},
    {"algorithm", false, &osip_www_authenticate::algorithm},
    {"qop", true, &osip_www_authenticate::qop_options},
};

// Scheme, then passes over the parameter table until the value ends. A
// parameter outside the table is stepped over to the next comma that is
// not inside a quoted string.
template <class R, size_t N>
int auth_parse(R *rec, const char *hvalue, const field_row<R> (&rows)[N])
{
    // The parameter fields must be null on entry, since the readers leave a field that is already
    // set alone. On failure, whatever was read so far stays in the record for the caller to free.
    if (rec == nullptr || hvalue == nullptr)
        return -1;
    // The scheme is everything before the first space, so a value without a space, or one starting
    // with a space, is refused.
    const char *space = strchr(hvalue, ' ');
    if (space == nullptr || space == hvalue)
        return -1;
    rec->auth_type = dup_range(hvalue, space);
    if (rec->auth_type == nullptr)
        return -1;

    // Parsing starts on the space itself; the first reader with an unset field skips it along with
    // other separators.
    const char *pos = space;
    // Take Digest foo=1, realm="x" as an example. The first pass only moves from the space to foo,
    // the second does not move and so steps to the comma, and the third skips the comma, reads
    // realm and meets the end.
    for (;;) {
        const char *pass_start = pos;
        for (const field_row<R> &row : rows) {
            // Each reader answers through next: further on when it read a parameter or skipped
            // separators, unchanged when it did nothing, and null when the text is used up.
            const char *next = nullptr;
            char **field = &(rec->*row.field);
            int rc = row.quoted ? __osip_quoted_string_set(row.name, pos, field, &next)
                                : __osip_token_set(row.name, pos, field, &next);
            if (rc != 0)
                return -1;
            if (next == nullptr)
                return 0; // the value has ended
            pos = next;
        }
        // Parameters may come in a different order from the table, so any progress earns another
        // pass. Only a pass that moved nothing shows that the parameter here is unknown, or
        // repeats one already stored. Such a repeat is stepped over, so the first stored value
        // wins.
        if (pos != pass_start)
            continue;

        // No parameter of the table stands here.
        if (*pos == '\0')
            return 0;
        // The search starts one character on because pos may still be on the comma of the previous
        // step, when no reader skipped it. Searching from pos itself would find that comma again
        // and loop forever.
        const char *comma = strchr(pos + 1, ',');
        if (comma == nullptr)
            return 0;
        // A quote before the comma means the comma may belong to the value. In foo="a,b",
        // realm="x" the first comma lies inside the string, so the search resumes behind the
        // closing quote and finds the one before realm.
        const char *quote = strchr(pos, '"');
        if (quote != nullptr && quote < comma) {
            const char *close = __osip_quote_find(quote + 1);
            // A string that never closes leaves no reliable place to continue, so the whole header
            // is refused.
            if (close == nullptr)
                return -1;
            if (close > comma) {
                comma = strchr(close + 1, ',');
                if (comma == nullptr)
                    return 0;
            }
        }
        pos = comma;
    }
}

// Scheme, realm and nonce are required for both record types, and without them nothing is written.
// Other null fields are left out. Values go out exactly as stored, so the quoted ones must already
// carry their quotes.
template <class R, size_t N>
bool auth_print(text_buf &out, const R *rec, const field_row<R> (&rows)[N])
{
    if (rec == nullptr || rec->auth_type == nullptr || rec->realm == nullptr || rec->nonce == nullptr)
        return false;
    out.put(rec->auth_type);
    // Fields in the order of the table: " " before the first one printed,
    // ", " before the others. (A comma right behind the scheme would be read
    // back as part of it.)
    bool first = true;
    for (const field_row<R> &row : rows) {
        const char *v = rec->*row.field;
        if (v == nullptr)
            continue;
        if (first)
            out.ch(' ');
        else
            out.lit(", ");
        first = false;
        out.put(row.name);
        out.ch('=');
        out.put(v);
    }
    // Append failures are gathered in the buffer's flag, which is why the single steps above are
    // not checked.
    return !out.bad;
}

// The output pointer is cleared before any printing. The print result is handed on to finish_text
// together with the buffer, so an incomplete record is reported there as a failure.
template <class R, size_t N>
int auth_to_str(const R *rec, char **dest, const field_row<R> (&rows)[N])
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    text_buf out(256);
    return finish_text(out, auth_print(out, rec, rows), dest);
}

// Accepts a null record and a partly filled one, which the failure path of auth_clone depends on.
template <class R, size_t N>
void auth_free(R *rec, const field_row<R> (&rows)[N])
{
    if (rec == nullptr)
        return;
    text_free(rec->auth_type);
    for (const field_row<R> &row : rows)
        text_free(rec->*row.field);
    rec_delete(rec);
}

// Makes a deep copy, so the two records share no strings and are freed separately. The source must
// not be null, which the public wrappers check first. The destination is written only on success.
template <class R, size_t N>
int auth_clone(const R *rec, R **dest, const field_row<R> (&rows)[N])
{
    R *c = rec_new<R>();
    if (c == nullptr)
        return -1;
    bool ok = true;
    c->auth_type = dup_str(rec->auth_type);
    // A null copy counts as a failure only when the source field was set, because an absent
    // parameter is legitimately null in both records.
    ok = ok && (rec->auth_type == nullptr || c->auth_type != nullptr);
    for (const field_row<R> &row : rows) {
        c->*row.field = dup_str(rec->*row.field);
        ok = ok && (rec->*row.field == nullptr || c->*row.field != nullptr);
    }
    // Failures are only collected until here, so one cleanup releases whatever copies were made.
    if (!ok) {
        auth_free(c, rows);
        return -1;
    }
    *dest = c;
    return 0;
}

} // namespace

// ---------------------------------------------------------------- parameter readers

int __osip_quoted_string_set(const char *name, const char *str, char **result, const char **next)
{
    *next = str;
    // Already filled: the position is reported back unchanged, separators included, so this row
    // does not count as progress.
    if (*result != nullptr)
        return 0;
    // Skipped separators are reported even if the name then does not match, so the following rows
    // start right on a parameter name.
    while (*str == ' ' || *str == '\t' || *str == ',')
        ++str;
    size_t len = strlen(name);
    if (strlen(str) <= len)
        return -1;
    *next = str;
    if (strncasecmp(name, str, len) != 0)
        return 0;
    const char *eq = strchr(str, '=');
    if (eq == nullptr)
        return -1;
    // The name must be followed by nothing but blanks before its "=".
    const char *before = eq;
    // Walking back from the equals sign accepts realm = "x" but rejects a longer name that merely
    // begins with this one, which is then left for other rows.
    while (before > str && (before[-1] == ' ' || before[-1] == '\t'))
        --before;
    if (before != str + len)
        return 0;

    const char *open = __osip_quote_find(str);
    if (open == nullptr)
        return -1;
    const char *close = __osip_quote_find(open + 1);
    if (close == nullptr)
        return -1;
    // The distance between the quotes is 1 for "" and 2 for "a". The kept copy includes both
    // quotes, so "a" is stored as three characters. After an empty string the field stays null,
    // and a later parameter of the same name can still fill it.
    if (close - open > 1) { // an empty quoted string is not kept
        *result = dup_range(open, close + 1);
        if (*result == nullptr)
            return -1;
    }

    const char *p = close + 1;
    while (is_sp_tab(*p))
        ++p;
    // Line ends behind the closing quote are passed over, so a value that finishes with them still
    // counts as ended.
    while (*p == '\r' || *p == '\n')
        ++p;
    if (*p == '\0') {
        *next = nullptr;
        return 0;
    }
    // One character is stepped over as the separator without checking which it is; in a plain list
    // it is the comma.
    ++p;
    while (is_sp_tab(*p))
        ++p;
    *next = p;
    return 0;
}

// Reads an unquoted value with the same protocol for next as the quoted reader. In algorithm=MD5,
// nonce="x" it stores MD5 and leaves next on the n of nonce.
int __osip_token_set(const char *name, const char *str, char **result, const char **next)
{
    *next = str;
    if (*result != nullptr)
        return 0;
    const char *eq = strchr(str, '=');
    if (eq == nullptr)
        return -1;
    if (strlen(str) <= 5) {
        *next = nullptr;
        return 0;
    }
    while (*str == ' ' || *str == '\t' || *str == ',')
        ++str;
    *next = str;
    size_t len = strlen(name);
    if (strncasecmp(name, str, len) != 0)
        return 0;
    eq = strchr(str, '=');
    if (eq == nullptr)
        return -1;
    // The value runs to the next comma or, for the last parameter, to the end of the text. Blanks
    // around it are trimmed off.
    const char *comma = strchr(eq + 1, ',');
    const char *end = comma != nullptr ? comma : eq + 1 + strlen(eq + 1);
    char *value = dup_trim(eq + 1, end);
    // An empty token such as qop= fails the parse, unlike an empty quoted string, which is passed
    // over. Running out of memory takes the same path.
    if (value == nullptr || value[0] == '\0') {
        text_free(value);
        return -1;
    }
    *result = value;
    if (comma == nullptr) {
        *next = nullptr;
        return 0;
    }
    // A trailing comma with nothing but white space behind it ends the value just as a missing
    // comma does.
    const char *p = comma + 1;
    while (is_lws(*p))
        ++p;
    *next = *p == '\0' ? nullptr : p;
    return 0;
}

// ---------------------------------------------------------------- Authorization

int osip_authorization_init(osip_authorization **auth)
{
    if (auth == nullptr)
        return -1;
    *auth = rec_new<osip_authorization>();
    return *auth != nullptr ? 0 : -1;
}

void osip_authorization_free(osip_authorization *auth)
{
    auth_free(auth, authorization_rows);
}

// Serves Proxy-Authorization too, which uses the same record and table.
int osip_authorization_parse(osip_authorization *auth, const char *hvalue)
{
    return auth_parse(auth, hvalue, authorization_rows);
}

bool osipmsg::print_authorization(text_buf &out, const osip_authorization *auth)
{
    return auth_print(out, auth, authorization_rows);
}

bool osipmsg::print_www_authenticate(text_buf &out, const osip_www_authenticate *wwwa)
{
    return auth_print(out, wwwa, www_authenticate_rows);
}

int osip_authorization_to_str(const osip_authorization *auth, char **dest)
{
    return auth_to_str(auth, dest, authorization_rows);
}

// Copies even a record without scheme, realm or nonce, although such a copy could not be printed.
// The challenge version further down refuses it.
int osip_authorization_clone(const osip_authorization *auth, osip_authorization **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (auth == nullptr)
        return -1;
    return auth_clone(auth, dest, authorization_rows);
}

// ---------------------------------------------------------------- WWW-Authenticate

int osip_www_authenticate_init(osip_www_authenticate **wwwa)
{
    if (wwwa == nullptr)
        return -1;
    *wwwa = rec_new<osip_www_authenticate>();
    return *wwwa != nullptr ? 0 : -1;
}

void osip_www_authenticate_free(osip_www_authenticate *wwwa)
{
    auth_free(wwwa, www_authenticate_rows);
}

int osip_www_authenticate_parse(osip_www_authenticate *wwwa, const char *hvalue)
{
    return auth_parse(wwwa, hvalue, www_authenticate_rows);
}

int osip_www_authenticate_to_str(const osip_www_authenticate *wwwa, char **dest)
{
    return auth_to_str(wwwa, dest, www_authenticate_rows);
}

int osip_www_authenticate_clone(const osip_www_authenticate *wwwa, osip_www_authenticate **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    // Refuses the same incomplete records that auth_print refuses, so a copied challenge has the
    // fields printing requires.
    if (wwwa == nullptr || wwwa->auth_type == nullptr || wwwa->realm == nullptr || wwwa->nonce == nullptr)
        return -1;
    return auth_clone(wwwa, dest, www_authenticate_rows);
}

// ---------------------------------------------------------------- accessors

#define OSIP_AUTH_ACCESSORS(rec, field)                                                                      \
    char *osip_##rec##_get_##field(const osip_##rec *auth)                                                   \
    {                                                                                                        \
        return auth != nullptr ? auth->field : nullptr;                                                      \
    }                                                                                                        \
    void osip_##rec##_set_##field(osip_##rec *auth, char *value)                                             \
    {                                                                                                        \
        if (auth != nullptr)                                                                                 \
            auth->field = value;                                                                             \
    }

// The getters return the record's own pointer, or null for a null record. The setters store the
// pointer as given, without copying it or freeing the earlier value. The record's free function
// later releases it, so it must be a string that text_free can release, and a quoted parameter
// must include its quotes.
OSIP_AUTH_ACCESSORS(authorization, auth_type)
OSIP_AUTH_ACCESSORS(authorization, username)
OSIP_AUTH_ACCESSORS(authorization, realm)
OSIP_AUTH_ACCESSORS(authorization, nonce)
OSIP_AUTH_ACCESSORS(authorization, uri)
OSIP_AUTH_ACCESSORS(authorization, response)
OSIP_AUTH_ACCESSORS(authorization, digest)
OSIP_AUTH_ACCESSORS(authorization, algorithm)
OSIP_AUTH_ACCESSORS(authorization, cnonce)
OSIP_AUTH_ACCESSORS(authorization, opaque)
OSIP_AUTH_ACCESSORS(authorization, message_qop)
OSIP_AUTH_ACCESSORS(authorization, nonce_count)

OSIP_AUTH_ACCESSORS(www_authenticate, auth_type)
OSIP_AUTH_ACCESSORS(www_authenticate, realm)
OSIP_AUTH_ACCESSORS(www_authenticate, domain)
OSIP_AUTH_ACCESSORS(www_authenticate, nonce)
OSIP_AUTH_ACCESSORS(www_authenticate, opaque)
OSIP_AUTH_ACCESSORS(www_authenticate, stale)
OSIP_AUTH_ACCESSORS(www_authenticate, algorithm)
OSIP_AUTH_ACCESSORS(www_authenticate, qop_options)

#undef OSIP_AUTH_ACCESSORS

// ---------------------------------------------------------------- message setters and getters

int osip_message_set_authorization(osip_message *sip, const char *hvalue)
{
    if (sip == nullptr)
        return -1;
    // The four setters differ only in the list and in the init, parse and free functions they
    // pass. Parsing needs the free function beside it because a failed parse can leave a partly
    // filled record.
    return set_list<osip_authorization>(sip, sip->authorizations, hvalue, osip_authorization_init,
                                        osip_authorization_parse, osip_authorization_free);
}

int osip_message_set_proxy_authorization(osip_message *sip, const char *hvalue)
{
    if (sip == nullptr)
        return -1;
    return set_list<osip_authorization>(sip, sip->proxy_authorizations, hvalue, osip_authorization_init,
                                        osip_authorization_parse, osip_authorization_free);
}

int osip_message_set_www_authenticate(osip_message *sip, const char *hvalue)
{
    if (sip == nullptr)
        return -1;
    // The qop of a challenge is read as a quoted string, while the answer's qop is a plain token,
    // so the two record types cannot swap parsers.
    return set_list<osip_www_authenticate>(sip, sip->www_authenticates, hvalue, osip_www_authenticate_init,
                                           osip_www_authenticate_parse, osip_www_authenticate_free);
}

int osip_message_set_proxy_authenticate(osip_message *sip, const char *hvalue)
{
    if (sip == nullptr)
        return -1;
    return set_list<osip_www_authenticate>(sip, sip->proxy_authenticates, hvalue, osip_www_authenticate_init,
                                           osip_www_authenticate_parse, osip_www_authenticate_free);
}

int osip_message_get_authorization(const osip_message *sip, int pos, osip_authorization **dest)
{
    // A null message is passed on as a null list, so list_get decides the result for a missing
    // message, a missing list and a position alike.
    return list_get<osip_authorization>(sip != nullptr ? sip->authorizations : nullptr, pos, dest);
}

int osip_message_get_proxy_authorization(const osip_message *sip, int pos, osip_authorization **dest)
{
    return list_get<osip_authorization>(sip != nullptr ? sip->proxy_authorizations : nullptr, pos, dest);
}

int osip_message_get_www_authenticate(const osip_message *sip, int pos, osip_www_authenticate **dest)
{
    return list_get<osip_www_authenticate>(sip != nullptr ? sip->www_authenticates : nullptr, pos, dest);
}

int osip_message_get_proxy_authenticate(const osip_message *sip, int pos, osip_www_authenticate **dest)
{
    return list_get<osip_www_authenticate>(sip != nullptr ? sip->proxy_authenticates : nullptr, pos, dest);
}
