/*
 * Builds the SIP requests and answers of the agent as osip messages, computes digest credentials,
 * and picks the next hop. The builders share one pattern: allocate a message, fill the start line
 * and identity headers from an account, dialog or earlier request, add the common headers, then
 * the routes. Requests outside a call take Call-ID and CSeq from the contact record, while
 * requests inside a call take them from the dialog and keep the contact's dialog counter in step.
 * A builder that fails frees its message and returns -1, and on success the message belongs to the
 * caller. The retries after a challenge also send what they build, through sipmsg_send_request,
 * which takes the message over.
 */
#include "sipmsg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <time.h>

#include <string>

#include "call.h"
#include "callback.h"
#include "digest.h"
#include "fastcrypt.h"
#include "gw_random.h"
#include "log.h"
#include "md5.h"
#include "phone.h"
#include "syscfg.h"
#include "options.h"

// get_reason scans this table until it meets code 0, so the closing entry must stay last and new
// codes go in front of it.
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

// Keeps null strings out of the %s conversions below; an unset field is written as an empty
// string.
const char *nz(const char *s) { return s ? s : ""; }

// "+N" / "-N" after pos; the sign's value, or 0 when absent or malformed.
int signed_hours(const char *s, bool *ok)
{
    *ok = false;
    // A sign is required, so a plain "8" is refused with ok left false, which lets the caller tell
    // a refusal from a real 0.
    if (*s != '+' && *s != '-')
        return 0;
    const char sign = *s++;
    if (*s < '0' || *s > '9')
        return 0;
    // The n < 1000 test bounds the number before it can overflow: "+99999" stops at 9999, which
    // the caller then rejects by range. Text after the digits is ignored, so "-5:30" gives -5.
    long n = 0;
    while (*s >= '0' && *s <= '9' && n < 1000)
        n = n * 10 + (*s++ - '0');
    *ok = true;
    return static_cast<int>(sign == '-' ? -n : n);
}

} // namespace

// Whole hours from the TZ setting, with or without a leading GMT: "GMT+8" and "+8" both give 8. An
// unset, malformed or out-of-range value (beyond 24 either way) gives 0, the same as a zone of GMT
// itself.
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

// Codes outside the table get "Unknown", so the result is never null. The text is static and has
// to be duplicated before osip may own it.
extern "C" const char *get_reason(int code)
{
    for (const reason_map *r = g_reason_map; r->code; ++r)
        if (r->code == code)
            return r->phrase;
    return "Unknown";
}

// Gives a heap string that the caller frees or hands to osip. An unsigned 32-bit number takes at
// most 10 digits, well within the 33 bytes. It also serves as the source of From tags, not just of
// Call-IDs.
extern "C" char *osip_call_id_new_random(void)
{
    char *s = static_cast<char *>(malloc(33));
    if (s)
        snprintf(s, 33, "%u", static_cast<unsigned>(osip_build_random_number()));
    return s;
}

// Appends the Vias of one message to another in the same order, since an answer finds its way back
// along them hop by hop. build_ack_msg also uses it, with the last response as the source.
extern "C" int vias_copy(osip_message_t *request, osip_message_t *response)
{
    if (!request || !response)
        return -1;
    klog("check point!");
    // Cleared here and after each round, so a lookup that finds nothing cannot leave the previous
    // Via in place and repeat it.
    osip_via_t *via = nullptr;
    for (int pos = 0; osip_message_get_via(request, pos, &via) >= 0 && via; ++pos) {
        char *text = nullptr;
        if (osip_via_to_str(via, &text) == 0 && text) {
            klog("%s", text);
            osip_message_set_via(response, text);
            osip_free(text);
        }
        via = nullptr;
    }
    return 0;
}

// Appending with -1 keeps the order of the request, from which the other side derives the route
// set of the dialog. An entry that cannot be cloned is skipped.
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

// Strips the quotes of a challenge parameter: "\"abc\"" gives abc, an unquoted MD5 is copied as it
// is, and an unclosed quote gives the rest of the text. Null becomes an empty string, so make_auth
// can test the first character without a null check. The caller frees the result.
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
    // The Call-ID takes ownership of the host string and frees it later, so it gets a heap copy
    // and not the static buffer.
    osip_call_id_set_host(callid, strdup(get_client_ip(p->client_addr)));
    return 0;
}

extern "C" const char *get_dial_digits(alias *a)
{
    contact *c = a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
    return c ? c->dial_digits : nullptr;
}

// A number that matches none of the account's contacts falls back to the first contact, as does a
// null number. A result therefore does not prove that the digits were found; null means no account
// or no contacts.
extern "C" contact *get_contact_by_dial_digits(alias *a, const char *dial_digits)
{
    if (!a)
        return nullptr;
    if (dial_digits) {
        // A temporary record that serves as the search key for contact_cmp. Its digits are
        // borrowed from the caller for the length of the search.
        contact key;
        key.dial_digits = const_cast<char *>(dial_digits);
        contact *c = static_cast<contact *>(klist_search_ex(&a->contacts, &key, contact_cmp));
        if (c)
            return c;
    }
    return static_cast<contact *>(klist_first(&a->contacts));
}

// Climbs the parent links of the records, so the account must already hang below a phone. The
// builders check the result for null.
extern "C" phone *alias_get_phone(alias *a) { return static_cast<phone *>(obj_find_parent(a, "phone")); }

// Puts the account's outbound proxy in front of the routes as "<sip:proxy;lr>". The lr parameter
// makes sipmsg_get_destination send to that host while the Request-URI stays as it is. An empty
// proxy returns -1 without a log entry, and several builders ignore the result because the request
// then simply goes without this route.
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
    snprintf(buf, sizeof buf, "<sip:%s;lr>", a->s_outbound_proxy);
    osip_from_t *route = nullptr;
    if (osip_from_init(&route) != 0 || !route) {
        klog("sip route init error!");
        return -1;
    }
    // Until the list has accepted it, the route belongs to this function, hence the free on both
    // failures. Position 0 makes it the first hop, ahead of routes added earlier.
    if (osip_from_parse(route, buf) != 0 || osip_list_add(sip->routes, route, 0) < 0) {
        osip_from_free(route);
        klog("sip route init error!");
        return -1;
    }
    return 0;
}

static int contact_of(osip_message_t *sip, alias *a, phone *p)
{
    // The contact in current use wins over the first of the list. With neither, the user part
    // stays empty.
    contact *c = a ? a->cur_contact : nullptr;
    if (!c)
        c = a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
    char buf[320];
    snprintf(buf, sizeof buf, "<sip:%s@%s>", c ? nz(c->dial_digits) : "", p ? nz(p->client_addr) : "");
    klog("contact=%s", buf);
    return osip_message_set_contact(sip, buf);
}

// Writes the Contact of the group's first account, registered or not. The result is 0 once an
// account is found, even if osip refuses the header.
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

// Headers shared by most requests. It adds a Via, so it must run once per message. The INVITE
// builder writes these headers itself because its Via also carries rport, and ACK and CANCEL do so
// because their Via comes from an earlier message.
extern "C" int sipmsg_add_common(osip_message_t *sip, phone *p)
{
    if (!sip || !p)
        return -1;
    char buf[320];
    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
    // z9hG4bK is the prefix that RFC 3261 demands for a branch. The random number after it makes a
    // new transaction of each request, which a retry after a challenge needs too.
    snprintf(buf, sizeof buf, "SIP/2.0/UDP %s;branch=z9hG4bK%u", nz(p->client_addr),
             static_cast<unsigned>(osip_build_random_number()));
    osip_message_set_via(sip, buf);
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);
    return 0;
}

// ---------------------------------------------------------------- digest answer

namespace {

// The nonce count of this answer: 1 for a new nonce, one more for each
// further answer to the same nonce.
unsigned next_nc(contact *ct, const char *nonce)
{
    // Without a contact there is nowhere to remember a nonce, so the count is 1.
    if (!ct)
        return 1;
    if (ct->nc_nonce && strcmp(ct->nc_nonce, nonce) == 0)
        return ++ct->nc;
    // A new nonce restarts the count. Two answers to nonce A followed by one to nonce B send
    // 00000001, 00000002 and 00000001. If the copy fails, the stored nonce is null and the next
    // answer counts as the first again.
    free(ct->nc_nonce);
    ct->nc_nonce = strdup(nonce);
    ct->nc = 1;
    return 1;
}

char *quoted(const char *s)
{
    // Three bytes more than the text: two quotes and the closing zero, so abc needs 6.
    size_t n = strlen(s) + 3;
    char *q = static_cast<char *>(malloc(n));
    if (q)
        snprintf(q, n, "\"%s\"", s);
    return q;
}

} // namespace

namespace {

// The answer; with to_uri the digest URI is the To address (requests of a
// call and the challenged SUBSCRIBE), else the account's server.
int make_auth(osip_www_authenticate_t *challenge, osip_message_t *sip, alias *a, bool to_uri, contact *ct,
              osip_authorization_t **out)
{
    if (!challenge || !sip || !out)
        return -1;
    *out = nullptr;
    // unq returns heap copies, and these five are freed at the end whether or not the header could
    // be built. The challenge itself is not changed.
    char *alg = unq(challenge->algorithm);
    char *qop_opts = unq(challenge->qop_options);
    char *nonce = unq(challenge->nonce);
    char *opaque = unq(challenge->opaque);
    char *realm = unq(challenge->realm);

    const char *qop = nullptr;
    if (qop_opts[0]) {
        // auth-int has to be tested first because its text also begins with auth. Only the start
        // of the option list is compared, so "auth,auth-int" selects auth. An unknown option
        // leaves qop null, and the answer is then computed in the older form without nc and
        // cnonce.
        if (strncasecmp(qop_opts, "auth-int", 8) == 0)
            qop = "auth-int";
        else if (strncasecmp(qop_opts, "auth", 4) == 0)
            qop = "auth";
    }
    const char *user = ct ? nz(ct->login) : "";
    const char *password = ct ? nz(ct->password) : "";
    const char *method = nz(osip_message_get_method(sip));

    char uri[320];
    if (to_uri) {
        osip_uri_t *to_uri = sip->to ? osip_from_get_url(sip->to) : nullptr;
        snprintf(uri, sizeof uri, "sip:%s@%s", to_uri ? nz(to_uri->username) : "", to_uri ? nz(to_uri->host) : "");
    } else {
        snprintf(uri, sizeof uri, "sip:%s", a ? nz(a->server) : "");
    }

    char cnonce[16] = "";
    char nc[16] = "";
    HASHHEX entity = "";
    // nc and cnonce exist only with a qop. Calling next_nc outside this branch would raise the
    // contact's count for an answer that does not carry it.
    if (qop) {
        snprintf(cnonce, sizeof cnonce, "%08x", gw_random_u32());
        snprintf(nc, sizeof nc, "%08x", next_nc(ct, nonce));
        // The body enters the hash, so it has to be in the message before the credentials are
        // made. Without a body the hash of an empty text is used.
        osip_body_t *body = nullptr;
        osip_message_get_body(sip, 0, &body);
        const char *text = body && body->body ? body->body : "";
        HASH h;
        MD5(text, strlen(text), h);
        CvtHex(h, entity);
    }
    HASHHEX ha1, response;
    DigestCalcHA1(alg, user, realm, password, nonce, cnonce, ha1);
    DigestCalcResponse(ha1, nonce, qop ? nc : nullptr, cnonce, qop, method, uri, entity, response);
    memset(ha1, 0, sizeof ha1);
    klog("response = %s", response);

    osip_authorization_t *auth = nullptr;
    int rc = -1;
    if (osip_authorization_init(&auth) == 0 && auth) {
        // The setters keep the pointers they are given and the header frees them later, so each
        // gets its own heap string. Parameters sent in quotes go through quoted, whereas
        // algorithm, qop and nc are written bare.
        osip_authorization_set_auth_type(auth, strdup("Digest"));
        osip_authorization_set_username(auth, quoted(user));
        osip_authorization_set_realm(auth, quoted(realm));
        osip_authorization_set_nonce(auth, quoted(nonce));
        osip_authorization_set_uri(auth, quoted(uri));
        osip_authorization_set_response(auth, quoted(response));
        // Echoed only when the challenge named one; alg alone cannot show this, since unq turns a
        // missing value into an empty string.
        if (challenge->algorithm)
            osip_authorization_set_algorithm(auth, strdup(alg));
        if (qop) {
            osip_authorization_set_message_qop(auth, strdup(qop));
            osip_authorization_set_cnonce(auth, quoted(cnonce));
            osip_authorization_set_nonce_count(auth, strdup(nc));
        }
        if (opaque[0])
            osip_authorization_set_opaque(auth, quoted(opaque));
        *out = auth;
        rc = 0;
    }
    free(alg);
    free(qop_opts);
    free(nonce);
    free(opaque);
    free(realm);
    return rc;
}

} // namespace

// The call serves here as a switch: with one the digest URI comes from the To address, without one
// from the account's server. No copy of the credentials is kept in it.
extern "C" int create_auth(osip_www_authenticate_t *challenge, osip_message_t *sip, alias *a, call *c,
                           contact *ct, osip_authorization_t **out)
{
    return make_auth(challenge, sip, a, c != nullptr, ct, out);
}

namespace {

// Makes the credentials and puts them at the head of the proxy or the www list. Position 0 matters
// because keep_copy reads the entry there right afterwards.
int add_auth(osip_message_t *sip, alias *a, bool to_uri, contact *ct, osip_www_authenticate_t *challenge,
             bool proxy)
{
    osip_authorization_t *auth = nullptr;
    if (make_auth(challenge, sip, a, to_uri, ct, &auth) != 0 || !auth) {
        klog("create auth error!");
        return -1;
    }
    osip_list *list = proxy ? sip->proxy_authorizations : sip->authorizations;
    // The header belongs to the message once it is in the list; if the list refuses it, it is
    // freed here.
    if (osip_list_add(list, auth, 0) < 0) {
        osip_authorization_free(auth);
        return -1;
    }
    // osip caches the text of a message, and a direct change to its lists does not refresh that.
    // Without this call the request could be written without the new header.
    osip_message_force_update(sip);
    return 0;
}

} // namespace

namespace {

// The call keeps a copy of the credentials it last sent (the ACK repeats
// the proxy's).
void keep_copy(osip_message_t *sip, osip_authorization_t **slot, bool proxy)
{
    osip_authorization_t *top =
        static_cast<osip_authorization_t *>(osip_list_get(proxy ? sip->proxy_authorizations : sip->authorizations, 0));
    osip_authorization_t *copy = nullptr;
    // The clone is made before the old copy is freed, so a failure leaves the call with its
    // earlier credentials and not an empty slot.
    if (!top || osip_authorization_clone(top, &copy) != 0)
        return;
    osip_authorization_free(*slot);
    *slot = copy;
}

} // namespace

// After success the call also holds a copy in c->auth. A caller without a call gets the header
// alone.
extern "C" int add_www_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *ch)
{
    int r = add_auth(sip, a, c != nullptr, ct, ch, false);
    if (r == 0 && c)
        keep_copy(sip, &c->auth, false);
    return r;
}

// Same header as add_www_auth, but the copy held by the call stays as it was.
extern "C" int add_www_auth2(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *ch)
{
    return add_auth(sip, a, c != nullptr, ct, ch, false);
}

// The copy stored in c->proxy_auth is what build_ack_msg later repeats, so a call that goes
// through an authenticating proxy depends on this variant.
extern "C" int add_proxy_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *ch)
{
    int r = add_auth(sip, a, c != nullptr, ct, ch, true);
    if (r == 0) {
        CHECKPOINT();
        if (c)
            keep_copy(sip, &c->proxy_auth, true);
    }
    return r;
}

// Same header as add_proxy_auth, without changing the credentials that a later ACK repeats.
extern "C" int add_proxy_auth2(osip_message_t *sip, alias *a, call *c, contact *ct,
                               osip_www_authenticate_t *ch)
{
    return add_auth(sip, a, c != nullptr, ct, ch, true);
}

// ---------------------------------------------------------------- REGISTER

extern "C" int build_register_msg(osip_message_t **dest, alias *a, const char *target, const char *dial_digits,
                                  osip_from_t *saved_from)
{
    if (!dest || !a)
        return -1;
    *dest = nullptr;
    // The phone supplies client address, agent name and fallback registrar, so an account that is
    // not attached to one cannot register.
    phone *p = alias_get_phone(a);
    if (!p)
        return -1;
    osip_message_t *sip = nullptr;
    if (osip_message_init(&sip) != 0 || !sip) {
        klog("OSIP message init error!");
        return -1;
    }
    osip_message_set_method(sip, strdup("REGISTER"));
    osip_message_set_version(sip, strdup("SIP/2.0"));

    osip_to_t *target_to = nullptr;
    const char *target_host = nullptr;
    if (target) {
        klog("contact:%s", target);
        // target is parsed as an address and must yield a host. From here on, each failure has to
        // free both target_to and the message.
        if (osip_to_init(&target_to) != 0 || osip_to_parse(target_to, target) != 0 || !target_to->url ||
            !target_to->url->host) {
            klog("contact error!");
            osip_to_free(target_to);
            osip_message_free(sip);
            return -1;
        }
        // Points into target_to, which is why that record is freed only at the very end.
        target_host = target_to->url->host;
    }

    contact *c = get_contact_by_dial_digits(a, dial_digits);
    // The digits given by the caller are used even when no contact matches them; the contact found
    // above then supplies just display name, Call-ID and counter.
    const char *digits = dial_digits ? dial_digits : get_dial_digits(a);
    if (!digits)
        digits = "";

    // The host is chosen in a fixed order: the given target, the account's server, the phone's
    // registrar. An empty string counts as unset, and with none of them there is nowhere to send
    // to.
    const char *ruri_host = target_host;
    if (!ruri_host && a->server && a->server[0])
        ruri_host = a->server;
    if (!ruri_host && p->registrar && p->registrar[0])
        ruri_host = p->registrar;
    if (!ruri_host) {
        klog("server not set!");
        osip_to_free(target_to);
        osip_message_free(sip);
        return -1;
    }
    char buf[512];
    snprintf(buf, sizeof buf, "sip:%s", ruri_host);
    osip_uri_t *ruri = nullptr;
    if (osip_uri_init(&ruri) != 0 || osip_uri_parse(ruri, buf) != 0) {
        osip_uri_free(ruri);
        osip_to_free(target_to);
        osip_message_free(sip);
        return -1;
    }
    // The message owns the URI from this point, so later cleanup must not free it separately.
    osip_message_set_uri(sip, ruri);

    // --reg-mode 1 writes the host resolved to dotted form; that lookup
    // belongs to the media address resolver.
    const char *host = target_host ? target_host : nz(a->home_domain);
    // To and From share this one text. With a name it reads "\"Desk\" <sip:1001@host>", without
    // one "sip:1001@host". The host is the target's or else the home domain, which may differ from
    // the host in the Request-URI.
    if (c && c->display_name && c->display_name[0])
        snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s>", c->display_name, digits, host);
    else
        snprintf(buf, sizeof buf, "sip:%s@%s", digits, host);
    osip_message_set_to(sip, buf);
    // A saved From brings its tag along and is cloned because the caller keeps the original.
    // Otherwise a From is made from the To text and gets a fresh random tag.
    if (saved_from) {
        osip_from_t *copy = nullptr;
        if (osip_from_clone(saved_from, &copy) == 0)
            sip->from = copy;
    } else if (osip_message_set_from(sip, buf) == 0 && sip->from) {
        osip_from_set_tag(sip->from, osip_call_id_new_random());
    }

    // The Call-ID number comes from the contact and is not created here, unlike in
    // number_call_id_and_cseq. Reusing it while the CSeq rises, say 4 to 5, lets a registrar see a
    // refresh of the same registration.
    snprintf(buf, sizeof buf, "%s@%s", c ? nz(c->call_id_number) : "", get_client_ip(p->client_addr));
    osip_message_set_call_id(sip, buf);
    int seq = c ? ++c->cseq : 1;
    snprintf(buf, sizeof buf, "%d REGISTER", seq);
    osip_message_set_cseq(sip, buf);
    sipmsg_add_common(sip, p);

    // Unregistering asks for lifetime 0. With cur_expires 3600 the Contact ends in
    // ";expires=3600", and an Expires header repeats the value unless gi_exp_mode is set. Without
    // a lifetime neither is written and the registrar chooses.
    if (gi_reg_send_star != 1) {
        if (a->state == ALIAS_UNREGISTERING)
            snprintf(buf, sizeof buf, "<sip:%s@%s>;expires=0", digits, nz(p->client_addr));
        else if (a->cur_expires > 0)
            snprintf(buf, sizeof buf, "<sip:%s@%s>;expires=%d", digits, nz(p->client_addr), a->cur_expires);
        else
            snprintf(buf, sizeof buf, "<sip:%s@%s>", digits, nz(p->client_addr));
        osip_message_set_contact(sip, buf);
        if (!gi_exp_mode && (a->cur_expires > 0 || a->state == ALIAS_UNREGISTERING)) {
            snprintf(buf, sizeof buf, "%d", a->state == ALIAS_UNREGISTERING ? 0 : a->cur_expires);
            osip_message_set_header(sip, "Expires", buf);
        }
    }
    if (gi_fast_crypt) {
        const char *mac = getsyscfg("MAC0%-");
        if (mac)
            osip_message_set_header(sip, "MAC", mac);
    }
    osip_message_set_content_length(sip, "0");
    // The result is ignored on purpose of the rule above: without an outbound proxy the request
    // has no Route and goes to the Request-URI's host.
    set_route_by_alias(sip, a);
    osip_to_free(target_to);
    *dest = sip;
    return 0;
}

// ---------------------------------------------------------------- next hop

extern "C" int is_ipaddr(const char *text)
{
    if (!text)
        return -1;
    int n = 0;
    for (const char *s = text; *s; ++s)
        if (*s == '.' || *s == '*')
            ++n;
    return n == 3 ? 0 : -1;
}

// Finds where to send a message, and may rewrite it on the way. *host points into the message and
// must not be freed or outlive it. Call it before the message is turned into text, because the
// strict-route case below changes the Request-URI and the routes.
extern "C" int sipmsg_get_destination(osip_message_t *sip, char **host, int *port)
{
    klog("sipmsg get destination...");
    if (!sip || !host || !port)
        return -1;
    const bool request = sip->sip_method != nullptr;
    int dflt = 5060;
    if (sip->req_uri && sip->req_uri->port)
        dflt = osip_atoi(sip->req_uri->port);
    osip_from_t *route = static_cast<osip_from_t *>(osip_list_get(sip->routes, 0));
    if (route && route->url) {
        osip_uri_param_t *lr = nullptr;
        osip_uri_uparam_get_byname(route->url, "lr", &lr);
        // A first route with lr is a loose router: the message goes there unchanged, on port 5060
        // unless the route names one. A result outside 1 to 65535 is refused.
        if (lr) {
            if (!route->url->host)
                return -1;
            *host = route->url->host;
            *port = route->url->port ? osip_atoi(route->url->port) : 5060;
            return (*port > 0 && *port < 65536) ? 0 : -1;
        }
        // A first route without lr is a strict router, which expects its own address in the
        // Request-URI. The old Request-URI moves to the end of the routes so the last proxy can
        // restore it, the first route becomes the Request-URI, and then that route is dropped.
        if (request && sip->req_uri) {
            char *text = nullptr;
            if (osip_uri_to_str(sip->req_uri, &text) != 0 || !text) {
                klog("set route error!");
                return -1;
            }
            size_t n = strlen(text) + 3;
            char *r = static_cast<char *>(malloc(n));
            if (!r) {
                osip_free(text);
                return -1;
            }
            snprintf(r, n, "<%s>", text);
            osip_free(text);
            int rc = osip_message_set_route(sip, r);
            free(r);
            if (rc != 0) {
                klog("set route error!");
                return -1;
            }
            // The route's URI is cloned before the old Request-URI is freed and before the route
            // that holds it is removed.
            osip_uri_t *copy = nullptr;
            if (osip_uri_clone(route->url, &copy) != 0) {
                klog("clone uri error!");
                return -1;
            }
            osip_uri_free(sip->req_uri);
            sip->req_uri = copy;
            osip_list_remove(sip->routes, 0);
            osip_from_free(route);
            osip_message_force_update(sip);
        }
    }
    // A response without a loose route returns 0 with host and port untouched, so the caller must
    // have set them beforehand or take the address from elsewhere.
    if (!request) {
        klog("message is response!");
        return 0;
    }
    if (!sip->req_uri || !sip->req_uri->host)
        return -1;
    *host = sip->req_uri->host;
    if (gi_p2p && is_ipaddr(sip->req_uri->username) == 0)
        *host = sip->req_uri->username;
    *port = sip->req_uri->port ? osip_atoi(sip->req_uri->port) : dflt;
    return (*port > 0 && *port < 65536) ? 0 : -1;
}

// ---------------------------------------------------------------- routes of dialogs and answers

namespace {

// The group test skips groups that do not know the number, then the account itself is looked up.
// Groups are tried in list order and the first match wins.
alias *alias_by_user(phone *p, const char *user)
{
    if (!p || !user)
        return nullptr;
    for (klist_item *g = p->groups.head; g; g = g->next) {
        group *gr = static_cast<group *>(g->item);
        if (group_search_by_alias(gr, user) != 0)
            continue;
        alias *a = static_cast<alias *>(klist_search_ex(&gr->aliases, user, alias_search_by_dial_digits));
        if (a)
            return a;
    }
    return nullptr;
}

bool has_outbound(const alias *a) { return a && a->s_outbound_proxy && a->s_outbound_proxy[0]; }

// -1 means no matching account or no outbound proxy, which is what lets set_route go on to its
// second candidate.
int route_for_user(osip_message_t *sip, phone *p, const char *user)
{
    alias *a = alias_by_user(p, user);
    if (!has_outbound(a))
        return -1;
    set_route_by_alias(sip, a);
    klog("ls_user_name:%s", user);
    return 0;
}

const char *ruri_user(osip_message_t *m) { return m && m->req_uri ? m->req_uri->username : nullptr; }

} // namespace

// In a request of our own the From user is the local account. For a message tied to an incoming
// request, the local account is instead the user of that request's Request-URI, so that is tried
// second.
extern "C" int set_route(osip_message_t *sip, phone *p, osip_message_t *request)
{
    if (!sip)
        return -1;
    const char *from_user = sip->from && sip->from->url ? sip->from->url->username : nullptr;
    if (route_for_user(sip, p, from_user) == 0)
        return 0;
    return request ? route_for_user(sip, p, ruri_user(request)) : -1;
}

// For answers: their From names the remote party, so just the Request-URI user of the request can
// lead to the local account.
extern "C" int set_route2(osip_message_t *sip, phone *p, osip_message_t *request)
{
    if (!sip || !request)
        return -1;
    return route_for_user(sip, p, ruri_user(request));
}

// ---------------------------------------------------------------- out-of-dialog requests and answers

namespace {

int new_message(osip_message_t **dest)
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
int new_request_like(const osip_message_t *old, const char *method, osip_message_t **dest)
{
    *dest = nullptr;
    osip_message_t *sip = nullptr;
    if (osip_message_init(&sip) != 0 || !sip)
        return -1;
    // CSeq, Via, routes and body are deliberately absent from the copy: a retry is a new
    // transaction, and the callers add a raised CSeq and a new Via.
    osip_message_set_method(sip, strdup(method));
    osip_message_set_version(sip, strdup("SIP/2.0"));
    osip_uri_t *uri = nullptr;
    if (old->req_uri)
        osip_uri_clone(old->req_uri, &uri);
    osip_message_set_uri(sip, uri);
    if (old->to)
        osip_from_clone(old->to, &sip->to);
    if (old->from)
        osip_from_clone(old->from, &sip->from);
    if (old->call_id)
        osip_call_id_clone(old->call_id, &sip->call_id);
    *dest = sip;
    return 0;
}

// The host a request is sent to: the account's server, else the phone's registrar. Null means
// neither is set, and the builders then give up.
const char *server_of(alias *a, phone *p)
{
    if (a->server && a->server[0])
        return a->server;
    if (p->registrar && p->registrar[0])
        return p->registrar;
    return nullptr;
}

// The host in the account's public address, as opposed to the one it is sent to by server_of. The
// home domain wins, and the result is never null.
const char *host_of(alias *a)
{
    return (a->home_domain && a->home_domain[0]) ? a->home_domain : nz(a->server);
}

contact *number_of(alias *a, contact *c) { return c ? c : static_cast<contact *>(klist_first(&a->contacts)); }

// Method, version, Request-URI "sip:<user@>host"; 0 or -1.
int start_request(osip_message_t *sip, const char *method, const char *user, const char *host)
{
    // On failure method and version are already set, so the caller must free the message and not
    // reuse it. A null user leaves out the user and the @, while an empty one gives "sip:@host".
    osip_message_set_method(sip, strdup(method));
    osip_message_set_version(sip, strdup("SIP/2.0"));
    char buf[512];
    if (user)
        snprintf(buf, sizeof buf, "sip:%s@%s", user, host);
    else
        snprintf(buf, sizeof buf, "sip:%s", host);
    osip_uri_t *uri = nullptr;
    if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, buf) != 0) {
        osip_uri_free(uri);
        return -1;
    }
    osip_message_set_uri(sip, uri);
    return 0;
}

// "\"name\" <sip:digits@host>" or "sip:digits@host".
std::string own_address(contact *c, const char *host)
{
    char buf[512];
    if (c && c->display_name && c->display_name[0])
        snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s>", c->display_name, nz(c->dial_digits), host);
    else
        snprintf(buf, sizeof buf, "sip:%s@%s", c ? nz(c->dial_digits) : "", host);
    return buf;
}

// Takes ownership of tag: it goes into the From or is freed when the From cannot be set. A null
// tag asks for a random one.
void set_from_with_tag(osip_message_t *sip, const std::string &text, char *tag)
{
    if (osip_message_set_from(sip, text.c_str()) == 0 && sip->from)
        osip_from_set_tag(sip->from, tag ? tag : osip_call_id_new_random());
    else
        free(tag);
}

// The Call-ID number is made on first use and then kept in the contact, so later requests of this
// number share it and continue one counter. With cseq at 7 the next OPTIONS is "8 OPTIONS" and a
// SUBSCRIBE after it "9 SUBSCRIBE". Without a contact the CSeq is 1.
void number_call_id_and_cseq(osip_message_t *sip, contact *c, phone *p, const char *method)
{
    if (c && !c->call_id_number)
        c->call_id_number = osip_call_id_new_random();
    char buf[256];
    snprintf(buf, sizeof buf, "%s@%s", c ? nz(c->call_id_number) : "", get_client_ip(p->client_addr));
    osip_message_set_call_id(sip, buf);
    snprintf(buf, sizeof buf, "%d %s", c ? ++c->cseq : 1, method);
    osip_message_set_cseq(sip, buf);
}

void own_contact(osip_message_t *sip, contact *c, phone *p)
{
    char buf[320];
    snprintf(buf, sizeof buf, "<sip:%s@%s>", c ? nz(c->dial_digits) : "", nz(p->client_addr));
    osip_message_set_contact(sip, buf);
}

} // namespace

extern "C" int build_response_msg(osip_message_t **dest, osip_message_t *request, phone *p, int status)
{
    if (!dest || !request || !p)
        return -1;
    klog("build response msg !!!!!!!!!!!!!!!!!!");
    osip_message_t *sip = nullptr;
    if (new_message(&sip) != 0)
        return -1;
    osip_message_set_version(sip, strdup("SIP/2.0"));
    osip_message_set_status_code(sip, status);
    osip_message_set_reason_phrase(sip, strdup(get_reason(status)));
    // To, From, Call-ID, CSeq and the Vias must match the request, or the other side cannot assign
    // the answer to its transaction. The To is copied as it stands; no tag is added here.
    if (request->to)
        osip_from_clone(request->to, &sip->to);
    if (request->from)
        osip_from_clone(request->from, &sip->from);
    if (request->call_id)
        osip_call_id_clone(request->call_id, &sip->call_id);
    if (request->cseq)
        osip_cseq_clone(request->cseq, &sip->cseq);
    vias_copy(request, sip);
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);
    osip_message_set_content_length(sip, "0");
    record_routes_copy(request, sip);
    // A missing outbound proxy is only logged, because an answer can do without a Route and follow
    // its Vias.
    if (set_route2(sip, p, request) != 0)
        klog("set route fail!");
    osip_message_force_update(sip);
    *dest = sip;
    return 0;
}

extern "C" int build_options_msg(osip_message_t **dest, alias *a, contact *c)
{
    if (!dest || !a)
        return -1;
    phone *p = alias_get_phone(a);
    if (!p || new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    const char *server = server_of(a, p);
    // Resolved once, so that address, counter and Contact below all refer to the same number.
    c = number_of(a, c);
    if (!server) {
        klog("server not set!");
        // The message was already stored in *dest, so the pointer is cleared to keep the caller
        // from freeing it a second time.
        osip_message_free(sip);
        *dest = nullptr;
        return -1;
    }
    // With gi_link_test the Request-URI names just the server, and otherwise the account's own
    // number at that server.
    if (start_request(sip, "OPTIONS", gi_link_test ? nullptr : (c ? nz(c->dial_digits) : ""), server) != 0) {
        osip_message_free(sip);
        *dest = nullptr;
        return -1;
    }
    const std::string addr = own_address(c, host_of(a));
    osip_message_set_to(sip, addr.c_str());
    set_from_with_tag(sip, addr, nullptr);
    number_call_id_and_cseq(sip, c, p, "OPTIONS");
    sipmsg_add_common(sip, p);
    own_contact(sip, c, p);
    set_route_by_alias(sip, a);
    return 0;
}

namespace {

// Shared by the first SUBSCRIBE and its retry after a challenge, so both ask for the same lifetime
// and accept the same body type. It comes after the CSeq and before any credentials.
void subscribe_common(osip_message_t *sip, alias *a, contact *c, phone *p, const char *event)
{
    sipmsg_add_common(sip, p);
    own_contact(sip, c, p);
    osip_message_set_header(sip, "Event", event);
    char buf[32];
    snprintf(buf, sizeof buf, "%d", a->sub_expires);
    osip_message_set_header(sip, "Expires", buf);
    osip_message_set_accept(sip, "application/simple-message-summary");
    osip_message_set_content_length(sip, "0");
    set_route_by_alias(sip, a);
}

} // namespace

extern "C" int build_subscribe_msg(osip_message_t **dest, alias *a, const char *event)
{
    if (!dest || !a)
        return -1;
    phone *p = alias_get_phone(a);
    if (!p || new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    const char *server = server_of(a, p);
    contact *c = number_of(a, nullptr);
    if (!server || start_request(sip, "SUBSCRIBE", c ? nz(c->dial_digits) : "", server) != 0) {
        if (!server)
            klog("server not set!");
        osip_message_free(sip);
        *dest = nullptr;
        return -1;
    }
    const std::string addr = own_address(c, host_of(a));
    osip_message_set_to(sip, addr.c_str());
    // With a stored remote tag the SUBSCRIBE refreshes the existing subscription; without one it
    // opens a new one. The tag is copied, at most 32 characters, because the To frees its own.
    if (a->sub_to_tag && sip->to)
        osip_to_set_tag(sip->to, strndup(a->sub_to_tag, 32));
    // Created once and kept in the account, so refreshes carry the same From tag and stay in the
    // same subscription dialog.
    if (!a->sub_from_tag)
        a->sub_from_tag = osip_call_id_new_random();
    set_from_with_tag(sip, addr, strndup(nz(a->sub_from_tag), 32));
    // Date: local time of the configured zone, written as GMT.
    time_t now = time(nullptr) + static_cast<time_t>(get_timezone()) * 3600;
    struct tm tm;
    gmtime_r(&now, &tm);
    char date[64];
    strftime(date, sizeof date, "%a,  %d  %b  %Y  %H:%M:%S GMT", &tm);
    osip_message_set_header(sip, "Date", date);
    number_call_id_and_cseq(sip, c, p, "SUBSCRIBE");
    subscribe_common(sip, a, c, p, event ? event : "message-summary");
    return 0;
}

extern "C" int build_subscribe_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a)
{
    if (!old || !answer || !a)
        return -1;
    phone *p = alias_get_phone(a);
    osip_message_t *sip = nullptr;
    if (!p)
        return -1;
    if (new_request_like(old, "SUBSCRIBE", &sip) != 0) {
        klog("sip message init error!");
        return -1;
    }
    contact *c = number_of(a, nullptr);
    char buf[64];
    // The challenged request used up its number, so the retry takes the next one from the same
    // contact counter: 8 becomes 9.
    snprintf(buf, sizeof buf, "%d SUBSCRIBE", c ? ++c->cseq : 1);
    osip_message_set_cseq(sip, buf);
    subscribe_common(sip, a, c, p, "message-summary");

    osip_www_authenticate_t *www = nullptr, *prx = nullptr;
    osip_message_get_www_authenticate(answer, 0, &www);
    osip_message_get_proxy_authenticate(answer, 0, &prx);
    klog("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www), static_cast<void *>(prx));
    // The digest URI is the To address, as for a call.
    if (prx) {
        if (add_auth(sip, a, true, c, prx, true) != 0) {
            klog("add proxy auth error!");
            osip_message_free(sip);
            return -1;
        }
    } else if (www) {
        if (add_auth(sip, a, true, c, www, false) != 0) {
            klog("add www auth error!");
            osip_message_free(sip);
            return -1;
        }
    }
    // sipmsg_send_request owns the message from here, even when it fails, so there must be no free
    // after it. An answer without a challenge sends the request again without credentials.
    return sipmsg_send_request(a, sip) ? 0 : -1;
}

extern "C" int build_message_msg(osip_message_t **dest, alias *a, contact *c, const char *target, const char *text)
{
    if (!dest || !a || !target)
        return -1;
    phone *p = alias_get_phone(a);
    if (!p || new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    const char *server = server_of(a, p);
    // A null contact means the account's first number, which then appears in From and Contact
    // while target is the addressee.
    c = number_of(a, c);
    if (!server || start_request(sip, "MESSAGE", target, server) != 0) {
        if (!server)
            klog("server not set!");
        osip_message_free(sip);
        *dest = nullptr;
        return -1;
    }
    char buf[512];
    snprintf(buf, sizeof buf, "sip:%s@%s", target, host_of(a));
    osip_message_set_to(sip, buf);
    set_from_with_tag(sip, own_address(c, host_of(a)), nullptr);
    number_call_id_and_cseq(sip, c, p, "MESSAGE");
    sipmsg_add_common(sip, p);
    own_contact(sip, c, p);
    set_route_by_alias(sip, a);
    osip_message_set_content_type(sip, "text/plain");
    // The text is cut to 1023 bytes, and the length is taken from the cut copy: a text of 2000
    // bytes is sent with Content-Length 1023. Null text sends an empty body.
    std::string body = text ? std::string(text).substr(0, 1023) : "";
    osip_message_set_body(sip, body.c_str());
    snprintf(buf, sizeof buf, "%zu", body.size());
    osip_message_set_content_length(sip, buf);
    return 0;
}

extern "C" int build_notify_msg2(osip_message_t **dest, alias *a, contact *c, const char *target, const char *event,
                                 const char *content_type, const char *body)
{
    if (!dest || !a || !target)
        return -1;
    phone *p = alias_get_phone(a);
    if (!p || new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    const char *server = server_of(a, p);
    c = number_of(a, c);
    if (!server || start_request(sip, "NOTIFY", target, server) != 0) {
        if (!server)
            klog("server not set!");
        osip_message_free(sip);
        *dest = nullptr;
        return -1;
    }
    const std::string addr = own_address(c, host_of(a));
    osip_message_set_to(sip, addr.c_str());
    set_from_with_tag(sip, addr, nullptr);
    number_call_id_and_cseq(sip, c, p, "NOTIFY");
    sipmsg_add_common(sip, p);
    own_contact(sip, c, p);
    set_route_by_alias(sip, a);
    if (event)
        osip_message_set_header(sip, "Event", event);
    // The length is measured from body as a C string, so it must not contain a zero byte. The
    // content type is written only together with a body.
    if (body) {
        char buf[32];
        snprintf(buf, sizeof buf, "%zu", strlen(body));
        osip_message_set_content_length(sip, buf);
        if (content_type)
            osip_message_set_content_type(sip, content_type);
        osip_message_set_body(sip, body);
    } else {
        osip_message_set_content_length(sip, "0");
    }
    return 0;
}

// Hands a request other than INVITE to a new client transaction (NICT). The message is taken over
// in every outcome: the transaction owns it on success and it is freed here on failure, so callers
// must not touch it afterwards. A non-null result means the request is queued for osip, not that
// it has been sent.
extern "C" osip_transaction_t *sipmsg_send_request(alias *a, osip_message_t *sip)
{
    phone *p = alias_get_phone(a);
    osip_transaction_t *tr = nullptr;
    if (!p || !p->osip || osip_transaction_init(&tr, NICT, p->osip, sip) != 0 || !tr) {
        klog("transaction init error!");
        osip_message_free(sip);
        return nullptr;
    }
    // The app record is attached so that whoever later holds just the transaction can get back to
    // the application.
    osip_transaction_set_your_instance(tr, obj_find_parent(a, "app"));
    osip_event_t *ev = osip_new_outgoing_sipmessage(sip);
    if (!ev) {
        osip_message_free(sip);
        // osip already knows the transaction, so it is taken out of its lists and passed to the
        // phone's queue instead of being freed on the spot.
        osip_remove_transaction(p->osip, tr);
        CHECKPOINT();
        phone_trans_queue(p, tr);
        return nullptr;
    }
    // Ties the event to its transaction before it enters that transaction's queue.
    ev->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, ev);
    return tr;
}

// ---------------------------------------------------------------- requests of calls

namespace {

const char kAllow[] = "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";

group *group_of_line(struct line *l) { return static_cast<group *>(obj_find_parent(l, "group")); }

// Looked up here rather than through the call module, so the builders do
// not pull the call record into programs that bring their own.
struct line *line_of_call(call *c) { return c ? static_cast<struct line *>(obj_find_parent(c->hdr.parent, "line")) : nullptr; }

// For logs and header values, where an empty string is easier to handle than a failure. The text
// from osip is released with osip_free, as osip allocated it.
std::string uri_text(const osip_uri_t *u)
{
    char *text = nullptr;
    if (!u || osip_uri_to_str(u, &text) != 0 || !text)
        return "";
    std::string out(text);
    osip_free(text);
    return out;
}

// Gives a URI that the caller owns, or null when the text does not parse; a half-filled record is
// freed here.
osip_uri_t *uri_from_text(const char *text)
{
    osip_uri_t *u = nullptr;
    if (osip_uri_init(&u) != 0 || !u)
        return nullptr;
    if (osip_uri_parse(u, text) != 0) {
        osip_uri_free(u);
        return nullptr;
    }
    return u;
}

void set_mac_header(osip_message_t *sip)
{
    if (!gi_fast_crypt)
        return;
    const char *mac = getsyscfg("MAC0%-");
    if (mac)
        osip_message_set_header(sip, "MAC", mac);
}

// Splits the list at the commas, drops leading spaces and adds one Allow header per method. For
// the last name end is the length of the list, so start passes it and the loop ends.
void set_allow(osip_message_t *sip)
{
    std::string all(kAllow);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string m = all.substr(start, end - start);
        while (!m.empty() && m[0] == ' ')
            m.erase(0, 1);
        if (!m.empty())
            osip_message_set_allow(sip, m.c_str());
        start = end + 1;
    }
}

// A header value cut to its first 127 characters.
void set_header_cut(osip_message_t *sip, const char *name, const char *text)
{
    std::string v(text);
    if (v.size() > 127)
        v.resize(127);
    osip_message_set_header(sip, name, v.c_str());
}

// The user of the message's From URI, or null.
const char *from_user(osip_message_t *sip)
{
    return sip && sip->from && sip->from->url ? sip->from->url->username : nullptr;
}

// The Contact takes its user from the From already in the message, so the From has to be set
// first; otherwise the user part is empty.
void from_user_contact(osip_message_t *sip, phone *p)
{
    char buf[320];
    snprintf(buf, sizeof buf, "<sip:%s@%s>", nz(from_user(sip)), nz(p->client_addr));
    osip_message_set_contact(sip, buf);
}

// A caller name or calling number from the UI, when it can stand both as
// a quoted name and as a URI user; else null (it is then left out, so no
// UI text can add headers or change an address).
const char *ui_user_text(const char *text)
{
    // Empty text counts as absent, and more than 64 characters are refused as a whole instead of
    // being cut, since a cut number would be another number.
    if (!text || !text[0] || strlen(text) > 64)
        return nullptr;
    for (const char *s = text; *s; ++s) {
        // isalnum needs a value in the range of unsigned char. "1001" passes, while "Bob Smith" is
        // refused for its space, as are quotes, angle brackets, @, colon, semicolon and line
        // breaks.
        unsigned char ch = static_cast<unsigned char>(*s);
        if (!isalnum(ch) && !strchr("-_.!~*'()&=+$,/", ch)) {
            klog("UI text left out of the request");
            return nullptr;
        }
    }
    return text;
}

// How the contact's counter follows a dialog that already has a number. With the dialog at 5 and
// the contact at 9, both modes send 6; raise then leaves the contact at 10 and set leaves it at 6.
enum class cseq_mode { raise, set };

// The next local CSeq in a dialog; the number's dialog counter follows it.
// The value is kept in the dialog as well, so later requests continue
// from it.
int dialog_next_cseq(osip_dialog_t *d, contact *ct, cseq_mode mode)
{
    int v;
    // -1 marks a dialog in which no local number has been fixed. It starts from the contact's
    // counter, or without a contact one above the remote number: remote 20 gives 21, and an
    // unknown remote number gives 1.
    if (d->local_cseq == -1) {
        if (ct)
            v = ++ct->dialog_cseq;
        else
            v = (d->remote_cseq > 0 ? d->remote_cseq : 0) + 1;
        d->local_cseq = v;
        return v;
    }
    v = ++d->local_cseq;
    if (ct) {
        if (mode == cseq_mode::raise)
            ct->dialog_cseq++;
        else
            ct->dialog_cseq = v;
    }
    return v;
}

void set_cseq(osip_message_t *sip, int number, const char *method)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%d %s", number, method);
    osip_message_set_cseq(sip, buf);
}

// Method, version, Request-URI, To, From and Call-ID of a request inside
// the dialog; 0 or -1.
int dialog_request(osip_message_t *sip, const char *method, osip_dialog_t *d, alias *a)
{
    osip_message_set_method(sip, strdup(method));
    osip_message_set_version(sip, strdup("SIP/2.0"));
    if (request_fill_request_uri_from_dialog(a, sip, d) != 0)
        return -1;
    if (d->remote_uri)
        osip_from_clone(d->remote_uri, &sip->to);
    if (d->local_uri)
        osip_from_clone(d->local_uri, &sip->from);
    if (d->call_id)
        osip_message_set_call_id(sip, d->call_id);
    return 0;
}

// The account chosen for the line's call comes first, and a registered one of the line's group is
// the fallback.
alias *line_account(struct line *l)
{
    if (!l)
        return nullptr;
    if (alias *a = phone_line_call_alias(l))
        return a;
    return get_registered_alias(group_of_line(l));
}

// Frees the message and clears *dest in one step, and returns -1 so that a builder can leave with
// a single return. A null log keeps it silent.
int fail_free(osip_message_t **dest, osip_message_t *sip, const char *log)
{
    if (log)
        klog("%s", log);
    osip_message_free(sip);
    if (dest)
        *dest = nullptr;
    return -1;
}

// The challenge of an answer answered into sip: a proxy challenge first.
// keep: the call that keeps a copy of the credentials, or null.
int answer_challenge(osip_message_t *sip, osip_message_t *answer, alias *a, contact *ct, call *keep)
{
    osip_www_authenticate_t *www = nullptr, *prx = nullptr;
    osip_message_get_www_authenticate(answer, 0, &www);
    osip_message_get_proxy_authenticate(answer, 0, &prx);
    klog("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www), static_cast<void *>(prx));
    // Just one of the two challenges is answered per retry. If the answer holds neither, the
    // request stays unchanged and the result is still 0.
    if (prx) {
        if (add_auth(sip, a, true, ct, prx, true) != 0) {
            klog("add proxy auth error!");
            return -1;
        }
    } else if (www) {
        int r = keep ? add_www_auth(sip, a, keep, ct, www) : add_auth(sip, a, true, ct, www, false);
        if (r != 0) {
            klog("add www auth error!");
            return -1;
        }
    }
    return 0;
}

phone *phone_of_record(void *rec) { return static_cast<phone *>(obj_find_parent(rec, "phone")); }

} // namespace

// The first registered account in list order. With gi_p2p 2 there need not be a registration, so
// the group's first account stands in.
extern "C" alias *get_registered_alias(group *g)
{
    if (!g)
        return nullptr;
    for (klist_item *i = g->aliases.head; i; i = i->next) {
        alias *a = static_cast<alias *>(i->item);
        if (a && a->state == ALIAS_REGISTERED)
            return a;
    }
    return gi_p2p == 2 ? static_cast<alias *>(klist_first(&g->aliases)) : nullptr;
}

// Account ids are offset by two from the index: index 0 looks for i_id 2 and index 3 for i_id 5.
// It compares ids, so the order of the list does not matter.
extern "C" alias *get_alias_by_id(group *g, int index)
{
    if (!g)
        return nullptr;
    for (klist_item *i = g->aliases.head; i; i = i->next) {
        alias *a = static_cast<alias *>(i->item);
        if (a && a->i_id == index + 2)
            return a;
    }
    return nullptr;
}

extern "C" int request_fill_route_from_dialog(osip_message_t *sip, osip_dialog_t *d)
{
    if (!sip || !d)
        return -1;
    for (int pos = 0; !osip_list_eol(d->route_set, pos); ++pos) {
        osip_from_t *r = static_cast<osip_from_t *>(osip_list_get(d->route_set, pos));
        osip_from_t *copy = nullptr;
        if (!r || osip_from_clone(r, &copy) != 0 || !copy) {
            klog("clone route error!");
            return -1;
        }
        // The caller's route set is in Record-Route order, which is the
        // reverse of the path back to the callee.
        osip_list_add(sip->routes, copy, d->type == CALLER ? 0 : -1);
    }
    osip_message_force_update(sip);
    return 0;
}

extern "C" int request_fill_request_uri_from_dialog(alias *a, osip_message_t *sip, osip_dialog_t *d)
{
    if (!sip || !d)
        return -1;
    // The remote Contact is where the other side wants further requests; its From or To address is
    // used as long as no Contact is known.
    const osip_uri_t *target = d->remote_contact_uri && d->remote_contact_uri->url ? d->remote_contact_uri->url
                                                                                    : (d->remote_uri ? d->remote_uri->url
                                                                                                     : nullptr);
    osip_uri_t *uri = nullptr;
    if (gi_ignore_contact && a) {
        char buf[512];
        snprintf(buf, sizeof buf, "sip:%s@%s", target ? nz(target->username) : "", nz(a->proxy));
        klog("Request-url:%s", buf);
        uri = uri_from_text(buf);
    } else if (target) {
        osip_uri_clone(target, &uri);
    }
    if (!uri) {
        klog("clone uri error!");
        return -1;
    }
    // The old URI is freed once the new one exists, so a failure above leaves the message as it
    // was.
    osip_uri_free(sip->req_uri);
    sip->req_uri = uri;
    return 0;
}

// Takes over the remote tag of an answer, which can differ from the known one when a call is
// forked. The tag is held twice, in remote_tag and inside remote_uri, and both must change
// together because dialog_request copies the To from remote_uri. An answer without a tag changes
// nothing, and the result is 0 in all cases.
extern "C" int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *d, osip_message_t *answer)
{
    if (!d || !answer)
        return 0;
    osip_generic_param_t *tag = nullptr;
    if (!answer->to || osip_to_get_tag(answer->to, &tag) != 0 || !tag || !tag->value) {
        klog("no tag in msg!");
        return 0;
    }
    free(d->remote_tag);
    d->remote_tag = strdup(tag->value);
    if (d->remote_uri) {
        osip_generic_param_t *old = nullptr;
        if (osip_from_get_tag(d->remote_uri, &old) == 0 && old) {
            klog("find tag in dialog->remote_uri");
            free(old->value);
            old->value = strdup(tag->value);
        } else {
            klog("tag not found! insert one");
            osip_from_set_tag(d->remote_uri, strdup(tag->value));
        }
    }
    return 0;
}

// ---- INVITE

extern "C" int build_invite_msg(osip_message_t **dest, phone *p, struct line *l, osip_to_t *callee, osip_call_id_t *callid,
                                osip_from_t *from, int anonymous)
{
    if (!dest || !p || !l || !callee || !callee->url)
        return -1;
    if (new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    osip_message_set_method(sip, strdup("INVITE"));
    osip_message_set_version(sip, strdup("SIP/2.0"));

    // The account is chosen in order: the one set for the line's call, a registered one of the
    // group, and in peer-to-peer mode the group's first, registered or not.
    group *g = group_of_line(l);
    alias *a = phone_line_call_alias(l);
    if (!a)
        a = get_registered_alias(g);
    if (!a && gi_p2p && g)
        a = static_cast<alias *>(klist_first(&g->aliases));
    if (!a)
        return fail_free(dest, sip, "alias not found!");

    // To: the callee's address without parameters, display name or tag.
    const osip_uri_t *cu = callee->url;
    osip_to_t *to = nullptr;
    osip_uri_t *tu = nullptr;
    // Both records are freed on failure because neither belongs to the message before the
    // assignments below.
    if (osip_to_init(&to) != 0 || osip_uri_init(&tu) != 0) {
        osip_to_free(to);
        osip_uri_free(tu);
        return fail_free(dest, sip, nullptr);
    }
    tu->scheme = strdup(cu->scheme ? cu->scheme : "sip");
    tu->host = cu->host ? strdup(cu->host) : nullptr;
    tu->username = cu->username ? strdup(cu->username) : nullptr;
    tu->password = cu->password ? strdup(cu->password) : nullptr;
    tu->port = cu->port ? strdup(cu->port) : nullptr;
    to->url = tu;
    sip->to = to;

    // The Replaces of an attended transfer rides in the callee's URI headers.
    for (int pos = 0; !osip_list_eol(cu->headers, pos); ++pos) {
        osip_uri_param_t *h = static_cast<osip_uri_param_t *>(osip_list_get(cu->headers, pos));
        if (h && h->name && h->value && strcasecmp(h->name, "replaces") == 0) {
            osip_message_set_header(sip, h->name, h->value);
            break;
        }
    }

    // The port is written out even when it is the default, so the Request-URI for 1002@host is
    // "sip:1002@host:5060".
    const char *port = cu->port ? cu->port : "5060";
    char buf[512];
    // The callee's parts go into the record as they are, never through a
    // text that is parsed again: a user from a redirect may hold any byte.
    osip_uri_t *ruri = nullptr;
    if (cu->host) {
        if (osip_uri_init(&ruri) == 0 && ruri) {
            ruri->scheme = strdup("sip");
            ruri->username = strdup(nz(cu->username));
            ruri->host = strdup(cu->host);
            ruri->port = strdup(port);
        }
    } else {
        snprintf(buf, sizeof buf, "sip:user@%s", nz(a->proxy));
        ruri = uri_from_text(buf);
        if (ruri) {
            free(ruri->username);
            ruri->username = strdup(nz(cu->username));
        }
    }
    if (!ruri)
        return fail_free(dest, sip, "contact error!");
    klog("Request-url:%s", uri_text(ruri).c_str());
    // Added after the log line and before the URI goes to the message; both strings become the
    // URI's own.
    osip_uri_uparam_add(ruri, strdup("transport"), strdup("udp"));
    osip_message_set_uri(sip, ruri);

    // The call's own number takes precedence over the account's first. A calling number from the
    // UI replaces its digits in From and Contact, but the contact still supplies display name and
    // counter.
    call *cur = phone_line_current_call(l);
    contact *ct = cur && cur->call_contact ? cur->call_contact : static_cast<contact *>(klist_first(&a->contacts));
    const char *pnum = ui_user_text(gs_dial_digits);
    const char *rpid = ui_user_text(phone_line_caller_name(l));
    const char *user = pnum ? pnum : (ct ? nz(ct->dial_digits) : "");
    const char *home = nz(a->home_domain);

    // A given From is cloned with its tag, which together with a given Call-ID lets a new INVITE
    // continue an earlier attempt.
    if (from) {
        osip_from_t *copy = nullptr;
        if (osip_from_clone(from, &copy) == 0)
            sip->from = copy;
    } else {
        // The order decides who is shown. A caller name with gi_remote_pid comes before anonymity;
        // anonymous with gi_pmode 1 hides just the name and keeps the number, and in other modes
        // the number is replaced as well. After that come display name with number and the bare
        // number.
        if (rpid && gi_remote_pid)
            snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s:%s>", rpid, rpid, home, port);
        else if (anonymous && gi_pmode == 1)
            snprintf(buf, sizeof buf, "Anonymous <sip:%s@%s>", user, home);
        else if (anonymous)
            snprintf(buf, sizeof buf, "Anonymous <sip:anonymous@%s>", home);
        else if (ct && ct->display_name && ct->display_name[0])
            snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s:%s;user=phone>", ct->display_name, user, home, port);
        else
            snprintf(buf, sizeof buf, "sip:%s@%s:%s;user=phone", user, home, port);
        if (osip_message_set_from(sip, buf) != 0 || !sip->from)
            return fail_free(dest, sip, "from error!");
        osip_from_set_tag(sip->from, osip_call_id_new_random());
    }
    {
        char *text = nullptr;
        if (sip->from && osip_from_to_str(sip->from, &text) == 0 && text) {
            klog("%s", text);
            osip_free(text);
        }
    }

    if (callid) {
        osip_call_id_clone(callid, &sip->call_id);
    } else {
        char *num = osip_call_id_new_random();
        snprintf(buf, sizeof buf, "%s@%s", nz(num), get_client_ip(p->client_addr));
        free(num);
        osip_message_set_call_id(sip, buf);
    }
    // Calls count with dialog_cseq, apart from the cseq that REGISTER and the other requests
    // outside calls use, so the two sequences do not disturb each other.
    set_cseq(sip, ct ? ++ct->dialog_cseq : 1, "INVITE");

    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
    // rport asks the server to answer to the port the packet came from, which matters behind
    // address translation.
    snprintf(buf, sizeof buf, "SIP/2.0/UDP %s;rport;branch=z9hG4bK%u", nz(p->client_addr),
             static_cast<unsigned>(osip_build_random_number()));
    osip_message_set_via(sip, buf);
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);

    // Written whenever a usable caller name exists, even if the From is anonymous or was given by
    // the caller.
    if (rpid) {
        snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s>;party=calling;screen=no;privacy=off", rpid, rpid, home);
        set_header_cut(sip, "Remote-Party-ID", buf);
    }
    snprintf(buf, sizeof buf, "<sip:%s@%s>", user, nz(p->client_addr));
    osip_message_set_contact(sip, buf);
    set_allow(sip);
    set_route_by_alias(sip, a);
    set_mac_header(sip);

    // A calling number from the UI applies to this one INVITE.
    free(gs_dial_digits);
    gs_dial_digits = nullptr;
    return 0;
}

// ---- 3xx

extern "C" int build_3xx_msg(osip_message_t **dest, osip_message_t *request, alias *a, int status)
{
    if (!dest || !request || !a)
        return -1;
    // The phone supplies just the agent name here, so a missing one is tolerated and the default
    // name is used.
    phone *p = alias_get_phone(a);
    if (new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    osip_message_set_version(sip, strdup("SIP/2.0"));
    osip_message_set_status_code(sip, status);
    osip_message_set_reason_phrase(sip, strdup(get_reason(status)));
    if (request->to)
        osip_from_clone(request->to, &sip->to);
    if (request->from)
        osip_from_clone(request->from, &sip->from);
    if (request->call_id)
        osip_call_id_clone(request->call_id, &sip->call_id);
    if (request->cseq)
        osip_cseq_clone(request->cseq, &sip->cseq);
    vias_copy(request, sip);
    osip_message_set_header(sip, "User-Agent", p && p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);
    osip_message_set_content_length(sip, "0");
    char buf[320];
    // The Contact of a redirect is the new target: a forward number 2000 gives
    // "<sip:2000@server>", and the caller is expected to call that address itself.
    snprintf(buf, sizeof buf, "<sip:%s@%s>", nz(a->forward_number), nz(a->server));
    osip_message_set_contact(sip, buf);
    record_routes_copy(request, sip);
    // The account is known here, so its outbound proxy is used directly without the search by user
    // that build_response_msg needs.
    set_route_by_alias(sip, a);
    osip_message_force_update(sip);
    return 0;
}

// ---- re-INVITE

extern "C" int build_reinvite_msg(osip_message_t **dest, phone *p, struct line *l, alias *a)
{
    if (!dest || !p || !l)
        return -1;
    *dest = nullptr;
    // A re-INVITE changes a running call, so both a current call and its dialog must exist; these
    // checks come before the message is allocated and need no cleanup.
    call *c = phone_line_current_call(l);
    if (!c) {
        klog("current call is empty!");
        return -1;
    }
    osip_dialog_t *d = c->dialog;
    if (!d) {
        klog("dialog is empty");
        return -1;
    }
    contact *ct = c->call_contact ? c->call_contact : (a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr);
    if (new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    if (!a)
        return fail_free(dest, sip, "alias not found!");
    // The null account makes the request follow the remote Contact regardless of
    // gi_ignore_contact.
    if (dialog_request(sip, "INVITE", d, nullptr) != 0)
        return fail_free(dest, sip, nullptr);
    osip_uri_uparam_add(sip->req_uri, strdup("transport"), strdup("udp"));
    // The number is stored in the dialog and copied to the contact, so a BYE after it goes one
    // higher.
    set_cseq(sip, dialog_next_cseq(d, ct, cseq_mode::set), "INVITE");
    sipmsg_add_common(sip, p);
    char buf[512];
    const char *digits = ct ? nz(ct->dial_digits) : "";
    if (const char *rpid = ui_user_text(phone_line_caller_name(l))) {
        snprintf(buf, sizeof buf, "\"%s\"<sip:%s@%s>;party=calling;screen=no;privacy=off", rpid, digits,
                 nz(a->home_domain));
        set_header_cut(sip, "Remote-Party-ID", buf);
    }
    snprintf(buf, sizeof buf, "<sip:%s@%s; transport=udp>", digits, nz(p->client_addr));
    osip_message_set_contact(sip, buf);
    set_mac_header(sip);
    // The routes are those learned by the dialog; the account's outbound proxy is not put in front
    // of them here.
    request_fill_route_from_dialog(sip, d);
    char *text = nullptr;
    if (osip_message_to_str(sip, &text) == 0 && text) {
        klog("Re-invite msg:\n%s", text);
        osip_free(text);
    }
    return 0;
}

// ---- REFER

extern "C" int build_refer_msg(osip_message_t **dest, phone *p, call *c, osip_uri_t *refer_to, const char *replaces,
                               const char *host)
{
    if (!dest || !p)
        return -1;
    *dest = nullptr;
    if (!c) {
        klog("call is empty!");
        return -1;
    }
    osip_dialog_t *d = c->dialog;
    if (!d) {
        klog("dialog is empty");
        return -1;
    }
    if (!refer_to)
        return -1;
    osip_message_t *sip = nullptr;
    if (osip_message_init(&sip) != 0 || !sip) {
        klog("refer message init error!");
        return -1;
    }
    *dest = sip;
    if (dialog_request(sip, "REFER", d, nullptr) != 0)
        return fail_free(dest, sip, nullptr);
    if (host && host[0]) {
        // A transfer to a given host: that host is the target and the To.
        char buf[320];
        snprintf(buf, sizeof buf, "sip:%s", host);
        osip_uri_t *u = uri_from_text(buf);
        if (!u)
            return fail_free(dest, sip, "contact error!");
        // The new URI was parsed first, so the old one is given up only when there is a
        // replacement. To is cleared before it is set anew because the old record has been freed.
        osip_uri_free(sip->req_uri);
        sip->req_uri = u;
        osip_to_free(sip->to);
        sip->to = nullptr;
        osip_message_set_to(sip, buf);
    }
    set_cseq(sip, dialog_next_cseq(d, c->call_contact, cseq_mode::raise), "REFER");
    sipmsg_add_common(sip, p);
    request_fill_route_from_dialog(sip, d);
    from_user_contact(sip, p);

    osip_uri_param_t *have = nullptr;
    // The lookup prevents a second Replaces. Note that the parameter is added to the caller's own
    // refer_to, which therefore still carries it after this call.
    if (replaces && osip_uri_uparam_get_byname(refer_to, "Replaces", &have) != 0)
        osip_uri_uparam_add(refer_to, strdup("Replaces"), strdup(replaces));
    // Angle brackets keep the URI's parameters inside the address.
    std::string target = "<" + uri_text(refer_to) + ">";
    osip_message_set_header(sip, "Refer-to", target.c_str());
    std::string by = "<" + uri_text(sip->from ? sip->from->url : nullptr) + ">";
    osip_message_set_header(sip, "Referred-by", by.c_str());
    // Comes after the dialog's routes, so that an outbound proxy lands at position 0 and becomes
    // the first hop.
    set_route(sip, p, nullptr);
    return 0;
}

extern "C" int build_refer_msg_with_auth(osip_message_t *old, osip_message_t *answer, contact *ct, call *c)
{
    if (!old || !answer || !c)
        return -1;
    osip_dialog_t *d = c->dialog;
    if (!d) {
        klog("dialog is empty");
        return -1;
    }
    // The account is found through the contact. Without one, the phone is reached through the
    // call's parents, and the call's account takes over for sending.
    alias *a = static_cast<alias *>(obj_find_parent(ct, "alias"));
    phone *p = a ? alias_get_phone(a) : phone_of_record(c);
    if (!p)
        return -1;
    osip_message_t *sip = nullptr;
    if (new_request_like(old, "REFER", &sip) != 0) {
        klog("refer message init error!");
        return -1;
    }
    // The retry advances the dialog as well: if the challenged REFER was 6, this one is 7 and the
    // next request in the call 8.
    set_cseq(sip, dialog_next_cseq(d, ct, cseq_mode::raise), "REFER");
    from_user_contact(sip, p);
    sipmsg_add_common(sip, p);
    // The header found belongs to the old message, and setting it copies the text, so the old
    // message can be freed independently.
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(old, "Refer-to", 0, &h) >= 0 && h && h->hvalue)
        osip_message_set_header(sip, "Refer-To", h->hvalue);
    h = nullptr;
    if (osip_message_header_get_byname(old, "Referred-by", 0, &h) >= 0 && h && h->hvalue)
        osip_message_set_header(sip, "Referred-By", h->hvalue);
    osip_message_set_header(sip, "Supported", "replaces");
    // The digest covers the method and the To address, so both must be in place before the
    // challenge is answered.
    if (answer_challenge(sip, answer, a, ct, c) != 0) {
        osip_message_free(sip);
        return -1;
    }
    return sipmsg_send_request(a ? a : c->call_alias, sip) ? 0 : -1;
}

// ---- BYE

extern "C" int build_bye_msg(osip_message_t **dest, phone *p, call *c)
{
    if (!dest || !p)
        return -1;
    if (new_message(dest) != 0) {
        klog("sip msg init error!");
        return -1;
    }
    osip_message_t *sip = *dest;
    if (!c)
        return fail_free(dest, sip, "call is null!");
    osip_dialog_t *d = c->dialog;
    if (!d)
        return fail_free(dest, sip, "dialog is null!");
    // BYE needs an account because, with gi_ignore_contact, its proxy becomes the host of the
    // Request-URI.
    alias *a = line_account(line_of_call(c));
    if (!a)
        return fail_free(dest, sip, "alias not found!");
    if (dialog_request(sip, "BYE", d, a) != 0)
        return fail_free(dest, sip, nullptr);
    set_cseq(sip, dialog_next_cseq(d, c->call_contact, cseq_mode::raise), "BYE");
    sipmsg_add_common(sip, p);
    osip_message_set_content_length(sip, "0");
    request_fill_route_from_dialog(sip, d);
    // Uses the From that dialog_request copied from the dialog, as does the search for the
    // outbound proxy in the next step.
    from_user_contact(sip, p);
    set_route(sip, p, nullptr);
    return 0;
}

// Works from the challenged request alone and needs neither call nor dialog, so it can still
// finish a BYE when the call record is no longer at hand.
extern "C" int build_bye_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a)
{
    if (!old || !answer || !a)
        return -1;
    phone *p = alias_get_phone(a);
    contact *ct = get_contact_from_msg(answer, a);
    if (!ct || !p)
        return -1;
    // The account forgets the challenged transaction before the new one is made. It stays cleared
    // even if the retry fails.
    a->bye_trans = nullptr;
    osip_message_t *sip = nullptr;
    if (new_request_like(old, "BYE", &sip) != 0) {
        klog("sip msg init error!");
        return -1;
    }
    // The number continues from the old request: "3 BYE" is retried as "4 BYE". A missing or
    // negative number counts as 0 and gives 1.
    int n = old->cseq && old->cseq->number ? osip_atoi(old->cseq->number) : 0;
    set_cseq(sip, (n > 0 ? n : 0) + 1, "BYE");
    sipmsg_add_common(sip, p);
    osip_message_set_content_length(sip, "0");
    from_user_contact(sip, p);
    set_route(sip, p, nullptr);
    if (answer_challenge(sip, answer, a, ct, nullptr) != 0) {
        osip_message_free(sip);
        return -1;
    }
    return sipmsg_send_request(a, sip) ? 0 : -1;
}

// ---- ACK

extern "C" int build_ack_msg(osip_message_t **dest, phone *p, call *c)
{
    if (!dest || !p)
        return -1;
    CHECKPOINT();
    if (new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    osip_dialog_t *d = c ? c->dialog : nullptr;
    if (!d)
        return fail_free(dest, sip, "dialog is null!");
    alias *a = line_account(line_of_call(c));
    if (!a)
        return fail_free(dest, sip, "alias not found!");
    if (dialog_request(sip, "ACK", d, a) != 0)
        return fail_free(dest, sip, nullptr);
    // An ACK must carry the number of its INVITE. ack_cseq holds it when the dialog has moved on,
    // for example INVITE 5 with local_cseq already 6. It is used once and then cleared, after
    // which the dialog's number applies.
    set_cseq(sip, c->ack_cseq ? c->ack_cseq : d->local_cseq, "ACK");
    c->ack_cseq = 0;

    char buf[320];
    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
    // The Vias of the last response to the INVITE are repeated when there are any. Otherwise the
    // ACK gets a new Via with a branch of its own.
    osip_message_t *last = c->inv_trans ? c->inv_trans->last_response : nullptr;
    if (last && !osip_list_eol(last->vias, 0)) {
        vias_copy(last, sip);
    } else {
        snprintf(buf, sizeof buf, "SIP/2.0/UDP %s;branch=z9hG4bK%u", nz(p->client_addr),
                 static_cast<unsigned>(osip_build_random_number()));
        osip_message_set_via(sip, buf);
    }
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);
    osip_message_set_content_length(sip, "0");
    request_fill_route_from_dialog(sip, d);
    // An ACK gets no answer and so cannot be challenged and retried; the credentials the proxy
    // accepted for the INVITE have to go along at once. A clone is used because the call keeps its
    // copy.
    if (c->proxy_auth) {
        osip_authorization_t *copy = nullptr;
        if (osip_authorization_clone(c->proxy_auth, &copy) == 0 && copy)
            osip_list_add(sip->proxy_authorizations, copy, 0);
    }
    osip_message_force_update(sip);
    return 0;
}

// ---- CANCEL

extern "C" int build_cancel_msg(osip_message_t **dest, phone *p, call *c)
{
    if (!dest || !p)
        return -1;
    *dest = nullptr;
    if (!c) {
        klog("call not exist");
        return -1;
    }
    if (new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    // There is nothing to cancel without an INVITE transaction, even when inv_msg is set. The
    // transaction's own request is preferred because it is the one that was sent.
    if (!c->inv_trans)
        return fail_free(dest, sip, "invite transaction is null!");
    osip_message_t *inv = c->inv_trans->orig_request ? c->inv_trans->orig_request : c->inv_msg;
    if (!inv)
        return fail_free(dest, sip, "Cannot find orig sip msg!");
    osip_message_set_method(sip, strdup("CANCEL"));
    osip_message_set_version(sip, strdup("SIP/2.0"));
    klog("original sip message: %p", static_cast<void *>(inv));
    if (inv->to)
        osip_from_clone(inv->to, &sip->to);
    if (inv->from)
        osip_from_clone(inv->from, &sip->from);
    osip_uri_t *uri = nullptr;
    if (inv->req_uri)
        osip_uri_clone(inv->req_uri, &uri);
    osip_message_set_uri(sip, uri);
    klog("uri:%s", uri ? nz(uri->host) : "");
    if (inv->call_id)
        osip_call_id_clone(inv->call_id, &sip->call_id);
    // CANCEL repeats the number of the INVITE and changes just the method: "5 INVITE" is cancelled
    // by "5 CANCEL". No counter is raised.
    set_cseq(sip, inv->cseq && inv->cseq->number ? osip_atoi(inv->cseq->number) : 0, "CANCEL");
    char buf[32];
    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
    // Just the top Via is copied, since its branch is how a server matches the CANCEL with the
    // INVITE. A new branch would match nothing, so a missing Via is a failure.
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(inv->vias, 0));
    osip_via_t *copy = nullptr;
    if (!via || osip_via_clone(via, &copy) != 0 || !copy)
        return fail_free(dest, sip, "something wrong!");
    osip_list_add(sip->vias, copy, -1);
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);
    osip_message_set_content_length(sip, "0");
    // The routes are those of the INVITE in the same order, so the CANCEL passes through the same
    // proxies. For that reason set_route is not called here.
    for (int pos = 0; !osip_list_eol(inv->routes, pos); ++pos) {
        osip_from_t *r = static_cast<osip_from_t *>(osip_list_get(inv->routes, pos));
        osip_from_t *rc = nullptr;
        if (r && osip_from_clone(r, &rc) == 0)
            osip_list_add(sip->routes, rc, -1);
    }
    osip_message_force_update(sip);
    return 0;
}

// ---- NOTIFY of a transfer

extern "C" int build_notify_msg(osip_message_t **dest, phone *p, call *c, const char *event, const char *state,
                                const char *body)
{
    if (!dest || !p)
        return -1;
    if (new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    osip_dialog_t *d = c ? c->dialog : nullptr;
    if (!d)
        return fail_free(dest, sip, "dialog is null!");
    // The NOTIFY reports on a transfer inside the call's dialog, so it takes To, From and Call-ID
    // from there, unlike build_notify_msg2, which starts from the account.
    if (dialog_request(sip, "NOTIFY", d, nullptr) != 0)
        return fail_free(dest, sip, nullptr);
    set_cseq(sip, dialog_next_cseq(d, c->call_contact, cseq_mode::set), "NOTIFY");
    sipmsg_add_common(sip, p);
    request_fill_route_from_dialog(sip, d);
    from_user_contact(sip, p);
    if (event)
        osip_message_set_header(sip, "Event", event);
    if (state)
        osip_message_set_header(sip, "Subscription-State", state);
    // The body is a piece of a SIP message such as a status line, hence message/sipfrag. Without a
    // body the length is written as 0 and no type is given.
    if (body) {
        char buf[32];
        snprintf(buf, sizeof buf, "%zu", strlen(body));
        osip_message_set_content_length(sip, buf);
        osip_message_set_content_type(sip, "message/sipfrag");
        osip_message_set_body(sip, body);
    } else {
        osip_message_set_content_length(sip, "0");
    }
    set_route(sip, p, nullptr);
    return 0;
}

// ---- INFO

extern "C" int build_info_msg(osip_message_t **dest, struct line *l, const char *content_type)
{
    if (!dest || !l)
        return -1;
    *dest = nullptr;
    // INFO belongs to the line's current call; without a dialog or phone it returns with *dest
    // null and nothing allocated.
    call *c = phone_line_current_call(l);
    osip_dialog_t *d = c ? c->dialog : nullptr;
    phone *p = phone_of_record(l);
    if (!d || !p)
        return -1;
    if (new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    if (dialog_request(sip, "INFO", d, nullptr) != 0)
        return fail_free(dest, sip, nullptr);
    sipmsg_add_common(sip, p);
    // The From user is needed to find the account, so a dialog whose local address has no user is
    // refused.
    if (!sip->from || !sip->from->url)
        return fail_free(dest, sip, " no uri in msg");
    const char *user = sip->from->url->username;
    if (!user)
        return fail_free(dest, sip, "user name not found!");
    // The account is searched by the number the call was made with, so the right one is found in a
    // group with several; the line's call account is the fallback.
    group *g = group_of_line(l);
    alias *a = g ? static_cast<alias *>(klist_search_ex(&g->aliases, user, alias_search_by_dial_digits)) : nullptr;
    if (!a)
        a = phone_line_call_alias(l);
    if (!a)
        return fail_free(dest, sip, "alias not found!");
    contact *ct = c->call_contact ? c->call_contact : static_cast<contact *>(klist_first(&a->contacts));
    char buf[320];
    snprintf(buf, sizeof buf, "<sip:%s@%s>", ct ? nz(ct->dial_digits) : "", nz(p->client_addr));
    osip_message_set_contact(sip, buf);
    // Set after the contact is known, because its dialog counter takes over the new number.
    set_cseq(sip, dialog_next_cseq(d, ct, cseq_mode::set), "INFO");
    // The default type announces key presses. Body and Content-Length are not written here, so
    // they are left to whoever uses the message.
    osip_message_set_content_type(sip, content_type ? content_type : "application/dtmf-relay");
    request_fill_route_from_dialog(sip, d);
    set_route(sip, p, nullptr);
    return 0;
}
