#include "cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "fxo.h"
#include "net_utils.h"
#include "syscfg.h"
#include "utils.h"

namespace {

// The number and state of the line as the attribute lines of a message.
int build(cli *c, const char *name, bool final_newline, char *out, size_t size)
{
    char body[256];
    int state = c->channel ? c->channel->in_use : 0;
    int n = snprintf(body, sizeof(body), "num: %s\nstate: %d%s", c->num, state, final_newline ? "\n" : "");
    if (n < 0 || (size_t)n >= sizeof(body))
        return -1;
    return pack_event(out, size, name, body);
}

int keepalive_timer_cb(void *context) { return keepAlive(static_cast<cli *>(context)); }
int discovery_timer_cb(void *context) { return sendDiscovery(static_cast<cli *>(context)); }

} // namespace

int sendDiscovery(cli *c)
{
    if (!c)
        return -1;
    char buf[UIMSG_MAX_DATAGRAM + 1];
    int n = build(c, "Discovery", false, buf, sizeof(buf));
    int r = -1;
    if (n > 0) {
        ATA_TRACE("%s", buf);
        r = broadcast(c->sock, buf, (size_t)n, 0, GROUP_SVR_PORT);
    }
    if (r < 0)
        ATA_TRACE("Send discovery error.");
    start_timer(c->discovery_timer, -1);
    return r < 0 ? -1 : 0;
}

int keepAlive(cli *c)
{
    if (!c)
        return -1;
    int r = 0;
    if (c->svr_addr_len) {
        char buf[UIMSG_MAX_DATAGRAM + 1];
        int n = build(c, "KeepAlive", true, buf, sizeof(buf));
        if (n > 0) {
            ATA_TRACE("%s", buf);
            if (sendto(c->sock, buf, (size_t)n, 0, (sockaddr *)&c->svr_addr, c->svr_addr_len) < 0) {
                ATA_TRACE("Send start call: %m");
                r = -1;
            }
        } else {
            r = -1;
        }
    }
    start_timer(c->keepalive_timer, -1);
    return r;
}

int cli_callback(void *context, int events, int fd)
{
    auto *c = static_cast<cli *>(context);
    if (!c || !(events & APPFW_EV_READ))
        return 0;
    uimsg msg;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    int r = receive_and_parse_uimsg(fd, &c->reader, &msg, &from, &from_len);
    if (r <= 0)
        return 0;
    if (strncasecmp(msg.name, "Discovery", 9) == 0 && from.sin_family == AF_INET) {
        // A configured server is not replaced by whoever else answers.
        if (c->configured && from.sin_addr.s_addr != c->svr_addr.sin_addr.s_addr) {
            ATA_TRACE("discovery answer from another host ignored");
        } else {
            stop_timer(c->discovery_timer);
            c->svr_addr = from;
            c->svr_addr_len = sizeof(sockaddr_in);
            keepAlive(c);
        }
    }
    uimsg_free(&msg);
    return 0;
}

cli *cli_create(fxo_channel *channel)
{
    if (!channel)
        return nullptr;
    const char *mode = getsyscfg("GROUP_MODE");
    if (!mode || strcmp(mode, "CLI") != 0)
        return nullptr;
    const char *num = getsyscfg("GSM_NUMBER");
    if (!num || !*num)
        return nullptr;
    auto *c = static_cast<cli *>(calloc(1, sizeof(cli)));
    if (!c) {
        ATA_SYSERR();
        return nullptr;
    }
    c->num = strdup(num);
    if (!c->num) {
        ATA_SYSERR();
        free(c);
        return nullptr;
    }
    c->channel = channel;
    c->reader.cursor = c->reader.buf;
    c->sock = socket_init(GROUP_CLI_PORT + channel->line);
    if (c->sock < 0) {
        ATA_LOG(4, "listen sock failed!: %m");
        free(c->num);
        free(c);
        return nullptr;
    }
    register_sock(c->sock, APPFW_EV_READ, c, cli_callback);
    c->keepalive_timer = create_timer(GROUP_KEEPALIVE_MS, c, keepalive_timer_cb);
    c->discovery_timer = create_timer(GROUP_DISCOVERY_MS, c, discovery_timer_cb);

    const char *server = getsyscfg("GROUP_SVR");
    if (!server || !*server) {
        sendDiscovery(c);
    } else if (sock_aton(server, &c->svr_addr, sizeof(c->svr_addr)) == 0) {
        if (c->svr_addr.sin_port == 0)
            c->svr_addr.sin_port = htons(GROUP_SVR_PORT);
        c->svr_addr_len = sizeof(sockaddr_in);
        c->configured = 1;
        keepAlive(c);
    } else {
        memset(&c->svr_addr, 0, sizeof(c->svr_addr));
        ATA_TRACE("GROUP_SVR is no address; waiting for a discovery answer");
    }
    return c;
}

void cli_destroy(cli *c)
{
    if (!c)
        return;
    if (c->sock >= 0) {
        unregister_sock(c->sock);
        close(c->sock);
    }
    destroy_timer(c->keepalive_timer);
    destroy_timer(c->discovery_timer);
    free(c->num);
    free(c);
}
