// Media gateway client: control connection, sessions, channels, requests.
#include "mgcli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gw_escape.h"
#include "log.h"

#define MG_FAILED() klog("FUNCTION FAILED")

namespace {

void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Prints the gateway's text of a refusal, bounded by the reply, on one
// line with its control bytes escaped.
void print_refusal(const uint8_t *reply, int len)
{
    int n = 0;
    if (len > 1)
        n = (int)strnlen((const char *)reply + 1, (size_t)(len - 1));
    fprintf(stderr, "%s\n", gw_escaped((const char *)reply + 1, (size_t)n, 0).c_str());
}

// One request and its reply on a session connection. The reply length, or
// -1 when the exchange fails (the connection is then marked broken).
int exchange(mg_session *s, const uint8_t *req, int req_len, uint8_t *reply, int cap)
{
    if (s->broken || s->fd < 0)
        return -1;
    if (mgcli_send_packet(s->fd, req, req_len) != 0) {
        s->broken = 1;
        return -1;
    }
    memset(reply, 0, (size_t)cap);
    int n = mgcli_recv_packet(s->fd, reply, cap);
    if (n < 0) {
        s->broken = 1;
        return -1;
    }
    return n;
}

// The reply is the success one; otherwise the refusal is printed.
bool accepted(const uint8_t *reply, int len, uint8_t ok)
{
    if (len >= 1 && reply[0] == ok)
        return true;
    print_refusal(reply, len);
    return false;
}

int find_channel(const mg_session_info *si, uint32_t channel)
{
    for (uint32_t i = 0; i < si->channel_count && i < MG_MAX_CHANNELS; i++)
        if (si->channels[i] && si->channels[i]->channel_id == channel)
            return (int)i;
    return -1;
}

void free_channel(channel_info *ci)
{
    channel_info_free(ci);
    free(ci);
}

// Releases a session in its slot: connection, cached channels, records.
void drop_session(mgcli *c, int index)
{
    mg_session *s = c->sessions[index];
    if (!s)
        return;
    if (s->fd >= 0)
        close(s->fd);
    if (s->info) {
        for (uint32_t i = 0; i < s->info->channel_count && i < MG_MAX_CHANNELS; i++) {
            if (s->info->channels[i]) {
                klog("mgcli close session");
                free_channel(s->info->channels[i]);
            }
        }
        free(s->info);
    }
    free(s);
    c->sessions[index] = nullptr;
}

mg_session *session_of(mgcli *c, int index)
{
    if (!c || index < 0 || index >= MG_MAX_SESSIONS)
        return nullptr;
    return c->sessions[index];
}

} // namespace

extern "C" const mgcli_ops mgcli_ops_table = {
    mgcli_release,
    mgcli_getopt,
    mgcli_setopt,
    mgcli_query,
    mgcli_getinfo,
    mgcli_create_session,
    mgcli_close_session,
    mgcli_get_session_info,
    mgcli_open_channel,
    mgcli_close_channel,
    mgcli_get_channel_info,
    mgcli_set_channel_info,
    mgcli_set_channel_enable,
    mgcli_send_event,
    mgcli_set_session_attr,
};

extern "C" int mgcli_init(mgcli *c, const char *address)
{
    if (!c || !address) {
        MG_FAILED();
        return -1;
    }
    klog("mg_addr: %s", address);
    int fd = mgcli_connect(address);
    if (fd < 0) {
        MG_FAILED();
        return -1;
    }
    klog("mg_addr: %s  socket=%d \n", address, fd);
    static const uint8_t req[1] = {MG_OP_INFO};
    uint8_t *reply = (uint8_t *)calloc(1, MG_INFO_REPLY_CAP);
    auto *mgi = (media_gateway_info *)calloc(1, sizeof(media_gateway_info));
    char *addr = strdup(address);
    int n = -1;
    if (reply && mgi && addr && mgcli_send_packet(fd, req, 1) == 0)
        n = mgcli_recv_packet(fd, reply, MG_INFO_REPLY_CAP);
    bool ok = false;
    if (n < 0) {
        MG_FAILED();
    } else if (n < 1 || reply[0] != MG_OP_INFO_OK) {
        print_refusal(reply, n);
    } else {
        mgi->device_count = MG_MAX_DEVICES;
        if (decode_media_gateway_info(reply + 1, n - 1, mgi) < 0)
            MG_FAILED();
        else
            ok = true;
    }
    free(reply);
    if (!ok) {
        if (mgi) {
            media_gateway_info_free(mgi);
            free(mgi);
        }
        free(addr);
        close(fd);
        return -1;
    }
    klog("type: %s\n", mgi->name);
    klog("ndev: %d\n", mgi->device_count);
    for (int i = 0; i < mgi->device_count; i++) {
        device_info *d = mgi->devices[i];
        klog("#1: %s\n", d->name);
        for (int j = 0; j < d->format_count; j++)
            klog("%d.%s\n", j, d->formats[j]->name);
    }
    c->control_fd = fd;
    free(c->address);
    c->address = addr;
    if (c->info) {
        media_gateway_info_free(c->info);
        free(c->info);
    }
    c->info = mgi;
    return 0;
}

extern "C" mgcli *create_mgcli(const char *address)
{
    auto *c = (mgcli *)calloc(1, sizeof(mgcli));
    if (!c)
        return nullptr;
    c->ops = &mgcli_ops_table;
    c->control_fd = -1;
    if (mgcli_init(c, address) != 0) {
        mgcli_release(c);
        MG_FAILED();
        return nullptr;
    }
    return c;
}

extern "C" int mgcli_release(mgcli *c)
{
    if (!c)
        return -1;
    for (int i = 0; i < MG_MAX_SESSIONS; i++)
        if (c->sessions[i])
            mgcli_close_session(c, i);
    if (c->info) {
        media_gateway_info_free(c->info);
        free(c->info);
    }
    if (c->control_fd >= 0)
        close(c->control_fd);
    free(c->address);
    free(c);
    return 0;
}

extern "C" int mgcli_getopt(mgcli *, int, void *) { return -1; }

extern "C" int mgcli_setopt(mgcli *, int, const void *) { return -1; }

extern "C" int mgcli_query(mgcli *, int, void *) { return 0; }

extern "C" media_gateway_info *mgcli_getinfo(mgcli *c) { return c ? c->info : nullptr; }

extern "C" int mgcli_create_session(mgcli *c, int owner)
{
    if (!c || !c->address) {
        MG_FAILED();
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < MG_MAX_SESSIONS && slot < 0; i++)
        if (!c->sessions[i])
            slot = i;
    if (slot < 0) {
        MG_FAILED();
        return -1;
    }
    auto *s = (mg_session *)calloc(1, sizeof(mg_session));
    auto *si = (mg_session_info *)calloc(1, sizeof(mg_session_info));
    if (!s || !si) {
        free(s);
        free(si);
        MG_FAILED();
        return -1;
    }
    int fd = mgcli_connect(c->address);
    if (fd < 0) {
        free(s);
        free(si);
        MG_FAILED();
        return -1;
    }
    s->client = c;
    s->fd = fd;
    s->owner = owner;
    si->session_id = (uint32_t)slot;
    s->info = si;
    c->sessions[slot] = s;
    klog("ses_id=%d", slot);
    return slot;
}

extern "C" int mgcli_close_session(mgcli *c, int session)
{
    klog("ses_id=%d", session);
    if (!session_of(c, session))
        return -1;
    drop_session(c, session);
    return 0;
}

extern "C" mg_session *mgcli_get_session(mgcli *c, int session)
{
    mg_session *s = session_of(c, session);
    if (!s) {
        MG_FAILED();
        return nullptr;
    }
    klog("session: %d channels: %u", session, s->info->channel_count);
    return s;
}

extern "C" mg_session_info *mgcli_get_session_info(mgcli *c, int session)
{
    mg_session *s = mgcli_get_session(c, session);
    return s ? s->info : nullptr;
}

extern "C" int mgcli_open_channel(mgcli *c, int session, const channel_info *info, int)
{
    mg_session *s = session_of(c, session);
    if (!s || !info || s->info->channel_count >= MG_MAX_CHANNELS) {
        MG_FAILED();
        return -1;
    }
    klog("WUMP_CHECKPOINT: channel id: %u", info->channel_id);
    uint8_t req[MG_REPLY_CAP] = {0};
    req[0] = MG_OP_OPEN_CHANNEL;
    int n = encode_channel_info(info, req + 1, (int)sizeof req - 1);
    if (n < 0) {
        MG_FAILED();
        return -1;
    }
    uint8_t reply[MG_REPLY_CAP];
    int r = exchange(s, req, n + 1, reply, sizeof reply);
    if (r < 0) {
        MG_FAILED();
        return -1;
    }
    if (r < 1 || reply[0] != MG_OP_OPEN_CHANNEL_OK) {
        klog("%d\n", r >= 1 ? reply[0] : -1);
        print_refusal(reply, r);
        return -1;
    }
    auto *ci = (channel_info *)calloc(1, sizeof(channel_info));
    if (!ci || decode_channel_info(reply + 1, r - 1, ci) < 0) {
        free(ci);
        MG_FAILED();
        return -1;
    }
    s->info->channels[s->info->channel_count++] = ci;
    klog("channels in session(%d): %u", session, s->info->channel_count);
    return (int)ci->channel_id;
}

extern "C" int mgcli_close_channel(mgcli *c, int session, uint32_t channel)
{
    mg_session *s = session_of(c, session);
    if (!s)
        return -1;
    int idx = find_channel(s->info, channel);
    if (idx < 0)
        return -1;
    uint8_t req[5];
    req[0] = MG_OP_CLOSE_CHANNEL;
    put32(req + 1, channel);
    uint8_t reply[MG_REPLY_CAP];
    int r = exchange(s, req, sizeof req, reply, sizeof reply);
    if (r < 0 || !accepted(reply, r, MG_OP_CLOSE_CHANNEL_OK))
        return -1;
    klog("channel_id: %u", channel);
    mg_session_info *si = s->info;
    free_channel(si->channels[idx]);
    for (uint32_t i = (uint32_t)idx; i + 1 < si->channel_count; i++)
        si->channels[i] = si->channels[i + 1];
    si->channels[si->channel_count - 1] = nullptr;
    si->channel_count--;
    return 0;
}

extern "C" channel_info *mgcli_get_channel_info(mgcli *c, int session, uint32_t channel)
{
    mg_session *s = session_of(c, session);
    if (!s)
        return nullptr;
    int idx = find_channel(s->info, channel);
    return idx < 0 ? nullptr : s->info->channels[idx];
}

extern "C" int mgcli_set_channel_info(mgcli *c, int session, uint32_t channel, const channel_info *info)
{
    mg_session *s = session_of(c, session);
    if (!s || !info) {
        MG_FAILED();
        return -1;
    }
    int idx = find_channel(s->info, channel);
    if (idx < 0) {
        MG_FAILED();
        return -1;
    }
    uint8_t req[MG_REPLY_CAP] = {0};
    req[0] = MG_OP_SET_CHANNEL;
    put32(req + 1, channel);
    int n = encode_channel_info(info, req + 5, (int)sizeof req - 5);
    if (n < 0) {
        MG_FAILED();
        return -1;
    }
    uint8_t reply[MG_REPLY_CAP];
    int r = exchange(s, req, n + 5, reply, sizeof reply);
    if (r < 0) {
        MG_FAILED();
        return -1;
    }
    if (!accepted(reply, r, MG_OP_SET_CHANNEL_OK))
        return -1;
    auto *ci = (channel_info *)calloc(1, sizeof(channel_info));
    if (!ci || r < 5 || decode_channel_info(reply + 5, r - 5, ci) < 0) {
        free(ci);
        MG_FAILED();
        return -1;
    }
    free_channel(s->info->channels[idx]);
    s->info->channels[idx] = ci;
    return 0;
}

extern "C" int mgcli_set_channel_enable(mgcli *c, int session, uint32_t channel, int mode)
{
    mg_session *s = session_of(c, session);
    if (!s) {
        MG_FAILED();
        return -1;
    }
    uint8_t req[6];
    req[0] = MG_OP_ENABLE_CHANNEL;
    put32(req + 1, channel);
    req[5] = (uint8_t)mode;
    uint8_t reply[MG_REPLY_CAP];
    int r = exchange(s, req, sizeof req, reply, sizeof reply);
    if (r < 0 || !accepted(reply, r, MG_OP_ENABLE_CHANNEL_OK))
        return -1;
    return 0;
}

extern "C" int mgcli_send_event(mgcli *c, const mg_event *ev)
{
    mg_session *s = ev ? session_of(c, ev->session_id) : nullptr;
    if (!s) {
        MG_FAILED();
        return -1;
    }
    if (ev->data_len > MG_EVENT_DATA_MAX || (ev->data_len > 0 && !ev->data)) {
        MG_FAILED();
        return -1;
    }
    uint8_t req[8 + MG_EVENT_DATA_MAX];
    req[0] = MG_OP_EVENT;
    req[1] = ev->type;
    put32(req + 2, ev->channel_id);
    req[6] = (uint8_t)ev->data_len;
    req[7] = (uint8_t)(ev->data_len >> 8);
    if (ev->data_len)
        memcpy(req + 8, ev->data, ev->data_len);
    if (s->broken || mgcli_send_packet(s->fd, req, 8 + ev->data_len) != 0) {
        s->broken = 1;
        klog("sock=%d", s->fd);
        return -1;
    }
    uint8_t reply[MG_REPLY_CAP] = {0};
    int r = mgcli_recv_packet(s->fd, reply, sizeof reply);
    if (r < 0) {
        s->broken = 1;
        return -1;
    }
    return accepted(reply, r, MG_OP_EVENT_OK) ? 0 : -1;
}

extern "C" int mgcli_set_session_attr(mgcli *c, int session, const char *name, const char *value)
{
    // "callReferenceValue" carries the call's key: only the method name of
    // "crypt" is shown.
    bool show = name && strcmp(name, "crypt") == 0;
    klog("name=%s value=%s", name ? name : "(null)", show && value ? value : "***");
    mg_session *s = mgcli_get_session(c, session);
    if (!s || !name || !value) {
        MG_FAILED();
        return -1;
    }
    size_t nl = strlen(name), vl = strlen(value);
    if (nl + vl > MG_REPLY_CAP - 3) {
        MG_FAILED();
        return -1;
    }
    uint8_t req[MG_REPLY_CAP] = {0};
    req[0] = MG_OP_SESSION_ATTR;
    req[1] = (uint8_t)nl;
    memcpy(req + 2, name, nl);
    req[2 + nl] = (uint8_t)vl;
    memcpy(req + 3 + nl, value, vl);
    uint8_t reply[MG_REPLY_CAP];
    int r = exchange(s, req, (int)(3 + nl + vl), reply, sizeof reply);
    if (r < 0) {
        MG_FAILED();
        return -1;
    }
    return accepted(reply, r, MG_OP_SESSION_ATTR_OK) ? 0 : -1;
}

// ---- wrappers ----

extern "C" media_gateway_info *mg_getinfo(mgcli *c) { return c ? c->ops->getinfo(c) : nullptr; }

extern "C" int mg_create_session(mgcli *c, int owner) { return c ? c->ops->create_session(c, owner) : -1; }

extern "C" int mg_close_session(mgcli *c, int session) { return c ? c->ops->close_session(c, session) : -1; }

extern "C" int mg_open_channel(mgcli *c, int session, const channel_info *info, int unused)
{
    return c ? c->ops->open_channel(c, session, info, unused) : -1;
}

extern "C" int mg_close_channel(mgcli *c, int session, uint32_t channel)
{
    return c ? c->ops->close_channel(c, session, channel) : -1;
}

extern "C" channel_info *mg_get_channel_info(mgcli *c, int session, uint32_t channel)
{
    return c ? c->ops->get_channel_info(c, session, channel) : nullptr;
}

extern "C" int mg_set_channel_info(mgcli *c, int session, uint32_t channel, const channel_info *info)
{
    return c ? c->ops->set_channel_info(c, session, channel, info) : -1;
}

extern "C" int mg_set_channel_enable(mgcli *c, int session, uint32_t channel, int mode)
{
    return c ? c->ops->set_channel_enable(c, session, channel, mode) : -1;
}

extern "C" int mg_send_event(mgcli *c, const mg_event *ev) { return c ? c->ops->send_event(c, ev) : -1; }

extern "C" int mg_set_session_attr(mgcli *c, int session, const char *name, const char *value)
{
    return c ? c->ops->set_session_attr(c, session, name, value) : -1;
}
