/*
 * Turns the text of a SIP Via header into an osip_via_t and back. Parsing cuts the value by
 * position: the version between two slashes, the protocol up to the next blank, then comment,
 * parameters, host and port from the rest. Printing rebuilds the line from those fields, and
 * matching compares two printed lines. A record comes from osip_via_init, is filled by one parse
 * or by the setters, and ends in osip_via_free, which also releases the texts it holds.
 */
#include "osip_via.h"

#include <string.h>

#include "osip_msg_util.h"
#include "osip_port.h"

namespace {

char *copy_trimmed(const char *begin, const char *end)
{
    return osipmsg::dup_trim(begin, end);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Null, not the terminator, means no blank was found; osip_via_parse relies on this to reject a
// value that ends right after the protocol.
const char *find_blank(const char *p)
{
    while (*p != '\0' && !is_blank(*p))
        p++;
    return *p != '\0' ? p : NULL;
}

// Bounded by end, so the parser can search one part of the value without being misled by a
// separator further on.
const char *find_in(const char *begin, const char *end, char c)
{
    return static_cast<const char *>(memchr(begin, c, static_cast<size_t>(end - begin)));
}

// Stores a trimmed copy of [begin, end) in *field; false when it is empty.
bool store(char **field, const char *begin, const char *end)
{
    *field = copy_trimmed(begin, end);
    // *field is assigned even when this returns false, so an empty copy stays in the record until
    // osip_via_free.
    return *field != NULL && (*field)[0] != '\0';
}

}  // namespace

int osip_via_init(osip_via_t **via)
{
    if (via == NULL)
        return -1;
    *via = osipmsg::alloc_with_lists<osip_via_t>(&osip_via_t::parameters);
    return *via != NULL ? 0 : -1;
}

void osip_via_free(osip_via_t *via)
{
    if (via == NULL)
        return;
    osip_free(via->version);
    osip_free(via->protocol);
    osip_free(via->host);
    osip_free(via->port);
    osip_free(via->comment);
    osipmsg::free_list_field<1>(via, via->parameters, osip_uri_param_free);
    osipmsg::free_with_lists<1>(via);
}

// Expects a Via fresh from osip_via_init, because texts are assigned without releasing earlier
// ones. On -1 the fields stored so far stay in via, which the caller still frees. "SIP/2.0/UDP
// [::1]:5060;branch=x (lab)" gives version 2.0, protocol UDP, host ::1, port 5060, parameter text
// ";branch=x" and comment lab.
int osip_via_parse(osip_via_t *via, const char *hvalue)
{
    if (via == NULL || hvalue == NULL)
        return -1;
    // The protocol name before the first slash is not kept: printing writes SIP.
    const char *s1 = strchr(hvalue, '/');
    const char *s2 = s1 != NULL ? strchr(s1 + 1, '/') : NULL;
    // A distance of 1 means the slashes touch and the version would be empty.
    if (s2 == NULL || s2 - s1 < 2)
        return -1;
    if (!store(&via->version, s1 + 1, s2))
        return -1;

    const char *t = s2 + 1;
    const char *sent_by;
    if (is_blank(*t)) {
        while (is_blank(*t))
            t++;
        if (strlen(t) <= 1)
            return -1;
        sent_by = find_blank(t + 1);
    } else {
        sent_by = find_blank(t);
    }
    if (sent_by == NULL || sent_by == t)
        return -1;
    if (!store(&via->protocol, t, sent_by))
        return -1;

    const char *end = sent_by + strlen(sent_by);
    // The comment is cut off first, so that a ';' or ':' inside the parentheses is not taken for a
    // parameter or a port.
    const char *open = strchr(sent_by, '(');
    if (open != NULL) {
        const char *close = strchr(open, ')');
        if (close == NULL || close - open < 2)
            return -1;
        // close - open is the text length plus one byte for the terminator: 4 for "(lab)", of
        // which 3 are copied.
        via->comment = static_cast<char *>(osip_malloc(static_cast<size_t>(close - open)));
        if (via->comment == NULL)
            return -1;
        osip_strncpy(via->comment, open + 1, static_cast<size_t>(close - open - 1));
        // Sent-by and parameters end before the blank in front of '('.
        end = open - 1;
    }

    const char *host_end = end;
    // Parameters come off before the port search, since their values may hold colons and brackets
    // too.
    const char *semi = find_in(sent_by, end, ';');
    if (semi != NULL) {
        // A malformed parameter ends the list; the Via still stands.
        char small[256];
        size_t n = static_cast<size_t>(end - semi);
        // Up to 255 characters fit the stack buffer with their terminator; longer runs go to the
        // heap.
        char *params = n < sizeof small ? small : static_cast<char *>(osip_malloc(n + 1));
        if (params == NULL)
            return -1;
        memcpy(params, semi, n);
        params[n] = '\0';
        __osip_generic_param_parseall(via->parameters, params);
        if (params != small)
            osip_free(params);
        host_end = semi;
    }

    const char *port_from = sent_by;
    const char *lb = find_in(sent_by, host_end, '[');
    if (lb != NULL) {
        const char *rb = find_in(lb, host_end, ']');
        if (rb == NULL || rb - lb < 2)
            return -1;
        // One bracketed host at most. A host without a colon prints bare,
        // so a further bracket in it or after it would be read as the host
        // next time: the Via would change on every parse and print.
        if (find_in(lb + 1, rb, '[') != NULL || find_in(rb + 1, host_end, '[') != NULL ||
            find_in(rb + 1, host_end, ']') != NULL)
            return -1;
        if (!store(&via->host, lb + 1, rb))
            return -1;
        // Starting at ']' keeps the colons of an IPv6 address from being read as the port
        // separator.
        port_from = rb;
    }
    const char *colon = find_in(port_from, host_end, ':');
    if (colon != NULL && !store(&via->port, colon + 1, host_end))
        return -1;
    // A bracketed host is already stored. Otherwise it ends at the colon or at host_end, and
    // trimming removes the blank that sent_by points to.
    if (lb == NULL && !store(&via->host, sent_by, colon != NULL ? colon : host_end))
        return -1;
    return 0;
}

namespace osipmsg {

bool print_via(text_buf &out, const osip_via_t *via)
{
    if (via == NULL || via->host == NULL || via->version == NULL || via->protocol == NULL)
        return false;
    out.lit("SIP/");
    out.put(via->version);
    out.ch('/');
    out.put(via->protocol);
    out.ch(' ');
    put_host(out, via->host);
    if (via->port != NULL) {
        out.ch(':');
        out.put(via->port);
    }
    if (!print_params(out, via->parameters, false))
        return false;
    if (via->comment != NULL) {
        out.lit(" (");
        out.put(via->comment);
        out.ch(')');
    }
    // Write errors are not tested after each put; out.bad is read once at the end.
    return !out.bad;
}

}  // namespace osipmsg

int osip_via_to_str(const osip_via_t *via, char **dest)
{
    if (dest == NULL)
        return -1;
    *dest = NULL;
    osipmsg::text_buf out(128);
    // print_via runs while the arguments are evaluated, so out is already filled when finish_text
    // starts.
    return osipmsg::finish_text(out, osipmsg::print_via(out, via), dest);
}

int osip_via_clone(const osip_via_t *via, osip_via_t **dest)
{
    if (dest == NULL)
        return -1;
    *dest = NULL;
    if (via == NULL || via->version == NULL || via->protocol == NULL || via->host == NULL)
        return -1;
    osip_via_t *v = NULL;
    if (osip_via_init(&v) != 0)
        return -1;
    bool ok = true;
    auto dup = [&ok](const char *s) {
        char *c = osip_strdup(s);
        // A null source is an absent optional field, not a failure; only a failed copy of a real
        // text clears ok.
        if (s != NULL && c == NULL)
            ok = false;
        return c;
    };
    v->version = dup(via->version);
    v->protocol = dup(via->protocol);
    v->host = dup(via->host);
    v->port = dup(via->port);
    v->comment = dup(via->comment);
    ok = ok && osip_list_clone_into(via->parameters, v->parameters, osip_uri_param_clone, osip_uri_param_free) == 0;
    // v is handed out only when complete, so a partial copy is released here and *dest stays null.
    if (!ok) {
        osip_via_free(v);
        return -1;
    }
    *dest = v;
    return 0;
}

// Compares text exactly: "UDP" and "udp" differ. A Via that cannot be printed, such as one without
// a host, does not match even itself.
int osip_via_match(const osip_via_t *a, const osip_via_t *b)
{
    if (a == NULL || b == NULL)
        return -1;
    char *ta = NULL, *tb = NULL;
    int rc = -1;
    if (osip_via_to_str(a, &ta) == 0 && osip_via_to_str(b, &tb) == 0)
        rc = strcmp(ta, tb) == 0 ? 0 : -1;
    osip_free(ta);
    osip_free(tb);
    return rc;
}

// Stores the pointer without freeing the previous text. osip_via_free later releases the new one,
// so it must be an osip_free-compatible allocation.
void via_set_version(osip_via_t *via, char *version)
{
    if (via != NULL)
        via->version = version;
}

// The result is borrowed from via and must not be freed by the caller.
char *via_get_version(const osip_via_t *via)
{
    return via != NULL ? via->version : NULL;
}

void via_set_protocol(osip_via_t *via, char *protocol)
{
    if (via != NULL)
        via->protocol = protocol;
}

char *via_get_protocol(const osip_via_t *via)
{
    return via != NULL ? via->protocol : NULL;
}

void via_set_host(osip_via_t *via, char *host)
{
    if (via != NULL)
        via->host = host;
}

char *via_get_host(const osip_via_t *via)
{
    return via != NULL ? via->host : NULL;
}

void via_set_port(osip_via_t *via, char *port)
{
    if (via != NULL)
        via->port = port;
}

char *via_get_port(const osip_via_t *via)
{
    return via != NULL ? via->port : NULL;
}

void via_set_comment(osip_via_t *via, char *comment)
{
    if (via != NULL)
        via->comment = comment;
}

char *via_get_comment(const osip_via_t *via)
{
    return via != NULL ? via->comment : NULL;
}
