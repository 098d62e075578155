/*
 * Parses, prints, copies and compares header values made of an optional display name, an address
 * and a list of parameters. osip_from_parse cuts the text at its quotes and brackets, gives the
 * tail to __osip_generic_param_parseall and the address to osip_uri_parse. Printing runs the other
 * way through print_from and print_params into a text_buf, which the to_str functions turn into
 * the caller's string. Contact values share the record and this path, except for the "*" form,
 * which lives in the display name alone. A record must come from osip_from_init before parsing,
 * because the parser appends to its parameter list.
 */
#include "osip_from.h"

#include <string.h>

#include "osip_msg_util.h"
#include "osip_port.h"

namespace {

char *copy_range(const char *begin, const char *end)
{
    return osipmsg::dup_range(begin, end);
}

// The tag of the first parameter whose name starts with "tag".
const char *tag_prefix_value(const osip_from_t *f)
{
    for (const osip_generic_param_t *p : osip_list_items<const osip_generic_param_t>(f->parameters)) {
        // The first name that fits ends the search even when its value is null. The match is
        // case-sensitive and covers longer names that begin with these letters.
        if (p->name != NULL && strncmp(p->name, "tag", 3) == 0)
            return p->value;
    }
    return NULL;
}

}  // namespace

// Each turn handles the text from one semicolon up to the next. ";tag=ab;lr" appends tag with the
// value ab, then lr with a null value. Text that does not begin with a semicolon adds nothing and
// still gives 0. Parameters appended before a failure stay in the list.
int __osip_generic_param_parseall(osip_list_t *list, const char *params)
{
    if (list == NULL || params == NULL)
        return -1;
    const char *p = params;
    while (p != NULL && *p == ';') {
        const char *semi = strchr(p + 1, ';');
        const char *end = semi != NULL ? semi : p + strlen(p);
        // The first '=' of this parameter.
        const char *eq = static_cast<const char *>(memchr(p + 1, '=', static_cast<size_t>(end - p - 1)));
        char *value = NULL;
        if (eq != NULL) {
            const char *v = eq + 1;
            while (*v == ' ' || *v == '\t')
                v++;
            // Only blanks, a comma or the end behind the equals sign: no value.
            if (*v != ',' && *v != '\0') {
                // Catches an equals sign directly followed by the next semicolon: in ";tag=;lr"
                // the distance is 1 and the parse fails, while ";tag=" at the end of the text
                // passes as a parameter without a value.
                if (end - eq < 2)
                    return -1;
                value = osipmsg::dup_trim(eq + 1, end);
                if (value == NULL)
                    return -1;
            }
        }
        const char *name_end = eq != NULL ? eq : end;
        char *name = osipmsg::dup_trim(p + 1, name_end);
        if (name == NULL) {
            osip_free(value);
            return -1;
        }
        // An empty name comes from ";;", from a semicolon at the very end or from ";=x"; each
        // makes the whole list fail.
        if (name[0] == '\0') {
            osip_free(name);
            osip_free(value);
            return -1;
        }
        if (osipmsg::append_param(list, name, value) != 0)
            return -1;
        p = semi;
    }
    return 0;
}

int osip_from_init(osip_from_t **from)
{
    if (from == NULL)
        return -1;
    *from = osipmsg::alloc_with_lists<osip_from_t>(&osip_from_t::parameters);
    return *from != NULL ? 0 : -1;
}

void osip_from_free(osip_from_t *from)
{
    if (from == NULL)
        return;
    // The address, the name and the parameters go before the record that points to them.
    osip_uri_free(from->url);
    osip_free(from->displayname);
    osipmsg::free_list_field<1>(from, from->parameters, osip_uri_param_free);
    osipmsg::free_with_lists<1>(from);
}

// Display name and parameters are stored as they are found, before the address has been checked,
// so after a failure the record may be partly filled; free it instead of using it.
int osip_from_parse(osip_from_t *from, const char *hvalue)
{
    if (from == NULL || hvalue == NULL)
        return -1;
    const char *quote = strchr(hvalue, '"');
    const char *lt = strchr(hvalue, '<');
    const char *gt = lt != NULL ? strchr(lt, '>') : NULL;
    if (lt != NULL && gt == NULL)
        return -1;
    // A quote behind the '<' (a quoted tag value, say) starts no display name.
    bool quoted = quote != NULL && lt != NULL && quote < lt;

    const char *addr;
    if (lt != NULL && !quoted) {
        if (lt != hvalue) {
            from->displayname = osipmsg::dup_trim(hvalue, lt);
            if (from->displayname == NULL)
                return -1;
        }
        addr = lt + 1;
    } else if (quoted) {
        const char *q1 = __osip_quote_find(hvalue);
        const char *q2 = q1 != NULL ? __osip_quote_find(q1 + 1) : NULL;
        if (q1 == NULL || q2 == NULL || q1 > lt)
            return -1;
        // The range includes both quotes, so print_from can write the name back as it is without
        // adding any.
        from->displayname = copy_range(q1, q2 + 1);
        if (from->displayname == NULL)
            return -1;
        // The display name may hold '<' and '>': the address's bracket is
        // the first one behind the closing quote.
        lt = strchr(q2 + 1, '<');
        if (lt == NULL)
            return -1;
        gt = strchr(lt, '>');
        addr = lt + 1;
    } else {
        addr = hvalue;
    }

    if (lt != NULL && gt == NULL)
        return -1;
    const char *addr_end;
    const char *params;
    if (gt != NULL) {
        addr_end = gt;
        // Searching from the closing bracket leaves semicolons inside the brackets to the URI:
        // "<sip:a@h;lr>;tag=1" passes only ";tag=1" on as header parameters.
        params = strchr(gt, ';');
    } else {
        // A bare address: semicolons of the user part stay in the address.
        const char *at = strchr(addr, '@');
        // The search starts at the '@' when there is one: "sip:a;b@h;tag=1" splits into the
        // address "sip:a;b@h" and ";tag=1". Without brackets, whatever follows that semicolon
        // belongs to the header and not to the URI.
        params = strchr(at != NULL ? at : addr, ';');
        addr_end = params != NULL ? params : addr + strlen(addr);
    }

    if (params != NULL && __osip_generic_param_parseall(from->parameters, params) != 0)
        return -1;

    // An address that runs to the end of the text needs at least 5 characters, one ended by '>' or
    // ';' at least 6.
    size_t min = *addr_end == '\0' ? 5 : 6;
    if (static_cast<size_t>(addr_end - addr) < min)
        return -1;
    char small[256];
    size_t n = static_cast<size_t>(addr_end - addr);
    // osip_uri_parse needs a NUL-terminated string, and the address usually ends in the middle of
    // the value. Up to 255 characters fit the local buffer with their NUL; longer ones get a heap
    // copy, and comparing `text` with `small` later tells whether there is something to free.
    char *text = n < sizeof small ? small : copy_range(addr, addr_end);
    if (text == NULL)
        return -1;
    if (text == small) {
        memcpy(small, addr, n);
        small[n] = '\0';
    }
    osip_uri_t *url = NULL;
    int rc = osip_uri_init(&url);
    if (rc == 0)
        rc = osip_uri_parse(url, text);
    if (text != small)
        osip_free(text);
    if (url == NULL)
        return -1;
    if (rc != 0) {
        osip_uri_free(url);
        return -1;
    }
    // The old address is given up only after the new one has parsed, so a bad address leaves the
    // previous one in place.
    osip_uri_free(from->url);
    from->url = url;
    return 0;
}

namespace osipmsg {

// With require_value set, a parameter without a value makes the printing fail; otherwise it is
// written as its bare name, such as ";lr".
bool print_params(text_buf &out, const osip_list *params, bool require_value)
{
    return each_element<osip_uri_param_t>(params, [&](const osip_uri_param_t *p) {
        if (p == NULL || p->name == NULL)
            return false;
        out.ch(';');
        out.put(p->name);
        if (p->value != NULL) {
            out.ch('=');
            out.put(p->value);
        } else if (require_value) {
            return false;
        }
        return true;
    });
}

bool print_from(text_buf &out, const osip_from_t *from)
{
    if (from == NULL || from->url == NULL)
        return false;
    if (from->displayname != NULL) {
        out.put(from->displayname);
        out.ch(' ');
    }
    out.ch('<');
    // Remembered as an index because the buffer may move while it grows. It also limits the search
    // below to the URI, leaving a '>' in the display name alone.
    size_t start = out.len;
    if (!print_uri(out, from->url) || out.bad)
        return false;
    // A '>' of the URI (an opaque URI keeps its text whole, a host or port is
    // kept as written) would close the brackets early and the text would not
    // parse back: it is written %3E, its escaped form.
    size_t extra = 0;
    if (memchr(out.p + start, '>', out.len - start) != NULL)
        for (size_t i = start; i < out.len; ++i)
            extra += out.p[i] == '>' ? 2 : 0;
    if (extra != 0) {
        if (!out.room(extra))
            return false;
        // The URI is widened in place from its end, so the write index never drops below the read
        // index and no unread character is overwritten. For "a>b" the indexes start at 3 and 5: b
        // moves to 4, the '>' fills 1 to 3 with %3E, and a stays at 0.
        size_t r = out.len, w = out.len + extra;
        out.p[w] = '\0';
        while (r > start) {
            char c = out.p[--r];
            if (c == '>') {
                out.p[--w] = 'E';
                out.p[--w] = '3';
                out.p[--w] = '%';
            } else {
                out.p[--w] = c;
            }
        }
        out.len += extra;
    }
    out.ch('>');
    // The results of the single put and ch calls above are not looked at; the buffer's `bad` flag
    // is tested here for all of them.
    return print_params(out, from->parameters, false) && !out.bad;
}

bool print_contact(text_buf &out, const osip_contact_t *contact)
{
    if (contact == NULL)
        return false;
    // This form has no address, so it must be handled before print_from, which refuses a null url.
    // Only the star is written, even if the stored text goes on behind it.
    if (contact->displayname != NULL && contact->displayname[0] == '*')
        return out.ch('*');
    return print_from(out, contact);
}

}  // namespace osipmsg

int osip_from_to_str(const osip_from_t *from, char **dest)
{
    if (dest == NULL)
        return -1;
    *dest = NULL;
    osipmsg::text_buf out(128);
    return osipmsg::finish_text(out, osipmsg::print_from(out, from), dest);
}

int osip_from_clone(const osip_from_t *from, osip_from_t **dest)
{
    if (dest == NULL)
        return -1;
    *dest = NULL;
    if (from == NULL)
        return -1;
    // The copy is built in `f` and handed over only when complete, so on a failure *dest stays
    // null. A missing name or address is not an error and stays null in the copy.
    osip_from_t *f = NULL;
    if (osip_from_init(&f) != 0)
        return -1;
    if (from->displayname != NULL && (f->displayname = osip_strdup(from->displayname)) == NULL) {
        osip_from_free(f);
        return -1;
    }
    if (from->url != NULL && osip_uri_clone(from->url, &f->url) != 0) {
        osip_from_free(f);
        return -1;
    }
    if (osip_list_clone_into(from->parameters, f->parameters, osip_uri_param_clone, osip_uri_param_free) != 0) {
        osip_from_free(f);
        return -1;
    }
    *dest = f;
    return 0;
}

// Stores the pointer itself and does not free an earlier name. osip_from_free later releases it
// with osip_free, so the text must come from the matching allocator.
void osip_from_set_displayname(osip_from_t *from, char *displayname)
{
    if (from != NULL)
        from->displayname = displayname;
}

char *osip_from_get_displayname(const osip_from_t *from)
{
    return from != NULL ? from->displayname : NULL;
}

// The record takes over the URI and frees it in osip_from_free; an earlier one is not freed here.
void osip_from_set_url(osip_from_t *from, osip_uri_t *url)
{
    if (from != NULL)
        from->url = url;
}

osip_uri_t *osip_from_get_url(const osip_from_t *from)
{
    return from != NULL ? from->url : NULL;
}

// Returns the position itself on success, so 0 means the first parameter. The parameter still
// belongs to the record's list.
int osip_from_param_get(const osip_from_t *from, int pos, osip_generic_param_t **dest)
{
    if (dest != NULL)
        *dest = NULL;
    if (from == NULL || dest == NULL || pos < 0 || osip_list_eol(from->parameters, pos) != 0)
        return -1;
    *dest = static_cast<osip_generic_param_t *>(osip_list_get(from->parameters, pos));
    return pos;
}

// Gives 0 for a match and -1 otherwise, also when an address is missing. Two addresses without a
// host are compared by their whole text. With hosts, the hosts must be equal, while user names and
// tags count only when both sides have them, so an address without a user name matches any user at
// that host. Display names and ports are not compared.
int osip_from_compare(const osip_from_t *a, const osip_from_t *b)
{
    if (a == NULL || b == NULL || a->url == NULL || b->url == NULL)
        return -1;
    const osip_uri_t *ua = a->url, *ub = b->url;
    if (ua->host == NULL && ub->host == NULL) {
        if (ua->string == NULL || ub->string == NULL)
            return -1;
        return strcmp(ua->string, ub->string) == 0 ? 0 : -1;
    }
    if (ua->host == NULL || ub->host == NULL || strcmp(ua->host, ub->host) != 0)
        return -1;
    if (ua->username != NULL && ub->username != NULL && strcmp(ua->username, ub->username) != 0)
        return -1;
    // A tag on one side only still matches: a response's To tag against the
    // request without one.
    const char *ta = tag_prefix_value(a);
    const char *tb = tag_prefix_value(b);
    if (ta != NULL && tb != NULL && strcmp(ta, tb) != 0)
        return -1;
    return 0;
}

// Stricter than osip_from_compare: a tag on one side only is a mismatch, and so are tags without a
// value. Two records that both lack a tag match.
int osip_from_tag_match(const osip_from_t *a, const osip_from_t *b)
{
    if (a == NULL || b == NULL)
        return -1;
    osip_generic_param_t *ta = NULL, *tb = NULL;
    osip_uri_param_get_byname(a->parameters, "tag", &ta);
    osip_uri_param_get_byname(b->parameters, "tag", &tb);
    if (ta == NULL && tb == NULL)
        return 0;
    if (ta == NULL || tb == NULL || ta->value == NULL || tb->value == NULL)
        return -1;
    return strcmp(ta->value, tb->value) == 0 ? 0 : -1;
}

int osip_to_tag_match(const osip_from_t *a, const osip_from_t *b)
{
    return osip_from_tag_match(a, b);
}

int osip_contact_parse(osip_contact_t *contact, const char *hvalue)
{
    if (contact == NULL || hvalue == NULL)
        return -1;
    // The whole text is kept as the display name and url is left as it was; print_contact
    // recognises this form by its first character.
    if (hvalue[0] == '*') {
        contact->displayname = osip_strdup(hvalue);
        return contact->displayname != NULL ? 0 : -1;
    }
    return osip_from_parse(contact, hvalue);
}

int osip_contact_to_str(const osip_contact_t *contact, char **dest)
{
    if (dest == NULL)
        return -1;
    *dest = NULL;
    osipmsg::text_buf out(128);
    return osipmsg::finish_text(out, osipmsg::print_contact(out, contact), dest);
}

char *osip_generic_param_get_name(const osip_generic_param_t *param)
{
    return param != NULL ? param->name : NULL;
}

void osip_generic_param_set_name(osip_generic_param_t *param, char *name)
{
    if (param != NULL)
        param->name = name;
}

char *osip_generic_param_get_value(const osip_generic_param_t *param)
{
    // Null can therefore mean a null parameter, one without a name or one without a value.
    if (param == NULL || param->name == NULL)
        return NULL;
    return param->value;
}

// The pointer is stored without a copy, and the earlier value is not freed.
void osip_generic_param_set_value(osip_generic_param_t *param, char *value)
{
    if (param != NULL)
        param->value = value;
}
