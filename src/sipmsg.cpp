#include "sipmsg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "digest.h"
#include "fastcrypt.h"
#include "gw_random.h"
#include "log.h"
#include "md5.h"
#include "phone.h"
#include "syscfg.h"
#include "options.h"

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
    while (*s >= '0' && *s <= '9' && n < 1000)
        n = n * 10 + (*s++ - '0');
    *ok = true;
    return static_cast<int>(sign == '-' ? -n : n);
}

} // namespace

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

extern "C" const char *get_reason(int code)
{
    for (const reason_map *r = g_reason_map; r->code; ++r)
        if (r->code == code)
            return r->phrase;
    return "Unknown";
}

extern "C" char *osip_call_id_new_random(void)
{
    char *s = static_cast<char *>(malloc(33));
    if (s)
        snprintf(s, 33, "%u", static_cast<unsigned>(osip_build_random_number()));
    return s;
}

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
            osip_message_append_via(response, text);
            osip_free(text);
        }
        via = nullptr;
    }
    return 0;
}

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
    osip_call_id_set_host(callid, strdup(get_client_ip(p->client_addr)));
    return 0;
}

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
        contact key;
        key.dial_digits = const_cast<char *>(dial_digits);
        contact *c = static_cast<contact *>(klist_search_ex(&a->contacts, &key, contact_cmp));
        if (c)
            return c;
    }
    return static_cast<contact *>(klist_first(&a->contacts));
}

extern "C" phone *alias_get_phone(alias *a) { return static_cast<phone *>(obj_find_parent(a, "phone")); }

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
    if (osip_from_parse(route, buf) != 0 || osip_list_add(sip->routes, route, 0) < 0) {
        osip_from_free(route);
        klog("sip route init error!");
        return -1;
    }
    return 0;
}

static int contact_of(osip_message_t *sip, alias *a, phone *p)
{
    contact *c = a ? a->cur_contact : nullptr;
    if (!c)
        c = a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
    char buf[320];
    snprintf(buf, sizeof buf, "<sip:%s@%s>", c ? nz(c->dial_digits) : "", p ? nz(p->client_addr) : "");
    klog("contact=%s", buf);
    return osip_message_set_contact(sip, buf);
}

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

extern "C" int sipmsg_add_common(osip_message_t *sip, phone *p)
{
    if (!sip || !p)
        return -1;
    char buf[320];
    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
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
    if (!ct)
        return 1;
    if (ct->nc_nonce && strcmp(ct->nc_nonce, nonce) == 0)
        return ++ct->nc;
    free(ct->nc_nonce);
    ct->nc_nonce = strdup(nonce);
    ct->nc = 1;
    return 1;
}

char *quoted(const char *s)
{
    size_t n = strlen(s) + 3;
    char *q = static_cast<char *>(malloc(n));
    if (q)
        snprintf(q, n, "\"%s\"", s);
    return q;
}

} // namespace

extern "C" int create_auth(osip_www_authenticate_t *challenge, osip_message_t *sip, alias *a, call *c,
                           contact *ct, osip_authorization_t **out)
{
    if (!challenge || !sip || !out)
        return -1;
    *out = nullptr;
    char *alg = unq(challenge->algorithm);
    char *qop_opts = unq(challenge->qop_options);
    char *nonce = unq(challenge->nonce);
    char *opaque = unq(challenge->opaque);
    char *realm = unq(challenge->realm);

    const char *qop = nullptr;
    if (qop_opts[0]) {
        if (strncasecmp(qop_opts, "auth-int", 8) == 0)
            qop = "auth-int";
        else if (strncasecmp(qop_opts, "auth", 4) == 0)
            qop = "auth";
    }
    const char *user = ct ? nz(ct->login) : "";
    const char *password = ct ? nz(ct->password) : "";
    const char *method = nz(osip_message_get_method(sip));

    char uri[320];
    if (c) {
        osip_uri_t *to_uri = sip->to ? osip_from_get_url(sip->to) : nullptr;
        snprintf(uri, sizeof uri, "sip:%s@%s", to_uri ? nz(to_uri->username) : "", to_uri ? nz(to_uri->host) : "");
    } else {
        snprintf(uri, sizeof uri, "sip:%s", a ? nz(a->server) : "");
    }

    char cnonce[16] = "";
    char nc[16] = "";
    HASHHEX entity = "";
    if (qop) {
        snprintf(cnonce, sizeof cnonce, "%08x", gw_random_u32());
        snprintf(nc, sizeof nc, "%08x", next_nc(ct, nonce));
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
        osip_authorization_set_auth_type(auth, strdup("Digest"));
        osip_authorization_set_username(auth, quoted(user));
        osip_authorization_set_realm(auth, quoted(realm));
        osip_authorization_set_nonce(auth, quoted(nonce));
        osip_authorization_set_uri(auth, quoted(uri));
        osip_authorization_set_response(auth, quoted(response));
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

namespace {

int add_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *challenge,
             bool proxy)
{
    osip_authorization_t *auth = nullptr;
    if (create_auth(challenge, sip, a, c, ct, &auth) != 0 || !auth) {
        klog("create auth error!");
        return -1;
    }
    osip_list *list = proxy ? sip->proxy_authorizations : sip->authorizations;
    if (osip_list_add(list, auth, 0) < 0) {
        osip_authorization_free(auth);
        return -1;
    }
    osip_message_force_update(sip);
    return 0;
}

} // namespace

// The copy kept in a call for its later requests is the call record's.
extern "C" int add_www_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *ch)
{
    return add_auth(sip, a, c, ct, ch, false);
}

extern "C" int add_www_auth2(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *ch)
{
    return add_auth(sip, a, c, ct, ch, false);
}

extern "C" int add_proxy_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *ch)
{
    int r = add_auth(sip, a, c, ct, ch, true);
    if (r == 0)
        CHECKPOINT();
    return r;
}

extern "C" int add_proxy_auth2(osip_message_t *sip, alias *a, call *c, contact *ct,
                               osip_www_authenticate_t *ch)
{
    return add_auth(sip, a, c, ct, ch, true);
}

// ---------------------------------------------------------------- REGISTER

extern "C" int build_register_msg(osip_message_t **dest, alias *a, const char *target, const char *dial_digits,
                                  osip_from_t *saved_from)
{
    if (!dest || !a)
        return -1;
    *dest = nullptr;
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
        if (osip_to_init(&target_to) != 0 || osip_to_parse(target_to, target) != 0 || !target_to->url ||
            !target_to->url->host) {
            klog("contact error!");
            osip_to_free(target_to);
            osip_message_free(sip);
            return -1;
        }
        target_host = target_to->url->host;
    }

    contact *c = get_contact_by_dial_digits(a, dial_digits);
    const char *digits = dial_digits ? dial_digits : get_dial_digits(a);
    if (!digits)
        digits = "";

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
    osip_message_set_uri(sip, ruri);

    // --reg-mode 1 writes the host resolved to dotted form; that lookup
    // belongs to the media address resolver.
    const char *host = target_host ? target_host : nz(a->home_domain);
    if (c && c->display_name && c->display_name[0])
        snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s>", c->display_name, digits, host);
    else
        snprintf(buf, sizeof buf, "sip:%s@%s", digits, host);
    osip_message_set_to(sip, buf);
    if (saved_from) {
        osip_from_t *copy = nullptr;
        if (osip_from_clone(saved_from, &copy) == 0)
            sip->from = copy;
    } else if (osip_message_set_from(sip, buf) == 0 && sip->from) {
        osip_from_set_tag(sip->from, osip_call_id_new_random());
    }

    snprintf(buf, sizeof buf, "%s@%s", c ? nz(c->call_id_number) : "", get_client_ip(p->client_addr));
    osip_message_set_call_id(sip, buf);
    int seq = c ? ++c->cseq : 1;
    snprintf(buf, sizeof buf, "%d REGISTER", seq);
    osip_message_set_cseq(sip, buf);
    sipmsg_add_common(sip, p);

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
        if (lr) {
            if (!route->url->host)
                return -1;
            *host = route->url->host;
            *port = route->url->port ? osip_atoi(route->url->port) : 5060;
            return (*port > 0 && *port < 65536) ? 0 : -1;
        }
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
