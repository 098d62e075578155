// The source of received requests: the Via stamp and the check against the
// configured servers.
#include "source.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "log.h"
#include "options.h"
#include "phone.h"
#include "resolv.h"

namespace {

osip_via_t *top_via(const osip_message_t *sip)
{
    osip_via_t *via = nullptr;
    if (!sip || osip_message_get_via(sip, 0, &via) != 0)
        return nullptr;
    return via;
}

void set_param(osip_via_t *via, const char *name, const char *value)
{
    osip_generic_param_t *p = nullptr;
    if (osip_via_param_get_byname(via, name, &p) == 0 && p) {
        osip_free(p->value);
        p->value = osip_strdup(value);
        return;
    }
    osip_via_param_add(via, osip_strdup(name), osip_strdup(value));
}

// The host of a server setting "[sip:]host[:port]"; empty when none.
std::string host_of(const char *server)
{
    if (!server)
        return "";
    if (strncasecmp(server, "sip:", 4) == 0)
        server += 4;
    return std::string(server, strcspn(server, ":;>"));
}

// A configured name that does not resolve is asked again only after this
// long: every stranger's datagram would otherwise stall the loop for the
// lookup's limit.
const int64_t kFailedServerHoldMs = 30000;

// The address of a server host: dotted, cached, else looked up with a short
// limit (a server's name is normally cached since its first request), and
// not again for a while when that failed.
bool host_address(phone *p, const std::string &host, struct in_addr *addr)
{
    if (host.empty())
        return false;
    if (inet_pton(AF_INET, host.c_str(), addr) == 1)
        return true;
    if (!p->resolver)
        return false;
    uint32_t a = resolver_lookup(p->resolver, host.c_str());
    if (!a && resolver_instant_go_held(p->resolver, host.c_str(), &a, 2, kFailedServerHoldMs) != 0)
        return false;
    addr->s_addr = a;
    return a != 0;
}

} // namespace

extern "C" int transport_stamp_via(osip_message_t *sip, const struct sockaddr_in *from)
{
    if (!sip || !from || sip->status_code != 0 || !sip->sip_method)
        return -1;
    osip_via_t *via = top_via(sip);
    if (!via)
        return -1;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from->sin_addr, ip, sizeof ip);
    osip_generic_param_t *rport = nullptr;
    const bool asked =
        osip_via_param_get_byname(via, "rport", &rport) == 0 && rport && (!rport->value || !rport->value[0]);
    // A "received" the sender wrote itself is replaced: the source is ours to say.
    osip_generic_param_t *received = nullptr;
    const bool claimed = osip_via_param_get_byname(via, "received", &received) == 0 && received;
    if (asked || claimed || !via->host || strcmp(via->host, ip) != 0)
        set_param(via, "received", ip);
    if (asked) {
        char port[8];
        snprintf(port, sizeof port, "%u", static_cast<unsigned>(ntohs(from->sin_port)));
        set_param(via, "rport", port);
    }
    osip_message_force_update(sip);
    return 0;
}

extern "C" const char *request_source_host(const osip_message_t *request)
{
    osip_via_t *via = top_via(request);
    if (!via)
        return nullptr;
    osip_generic_param_t *received = nullptr;
    if (osip_via_param_get_byname(via, "received", &received) == 0 && received && received->value)
        return received->value;
    return via->host;
}

extern "C" int phone_request_trusted(phone *p, const osip_message_t *request)
{
    if (gi_p2p)
        return 1;
    const char *source = request_source_host(request);
    struct in_addr from;
    if (!p || !source || inet_pton(AF_INET, source, &from) != 1)
        return 0;
    if (p->server_addr.sin_family == AF_INET && p->server_addr.sin_addr.s_addr == from.s_addr)
        return 1;
    std::vector<const char *> servers = {p->registrar, p->proxy, p->outbound_proxy};
    for (klist_item *g = p->groups.head; g; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n; n = n->next) {
            alias *a = static_cast<alias *>(n->item);
            servers.insert(servers.end(), {a->server, a->proxy, a->s_outbound_proxy});
        }
    for (const char *s : servers) {
        struct in_addr addr;
        if (host_address(p, host_of(s), &addr) && addr.s_addr == from.s_addr)
            return 1;
    }
    klog("request from %s, which is no configured server", source);
    return 0;
}
