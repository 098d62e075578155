// Message bodies: the record, text and binary data, multipart parts.
#include "osip_body.h"

#include <stdlib.h>
#include <string.h>

#include "osip_headers.h"
#include "osip_message.h"
#include "osip_msg_util.h"
#include "osip_port.h"

namespace {

char *copy_bytes(const char *b, size_t n)
{
    // One byte more than asked holds the closing NUL, so binary data can also be read as text.
    // With n = 0 the result is an empty string, not null; null means only that the allocation
    // failed.
    char *p = osipmsg::text_alloc(n + 1);
    if (p == nullptr)
        return nullptr;
    if (n != 0)
        memcpy(p, b, n);
    p[n] = '\0';
    return p;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Trims [*b, *e) in place of the pointers.
void trim(const char *&b, const char *&e)
{
    // The first loop stops at *e, so a range of blanks alone ends up empty with both pointers
    // equal, and the second loop then has nothing to read before *b.
    while (b < e && blank(*b))
        ++b;
    while (e > b && blank(e[-1]))
        --e;
}

// Appends a new message body filled by `fill`; -1 frees it.
template <class Fill>
int add_body(osip_message *sip, Fill fill)
{
    if (sip == nullptr || sip->bodies == nullptr)
        return -1;
    // The body belongs to this function until osip_list_add succeeds, so a failed fill and a
    // failed append share one clean-up. A null text needs no check here because the parse
    // functions run by `fill` refuse it.
    osip_body *b = nullptr;
    if (osip_body_init(&b) != 0)
        return -1;
    if (fill(b) != 0 || osip_list_add(sip->bodies, b, -1) < 0) {
        osip_body_free(b);
        return -1;
    }
    // Set only once the body is in the list, so a failed call leaves the message's state as it
    // was.
    sip->message_property = OSIP_MESSAGE_CHANGED;
    return 0;
}

}  // namespace

int osip_body_init(osip_body **body)
{
    if (body == nullptr)
        return -1;
    *body = osipmsg::alloc_with_lists<osip_body>(&osip_body::headers);
    return *body != nullptr ? 0 : -1;
}

void osip_body_free(osip_body *body)
{
    if (body == nullptr)
        return;
    // The members go before the record, since the record holds the only pointers to them.
    osipmsg::text_free(body->body);
    osipmsg::free_list_field<1>(body, body->headers, osip_header_free);
    osip_content_type_free(body->content_type);
    osipmsg::free_with_lists<1>(body);
}

int osip_body_clone(const osip_body *body, osip_body **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (body == nullptr || body->body == nullptr || body->headers == nullptr)
        return -1;
    osip_body *c = nullptr;
    if (osip_body_init(&c) != 0)
        return -1;
    // A binary body keeps the bytes behind an inner NUL.
    size_t n = body->length != 0 ? body->length : strlen(body->body);
    // The length is copied as it stands, not as n: a body filled by hand with length 0 gives a
    // clone that also has 0 and is still measured with strlen.
    c->body = copy_bytes(body->body, n);
    c->length = body->length;
    bool ok = c->body != nullptr;
    if (ok && body->content_type != nullptr)
        ok = osip_content_type_clone(body->content_type, &c->content_type) == 0;
    ok = ok && osip_list_clone_into(body->headers, c->headers, osip_header_clone, osip_header_free) == 0;
    if (!ok) {
        osip_body_free(c);
        return -1;
    }
    *dest = c;
    return 0;
}

int osip_body_parse(osip_body *body, const char *text)
{
    if (body == nullptr || text == nullptr || body->headers == nullptr)
        return -1;
    // The copy is made before the old data is freed. The text may therefore point into the body's
    // present data, and a failed allocation leaves the body unchanged.
    size_t n = strlen(text);
    char *data = copy_bytes(text, n);
    if (data == nullptr)
        return -1;
    osipmsg::text_free(body->body);
    body->body = data;
    body->length = n;
    return 0;
}

int osip_body_parse2(osip_body *body, const char *data, size_t length)
{
    if (body == nullptr || data == nullptr || body->headers == nullptr)
        return -1;
    // Same order as in osip_body_parse: copy first, then free. The length comes from the caller,
    // so NUL bytes inside the data are copied and counted.
    char *copy = copy_bytes(data, length);
    if (copy == nullptr)
        return -1;
    osipmsg::text_free(body->body);
    body->body = copy;
    body->length = length;
    return 0;
}

int osip_body_set_contenttype(osip_body *body, const char *text)
{
    if (body == nullptr || text == nullptr)
        return -1;
    // The old type goes first, so the text must not point into it. The new one is attached only
    // after it has parsed, which keeps a half-filled record out of the body.
    osip_content_type_free(body->content_type);
    body->content_type = nullptr;
    osip_content_type *ct = nullptr;
    if (osip_content_type_init(&ct) != 0)
        return -1;
    if (osip_content_type_parse(ct, text) != 0) {
        osip_content_type_free(ct);
        return -1;
    }
    body->content_type = ct;
    return 0;
}

int osip_body_set_header(osip_body *body, const char *name, const char *value)
{
    if (body == nullptr || body->headers == nullptr || name == nullptr || value == nullptr)
        return -1;
    osip_header *h = nullptr;
    if (osip_header_init(&h) != 0)
        return -1;
    h->hname = osip_strdup(name);
    h->hvalue = osip_strdup(value);
    // Both copies are tested together with the append: until the list has taken the header,
    // osip_header_free releases it along with whichever copy was made.
    if (h->hname == nullptr || h->hvalue == nullptr || osip_list_add(body->headers, h, -1) < 0) {
        osip_header_free(h);
        return -1;
    }
    return 0;
}

// Reads one header line per turn until an empty line, then gives the rest to osip_body_parse. For
// "Content-Type: text/plain", CRLF, CRLF, "hi", the first turn sets the content type, finds the
// second CRLF at `next`, skips it and stores "hi" with length 2. Headers read before a failure
// stay in the body, so the caller should free it, as add_body does.
int osip_body_parse_mime(osip_body *body, const char *text)
{
    if (body == nullptr || text == nullptr || body->headers == nullptr)
        return -1;
    const char *p = text;
    if (*p == '\r' || *p == '\n')
        return -1;  // a part begins with at least one header line
    for (;;) {
        const char *eol = p + strcspn(p, "\r\n");
        if (*eol == '\0')
            return -1;  // no empty line before the data
        // CRLF counts as one line end of two characters; a lone CR or LF counts as one character.
        const char *next = eol + (eol[0] == '\r' && eol[1] == '\n' ? 2 : 1);
        const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(eol - p)));
        if (colon == nullptr)
            return -1;
        const char *nb = p, *ne = colon;
        trim(nb, ne);
        // The value ends at the real line end, so an LF-only line keeps its
        // last character; it must keep at least one character.
        const char *vb = colon + 1, *ve = eol;
        trim(vb, ve);
        if (ne - nb < 1 || ve - vb < 1)
            return -1;
        char *name = copy_bytes(nb, static_cast<size_t>(ne - nb));
        char *value = copy_bytes(vb, static_cast<size_t>(ve - vb));
        int rc = -1;
        if (name != nullptr && value != nullptr) {
            // Content-Type goes into its own field and not into the header list, so print_body
            // writes it once, ahead of the other part headers.
            if (osip_strncasecmp(name, "content-type", 12) == 0)
                rc = osip_body_set_contenttype(body, value);
            else
                rc = osip_body_set_header(body, name, value);
        }
        // Both setters work from the text without keeping these pointers, so the copies are
        // released on success and failure alike.
        osipmsg::text_free(name);
        osipmsg::text_free(value);
        if (rc != 0)
            return -1;
        p = next;
        if (*p == '\r' || *p == '\n') {
            p += (p[0] == '\r' && p[1] == '\n') ? 2 : 1;
            return osip_body_parse(body, p);
        }
    }
}

// On success *b points into the parameter's value, so it lives only as long as `ct` and must be
// read with *n, not as a NUL-terminated string. A value of "abc" in quotes has length 5 and gives
// a pointer to the a with *n = 3; a pair of quotes with nothing inside is refused.
bool osipmsg::multipart_boundary(const osip_content_type *ct, const char **b, size_t *n)
{
    if (ct == nullptr || ct->type == nullptr || !is_multipart(ct->type))
        return false;
    osip_uri_param *p = nullptr;
    if (osip_uri_param_get_byname(ct->gen_params, "boundary", &p) != 0 || p == nullptr || p->value == nullptr)
        return false;
    const char *v = p->value;
    size_t len = strlen(v);
    if (len >= 2 && v[0] == '"' && v[len - 1] == '"') {
        ++v;
        len -= 2;
    }
    if (len == 0)
        return false;
    *b = v;
    *n = len;
    return true;
}

bool osipmsg::print_body(text_buf &out, const osip_body *body)
{
    if (body == nullptr || body->body == nullptr || body->headers == nullptr)
        return false;
    if (body->content_type != nullptr) {
        out.lit("content-type: ");
        if (!print_content_type(out, body->content_type))
            return false;
        out.lit("\r\n");
    }
    bool ok = each_element<osip_header>(body->headers, [&](const osip_header *h) {
        return print_header(out, h) && out.lit("\r\n");
    });
    if (!ok)
        return false;
    // The empty line separates headers from data, so a body without either kind of header is
    // written as its data alone.
    if (osip_list_size(body->headers) > 0 || body->content_type != nullptr)
        out.lit("\r\n");
    return out.put(body->body);
}

int osip_body_to_str(const osip_body *body, char **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    // The size is worked out before print_body makes its own null checks, so this line has to
    // guard against a null body and null data itself.
    osipmsg::text_buf out(body != nullptr && body->body != nullptr ? strlen(body->body) + 128 : 16);
    return osipmsg::finish_text(out, osipmsg::print_body(out, body), dest);
}

int osip_message_set_body(osip_message *sip, const char *text)
{
    return add_body(sip, [text](osip_body *b) { return osip_body_parse(b, text); });
}

int osip_message_set_body2(osip_message *sip, const char *data, size_t length)
{
    return add_body(sip, [data, length](osip_body *b) { return osip_body_parse2(b, data, length); });
}

int osip_message_set_body_mime(osip_message *sip, const char *text)
{
    return add_body(sip, [text](osip_body *b) { return osip_body_parse_mime(b, text); });
}

int osip_message_get_body(const osip_message *sip, int pos, osip_body **dest)
{
    if (dest != nullptr)
        *dest = nullptr;
    if (sip == nullptr || sip->bodies == nullptr || pos < 0 || osip_list_eol(sip->bodies, pos) != 0)
        return -1;
    // The list still owns the body handed out, so the caller must not free it. With a null `dest`
    // the call only tests whether the position exists.
    if (dest != nullptr)
        *dest = static_cast<osip_body *>(osip_list_get(sip->bodies, pos));
    return pos;
}
