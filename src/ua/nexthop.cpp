// The next hop of an outgoing message and the route choice of requests
// and answers.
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

// ---------------------------------------------------------------- next hop

extern "C" int is_ipaddr(const char *text)
{
    // Counts separators only, with '*' equal to a dot: 1*2*3*4 has three and gives 0, while 1.2.3
    // has two and gives -1.
    if (!text)
        return -1;
    int n = 0;
    for (const char *s = text; *s; ++s)
        if (*s == '.' || *s == '*')
            ++n;
    return n == 3 ? 0 : -1;
}

// On success *host points into the message, so it must not be freed and ends with the message or
// its next change.
extern "C" int sipmsg_get_destination(osip_message_t *sip, char **host, int *port)
{
    klog("sipmsg get destination...");
    if (!sip || !host || !port)
        return -1;
    const bool request = sip->sip_method != nullptr;
    // Read before the Request-URI may be replaced below: with an original port of 5070 and a first
    // Route that has neither lr nor a port, the message goes to port 5070.
    int dflt = 5060;
    if (sip->req_uri && sip->req_uri->port)
        dflt = osip_atoi(sip->req_uri->port);
    osip_from_t *route = static_cast<osip_from_t *>(osip_list_get(sip->routes, 0));
    if (route && route->url) {
        osip_uri_param_t *lr = nullptr;
        osip_uri_uparam_get_byname(route->url, "lr", &lr);
        // A Route with lr is a loose router: the message goes there and its Request-URI stays as
        // it is.
        if (lr) {
            if (!route->url->host)
                return -1;
            *host = route->url->host;
            *port = route->url->port ? osip_atoi(route->url->port) : 5060;
            return (*port > 0 && *port < 65536) ? 0 : -1;
        }
        // A strict router expects its own address as the Request-URI. The old target is therefore
        // appended as the last Route, and the first Route moves into its place.
        if (request && sip->req_uri) {
            char *text = nullptr;
            if (osip_uri_to_str(sip->req_uri, &text) != 0 || !text) {
                klog("set route error!");
                return -1;
            }
            // Three more bytes for the two angle brackets and the end.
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
            // The old URI is freed only after the clone succeeded, so a failure leaves the message
            // with a valid one.
            osip_uri_free(sip->req_uri);
            sip->req_uri = copy;
            // Removing the entry does not free the element, hence the separate free.
            osip_list_remove(sip->routes, 0);
            osip_from_free(route);
            osip_message_force_update(sip);
        }
    }
    // For an answer without a loose Route, host and port stay untouched, so the caller must have
    // filled them beforehand.
    if (!request) {
        klog("message is response!");
        return 0;
    }
    if (!sip->req_uri || !sip->req_uri->host)
        return -1;
    *host = sip->req_uri->host;
    // In peer-to-peer mode a dialled address stands in the user part, and the message goes
    // straight to it.
    if (gi_p2p && is_ipaddr(sip->req_uri->username) == 0)
        *host = sip->req_uri->username;
    *port = sip->req_uri->port ? osip_atoi(sip->req_uri->port) : dflt;
    return (*port > 0 && *port < 65536) ? 0 : -1;
}

// ---------------------------------------------------------------- routes of dialogs and answers

namespace {

bool has_outbound(const alias *a) { return a && a->s_outbound_proxy && a->s_outbound_proxy[0]; }

int route_for_user(osip_message_t *sip, phone *p, const char *user)
{
    alias *a = phone_search_alias_by_user(p, user, nullptr);
    // An account without an outbound proxy counts as not found, which lets set_route go on to its
    // second choice.
    if (!has_outbound(a))
        return -1;
    set_route_by_alias(sip, a);
    klog("ls_user_name:%s", user);
    return 0;
}

const char *ruri_user(osip_message_t *m) { return m && m->req_uri ? m->req_uri->username : nullptr; }

} // namespace

extern "C" int set_route(osip_message_t *sip, phone *p, osip_message_t *request)
{
    if (!sip)
        return -1;
    // The From user is tried first; if that finds no route, the user the given request was
    // addressed to is tried.
    const char *from_user = sip->from && sip->from->url ? sip->from->url->username : nullptr;
    if (route_for_user(sip, p, from_user) == 0)
        return 0;
    return request ? route_for_user(sip, p, ruri_user(request)) : -1;
}

extern "C" int set_route_by_request_user(osip_message_t *sip, phone *p, osip_message_t *request)
{
    if (!sip || !request)
        return -1;
    return route_for_user(sip, p, ruri_user(request));
}
