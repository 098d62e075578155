// The helpers every builder of SIP messages shares: reasons, Call-IDs,
// header copies, accounts' numbers, routes and contacts, common headers.
#include "sipmsg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <time.h>

#include <string>

#include "stack_events.h"
#include "digest.h"
#include "fastcrypt.h"
#include "gw_random.h"
#include "log.h"
#include "md5.h"
#include "phone.h"
#include "syscfg.h"
#include "options.h"

// Supplies the parts from which SIP requests and answers are put together: status phrases, random
// ids, copies of Vias and Record-Routes, Route, Contact, common headers and bodies. A builder
// creates a message with sipmsg_new_message or, for a retry, sipmsg_new_request_like, then adds
// headers drawn from the alias, its contacts and the phone above it. Text given to osip's pointer
// setters is duplicated first, since the message frees it. The body helpers replace what is there,
// so they can follow a builder that has already written a zero length. get_client_ip hands out one
// shared buffer, to be used before its next call.
extern "C" const reason_map g_reason_map[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Ringing"},
    {200, "OK"},
    {202, "Accepted"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {606, "Not Acceptable"},
    {0, nullptr},
};

namespace {

// Turns an unset text into an empty one, since null is undefined for "%s".
const char *nz(const char *s) { return s ? s : ""; }

// "+N" / "-N" after pos; the sign's value, or 0 when absent or malformed.
int signed_hours(const char *s, bool *ok)
{
    *ok = false;
    if (*s != '+' && *s != '-')
        return 0;
    const char sign = *s++;
    if (*s < '0' || *s > '9')
        return 0;
    long n = 0;
    // Reading stops at the first non-digit, so "+5:30" gives 5. The bound on n ends the loop once
    // four digits have made it 1000 or more, so n cannot overflow.
    while (*s >= '0' && *s <= '9' && n < 1000)
        n = n * 10 + (*s++ - '0');
    *ok = true;
    return static_cast<int>(sign == '-' ? -n : n);
}

} // namespace

// The offset in whole hours: "GMT+8" gives 8, "-5" gives -5. A missing setting, a text without a
// sign, or an offset beyond 24 hours gives 0, so callers cannot tell these from GMT itself.
extern "C" int get_timezone(void)
{
    const char *tz = getsyscfg("TZ");
    if (!tz)
        return 0;
    if (strncmp(tz, "GMT", 3) == 0)
        tz += 3;
    bool ok;
    int h = signed_hours(tz, &ok);
    if (!ok || h < -24 || h > 24)
        return 0;
    return h;
}

// The loop ends at the entry with code 0, so that one must stay last in the table. Codes match
// exactly: 404 gives "Not Found", 405 gives "Unknown". The text is constant and must not be freed.
extern "C" const char *get_reason(int code)
{
    for (const reason_map *r = g_reason_map; r->code; ++r)
        if (r->code == code)
            return r->phrase;
    return "Unknown";
}

// Used for Call-ID numbers and tags alike. The caller owns the text, which is at most ten digits,
// and gets null when memory runs out.
extern "C" char *osip_call_id_new_random(void)
{
    char *s = static_cast<char *>(malloc(33));
    if (s)
        snprintf(s, 33, "%u", static_cast<unsigned>(osip_build_random_number()));
    return s;
}

// Each Via is turned into text and parsed again into the answer, so the two messages share no
// memory. One that cannot be printed is left out and the loop goes on.
extern "C" int vias_copy(osip_message_t *request, osip_message_t *response)
{
    if (!request || !response)
        return -1;
    klog("check point!");
    osip_via_t *via = nullptr;
    for (int pos = 0; osip_message_get_via(request, pos, &via) >= 0 && via; ++pos) {
        char *text = nullptr;
        if (osip_via_to_str(via, &text) == 0 && text) {
            klog("%s", text);
            osip_message_set_via(response, text);
            osip_free(text);
        }
        // Cleared so that the loop's test cannot pass on the pointer of the previous round.
        via = nullptr;
    }
    return 0;
}

// Clones are appended at the end, which keeps the order of the proxies; both sides of a dialog
// derive their route from it.
extern "C" int record_routes_copy(osip_message_t *request, osip_message_t *response)
{
    if (!request || !response)
        return -1;
    for (int pos = 0; !osip_list_eol(request->record_routes, pos); ++pos) {
        osip_from_t *rr = static_cast<osip_from_t *>(osip_list_get(request->record_routes, pos));
        osip_from_t *copy = nullptr;
        if (rr && osip_from_clone(rr, &copy) == 0)
            osip_list_add(response->record_routes, copy, -1);
    }
    return 0;
}

// Returns the text between the first pair of quotes. Without quotes it is the whole text, and with
// just an opening one it is the rest after it. Null gives an empty text, and the caller frees the
// result in each case.
extern "C" char *unq(const char *text)
{
    if (!text)
        return strdup("");
    const char *q = strchr(text, '"');
    if (!q)
        return strdup(text);
    const char *e = strchr(q + 1, '"');
    return e ? strndup(q + 1, static_cast<size_t>(e - q - 1)) : strdup(q + 1);
}

// The part before the colon: "host:5060" gives "host". The result lies in a static buffer that the
// next call overwrites, so print or copy it at once. Null gives an empty text.
extern "C" const char *get_client_ip(const char *client_addr)
{
    static char ip[64];
    ip[0] = '\0';
    if (!client_addr)
        return ip;
    size_t n = strcspn(client_addr, ":");
    if (n > sizeof ip - 1)
        n = sizeof ip - 1;
    memcpy(ip, client_addr, n);
    ip[n] = '\0';
    return ip;
}

extern "C" int call_id_set_host(osip_call_id_t *callid, phone *p)
{
    if (!callid || !p)
        return -1;
    // The Call-ID keeps the pointer, so it must not be given the static buffer itself.
    osip_call_id_set_host(callid, strdup(get_client_ip(p->client_addr)));
    return 0;
}

// The digits of the account's first contact, still owned by it. Null when there is no alias or no
// contact.
extern "C" const char *get_dial_digits(alias *a)
{
    contact *c = a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
    return c ? c->dial_digits : nullptr;
}

extern "C" contact *get_contact_by_dial_digits(alias *a, const char *dial_digits)
{
    if (!a)
        return nullptr;
    if (dial_digits) {
        // A key on the stack with just the digits set, for contact_cmp to compare with. It borrows
        // the caller's text, hence the cast.
        contact key;
        key.dial_digits = const_cast<char *>(dial_digits);
        contact *c = static_cast<contact *>(klist_search_ex(&a->contacts, &key, contact_cmp));
        if (c)
            return c;
    }
    // An unknown number is not an error: the first contact answers for it, so a result does not
    // prove that the digits matched.
    return static_cast<contact *>(klist_first(&a->contacts));
}

extern "C" phone *alias_get_phone(alias *a) { return static_cast<phone *>(obj_find_parent(a, "phone")); }

// Adds the alias's outbound proxy as a Route. It returns -1 when there is none as well as on
// errors, so builders that can do without a Route ignore the result.
extern "C" int set_route_by_alias(osip_message_t *sip, alias *a)
{
    if (!a) {
        klog("apst_alias is NULL");
        return -1;
    }
    if (!a->s_outbound_proxy) {
        klog("apst_alias->s_outbound_proxy is NULL");
        return -1;
    }
    if (!a->s_outbound_proxy[0] || !sip)
        return -1;
    char buf[320];
    // The lr parameter asks for loose routing: the proxy is visited, but the Request-URI stays the
    // final target.
    snprintf(buf, sizeof buf, "<sip:%s;lr>", a->s_outbound_proxy);
    osip_from_t *route = nullptr;
    if (osip_from_init(&route) != 0 || !route) {
        klog("sip route init error!");
        return -1;
    }
    // Position 0 puts it before any Route already present, so this proxy is the first hop. Until
    // the list has accepted it, the route must be freed here.
    if (osip_from_parse(route, buf) != 0 || osip_list_add(sip->routes, route, 0) < 0) {
        osip_from_free(route);
        klog("sip route init error!");
        return -1;
    }
    return 0;
}

static int contact_of(osip_message_t *sip, alias *a, phone *p)
{
    // The contact in current use goes first, then the account's first one. Without either, the
    // user part stays empty.
    contact *c = a ? a->cur_contact : nullptr;
    if (!c)
        c = a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
    char buf[320];
    snprintf(buf, sizeof buf, "<sip:%s@%s>", c ? nz(c->dial_digits) : "", p ? nz(p->client_addr) : "");
    klog("contact=%s", buf);
    return osip_message_set_contact(sip, buf);
}

// A group is represented by its first alias; one without aliases gives -1 and leaves the message
// as it was.
extern "C" int set_contact(osip_message_t *sip, group *g)
{
    alias *a = g ? static_cast<alias *>(klist_first(&g->aliases)) : nullptr;
    if (!a)
        return -1;
    contact_of(sip, a, alias_get_phone(a));
    return 0;
}

extern "C" int set_contact_by_alias(osip_message_t *sip, alias *a)
{
    contact_of(sip, a, alias_get_phone(a));
    return 0;
}

// Each call makes a new Via with its own random branch, and that is what makes a retry a new
// transaction. Call it once for a message, as a second call would add another Via.
extern "C" int sipmsg_add_common(osip_message_t *sip, phone *p)
{
    if (!sip || !p)
        return -1;
    char buf[320];
    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
    // z9hG4bK is the fixed start that RFC 3261 requires of a branch. client_addr with its port
    // tells the other side where to send the answer.
    snprintf(buf, sizeof buf, "SIP/2.0/UDP %s;branch=z9hG4bK%u", nz(p->client_addr),
             static_cast<unsigned>(osip_build_random_number()));
    osip_message_set_via(sip, buf);
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);
    return 0;
}

// ---------------------------------------------------------------- new messages

extern "C" int sipmsg_new_message(osip_message_t **dest)
{
    *dest = nullptr;
    if (osip_message_init(dest) != 0 || !*dest) {
        klog("sip message init error!");
        return -1;
    }
    return 0;
}

// A new request for a retry after a challenge: method as given, and the
// Request-URI, To, From and Call-ID of the request that was challenged.
extern "C" int sipmsg_new_request_like(const osip_message_t *old, const char *method, osip_message_t **dest)
{
    *dest = nullptr;
    osip_message_t *sip = nullptr;
    if (osip_message_init(&sip) != 0 || !sip)
        return -1;
    // CSeq, Via and Contact are not copied, as a retry needs new ones; the callers add them.
    osip_message_set_method(sip, strdup(method));
    osip_message_set_version(sip, strdup("SIP/2.0"));
    osip_uri_t *uri = nullptr;
    if (old->req_uri)
        osip_uri_clone(old->req_uri, &uri);
    osip_message_set_uri(sip, uri);
    // The clones include the tags, so a retry inside a dialog stays in it.
    if (old->to)
        osip_from_clone(old->to, &sip->to);
    if (old->from)
        osip_from_clone(old->from, &sip->from);
    if (old->call_id)
        osip_call_id_clone(old->call_id, &sip->call_id);
    *dest = sip;
    return 0;
}

// ---------------------------------------------------------------- bodies

extern "C" int sipmsg_set_body(osip_message_t *sip, const char *content_type, const char *data, size_t length)
{
    if (!sip || !data)
        return -1;
    // Index 0 is taken each time because the list moves up after a removal.
    while (!osip_list_eol(sip->bodies, 0)) {
        osip_body_free(static_cast<osip_body_t *>(osip_list_get(sip->bodies, 0)));
        osip_list_remove(sip->bodies, 0);
    }
    // Cleared as well as freed, because osip refuses to set a length or type that is already
    // present.
    osip_content_length_free(sip->content_length);
    sip->content_length = nullptr;
    osip_content_type_free(sip->content_type);
    sip->content_type = nullptr;
    char buf[32];
    snprintf(buf, sizeof buf, "%zu", length);
    if (osip_message_set_body2(sip, data, length) != 0 || osip_message_set_content_length(sip, buf) != 0)
        return -1;
    if (content_type && osip_message_set_content_type(sip, content_type) != 0)
        return -1;
    // The headers were changed through the fields directly, so text stored earlier must be built
    // anew.
    osip_message_force_update(sip);
    return 0;
}

// Writes the description as the body. When there is none, or it cannot be printed, the result is
// -1 and the message is given a length of 0.
extern "C" int sipmsg_set_sdp(osip_message_t *sip, sdp_message *sdp)
{
    if (!sip)
        return -1;
    char *text = nullptr;
    if (sdp && sdp_message_to_str(sdp, &text) == 0 && text) {
        klog("%s", text);
        int r = sipmsg_set_body(sip, "application/sdp", text, strlen(text));
        osip_free(text);
        return r;
    }
    osip_content_length_free(sip->content_length);
    sip->content_length = nullptr;
    osip_message_set_content_length(sip, "0");
    return -1;
}
