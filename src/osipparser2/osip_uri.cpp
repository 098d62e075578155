/*
 * Splits the text of a SIP URI into an owned record, and turns such a record back into text.
 * Parsing cuts the raw text at its delimiters first and decodes %XX afterwards, so an escaped
 * delimiter stays data; printing escapes the parts again with a character set per part.
 * osip_uri_init must come before osip_uri_parse, since the parser appends to lists the record
 * already holds. A failed parse leaves the parts found so far in the record, and osip_uri_free
 * releases them. Parameters and headers share one name/value type, with its own create, add, find,
 * clone and free functions.
 */
#include "osip_uri.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "osip_msg_util.h"
#include "osip_port.h"

// Each set leaves out the characters that would end its part. Userinfo and password lack ':' and
// '@', URI parameters lack ';', '=' and '?', and headers lack '&', '=' and ';'. Adding one of
// these would make printed text split differently when parsed.
const char *userinfo_def = "-_.!~*'()&=+$,;?/";
const char *password_def = "-_.!~*'()&=+$,";
const char *uri_param_def = "-_.!~*'()[]/:&+$";
const char *header_param_def = "-_.!~*'()[]/?:+$";

int osip_pound_as_alphanum = 0;

// Works in one direction: a zero flag leaves the setting as it is, so it cannot be switched off
// here.
void set_osip_pound_as_alphanum(int flag)
{
    if (flag != 0)
        osip_pound_as_alphanum = 1;
}

// Compares ASCII ranges directly, so the locale has no influence. The caller passes a byte as 0 to
// 255.
int osip_is_alphanum(int c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return 1;
    return c == '#' && osip_pound_as_alphanum ? 1 : 0;
}

namespace {

// New text of the bytes [begin, end), optionally blank-trimmed.
char *copy_range(const char *begin, const char *end, bool trim = false)
{
    return trim ? osipmsg::dup_trim(begin, end) : osipmsg::dup_range(begin, end);
}

// True for bytes 0x01 to 0x1f and 0x7f; a space passes.
bool has_control_byte(const char *s)
{
    for (; *s != '\0'; s++) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
        // would count as control bytes.
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// Parameters of the text that starts at a semicolon. A malformed one ends
// the list without failing the URI.
void parse_params(osip_list_t *list, const char *text)
{
    // p stands on the semicolon before the current parameter. For ";lr;transport=udp" the first
    // pass stores lr with a null value, the second stores transport with udp.
    const char *p = text;
    while (p != NULL && *p == ';') {
        const char *semi = strchr(p + 1, ';');
        const char *end = semi != NULL ? semi : p + strlen(p);
        // The first '=' of this parameter.
        const char *eq = static_cast<const char *>(memchr(p + 1, '=', static_cast<size_t>(end - p - 1)));
        const char *name_end = eq != NULL ? eq : end;
        char *name = copy_range(p + 1, name_end, true);
        char *value = NULL;
        if (eq != NULL) {
            // An equals sign with nothing behind it, as in ";lr=", ends the list; parameters
            // stored before it stay.
            if (end - eq < 2) {
                osip_free(name);
                return;
            }
            value = copy_range(eq + 1, end, true);
        }
        if (name == NULL || name[0] == '\0' || (eq != NULL && (value == NULL || value[0] == '\0'))) {
            osip_free(name);
            osip_free(value);
            return;
        }
        // Decoding follows the split and the trim, so an encoded ';', '=' or blank remains part of
        // the text.
        __osip_uri_unescape(name);
        if (value != NULL)
            __osip_uri_unescape(value);
        // On failure append_param has already freed name and value, so they must not be freed
        // again here.
        if (osipmsg::append_param(list, name, value) != 0)
            return;
        p = semi;
    }
}

// Headers of the text that starts at the question mark. A malformed header
// ends the list; 0, or -1 when a decoded header holds a control byte (no
// peer needs one, and it keeps CR LF out of anything built from the URI).
int parse_headers(osip_list_t *list, const char *text)
{
    // p stands on the '?' or '&' before the current header. Unlike parameters, a header must have
    // an equals sign, and its blanks are not trimmed.
    const char *p = text;
    while (p != NULL && *p != '\0') {
        const char *amp = strchr(p + 1, '&');
        const char *end = amp != NULL ? amp : p + strlen(p);
        // The first '=' of this header.
        const char *eq = static_cast<const char *>(memchr(p + 1, '=', static_cast<size_t>(end - p - 1)));
        if (eq == NULL || eq == p + 1)
            return 0;
        // An empty value is turned away here when another header follows: "?a=&b=1" stops at a,
        // while a closing "&b=" gets past this test.
        if (amp != NULL && end - eq < 2)
            return 0;
        char *name = copy_range(p + 1, eq);
        char *value = copy_range(eq + 1, end);
        if (name == NULL || value == NULL) {
            osip_free(name);
            osip_free(value);
            return 0;
        }
        __osip_uri_unescape(name);
        __osip_uri_unescape(value);
        // The test has to follow the decoding, because "%0D%0A" contains no control byte until it
        // is decoded.
        if (has_control_byte(name) || has_control_byte(value)) {
            osip_free(name);
            osip_free(value);
            return -1;
        }
        if (osipmsg::append_param(list, name, value) != 0)
            return 0;
        p = amp;
    }
    return 0;
}

// Value 0 to 15 of a hexadecimal digit in either case, for example 10 for 'a'. Anything else, the
// terminating NUL included, gives -1, which keeps __osip_uri_unescape from reading past the end.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Takes over name and value, also on failure. They enter the record after the append has
// succeeded; until then the record's texts are null, so the error path can free the record and
// both texts without a double free.
int osipmsg::append_param(osip_list_t *list, char *name, char *value)
{
    osip_uri_param_t *p = NULL;
    if (osip_uri_param_init(&p) != 0 || !list_append(list, p)) {
        osip_uri_param_free(p);
        osip_free(name);
        osip_free(value);
        return -1;
    }
    p->name = name;
    p->value = value;
    return 0;
}

// For ':' with stop '@', "bob:pw@h" gives the colon, while "bob@h:5060" gives null because the '@'
// comes first.
const char *next_separator(const char *text, int separator, int stop)
{
    if (text == NULL)
        return NULL;
    const char *sep = strchr(text, separator);
    if (sep == NULL)
        return NULL;
    const char *st = strchr(text, stop);
    if (st != NULL && st < sep)
        return NULL;
    return sep;
}

int osip_uri_init(osip_uri_t **url)
{
    if (url == NULL)
        return -1;
    *url = osipmsg::alloc_with_lists<osip_uri_t>(&osip_uri_t::parameters, &osip_uri_t::headers);
    return *url != NULL ? 0 : -1;
}

void osip_uri_free(osip_uri_t *url)
{
    if (url == NULL)
        return;
    osip_free(url->scheme);
    osip_free(url->username);
    osip_free(url->password);
    osip_free(url->host);
    osip_free(url->port);
    osipmsg::free_list_field<2>(url, url->parameters, osip_uri_param_free);
    osipmsg::free_list_field<2>(url, url->headers, osip_uri_param_free);
    osip_free(url->string);
    // The record came from alloc_with_lists, so it is released by the matching call and not by
    // osip_free. It must come last, after the lists have been read from it.
    osipmsg::free_with_lists<2>(url);
}

int osip_uri_parse(osip_uri_t *url, const char *buf)
{
    if (url == NULL || buf == NULL || buf[0] == '\0')
        return -1;
    const char *colon = strchr(buf, ':');
    // The scheme needs at least two characters before the colon.
    if (colon == NULL || colon - buf < 2)
        return -1;
    url->scheme = copy_range(buf, colon);
    if (url->scheme == NULL)
        return -1;

    // Any scheme that starts with "sip" is taken apart; others stay whole.
    // buf[0] to buf[2] stand before the colon.
    bool sip_scheme = colon - buf >= 3 && (buf[0] | 0x20) == 's' && (buf[1] | 0x20) == 'i' && (buf[2] | 0x20) == 'p';
    if (!sip_scheme) {
        // At least two characters must follow the colon: "tel:12" is kept as "12", "tel:1" is
        // refused.
        if (strlen(colon + 1) < 2)
            return -1;
        url->string = osip_strdup(colon + 1);
        return url->string != NULL ? 0 : -1;
    }

    // host_start stands on the delimiter before the host, first the scheme's colon and later
    // perhaps the '@', so the host begins one byte further on.
    const char *host_start = colon;
    const char *at = strchr(buf, '@');
    if (at != NULL) {
        if (at < colon)
            return -1;  // an at sign in the scheme
        // Looks for a colon between the scheme and the '@'. If there is one it divides username
        // and password, and an empty part on either side is refused.
        const char *pw = next_separator(colon + 1, ':', '@');
        const char *user_end = at;
        if (pw != NULL && pw < at) {
            if (at - pw < 2)
                return -1;
            url->password = copy_range(pw + 1, at);
            if (url->password == NULL)
                return -1;
            __osip_uri_unescape(url->password);
            user_end = pw;
        }
        if (user_end - colon < 2)
            return -1;
        url->username = copy_range(colon + 1, user_end);
        if (url->username == NULL)
            return -1;
        __osip_uri_unescape(url->username);
        host_start = at;
    }

    // Searching from host_start skips the userinfo, where ';' and '?' may stand unescaped.
    const char *headers = strchr(host_start, '?');
    if (headers != NULL) {
        if (parse_headers(url->headers, headers) != 0)
            return -1;
    } else {
        // Without headers this points at the terminating NUL, so it marks the end of the
        // parameters in both cases.
        headers = buf + strlen(buf);
    }

    const char *params = strchr(host_start, ';');
    if (params != NULL) {
        // Parameters have to come before headers; a ';' first found behind the '?' fails the URI.
        if (params > headers)
            return -1;
        // parse_params needs text that ends at the headers, so the range is copied. Up to 255
        // bytes fit on the stack; a longer range is allocated and freed below.
        char small[256];
        size_t n = static_cast<size_t>(headers - params);
        char *ptext = n < sizeof small ? small : static_cast<char *>(osip_malloc(n + 1));
        if (ptext == NULL)
            return -1;
        memcpy(ptext, params, n);
        ptext[n] = '\0';
        parse_params(url->parameters, ptext);
        if (ptext != small)
            osip_free(ptext);
    } else {
        // From here on params is the end of the host and port, whatever follows them.
        params = headers;
    }

    // Port: the last colon of the host part, unless a ']' comes behind it.
    const char *host_end = params;
    // host_start holds ':' or '@', so params lies at least one byte behind it and the subtraction
    // cannot wrap.
    size_t span = static_cast<size_t>(params - host_start - 1);
    const char *last_colon = static_cast<const char *>(memrchr(host_start + 1, ':', span));
    const char *bracket = static_cast<const char *>(memrchr(host_start + 1, ']', span));
    // In "[::1]:5060" the last colon follows the bracket and starts a port. In "[::1]" it lies
    // inside the brackets and belongs to the address.
    if (last_colon != NULL && (bracket == NULL || last_colon > bracket)) {
        // The limit of 1 to 7 bytes counts blanks, which are trimmed afterwards.
        long len = static_cast<long>(params - last_colon - 1);
        if (len < 1 || len > 7)
            return -1;
        url->port = copy_range(last_colon + 1, params, true);
        if (url->port == NULL || url->port[0] == '\0')
            return -1;
        host_end = last_colon;
    }

    // IPv6 reference: the brackets are not stored. The last ']' before the
    // port's colon is the last one of the host part.
    if (bracket != NULL) {
        const char *open =
            static_cast<const char *>(memchr(host_start, '[', static_cast<size_t>(bracket - host_start)));
        if (open == NULL)
            return -1;
        // Moving both ends onto the brackets keeps the rule that the host begins one byte after
        // host_start: "[::1]" stores "::1".
        host_start = open;
        host_end = bracket;
    }

    // Refuses an empty host, including "[]".
    if (host_end - host_start < 2)
        return -1;
    url->host = copy_range(host_start + 1, host_end, true);
    if (url->host == NULL || url->host[0] == '\0')
        return -1;
    return 0;
}

namespace osipmsg {

namespace {

// Lookup table for letters and digits, filled at compile time, so put_escaped can pass most plain
// bytes without a call.
struct alnum_table {
    bool is[256];
};

constexpr alnum_table make_alnum()
{
    alnum_table t{};
    for (int c = 0; c < 256; c++)
        t.is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return t;
}

// '#' is absent because its treatment depends on a run-time flag; put_escaped therefore still asks
// osip_is_alphanum after a miss.
constexpr alnum_table alnum = make_alnum();

} // namespace

// Copies stretches of permitted bytes in one piece and breaks them where an escape is needed. "a
// b" is written as "a", "%20", "b". A '%' is in none of the sets above, so a literal "%00" prints
// as "%2500" and parses back to "%00".
bool put_escaped(text_buf &out, const char *text, const char *allowed)
{
    static const char hex[] = "0123456789ABCDEF";
    const char *run = text;  // start of the bytes copied as they are
    const char *r = text;
    for (; *r != '\0'; r++) {
        unsigned char c = static_cast<unsigned char>(*r);
        if (alnum.is[c] || osip_is_alphanum(c) || (allowed != NULL && strchr(allowed, c) != NULL))
            continue;
        char esc[3] = {'%', hex[c >> 4], hex[c & 0x0f]};
        if (!out.put(run, static_cast<size_t>(r - run)) || !out.put(esc, 3))
            return false;
        run = r + 1;
    }
    return out.put(run, static_cast<size_t>(r - run));
}

bool print_uri(text_buf &out, const osip_uri_t *url)
{
    if (url == NULL || (url->host == NULL && url->string == NULL))
        return false;
    // The default scheme applies to host URIs; an opaque text without its scheme cannot be
    // printed.
    if (url->string != NULL && url->scheme == NULL)
        return false;
    // Results of the single writes are dropped here and below, because out.bad is tested once at
    // the end.
    out.put(url->scheme != NULL ? url->scheme : "sip");
    out.ch(':');
    if (url->string != NULL)
        return out.put(url->string);
    // A password is printed only together with a username, since the parser expects it between the
    // username and the '@'.
    if (url->username != NULL) {
        put_escaped(out, url->username, userinfo_def);
        if (url->password != NULL) {
            out.ch(':');
            put_escaped(out, url->password, password_def);
        }
        out.ch('@');
    }
    put_host(out, url->host);
    if (url->port != NULL) {
        out.ch(':');
        out.put(url->port);
    }
    bool ok = each_element<osip_uri_param_t>(url->parameters, [&](const osip_uri_param_t *u) {
        if (u->name == NULL)
            return false;
        out.ch(';');
        put_escaped(out, u->name, uri_param_def);
        // A null value prints the bare name, as in ";lr". Headers below get their '=' in any case,
        // because parse_headers stops at one without it.
        if (u->value != NULL) {
            out.ch('=');
            put_escaped(out, u->value, uri_param_def);
        }
        return true;
    });
    // Header names and values are kept decoded: escaped again here, so that
    // a decoded '&', '=' or '>' cannot change the URI on the next parse.
    bool first = true;
    ok = ok && each_element<osip_uri_param_t>(url->headers, [&](const osip_uri_param_t *u) {
        if (u->name == NULL)
            return false;
        out.ch(first ? '?' : '&');
        first = false;
        put_escaped(out, u->name, header_param_def);
        out.ch('=');
        if (u->value != NULL)
            put_escaped(out, u->value, header_param_def);
        return true;
    });
    return ok && !out.bad;
}

}  // namespace osipmsg

int osip_uri_to_str(const osip_uri_t *url, char **dest)
{
    if (dest == NULL)
        return -1;
    *dest = NULL;
    osipmsg::text_buf out(64);
    return osipmsg::finish_text(out, osipmsg::print_uri(out, url), dest);
}

// The result suits comparison more than parsing: a username stored as "a@b" prints as "a%40b" and
// ends up here as "a@b", where the '@' looks like a delimiter.
int osip_uri_to_str_canonical(const osip_uri_t *url, char **dest)
{
    int rc = osip_uri_to_str(url, dest);
    if (rc == 0)
        __osip_uri_unescape(*dest);
    return rc;
}

static int clone_params(const osip_list_t *from, osip_list_t *to)
{
    return osip_list_clone_into(from, to, osip_uri_param_clone, osip_uri_param_free);
}

// Makes a deep copy that shares nothing with the source. Like print_uri, it refuses a record with
// neither host nor string.
int osip_uri_clone(const osip_uri_t *url, osip_uri_t **dest)
{
    if (dest == NULL)
        return -1;
    *dest = NULL;
    if (url == NULL || (url->host == NULL && url->string == NULL))
        return -1;
    osip_uri_t *u = NULL;
    if (osip_uri_init(&u) != 0)
        return -1;
    bool ok = true;
    // Records a failed copy in ok, while a null source counts as absent and not as an error. One
    // test after the six copies then covers them, and osip_uri_free cleans up a partial clone.
    auto dup = [&ok](const char *s) {
        char *c = osip_strdup(s);
        if (s != NULL && c == NULL)
            ok = false;
        return c;
    };
    u->scheme = dup(url->scheme);
    u->username = dup(url->username);
    u->password = dup(url->password);
    u->host = dup(url->host);
    u->port = dup(url->port);
    u->string = dup(url->string);
    if (!ok || clone_params(url->parameters, u->parameters) != 0 || clone_params(url->headers, u->headers) != 0) {
        osip_uri_free(u);
        return -1;
    }
    *dest = u;
    return 0;
}

// This and the setters below store the pointer without copying; osip_uri_free later releases it,
// so the text must come from the matching allocator and must not be freed by the caller.
void osip_uri_set_scheme(osip_uri_t *url, char *scheme)
{
    if (url != NULL)
        url->scheme = scheme;
}

// The getters lend the record's own pointer. It is valid as long as the record keeps that text,
// and null for a null record.
char *osip_uri_get_scheme(const osip_uri_t *url)
{
    return url != NULL ? url->scheme : NULL;
}

void osip_uri_set_username(osip_uri_t *url, char *username)
{
    if (url != NULL)
        url->username = username;
}

char *osip_uri_get_username(const osip_uri_t *url)
{
    return url != NULL ? url->username : NULL;
}

void osip_uri_set_password(osip_uri_t *url, char *password)
{
    if (url != NULL)
        url->password = password;
}

char *osip_uri_get_password(const osip_uri_t *url)
{
    return url != NULL ? url->password : NULL;
}

void osip_uri_set_host(osip_uri_t *url, char *host)
{
    if (url != NULL)
        url->host = host;
}

char *osip_uri_get_host(const osip_uri_t *url)
{
    return url != NULL ? url->host : NULL;
}

void osip_uri_set_port(osip_uri_t *url, char *port)
{
    if (url != NULL)
        url->port = port;
}

char *osip_uri_get_port(const osip_uri_t *url)
{
    return url != NULL ? url->port : NULL;
}

// Both texts start as null, so a record can be freed right after creation, as append_param does on
// failure.
int osip_uri_param_init(osip_uri_param_t **param)
{
    if (param == NULL)
        return -1;
    *param = osipmsg::rec_new<osip_uri_param_t>();
    if (*param == NULL)
        return -1;
    (*param)->name = NULL;
    (*param)->value = NULL;
    return 0;
}

void osip_uri_param_free(osip_uri_param_t *param)
{
    if (param == NULL)
        return;
    osip_free(param->name);
    osip_free(param->value);
    osipmsg::rec_delete(param);
}

int osip_uri_param_set(osip_uri_param_t *param, char *name, char *value)
{
    if (param == NULL)
        return -1;
    param->name = name;
    osip_clrspace(name);
    param->value = value;
    osip_clrspace(value);
    return 0;
}

// Differs from append_param in trimming both texts and accepting a null list as an ordinary
// failure.
int osip_uri_param_add(osip_list_t *list, char *name, char *value)
{
    osip_uri_param_t *p = NULL;
    if (list == NULL || osip_uri_param_init(&p) != 0) {
        osip_free(name);
        osip_free(value);
        return -1;
    }
    osip_uri_param_set(p, name, value);
    if (osip_list_add(list, p, -1) < 0) {
        // The record owns name and value by now, so freeing it releases them too; the earlier
        // error path has to free them separately.
        osip_uri_param_free(p);
        return -1;
    }
    return 0;
}

void osip_uri_param_freelist(osip_list_t *list)
{
    osip_list_special_free(list, osip_uri_param_free);
}

// The result is cleared before the other arguments are checked, so a failed search leaves null.
// The record found is borrowed from the list.
int osip_uri_param_get_byname(const osip_list_t *list, const char *name, osip_uri_param_t **param)
{
    if (param != NULL)
        *param = NULL;
    if (list == NULL || name == NULL || name[0] == '\0' || param == NULL)
        return -1;
    size_t len = strlen(name);
    for (osip_uri_param_t *p : osip_list_items<osip_uri_param_t>(list)) {
        // Equal lengths are required first, so "tag" does not match "tags".
        if (p->name != NULL && strlen(p->name) == len && strncasecmp(p->name, name, len) == 0) {
            *param = p;
            return 0;
        }
    }
    return -1;
}

int osip_uri_param_clone(const osip_uri_param_t *param, osip_uri_param_t **dest)
{
    if (dest == NULL)
        return -1;
    *dest = NULL;
    if (param == NULL || param->name == NULL)
        return -1;
    osip_uri_param_t *p = NULL;
    if (osip_uri_param_init(&p) != 0)
        return -1;
    p->name = osip_strdup(param->name);
    p->value = osip_strdup(param->value);
    // A missing value is copied as null; a null copy of an existing value means memory ran out.
    if (p->name == NULL || (param->value != NULL && p->value == NULL)) {
        osip_uri_param_free(p);
        return -1;
    }
    *dest = p;
    return 0;
}

// The caller frees the result.
char *__osip_uri_escape_nonascii_and_nondef(const char *text, const char *allowed)
{
    if (text == NULL)
        return NULL;
    static const char hex[] = "0123456789ABCDEF";
    size_t len = strlen(text);
    // Room for the worst case, where each byte becomes three, plus the NUL: "a b" reserves 10
    // bytes and uses 6.
    char *out = static_cast<char *>(osip_malloc(3 * len + 1));
    if (out == NULL)
        return NULL;
    char *w = out;
    for (const char *r = text; *r != '\0'; r++) {
        unsigned char c = static_cast<unsigned char>(*r);
        if (osip_is_alphanum(c) || (allowed != NULL && strchr(allowed, c) != NULL)) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 0x0f];
        }
    }
    *w = '\0';
    return out;
}

char *__osip_uri_escape_userinfo(const char *text)
{
    return __osip_uri_escape_nonascii_and_nondef(text, userinfo_def);
}

char *__osip_uri_escape_password(const char *text)
{
    return __osip_uri_escape_nonascii_and_nondef(text, password_def);
}

char *__osip_uri_escape_uri_param(const char *text)
{
    return __osip_uri_escape_nonascii_and_nondef(text, uri_param_def);
}

char *__osip_uri_escape_header_param(const char *text)
{
    return __osip_uri_escape_nonascii_and_nondef(text, header_param_def);
}

// The text can only shrink, so writing stays at or behind reading and no second buffer is needed.
// Decoded bytes are not examined again: "%2541" becomes "%41", not "A".
void __osip_uri_unescape(char *text)
{
    if (text == NULL)
        return;
    // Nothing changes before the first '%'.
    char *w = strchr(text, '%');
    if (w == NULL)
        return;
    for (const char *r = w; *r != '\0'; r++) {
        int hi, lo;
        // r[1] is read only when it exists, r[2] only when r[1] is a digit.
        // %00 stays as written: a NUL would cut the text short.
        if (*r == '%' && (hi = hexval(r[1])) >= 0 && (lo = hexval(r[2])) >= 0 && (hi | lo) != 0) {
            *w++ = static_cast<char>(hi << 4 | lo);
            // Skips the two digits; the loop's own step passes the '%'.
            r += 2;
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
}
