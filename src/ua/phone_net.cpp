// The phone's network set-up: the SIP socket, the local address, the
// keep-alive, STUN and relay timers.
#include "phone.h"
#include "transport.h"
#include "transport_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "avscrypt.h"
#include "et263_encrypt.h"
#include "fastcrypt.h"
#include "gw_clock.h"
#include "log.h"
#include "n2c_crypt.h"
#include "phone.h"
#include "rc4.h"
#include "relay.h"
#include <string>

#include "resolv.h"
#include "sipmsg.h"
#include "stun.h"
#include "voscrypt.h"
#include "options.h"

// ---------------------------------------------------------------- socket, address and timers

extern "C" ktimer *phone_timers(phone *p)
{
    // The timers belong to the enclosing app object, not to the phone, so a phone that has no app
    // above it yields null.
    app *a = static_cast<app *>(obj_find_parent(p, "app"));
    return a ? &a->timers : nullptr;
}

// Stores whole seconds from gw_now_ms, the same clock that phone_check_keepalive reads, so the two
// values can be subtracted. A null phone is ignored.
extern "C" void phone_keepalive(phone *p)
{
    if (p)
        p->last_activity = static_cast<time_t>(gw_now_ms() / 1000);
}

namespace {

// "host[:port]" into host and port (dflt without ':'); false when empty.
bool split_host(const char *text, char *host, size_t n, int *port, int dflt)
{
    if (!text || !*text)
        return false;
    const char *c = strchr(text, ':');
    size_t len = c ? static_cast<size_t>(c - text) : strlen(text);
    // An empty host such as ":5070" is refused, and so is one of n or more characters, because one
    // byte is needed for the terminator.
    if (len == 0 || len >= n)
        return false;
    memcpy(host, text, len);
    host[len] = '\0';
    *port = dflt;
    if (c) {
        // "host:5070" gives host and 5070. "host:" gives 0 from strtol and is refused rather than
        // falling back to dflt, as is 70000, which no 16-bit port can hold.
        long v = strtol(c + 1, nullptr, 10);
        if (v <= 0 || v > 65535)
            return false;
        *port = static_cast<int>(v);
    }
    return true;
}

// Sends through the app's socket list on the phone's SIP socket, so phone_create_socket must have
// set sip_sock first. The result is that of the send call, or -1 without an app.
int send_to_host(phone *p, const char *data, int length, const char *host, int port)
{
    app *a = static_cast<app *>(obj_find_parent(p, "app"));
    if (!a)
        return -1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    // A dotted IPv4 text needs no lookup and is sent at once. Anything else is taken as a name and
    // goes to the call that is also given the phone's resolver.
    if (inet_pton(AF_INET, host, &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        return ksock_sendto(&a->socks, p->sip_sock, data, length, reinterpret_cast<struct sockaddr *>(&sin),
                            sizeof sin);
    }
    return ksock_dns_sendto(&a->socks, p->sip_sock, data, length, host, static_cast<uint16_t>(port), p->resolver);
}

} // namespace

// Finds the server, then lets the kernel pick the local address that reaches it. Returns -2 for a
// null phone or when no server is configured, -1 when a configured one cannot be parsed, resolved
// or reached, and 0 on success. Run it before phone_create_socket, which without a relay binds to
// the local_addr filled in here.
extern "C" int phone_set_addr(phone *p, resolver *r)
{
    if (!p)
        return -2;
    p->resolver = r;
    // The first non-empty text wins: the outbound proxy, then the registrar, then the first alias
    // with a server. Both loops test server, so they stop at the first find and do not run when
    // one of the phone's own settings was used.
    const char *server = nullptr;
    if (p->outbound_proxy && p->outbound_proxy[0])
        server = p->outbound_proxy;
    else if (p->registrar && p->registrar[0])
        server = p->registrar;
    for (klist_item *g = p->groups.head; g && !server; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n && !server; n = n->next) {
            alias *a = static_cast<alias *>(n->item);
            if (a->server && a->server[0])
                server = a->server;
        }
    if (!server) {
        klog("no proxy or server set (-s, --proxy, --obdproxy; keys SIP_REGISTRAR, SIP_PROXY, SIP_CONTACT%%d_SERVER)");
        return -2;
    }
    klog("server: %s", server);
    char host[256];
    int port = 5060;
    if (!split_host(server, host, sizeof host, &port, 5060)) {
        klog("get server domain %s error!", server);
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &sin.sin_addr) != 1) {
        uint32_t addr = 0;
        // The lookup is made here and now, since the address is needed for the connect below. The
        // value goes into s_addr without htonl, so the resolver has to deliver it in network byte
        // order.
        if (!r || resolver_instant_go(r, host, &addr, 10) != 0) {
            klog("get server domain %s error!", host);
            return -1;
        }
        sin.sin_addr.s_addr = addr;
    }
    // This socket is a probe. Connecting a UDP socket sends no packet, but it makes the kernel
    // choose a route and with it a source address, which getsockname then reads. It is closed on
    // each path after that.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        klog("socket create error:%s", strerror(errno));
        return -1;
    }
    int prio = 6;
    setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) {
        klog("connect error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    // Stored after the connect has succeeded, so a failed call leaves the previous server address
    // in place.
    p->server_addr = sin;
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
        klog("get sock error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    memset(&p->local_addr, 0, sizeof p->local_addr);
    p->local_addr.sin_family = AF_INET;
    p->local_addr.sin_addr = local.sin_addr;
    // The address comes from the probe but the port does not: the probe got a temporary one, while
    // SIP has to be bound to the configured sip_port.
    p->local_addr.sin_port = htons(static_cast<uint16_t>(p->sip_port));
    // client_addr is the text put into Via and Contact. With port forwarding on, or when a value
    // is already set, it is left alone so that the local address does not replace it.
    if (!p->port_forward && !p->client_addr) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
        char buf[64];
        snprintf(buf, sizeof buf, "%s:%d", ip, p->sip_port);
        p->client_addr = strdup(buf);
    }
    return 0;
}

// Without a relay it opens and binds a socket of its own; with one it adopts the relay's socket
// and address. Both ways end with sip_sock set, registered in socks and the groups told through
// group_connect_ui.
extern "C" int phone_create_socket(phone *p, klist *socks)
{
    if (!p || !socks)
        return -1;
    if (!p->relay) {
        // Handlers run on poll readiness; never block the loop.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            klog("socket create error:%s", strerror(errno));
            return -1;
        }
        int prio = 6;
        setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &p->local_addr.sin_addr, ip, sizeof ip);
        klog("%s:%d", ip, ntohs(p->local_addr.sin_port));
        // local_addr must hold the address and port from phone_set_addr by now. On failure the
        // descriptor is closed and sip_sock keeps its old value.
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&p->local_addr), sizeof p->local_addr) != 0) {
            klog("socket bind error:%s", strerror(errno));
            close(fd);
            return -1;
        }
        p->sip_sock = fd;
    } else {
        // The descriptor comes from the relay and is not opened or bound here. The address the
        // relay reports then replaces local_addr, sip_port and client_addr, so messages built
        // later carry the relay's address instead of the local one.
        p->sip_sock = relay_socket_no(p->relay);
        struct sockaddr_in sin;
        socklen_t len = sizeof sin;
        memset(&sin, 0, sizeof sin);
        relay_getsockname(p->relay, reinterpret_cast<struct sockaddr *>(&sin), &len);
        p->local_addr = sin;
        p->sip_port = ntohs(sin.sin_port);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
        char buf[64];
        snprintf(buf, sizeof buf, "%s:%d", ip, p->sip_port);
        // The text from phone_set_addr may still be here. It is freed before the new copy takes
        // its place.
        free(p->client_addr);
        p->client_addr = strdup(buf);
    }
    // Zero leaves the system's default type of service.
    if (gi_tos)
        setsockopt(p->sip_sock, IPPROTO_IP, IP_TOS, &gi_tos, sizeof gi_tos);
    // Registration comes after the bind or the relay set-up, because it needs the final
    // descriptor. The app is handed over as the handlers' context.
    ksock_register(socks, p->sip_sock, transport_send, transport_recv, transport_error, obj_find_parent(p, "app"));
    klist_do(&p->groups, nullptr, group_connect_ui);
    return 0;
}

// Each step runs only while rc is still 0, so the first failure skips the later timers and ends in
// -1. Timers that were already set stay set.
extern "C" int phone_set_timer(phone *p, ktimer *timers)
{
    if (!p || !timers)
        return -1;
    // keepalive_exp is in seconds and the timer takes milliseconds: 30 becomes 30000.
    int rc = ktimer_set(timers, keepalive_exp * 1000, phone_check_keepalive, p);
    // With a STUN server set, the STUN timer is started and the groups are neither connected nor
    // registered here. Without one they are started at once, and the subscriptions follow if mwi
    // is on.
    if (rc == 0 && p->stun_server) {
        rc = ktimer_set(timers, 3000, phone_stun, p);
    } else if (rc == 0) {
        klist_do(&p->groups, nullptr, group_connect_mg);
        klist_do(&p->groups, timers, group_register);
        if (p->mwi)
            klist_do(&p->groups, timers, group_subscriber);
    }
    if (rc == 0 && p->relay)
        rc = ktimer_set(timers, 30000, phone_relay, p);
    if (rc != 0) {
        klog("set timer error!");
        return -1;
    }
    return 0;
}

// Sends a small packet to the server of each alias when the phone has been idle for keepalive_exp
// seconds. It returns 1 on each path, whether or not anything was sent.
extern "C" int phone_check_keepalive(void *v)
{
    phone *p = static_cast<phone *>(v);
    if (!p)
        return 1;
    if (gi_no_keepalive) {
        klog("no keepalive!");
        return 1;
    }
    const time_t now = static_cast<time_t>(gw_now_ms() / 1000);
    // With keepalive_exp 30 and the last activity at second 100, a tick at 120 gives 20 and sends
    // nothing, while a tick at 150 gives 50 and sends.
    if (now - p->last_activity < keepalive_exp) {
        klog("no need to keepalive!");
        return 1;
    }
    klog("UDP keepalive!");
    static const char ka[3] = {'\r', '\n', '\0'};
    for (klist_item *g = p->groups.head; g; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n; n = n->next) {
            alias *a = static_cast<alias *>(n->item);
            char host[256];
            int port;
            // Aliases without a server, or with one that does not parse, are skipped and the loop
            // goes on. Aliases that share a server each cause a packet to it.
            if (a->server && split_host(a->server, host, sizeof host, &port, 5060))
                send_to_host(p, ka, sizeof ka, host, port);
        }
    // The sending counts as activity, so the idle time starts again from here.
    phone_keepalive(p);
    return 1;
}

// Builds a plain binding request, without user name or password, and sends it from the SIP socket,
// so the server sees the address mapping that SIP traffic uses. The port is 3478 unless the
// setting names one.
extern "C" int phone_stun(void *v)
{
    phone *p = static_cast<phone *>(v);
    if (!p || !p->stun_server)
        return 1;
    klog("stun msg sending!");
    char host[256];
    int port;
    if (!split_host(p->stun_server, host, sizeof host, &port, 3478))
        return 1;
    klog("STUN server:%s, gs_buffer:%s", host, p->stun_server);
    StunMessage req;
    memset(&req, 0, sizeof req);
    StunAtrString none;
    memset(&none, 0, sizeof none);
    stunBuildReqSimple(&req, &none, false, false, 0);
    char buf[2048];
    unsigned len = stunEncodeMessage(&req, buf, sizeof buf, &none, true);
    if (len == 0)
        return 1;
    // The id is kept and stun_sent raised before the send, so both are in place by the time an
    // answer can arrive.
    memcpy(p->stun_id, req.msgHdr.id.octet, sizeof p->stun_id);
    p->stun_sent = 1;
    send_to_host(p, buf, static_cast<int>(len), host, port);
    return 1;
}

// A negative keep-alive result from the relay ends the whole process, not just this phone.
extern "C" int phone_relay(void *v)
{
    phone *p = static_cast<phone *>(v);
    if (p && p->relay && relay_keepalive(p->relay) < 0)
        exit(-1);
    return 1;
}

// ---------------------------------------------------------------- host texts to addresses

namespace {

// Longest host text handed to the resolver (a DNS name has at most 253).
constexpr size_t kMaxHost = 255;

// The resolver given to phone_set_addr comes first, then the app's. Null means that names cannot
// be looked up, and callers test for it.
resolver *resolver_of(phone *p)
{
    if (!p)
        return nullptr;
    if (p->resolver)
        return p->resolver;
    app *a = static_cast<app *>(obj_find_parent(p, "app"));
    return a ? a->resolver : nullptr;
}

bool dotted(const char *host, in_addr *out) { return host && inet_pton(AF_INET, host, out) == 1; }

} // namespace

// Writes just the address part of sin; family and port stay as they were. When nothing is found
// sin is left unchanged, so a caller that wants to notice this zeroes it first, as
// build_register_msg does.
extern "C" void sdp_c_addr_resolver(phone *p, const char *host, sockaddr_in *sin, alias *a)
{
    if (!sin || !host)
        return;
    in_addr ad{};
    if (dotted(host, &ad)) {
        sin->sin_addr = ad;
        return;
    }
    resolver *r = resolver_of(p);
    // The count stops one past the limit, so an overlong text is recognised without being read to
    // its end.
    size_t hl = strnlen(host, kMaxHost + 1);
    if (r && hl > 0 && hl <= kMaxHost) {
        uint32_t v = resolver_lookup(r, host);
        // A lookup result of 0 means not known yet, and then a direct query is made. A failed
        // query resets v, so the test below sees one single sign of failure.
        if (v == 0 && resolver_instant_go(r, host, &v, 5) != 0)
            v = 0;
        if (v != 0) {
            sin->sin_addr.s_addr = v;
            return;
        }
    }
    klog("get server domain %s error!", hl <= kMaxHost ? host : "(too long)");
    // The host could not be resolved, so the account's proxy, or its server when the proxy is
    // empty, stands in for it.
    const char *proxy = a ? (a->proxy && *a->proxy ? a->proxy : a->server) : nullptr;
    if (!proxy)
        return;
    // The account's proxy text may carry a ":port".
    std::string h(proxy, strcspn(proxy, ":"));
    if (h.empty() || h.size() > kMaxHost)
        return;
    if (dotted(h.c_str(), &ad)) {
        sin->sin_addr = ad;
        return;
    }
    if (r) {
        if (uint32_t v = resolver_lookup(r, h.c_str()))
            sin->sin_addr.s_addr = v;
    }
}
