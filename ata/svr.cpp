/*
 * Runs the group server: it tracks members by their UDP announcements and queues AT commands that
 * place call forwarding on an idle one. A datagram enters at svr_callback, which stores the
 * sender, answers a discovery and hands the announcement to handle_keep_alive; that refreshes or
 * adds the member and then calls reforward. A member's timer leads to the same step once the
 * member has gone silent. These paths share the global record and its member list, whose order is
 * also the order of choice.
 */
#include "svr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "cli.h"
#include "gsm.h"
#include "net_utils.h"
#include "syscfg.h"

svr_record *svr = nullptr;

namespace {

// "AT+CCFC=0,m,\"" + number + "\"" must fit in one command line.
constexpr size_t kMaxForwardNumber = GSM_MAX_CMD - 14;

bool forward_number_ok(const char *number)
{
    // The number is placed between quotes in an AT command, so characters other than dial
    // characters must not get in. The fixed part takes 14 characters, so 126 - 14 leaves room for
    // 112.
    return number && *number && strlen(number) <= kMaxForwardNumber && is_dial_text(number);
}

void client_free(client *c)
{
    if (!c)
        return;
    // The timer carries this member as its argument, so it goes before the memory it points to.
    destroy_timer(c->timer);
    free(c->num);
    free(c);
}

// The forwarding moves to an idle member when none has it.
void reforward(svr_record *server)
{
    // Null also means that an idle member already has the forwarding, in which case no command is
    // queued.
    client *c = get_idle_cli();
    if (!c || c->forward)
        return;
    ATA_CHECKPOINT();
    if (gsm_login) {
        // The new registration replaces any earlier one on the network, so
        // no other member is the target any more: a later erasure for that
        // member must not cancel this one.
        for (datalist_node *n = datalist_first(server->clients); n; n = datalist_next(n))
            static_cast<client *>(datalist_itdata(n))->forward = 0;
        c->forward = 1;
    }
    // Without network registration the command is still queued but no flag is set, so the next
    // announcement or expiry makes another choice.
    call_forward(c->num, CCFC_REGISTER);
}

} // namespace

int call_forward(const char *number, int mode)
{
    ATA_CHECKPOINT();
    if (!forward_number_ok(number)) {
        ATA_TRACE("forwarding refused: the number is not a dial number");
        return -1;
    }
    char command[GSM_MAX_CMD + 1];
    int n = snprintf(command, sizeof(command), "AT+CCFC=0,%d,\"%s\"", mode, number);
    if (n < 0 || (size_t)n >= sizeof(command))
        return -1;
    return gsm_push_cmd(command, GROUP_FORWARD_DELAY_MS);
}

void reset_cli_cf(void)
{
    if (!svr)
        return;
    for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n))
        static_cast<client *>(datalist_itdata(n))->forward = 0;
}

// Picks the first member with state 0, but scans on, because a later idle member that holds the
// forwarding cancels the choice. A busy holder does not count, which lets the forwarding move away
// from it. With A busy and B and C idle without the flag, B is returned and the order becomes A,
// C, B, so C comes before B next time.
client *get_idle_cli(void)
{
    if (!svr)
        return nullptr;
    client *pick = nullptr;
    for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n)) {
        auto *c = static_cast<client *>(datalist_itdata(n));
        if (c->state != 0)
            continue;
        if (c->forward)
            return nullptr;  // an idle member has it already
        if (!pick)
            pick = c;
    }
    if (pick && datalist_size(svr->clients) > 1) {
        // To the end, so that the choice rotates.
        datalist_remove_data(svr->clients, pick);
        if (datalist_append(svr->clients, pick) < 0) {
            // No node for it any more: it leaves the group.
            ATA_FAILED();
            client_free(pick);
            return nullptr;
        }
    }
    return pick;
}

client *search_exist_num(datalist *list, const char *number)
{
    if (!number)
        return nullptr;
    for (datalist_node *n = datalist_first(list); n; n = datalist_next(n)) {
        auto *c = static_cast<client *>(datalist_itdata(n));
        if (c->num && strcmp(c->num, number) == 0)
            return c;
    }
    return nullptr;
}

client *client_create(svr_record *server, const char *number, int state)
{
    if (!server || !number)
        return nullptr;
    auto *c = static_cast<client *>(calloc(1, sizeof(client)));
    if (!c) {
        ATA_SYSERR();
        return nullptr;
    }
    c->server = server;
    c->num = strdup(number);
    c->state = state;
    c->timer = create_timer(GROUP_MEMBER_EXPIRY_MS, c, cli_expiry);
    if (!c->num || !c->timer) {
        ATA_SYSERR();
        client_free(c);
        return nullptr;
    }
    start_timer(c->timer, -1);
    return c;
}

int cli_expiry(void *member)
{
    auto *c = static_cast<client *>(member);
    if (!c)
        return 0;
    ATA_CHECKPOINT();
    svr_record *server = c->server;
    // The erasure needs c->num, so it is queued before the member is freed. The member must also
    // leave the list before reforward, which could otherwise pick it again.
    if (c->forward)
        call_forward(c->num, CCFC_ERASE);
    datalist_remove_data(server->clients, c);
    client_free(c);
    reforward(server);
    return 0;
}

int cli_keepalive(client *member, int state)
{
    if (!member)
        return -1;
    member->state = state;
    start_timer(member->timer, -1);
    return 0;
}

int handle_keep_alive(svr_record *server, const uimsg *msg)
{
    if (!server || !msg)
        return -1;
    const char *num = uimsg_attr_value(msg, "num");
    const char *state_text = uimsg_attr_value(msg, "state");
    if (!num || !state_text)
        return -1;
    if (!forward_number_ok(num)) {
        ATA_TRACE("member refused: the number is not a dial number");
        return -1;
    }
    ATA_TRACE("num=%s state=%s", num, state_text);
    long v = strtol(state_text, nullptr, 10);
    // Clamping avoids a plain cut to int: where long has 64 bits, "4294967296" would turn into 0
    // and make a busy member look idle. Text without a leading number does give 0.
    int state = v > 0x7fffffff ? 0x7fffffff : v < -0x7fffffff ? -0x7fffffff : (int)v;

    client *c = search_exist_num(server->clients, num);
    if (c) {
        cli_keepalive(c, state);
        if (state == 1 && c->forward) {
            ATA_CHECKPOINT();
            // The flag is cleared before reforward runs below, and the erasure is queued ahead of
            // any new registration.
            c->forward = 0;
            call_forward(c->num, CCFC_ERASE);
        }
    } else {
        c = client_create(server, num, state);
        if (!c)
            return -1;
        // Until the append succeeds the list does not hold the member, so the failure path must
        // free it here.
        if (datalist_append(server->clients, c) < 0) {
            ATA_FAILED();
            client_free(c);
            return -1;
        }
    }
    reforward(server);
    return 0;
}

int sendDiscoveryAck(svr_record *server)
{
    // from_len is 0 until a first datagram has been stored, so there is nobody to answer yet.
    if (!server || !server->from_len)
        return -1;
    char buf[128];
    int n = pack_event(buf, sizeof(buf), "Discovery", "action:Ack");
    if (n < 0 || sendto(server->sock, buf, (size_t)n, 0, (sockaddr *)&server->from, server->from_len) < 0) {
        ATA_TRACE("Send discovery error.");
        return -1;
    }
    return 0;
}

int svr_callback(void *context, int events, int fd)
{
    auto *server = static_cast<svr_record *>(context);
    if (!server || !(events & APPFW_EV_READ))
        return 0;
    uimsg msg;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    int r = receive_and_parse_uimsg(fd, &server->reader, &msg, &from, &from_len);
    if (r <= 0)
        return 0;
    // Stored before the dispatch because sendDiscoveryAck takes its destination from the record.
    server->from = from;
    server->from_len = from_len;
    // Only the first 9 characters are compared, without regard to case. The reply goes out before
    // the member is examined, so a sender whose number is refused still gets its Ack.
    if (strncasecmp(msg.name, "Discovery", 9) == 0) {
        sendDiscoveryAck(server);
        handle_keep_alive(server, &msg);
    } else if (strncasecmp(msg.name, "KeepAlive", 9) == 0) {
        handle_keep_alive(server, &msg);
    }
    uimsg_free(&msg);
    return 0;
}

svr_record *svr_create(void)
{
    const char *mode = getsyscfg("GROUP_MODE");
    if (!mode || strcmp(mode, "SVR") != 0)
        return nullptr;
    if (svr)
        return svr;
    auto *s = static_cast<svr_record *>(calloc(1, sizeof(svr_record)));
    if (!s) {
        ATA_SYSERR();
        return nullptr;
    }
    // The reader's cursor points into its own buffer; calloc left it null, so it is set before the
    // first datagram can arrive.
    s->reader.cursor = s->reader.buf;
    s->clients = create_datalist();
    if (!s->clients) {
        ATA_SYSERR();
        free(s);
        return nullptr;
    }
    s->sock = socket_init(GROUP_SVR_PORT);
    if (s->sock < 0) {
        ATA_LOG(4, "listen sock failed!: %m");
        datalist_free(s->clients);
        free(s);
        return nullptr;
    }
    register_sock(s->sock, APPFW_EV_READ, s, svr_callback);
    // The global is set last, so a failed start leaves it null and a later call can try again.
    svr = s;
    ATA_TRACE("group server created!");
    return s;
}

void svr_destroy(void)
{
    if (!svr)
        return;
    // The list nodes are needed for this walk, so the members are freed first and the list after
    // them.
    for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n))
        client_free(static_cast<client *>(datalist_itdata(n)));
    datalist_free(svr->clients);
    if (svr->sock >= 0) {
        // Unregistered before the close, so that the framework does not go on watching a
        // descriptor number the system may hand out again.
        unregister_sock(svr->sock);
        close(svr->sock);
    }
    free(svr);
    svr = nullptr;
}
