// Message parser: unfolding, start line, header lines, bodies.
//
// The parser works on a private copy of the datagram and cuts names and
// values out of it in place (NUL-terminating them there), so that reading a
// header costs no allocation of its own; the setters copy what they keep.
#include "osip_parser.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "osip_body.h"
#include "osip_headers.h"
#include "osip_message.h"
#include "osip_msg_util.h"
#include "osip_port.h"
#include "osip_uri.h"

namespace {

// Header values a message may carry. Records are built for each one, and a
// datagram can hold thousands of tiny headers (3,000 cost some 434 kB);
// real messages stay far below.
constexpr int kMaxHeaders = 256;
// parse_header_line: the message has more than kMaxHeaders values.
constexpr int kTooManyHeaders = -2;

inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

inline bool is_eol(char c)
{
    return c == '\r' || c == '\n';
}

inline bool is_lws(char c)
{
    return is_blank(c) || is_eol(c);
}

// Length of the line end at p (CR LF, CR or LF); 0 when there is none.
inline size_t eol_len(const char *p)
{
    if (p[0] == '\r')
        return p[1] == '\n' ? 2 : 1;
    return p[0] == '\n' ? 1 : 0;
}

// Trims [b, e) and NUL-terminates the result in place.
char *cut_trimmed(char *b, char *e)
{
    while (b < e && is_lws(*b))
        ++b;
    while (e > b && is_lws(e[-1]))
        --e;
    *e = '\0';
    return b;
}

char *copy_range(const char *b, const char *e)
{
    size_t n = static_cast<size_t>(e - b);
    char *p = osipmsg::text_alloc(n + 1);
    if (p == nullptr)
        return nullptr;
    memcpy(p, b, n);
    p[n] = '\0';
    return p;
}

// Finds the line ends of a text of known end, front to back: the next CR
// and the next LF are each looked for with memchr only once the text has
// passed them, so a text is read about twice in all, whatever its line ends.
struct eol_finder {
    char *end;
    char *cr = nullptr; // the first CR at or after the last place asked, or end
    char *lf = nullptr; // the same for LF

    explicit eol_finder(char *e) : end(e) {}

    // First CR or LF at or after p (end when there is none).
    char *next(char *p)
    {
        if (cr < p) {
            cr = static_cast<char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
            if (cr == nullptr)
                cr = end;
        }
        if (lf < p) {
            lf = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lf == nullptr)
                lf = end;
        }
        return cr < lf ? cr : lf;
    }

    // End of the line that starts at p: its first line end that is not
    // followed by a blank or a tab, or the NUL at the end. Every fold on the
    // way (a line end followed by blanks or tabs) becomes blanks; the text
    // keeps its length. Called for each line up to the empty line, so body
    // bytes are never rewritten.
    char *line_end(char *p)
    {
        for (;;) {
            p = next(p);
            if (*p == '\0')
                return p;
            char *q = p + eol_len(p);
            if (!is_blank(*q))
                return p;
            while (p < q)
                *p++ = ' ';
            while (is_blank(*p))
                *p++ = ' ';
        }
    }
};

// Signed decimal at the start of [b, e) (digits required, the rest ignored);
// false when there is none or it does not fit an int.
bool read_status(const char *b, const char *e, int *out)
{
    bool neg = false;
    if (b < e && (*b == '-' || *b == '+'))
        neg = *b++ == '-';
    long long v = 0;
    const char *d = b;
    while (b < e && *b >= '0' && *b <= '9') {
        v = v * 10 + (*b++ - '0');
        if (v > 2147483647LL)
            return false;
    }
    if (b == d)
        return false;
    *out = static_cast<int>(neg ? -v : v);
    return true;
}

// Start line of [t, eol); 0 or -1.
int parse_start_line(osip_message *sip, char *t, char *eol)
{
    size_t n = static_cast<size_t>(eol - t);
    char *sp1 = static_cast<char *>(memchr(t, ' ', n));
    if (sp1 == nullptr || sp1 == t)
        return -1;
    char *sp2 = static_cast<char *>(memchr(sp1 + 1, ' ', static_cast<size_t>(eol - sp1 - 1)));
    if (sp2 == nullptr)
        return -1;
    if (t[0] == 'S' && t[1] == 'I' && t[2] == 'P' && t[3] == '/') {
        int code = 0;
        if (!read_status(sp1 + 1, sp2, &code))
            return -1;
        char *version = copy_range(t, sp1);
        char *reason = copy_range(sp2 + 1, eol);
        if (version == nullptr || reason == nullptr) {
            osipmsg::text_free(version);
            osipmsg::text_free(reason);
            return -1;
        }
        osip_message_set_version(sip, version);
        osip_message_set_status_code(sip, code);
        osip_message_set_reason_phrase(sip, reason);
        return 0;
    }
    if (sp2 == sp1 + 1 || sp2 + 1 == eol)
        return -1;  // empty Request-URI or version
    char *method = copy_range(t, sp1);
    if (method == nullptr)
        return -1;
    osip_message_set_method(sip, method);
    char save = *sp2;
    char *uri_text = cut_trimmed(sp1 + 1, sp2);
    osip_uri *uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return -1;
    int rc = osip_uri_parse(uri, uri_text);
    *sp2 = save;
    if (rc != 0) {
        osip_uri_free(uri);
        return -1;
    }
    osip_message_set_uri(sip, uri);
    char *version = copy_range(sp2 + 1, eol);
    if (version == nullptr)
        return -1;
    osip_message_set_version(sip, version);
    return 0;
}

// Names whose values hold commas of their own and so are never split (the
// name is in lower case).
bool keeps_commas(const char *name)
{
    auto is = [name](const char *w) { return strcmp(name, w) == 0; };
    auto starts = [name](const char *w, size_t n) { return strncmp(name, w, n) == 0; };
    switch (name[0]) {
    case 'a':
        return starts("authorization", 13) || starts("authentication-info", 19);
    case 'c':
        return is("cseq") || starts("call-id", 7);
    case 'd':
        return is("date");
    case 'e':
        return starts("expires", 7);
    case 'f':
        return is("from");
    case 'o':
        return starts("organization", 12);
    case 'p':
        return is("proxy-authenticate") || starts("proxy-authorization", 19) ||
               starts("proxy-authentication-info", 25);
    case 's':
        return starts("subject", 7) || starts("server", 6);
    case 't':
        return is("to");
    case 'u':
        return starts("user-agent", 10);
    case 'w':
        return starts("www-authenticate", 16);
    default:
        return false;
    }
}

// Stores one value under the name and its header table row (-1 for an
// other header): the table's setter, or an other header. Only -1 from a
// setter counts as failure.
int store_value(osip_message *sip, int row, const char *name, const char *value)
{
    int rc = row >= 0 ? parser_header_table[row].setheader(sip, value)
                      : osip_message_set_header(sip, name, value);
    return rc == -1 ? -1 : 0;
}

// Splits the value [value, value_end) at commas outside quoted strings and
// stores each element.
// Elements after the first use up *spare, the values the message may still
// add beyond one per line.
int split_and_store(osip_message *sip, int row, const char *name, char *value, char *value_end, int *spare)
{
    char *start = value;
    char *p = value;
    // The next quote is looked for only once it has been passed, so that a
    // long value with many commas is read in one sweep.
    char *quote = __osip_quote_find(p);
    for (;;) {
        char *comma = strchr(p, ',');
        if (quote != nullptr && (comma == nullptr || quote < comma)) {
            char *close = __osip_quote_find(quote + 1);
            if (close == nullptr)
                return -1;
            p = close + 1;
            quote = __osip_quote_find(p);
            continue;
        }
        if (comma == nullptr) {
            if (value_end - start < 2)
                return 0;  // a last element of one character is dropped
            if (start != value && --*spare < 0)
                return kTooManyHeaders;
            return store_value(sip, row, name, cut_trimmed(start, value_end));
        }
        if (comma == start)
            return -1;  // empty element
        if (start != value && --*spare < 0)
            return kTooManyHeaders;
        char *next = comma + 1;
        if (store_value(sip, row, name, cut_trimmed(start, comma)) != 0)
            return -1;
        start = p = next;
    }
}

// One header line [b, e), cut in place; 0, -1, or kTooManyHeaders.
int parse_header_line(osip_message *sip, char *b, char *e, int *spare)
{
    char *colon = static_cast<char *>(memchr(b, ':', static_cast<size_t>(e - b)));
    if (colon == nullptr)
        return -1;
    char *value = nullptr;
    char *value_end = nullptr;
    if (colon + 1 != e) {
        value = colon + 1;
        value_end = e;
        while (value < value_end && is_lws(*value))
            ++value;
        while (value_end > value && is_lws(value_end[-1]))
            --value_end;
        *value_end = '\0';
    }
    char *name = b;
    char *name_end = colon;
    while (name < name_end && is_lws(*name))
        ++name;
    while (name_end > name && is_lws(name_end[-1]))
        --name_end;
    *name_end = '\0';
    if (name == name_end)
        return -1;
    int row = osipmsg::header_row(name, static_cast<size_t>(name_end - name));
    if (value == nullptr) // name as written
        return store_value(sip, row, name, nullptr);
    // With a value the name is stored in lower case; the table's setters
    // need no name, and the test for the names that keep their commas only
    // comes when there is a comma.
    bool lowered = false;
    auto lower = [&] {
        for (char *q = name; q < name_end; ++q) {
            unsigned char c = static_cast<unsigned char>(*q);
            if (static_cast<unsigned>(c - 'A') < 26u)
                *q = static_cast<char>(c + ('a' - 'A'));
        }
        lowered = true;
    };
    if (row < 0)
        lower();
    if (memchr(value, ',', static_cast<size_t>(value_end - value)) == nullptr)
        return store_value(sip, row, name, value);
    if (!lowered)
        lower();
    if (keeps_commas(name))
        return store_value(sip, row, name, value);
    return split_and_store(sip, row, name, value, value_end, spare);
}

bool is_sdp(const osip_content_type *ct)
{
    return osip_strcasecmp(ct->type, "application") == 0 && osip_strcasecmp(ct->subtype, "sdp") == 0;
}

// Multipart body from the empty line at `body`; 0 or -1. Parts read before
// a failure stay in the message.
int parse_multipart(osip_message *sip, char *body, char *end)
{
    const char *boundary = nullptr;
    size_t blen = 0;
    if (!osipmsg::multipart_boundary(sip->content_type, &boundary, &blen))
        return -1;
    size_t dlen = blen + 2;
    char small[128];
    char *delim = dlen < sizeof small ? small : static_cast<char *>(malloc(dlen + 1));
    if (delim == nullptr)
        return -1;
    delim[0] = delim[1] = '-';
    memcpy(delim + 2, boundary, blen);
    delim[dlen] = '\0';

    int rc = -1;
    char *start = strstr(body, delim);
    while (start != nullptr) {
        char *after = start + dlen;
        char *next = strstr(after, delim);
        if (next == nullptr)
            break;
        // The part begins after the line end behind the delimiter.
        size_t skip = eol_len(after);
        char *pb = after + (skip != 0 ? skip : 2);
        if (next - pb <= 0)
            break;
        char save = *next;
        *next = '\0';
        int prc = osip_message_set_body_mime(sip, pb);
        *next = save;
        if (prc != 0)
            break;
        char *tail = next + dlen;
        if (end - tail < 2)
            break;
        if (tail[0] == '-' && tail[1] == '-') {
            rc = 0;
            break;
        }
        start = next;
    }
    if (delim != small)
        free(delim);
    return rc;
}

// osip_atoi without its strtoll: blanks, a sign and decimal digits, -1 for
// anything at or beyond the 32-bit limits.
int decimal_value(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    unsigned long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v <= 0xffffffffULL) // beyond stays beyond
            v = v * 10 + (*p - '0');
    if (neg)
        return v >= 2147483648ULL ? -1 : -static_cast<int>(v);
    return v >= 2147483647ULL ? -1 : static_cast<int>(v);
}

// Body from the empty line at `body`; 0 or -1.
int parse_body(osip_message *sip, char *body, char *end, bool strict)
{
    osip_content_type *ct = sip->content_type;
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr)
        return 0;
    if (osipmsg::is_multipart(ct->type))
        return parse_multipart(sip, body, end);
    char *b = body + eol_len(body);
    size_t rest = static_cast<size_t>(end - b);
    size_t len;
    if (sip->content_length != nullptr && sip->content_length->value != nullptr) {
        len = static_cast<unsigned int>(decimal_value(sip->content_length->value));
    } else {
        if (strict && !is_sdp(ct))
            return -1;
        len = rest;
        char num[24];
        snprintf(num, sizeof num, "%i", static_cast<int>(rest));
        if (osip_message_set_content_length(sip, num) != 0)
            return -1;
    }
    if (len > rest)
        return -1;
    b[len] = '\0';
    return osip_message_set_body(sip, b);
}

#define PARSE_LOG(fmt)                                    \
    do {                                                  \
        if (!quiet)                                       \
            printf(fmt, __FILE__, __LINE__);              \
    } while (0)

// The parse of a private, NUL-terminated copy of `len` bytes; the copy is
// cut up on the way.
int parse_copy(osip_message *sip, char *t, size_t len, bool quiet)
{
    char *end = t + len;
    eol_finder lines_of(end);
    char *eol = lines_of.line_end(t);
    if (*eol == '\0' || parse_start_line(sip, t, eol) != 0) {
        PARSE_LOG("%s %d: Could not parse start line of message.\n");
        return -1;
    }

    char *p = eol + eol_len(eol);
    // The header lines up to the empty line or the end of the text, one more
    // than the limit at most: refused before a record is built for any.
    char *ends[kMaxHeaders + 1];
    int lines = 0;
    for (char *q = p; *q != '\0' && !is_eol(*q) && lines <= kMaxHeaders;) {
        char *le = lines_of.line_end(q);
        ends[lines++] = le;
        q = le + eol_len(le);
    }
    int spare = kMaxHeaders - lines;
    char *body = nullptr;
    for (int i = 0;; ++i) {
        // Without header lines, p stands at the empty line or the end.
        char *le = i < lines ? ends[i] : lines_of.next(p);
        char *next = le + eol_len(le);
        // Every header line ends with a line end followed by more text.
        int rc = spare < 0 ? kTooManyHeaders : -1;
        if (rc != kTooManyHeaders && *le != '\0' && *next != '\0' && !is_blank(*next))
            rc = parse_header_line(sip, p, le, &spare);
        if (rc == kTooManyHeaders) {
            if (!quiet)
                printf("%s %d: more than %d headers, message refused.\n", __FILE__, __LINE__, kMaxHeaders);
            return -1;
        }
        if (rc != 0) {
            PARSE_LOG("%s %d: error in msg_header_parse().\n");
            return -1;
        }
        if (is_eol(*next)) {
            body = next;
            break;
        }
        p = next;
    }

    if (end - body > 2 && parse_body(sip, body, end, quiet) != 0) {
        PARSE_LOG("%s %d: error in msg_osip_body_parse().\n");
        return quiet ? -1 : 0;
    }
    if (sip->content_length == nullptr && osip_message_set_content_length(sip, "0") != 0)
        return quiet ? -1 : 0;
    return 0;
}

// The text ends at its first NUL or after len bytes; nothing behind is read.
int parse_buffer(osip_message *sip, const char *buf, size_t len, bool quiet)
{
    if (sip == nullptr || buf == nullptr || len == static_cast<size_t>(-1))
        return -1;
    len = strnlen(buf, len);
    // Datagrams up to this size are copied on the stack.
    char small[4096];
    char *copy = len < sizeof small ? small : static_cast<char *>(malloc(len + 1));
    if (copy == nullptr)
        return -1;
    memcpy(copy, buf, len);
    copy[len] = '\0';
    int rc = parse_copy(sip, copy, len, quiet);
    if (copy != small)
        free(copy);
    return rc;
}

}  // namespace

int osip_message_parse(osip_message *sip, const char *buf)
{
    if (buf == nullptr)
        return -1;
    return parse_buffer(sip, buf, static_cast<size_t>(-2), false);
}

int osip_message_parse2(osip_message *sip, const char *buf, size_t length)
{
    return parse_buffer(sip, buf, length, true);
}

int __osip_find_next_crlf(const char *start, const char **next)
{
    if (next != nullptr)
        *next = nullptr;
    if (start == nullptr || next == nullptr)
        return -1;
    const char *p = start + strcspn(start, "\r\n");
    if (*p == '\0')
        return -1;
    p += eol_len(p);
    if (is_blank(*p))
        return -1;
    *next = p;
    return 0;
}

int __osip_find_next_crlfcrlf(const char *start, const char **pos)
{
    if (pos != nullptr)
        *pos = nullptr;
    if (start == nullptr || pos == nullptr)
        return -1;
    const char *p = start;
    for (;;) {
        if (is_eol(*p)) {
            *pos = p + eol_len(p);
            return 0;
        }
        p += strcspn(p, "\r\n");
        if (*p == '\0')
            return -1;
        p += eol_len(p);
    }
}

int __osip_find_next_occurence(const char *pattern, const char *text, const char **pos)
{
    if (pos != nullptr)
        *pos = nullptr;
    if (pattern == nullptr || text == nullptr || pos == nullptr)
        return -1;
    const char *p = strstr(text, pattern);
    if (p == nullptr)
        return -1;
    *pos = p;
    return 0;
}
