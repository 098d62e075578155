// Message serialiser: start line, headers in one fixed order, the computed
// Content-Length, bodies; the printed text is cached in the message.
#include <stdlib.h>
#include <string.h>

#include "osip_auth.h"
#include "osip_body.h"
#include "osip_from.h"
#include "osip_headers.h"
#include "osip_message.h"
#include "osip_msg_util.h"
#include "osip_parser.h"
#include "osip_port.h"
#include "osip_uri.h"
#include "osip_via.h"

using osipmsg::each_element;
using Text = osipmsg::text_buf;

namespace {

// "Name: value" CR LF for a single header; nothing when absent.
template <class T>
bool put_single(Text &out, const char *name, size_t nlen, const T *rec, bool (*print)(Text &, const T *))
{
    if (rec == nullptr)
        return true;
    return out.put(name, nlen) && print(out, rec) && out.lit("\r\n");
}

// One line per element.
template <class T>
bool put_each(Text &out, const char *name, size_t nlen, const osip_list *list, bool (*print)(Text &, const T *))
{
    // The list is untyped, so T comes from the printer alone: a printer for another record type
    // would still compile and would misread the elements.
    return each_element<T>(list, [&](const T *rec) { return out.put(name, nlen) && print(out, rec) && out.lit("\r\n"); });
}

// All elements on one line, separated by ", ".
template <class T>
bool put_joined(Text &out, const char *name, size_t nlen, const osip_list *list, bool (*print)(Text &, const T *))
{
    // An empty list must leave no line at all, since a bare name would be a header with an empty
    // value.
    if (osip_list_size(list) <= 0)
        return true;
    if (!out.put(name, nlen))
        return false;
    bool first = true;
    // The flag is captured by reference and so lasts across elements: the separator precedes each
    // one but the first, as in "INVITE, ACK".
    bool ok = each_element<T>(list, [&](const T *rec) {
        bool sep_ok = first || out.lit(", ");
        first = false;
        return sep_ok && print(out, rec);
    });
    return ok && out.lit("\r\n");
}

// Expands to two arguments, the literal and its length without the NUL, so "Via: " passes 5. It
// works on literals only: for a pointer, sizeof would give the pointer's own size.
#define NAME(s) s, sizeof(s) - 1

// A set sip_method makes this a request line, otherwise it is a status line. A missing URI or
// reason phrase fails the whole print.
bool put_start_line(Text &out, const osip_message *sip)
{
    const char *version = sip->sip_version != nullptr ? sip->sip_version : osip_protocol_version;
    if (sip->sip_method != nullptr) {
        if (sip->req_uri == nullptr)
            return false;
        return out.put(sip->sip_method) && out.lit(" ") && osipmsg::print_uri(out, sip->req_uri) &&
               out.lit(" ") && out.put(version) && out.lit("\r\n");
    }
    int code = sip->status_code;
    // The range guarantees exactly three digits for the split below: 486 gives 4 (486 / 100), 8
    // (48 % 10) and 6.
    if (code < 100 || code > 699 || sip->reason_phrase == nullptr)
        return false;
    char digits[4] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                      static_cast<char>('0' + code % 10), '\0'};
    return out.put(version) && out.lit(" ") && out.put(digits, 3) && out.lit(" ") &&
           out.put(sip->reason_phrase) && out.lit("\r\n");
}

// Start line and every header but Content-Length, in the fixed order.
bool put_headers(Text &out, const osip_message *sip, bool no_route)
{
    if (!put_start_line(out, sip))
        return false;
    // The && chain stops at the first failed write, and its order is the order on the wire. With
    // no_route set, the Route lines are skipped and count as written, while Record-Route still
    // goes out.
    bool ok = put_each(out, NAME("Via: "), sip->vias, osipmsg::print_via) &&
              put_each(out, NAME("Record-Route: "), sip->record_routes, osipmsg::print_from) &&
              (no_route || put_each(out, NAME("Route: "), sip->routes, osipmsg::print_from)) &&
              put_single(out, NAME("From: "), sip->from, osipmsg::print_from) &&
              put_single(out, NAME("To: "), sip->to, osipmsg::print_from) &&
              put_single(out, NAME("Call-ID: "), sip->call_id, osipmsg::print_call_id) &&
              put_single(out, NAME("CSeq: "), sip->cseq, osipmsg::print_cseq) &&
              put_each(out, NAME("Contact: "), sip->contacts, osipmsg::print_contact) &&
              put_each(out, NAME("Authorization: "), sip->authorizations, osipmsg::print_authorization) &&
              put_each(out, NAME("WWW-Authenticate: "), sip->www_authenticates, osipmsg::print_www_authenticate) &&
              put_each(out, NAME("Proxy-Authenticate: "), sip->proxy_authenticates,
                       osipmsg::print_www_authenticate) &&
              put_each(out, NAME("Proxy-Authorization: "), sip->proxy_authorizations,
                       osipmsg::print_authorization);
    if (!ok)
        return false;
    ok = each_element<osip_header>(sip->headers, [&](const osip_header *h) {
        return osipmsg::print_header(out, h) && out.lit("\r\n");
    });
    // Allow, Content-Encoding and Mime-Version go through the Content-Length printer because their
    // records have the same type. The joined lists put several values on one line, the others
    // print one line per record.
    return ok && put_joined(out, NAME("Allow: "), sip->allows, osipmsg::print_content_length) &&
           put_single(out, NAME("Content-Type: "), sip->content_type, osipmsg::print_content_type) &&
           put_joined(out, NAME("Content-Encoding: "), sip->content_encodings, osipmsg::print_content_length) &&
           put_single(out, NAME("Mime-Version: "), sip->mime_version, osipmsg::print_content_length) &&
           put_each(out, NAME("Call-Info: "), sip->call_infos, osipmsg::print_call_info) &&
           put_each(out, NAME("Alert-Info: "), sip->alert_infos, osipmsg::print_call_info) &&
           put_each(out, NAME("Error-Info: "), sip->error_infos, osipmsg::print_call_info) &&
           put_joined(out, NAME("Accept: "), sip->accepts, osipmsg::print_content_type) &&
           put_joined(out, NAME("Accept-Encoding: "), sip->accept_encodings, osipmsg::print_accept_encoding) &&
           put_joined(out, NAME("Accept-Language: "), sip->accept_languages, osipmsg::print_accept_encoding);
}

// Writes the text right-aligned into the five-character field at p.
bool fill_field(char *p, const char *digits, size_t n)
{
    // Refusing longer text keeps the unsigned 5 - n from wrapping round. "137" becomes two blanks
    // and the three digits. No NUL is written, as the field lies inside a longer text.
    if (n > 5)
        return false;
    memset(p, ' ', 5 - n);
    memcpy(p + 5 - n, digits, n);
    return true;
}

// Replaces the message's cached text by a copy of the first n bytes.
void cache(osip_message *sip, const char *text, size_t n)
{
    // The copy is made before the old text is freed, so a failed allocation leaves the message as
    // it was.
    char *copy = osipmsg::text_alloc(n + 1);
    if (copy == nullptr)
        return;  // no cache: the next print builds the text again
    memcpy(copy, text, n);
    copy[n] = '\0';
    osip_free(sip->message);
    sip->message = copy;
    sip->message_property = OSIP_MESSAGE_PRINTED;
}

}  // namespace

// Hands back a duplicate of the cached text when that fits the request, otherwise builds the text:
// headers, a blank Content-Length field, bodies, and then the number filled in. *dest is the
// caller's to release and stays null on failure.
int osip_message_to_str_route(osip_message *sip, char **dest, int no_route)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (sip == nullptr || sip->to == nullptr || sip->from == nullptr)
        return -1;
    // Without Route headers the text without them is the cached one.
    if (sip->message_property == OSIP_MESSAGE_PRINTED && sip->message != nullptr &&
        (no_route == 0 || osip_list_size(sip->routes) <= 0)) {
        *dest = osip_strdup(sip->message);
        return *dest != nullptr ? 0 : -1;
    }

    Text out(4000);
    if (!put_headers(out, sip, no_route != 0))
        return -1;
    int nbodies = osip_list_size(sip->bodies);
    if (nbodies <= 0) {
        if (!out.lit("Content-Length: 0\r\n\r\n"))
            return -1;
    } else {
        // The length is known only after the bodies are printed, so five blanks hold its place.
        // The field is kept as an offset, not a pointer, so it stays valid even if the buffer
        // moves while the bodies are added.
        if (!out.lit("Content-Length:      \r\n\r\n"))
            return -1;
        size_t field = out.len - 9;  // the five characters before CR LF CR LF
        size_t start = out.len;
        // The parts of a multipart body go between lines of its own boundary,
        // so that the text reads back as the same parts (also when the parse
        // kept only those before a part it refused). A message with a
        // Mime-Version and no Content-Type gets the boundary "++"; a body
        // whose Content-Type names a single type is printed as it is: it
        // would be changed, and wrapped once more on each round.
        const osip_content_type *ct = sip->content_type;
        const char *boundary = "++";
        size_t boundary_len = 2;
        bool multipart = osipmsg::multipart_boundary(ct, &boundary, &boundary_len);
        bool single = ct != nullptr && ct->type != nullptr && !osipmsg::is_multipart(ct->type);
        bool mime = multipart || (sip->mime_version != nullptr && !single);
        // With the boundary "++" each part is preceded by --++ and the last part is followed by
        // --++--, both ended by CR LF.
        auto delimiter = [&](bool last) {
            return out.lit("--") && out.put(boundary, boundary_len) && (!last || out.lit("--")) && out.lit("\r\n");
        };
        bool ok = each_element<osip_body>(sip->bodies, [&](const osip_body *b) {
            return (!mime || delimiter(false)) && osipmsg::print_body(out, b);
        });
        if (!ok)
            return -1;
        if (mime && !delimiter(true))
            return -1;
        // The count starts behind the blank line and takes in the delimiter lines as well as the
        // bodies.
        size_t blen = out.len - start;
        if (blen > 99999)
            return -1;  // does not fit the field
        char digits[8];
        size_t nd = 0;
        // Digits are stored from the back: 137 puts 7, 3 and 1 at indexes 7, 6 and 5, so the
        // number starts at digits + 8 - 3. The limit checked above means fill_field has at most
        // five digits and cannot refuse.
        do {
            digits[7 - nd++] = static_cast<char>('0' + blen % 10);
            blen /= 10;
        } while (blen != 0);
        fill_field(out.p + field, digits + 8 - nd, nd);
    }
    if (out.bad)
        return -1;
    // Only the text with its routes is cached, since the check at the top would serve it to later
    // calls that ask for them. The copy must be taken before release gives the buffer away.
    if (no_route == 0)
        cache(sip, out.p, out.len);
    *dest = out.release();
    return 0;
}

int osip_message_to_str(osip_message *sip, char **dest)
{
    return osip_message_to_str_route(sip, dest, 0);
}

// Variant that never reads the cache, prints the stored Content-Length text instead of a computed
// one, and follows the headers with four body bytes. It therefore needs a first body and a
// Content-Length value, and fails without either.
int osip_message_to_str2_route(osip_message *sip, char **dest, int no_route)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (sip == nullptr || sip->to == nullptr || sip->from == nullptr)
        return -1;
    osip_body *body = static_cast<osip_body *>(osip_list_get(sip->bodies, 0));
    if (body == nullptr || body->body == nullptr || sip->content_length == nullptr ||
        sip->content_length->value == nullptr)
        return -1;
    const char *cl = sip->content_length->value;

    Text out(4000);
    if (!put_headers(out, sip, no_route != 0) || !out.lit("Content-Length:      \r\n\r\n"))
        return -1;
    if (!fill_field(out.p + out.len - 9, cl, strlen(cl)))
        return -1;
    // Exactly four body bytes; a body shorter than that is padded with NULs
    // rather than read past its end.
    char bytes[4] = {0, 0, 0, 0};
    // A length of 0 means the body is measured as a string, its NUL included. For "ab" that gives
    // 3, so the bytes sent are a, b and two NULs.
    size_t have = body->length != 0 ? body->length : strlen(body->body) + 1;
    memcpy(bytes, body->body, have < 4 ? have : 4);
    if (!out.put(bytes, 4))
        return -1;
    // The four bytes may contain NULs, so the cached copy ends at the first one, while *dest keeps
    // them all.
    if (no_route == 0)
        cache(sip, out.p, strlen(out.c_str()));
    *dest = out.release();
    return 0;
}

int osip_message_to_str2(osip_message *sip, char **dest)
{
    return osip_message_to_str2_route(sip, dest, 0);
}

namespace {

struct Reason {
    int code;
    const char *text;
};

const Reason reasons_1xx[] = {
    {100, "Trying"}, {180, "Ringing"}, {181, "Call Is Being Forwarded"}, {182, "Queued"},
    {183, "Session Progress"}};
const Reason reasons_2xx[] = {{200, "OK"}, {202, "Accepted"}};
const Reason reasons_3xx[] = {
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Moved Temporarily"},
    {305, "Use Proxy"}, {380, "Alternative Service"}};
const Reason reasons_4xx[] = {
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"}, {415, "Unsupported Media Type"}, {416, "Unsupported Uri Scheme"},
    {420, "Bad Extension"}, {423, "Interval Too Short"}, {480, "Temporarily not available"},
    {481, "Call Leg/Transaction Does Not Exist"}, {482, "Loop Detected"}, {483, "Too Many Hops"},
    {484, "Address Incomplete"}, {485, "Ambiguous"}, {486, "Busy Here"}, {487, "Request Cancelled"},
    {488, "Not Acceptable Here"}, {489, "Bad Event"}};
const Reason reasons_5xx[] = {
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Time-out"}, {505, "SIP Version not supported"}};
const Reason reasons_6xx[] = {
    {600, "Busy Everywhere"}, {603, "Decline"}, {604, "Does not exist anywhere"}, {606, "Not Acceptable"}};

struct ReasonClass {
    const Reason *rows;
    size_t n;
};

#define CLASS(a) {a, sizeof(a) / sizeof(a[0])}
// Rows must stay in order of the first digit, because the lookup indexes this table by class minus
// one.
const ReasonClass reason_classes[] = {CLASS(reasons_1xx), CLASS(reasons_2xx), CLASS(reasons_3xx),
                                      CLASS(reasons_4xx), CLASS(reasons_5xx), CLASS(reasons_6xx)};
#undef CLASS

}  // namespace

// Picks the table by the hundreds digit, then scans it: 486 gives class 4, row 3 of the classes,
// and "Busy Here". Codes outside 100 to 699 and codes with no row, such as 299, give null. The
// result is a static text that must not be freed.
const char *osip_message_get_reason(int code)
{
    int cls = code / 100;
    if (code < 100 || cls > 6)
        return nullptr;
    const ReasonClass &c = reason_classes[cls - 1];
    for (size_t i = 0; i < c.n; ++i)
        if (c.rows[i].code == code)
            return c.rows[i].text;
    return nullptr;
}
