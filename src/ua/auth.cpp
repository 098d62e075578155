// Digest answers to WWW-Authenticate and Proxy-Authenticate challenges.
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

namespace {

// Turns null into empty text, so that fields missing from a message, account or number can go into
// a format or a hash.
const char *nz(const char *s) { return s ? s : ""; }

} // namespace

// ---------------------------------------------------------------- digest answer

namespace {

// The nonce count of this answer: 1 for a new nonce, one more for each
// further answer to the same nonce.
unsigned next_nc(contact *ct, const char *nonce)
{
    // Without a number there is nowhere to keep a count, so such an answer is numbered 1.
    if (!ct)
        return 1;
    // The first answer to a nonce stores 1; a second answer to the same nonce returns 2, which is
    // sent as 00000002.
    if (ct->nc_nonce && strcmp(ct->nc_nonce, nonce) == 0)
        return ++ct->nc;
    // The number keeps its own copy of the nonce, because make_auth frees the text passed in here
    // once the answer is built.
    free(ct->nc_nonce);
    ct->nc_nonce = strdup(nonce);
    ct->nc = 1;
    return 1;
}

// Returns a heap copy of s between double quotes, or null when memory runs out. The 3 extra bytes
// are two quotes and the end: abc needs 6.
char *quoted(const char *s)
{
    size_t n = strlen(s) + 3;
    char *q = static_cast<char *>(malloc(n));
    if (q)
        snprintf(q, n, "\"%s\"", s);
    return q;
}

} // namespace

namespace {

// The digest URI of the form (SIPMSG_URI_*) for sip; false when it has none.
bool digest_uri(const osip_message_t *sip, alias *a, int form, std::string *uri)
{
    char buf[320];
    // The text comes from the stack's allocator, so it is copied into uri and given back with
    // osip_free.
    if (form == SIPMSG_URI_REQUEST) {
        char *text = nullptr;
        if (!sip->req_uri || osip_uri_to_str(sip->req_uri, &text) != 0 || !text)
            return false;
        *uri = text;
        osip_free(text);
        return true;
    }
    // Takes user and host alone from To, leaving out its port and parameters; a missing part
    // becomes empty text.
    if (form == SIPMSG_URI_TO) {
        osip_uri_t *to = sip->to ? osip_from_get_url(sip->to) : nullptr;
        snprintf(buf, sizeof buf, "sip:%s@%s", to ? nz(to->username) : "", to ? nz(to->host) : "");
    } else {
        snprintf(buf, sizeof buf, "sip:%s", a ? nz(a->server) : "");
    }
    *uri = buf;
    // Only the request form can fail; the other two fall back to empty parts.
    return true;
}

// The answer to the challenge for sip, with the digest URI of uri_form.
int make_auth(osip_www_authenticate_t *challenge, osip_message_t *sip, alias *a, int uri_form, contact *ct,
              osip_authorization_t **out)
{
    if (!challenge || !sip || !out)
        return -1;
    *out = nullptr;
    std::string uri;
    if (!digest_uri(sip, a, uri_form, &uri))
        return -1;
    // These five unquoted copies belong to this function and are freed at its end, so a return
    // placed in between would leak them.
    char *alg = unq(challenge->algorithm);
    char *qop_opts = unq(challenge->qop_options);
    char *nonce = unq(challenge->nonce);
    char *opaque = unq(challenge->opaque);
    char *realm = unq(challenge->realm);

    // Only the start of the offered list is looked at, and auth-int has to be tested first because
    // auth is its prefix. The list "auth,auth-int" gives auth, "auth-int,auth" gives auth-int, and
    // anything else leaves qop null for an answer without qop fields.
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

    char cnonce[16] = "";
    char nc[16] = "";
    HASHHEX entity = "";
    if (qop) {
        snprintf(cnonce, sizeof cnonce, "%08x", gw_random_u32());
        // Called once per answer, and only with a qop, because the call advances the count. The
        // same text must go into the hash and into the header.
        snprintf(nc, sizeof nc, "%08x", next_nc(ct, nonce));
        // Hash of the first body, or of empty text when there is none. RFC 2617 makes it part of
        // the response for auth-int.
        osip_body_t *body = nullptr;
        osip_message_get_body(sip, 0, &body);
        const char *text = body && body->body ? body->body : "";
        HASH h;
        MD5(text, strlen(text), h);
        CvtHex(h, entity);
    }
    HASHHEX ha1, response;
    DigestCalcHA1(alg, user, realm, password, nonce, cnonce, ha1);
    // The server repeats this calculation from the header fields, so the values hashed here must
    // equal those set below.
    DigestCalcResponse(ha1, nonce, qop ? nc : nullptr, cnonce, qop, method, uri.c_str(), entity, response);
    memset(ha1, 0, sizeof ha1);

    osip_authorization_t *auth = nullptr;
    int rc = -1;
    // The stack's setters keep the pointer they are given, which is why each one gets a heap copy
    // of its own.
    if (osip_authorization_init(&auth) == 0 && auth) {
        osip_authorization_set_auth_type(auth, strdup("Digest"));
        osip_authorization_set_username(auth, quoted(user));
        osip_authorization_set_realm(auth, quoted(realm));
        osip_authorization_set_nonce(auth, quoted(nonce));
        osip_authorization_set_uri(auth, quoted(uri.c_str()));
        osip_authorization_set_response(auth, quoted(response));
        // The algorithm is echoed only when the challenge named one.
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
        // Success is reported only once *out is set; from then on the caller owns the header.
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

// For callers that place the header themselves: on 0 they own *out, on -1 there is nothing to
// free.
extern "C" int create_auth(osip_www_authenticate_t *challenge, osip_message_t *sip, alias *a, int uri_form, contact *ct,
                           osip_authorization_t **out)
{
    return make_auth(challenge, sip, a, uri_form, ct, out);
}

namespace {

int add_auth(osip_message_t *sip, alias *a, int uri_form, contact *ct, osip_www_authenticate_t *challenge, bool proxy)
{
    osip_authorization_t *auth = nullptr;
    if (make_auth(challenge, sip, a, uri_form, ct, &auth) != 0 || !auth) {
        klog("create auth error!");
        return -1;
    }
    // A proxy's challenge is answered in Proxy-Authorization, a server's in Authorization.
    osip_list *list = proxy ? sip->proxy_authorizations : sip->authorizations;
    // The message takes over the header when the insertion succeeds; after a failure it is still
    // ours to free.
    if (osip_list_add(list, auth, 0) < 0) {
        osip_authorization_free(auth);
        return -1;
    }
    // The stack caches the message as text. Without this call the old text, which lacks the
    // credentials, could be sent again.
    osip_message_force_update(sip);
    return 0;
}

} // namespace

extern "C" int add_www_auth(osip_message_t *sip, alias *a, int uri_form, contact *ct, osip_www_authenticate_t *ch)
{
    return add_auth(sip, a, uri_form, ct, ch, false);
}

extern "C" int add_proxy_auth(osip_message_t *sip, alias *a, int uri_form, contact *ct, osip_www_authenticate_t *ch)
{
    int r = add_auth(sip, a, uri_form, ct, ch, true);
    if (r == 0)
        CHECKPOINT();
    return r;
}

// Answers the first proxy challenge if there is one, otherwise the first server challenge, not
// both. An answer that holds no challenge leaves sip as it is and still returns 0.
extern "C" int sipmsg_answer_challenge(osip_message_t *sip, const osip_message_t *answer, alias *a, contact *ct,
                                       int uri_form)
{
    osip_www_authenticate_t *www = nullptr, *prx = nullptr;
    osip_message_get_www_authenticate(answer, 0, &www);
    osip_message_get_proxy_authenticate(answer, 0, &prx);
    klog("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www), static_cast<void *>(prx));
    if (prx) {
        if (add_proxy_auth(sip, a, uri_form, ct, prx) != 0) {
            klog("add proxy auth error!");
            return -1;
        }
    } else if (www) {
        if (add_www_auth(sip, a, uri_form, ct, www) != 0) {
            klog("add www auth error!");
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- whose challenge

extern "C" int sipmsg_same_hop(const char *host, const char *port, const char *configured)
{
    if (!host || !configured || !configured[0])
        return 0;
    const char *c = configured;
    if (strncasecmp(c, "sip:", 4) == 0)
        c += 4;
    // The configured host ends at a port, a parameter or a closing bracket: "sip:pbx:5070" gives
    // pbx. Comparing the lengths first keeps pbx from matching pbx2.
    size_t hl = strcspn(c, ":;>");
    if (hl != strlen(host) || strncasecmp(c, host, hl) != 0)
        return 0;
    long want = 5060;
    if (c[hl] == ':')
        want = strtol(c + hl + 1, nullptr, 10);
    // A missing port counts as 5060 on both sides, so "pbx" matches host pbx with a null port,
    // while "pbx:5070" does not.
    long have = port && port[0] ? strtol(port, nullptr, 10) : 5060;
    return want == have ? 1 : 0;
}

// Returns 1 when the challenge's realm equals the one remembered in server_realm, or when the
// request went to one of the account's three configured hops. The proxy challenge is looked at
// first, as in sipmsg_answer_challenge, so the challenge judged is the one that gets answered.
extern "C" int challenge_is_trusted(alias *a, const osip_message_t *request, const osip_message_t *answer)
{
    if (!a || !request || !answer)
        return 0;
    osip_www_authenticate_t *ch = nullptr;
    osip_message_get_proxy_authenticate(answer, 0, &ch);
    if (!ch)
        osip_message_get_www_authenticate(answer, 0, &ch);
    if (!ch)
        return 0;
    char *realm = unq(ch->realm);
    bool trusted = a->server_realm && strcmp(realm, a->server_realm) == 0;
    if (!trusted) {
        // The hop the request went to: its first Route, else its Request-URI.
        osip_route_t *route = nullptr;
        osip_message_get_route(request, 0, &route);
        const osip_uri_t *hop = route && route->url ? route->url : request->req_uri;
        osip_uri_param_t *lr = nullptr;
        if (route && route->url)
            osip_uri_uparam_get_byname(route->url, "lr", &lr);
        // These choices must stay in step with sipmsg_get_destination; otherwise the host checked
        // here is not the host the request was sent to.
        const char *host = hop ? hop->host : nullptr;
        const char *port = hop ? hop->port : nullptr;
        // As the transport sends it: in peer-to-peer mode a dotted user of
        // the Request-URI is the host it went to.
        if (hop && !lr && gi_p2p && is_ipaddr(hop->username) == 0)
            host = hop->username;
        trusted = sipmsg_same_hop(host, port, a->s_outbound_proxy) || sipmsg_same_hop(host, port, a->proxy) ||
                  sipmsg_same_hop(host, port, a->server);
    }
    if (!trusted)
        klog("challenge of realm %s not answered: not the account's server", realm);
    free(realm);
    return trusted ? 1 : 0;
}

extern "C" int sipmsg_may_answer(alias *a, const osip_message_t *request, const osip_message_t *answer)
{
    if (!a || !request)
        return 0;
    // A request that already carries credentials and is challenged again had them refused.
    // Stopping here keeps the two sides from challenging and answering without end.
    if (!osip_list_eol(request->authorizations, 0) || !osip_list_eol(request->proxy_authorizations, 0)) {
        klog("credentials refused");
        return 0;
    }
    return challenge_is_trusted(a, request, answer);
}
