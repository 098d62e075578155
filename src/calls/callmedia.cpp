/*
 * Carries a call's SDP over to its channel on the media gateway. A session has to be opened first,
 * because the later steps address the gateway by the session_id and channel_id stored in the call.
 * The audio and T.38 setters then pick a format and the far endpoint from the SDP, gather both in
 * a channel_info and hand it to the gateway; the init variants can also switch the channel on.
 * Closing the session sets session_id back to -1. The helpers at the top signal a missing stream
 * or a bad number with null or -1, which the operations test before they call the gateway.
 */
#include "callmedia.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "alias.h"
#include "app.h"
#include "call.h"
#include "localsdp.h"
#include "log.h"
#include "mgcli.h"
#include "obj.h"
#include "phone.h"
#include "resolv.h"
#include "mgcrypt.h"

namespace {

// Returns null past the last entry as well as for a null SDP, which is what ends the loops over i
// in this code.
sdp_media *media_at(sdp_message *sdp, int pos)
{
    return sdp ? static_cast<sdp_media *>(osip_list_get(sdp->m_medias, pos)) : nullptr;
}

sdp_attribute *attr_at(sdp_media *m, int pos)
{
    return m ? static_cast<sdp_attribute *>(osip_list_get(m->a_attributes, pos)) : nullptr;
}

bool is_media(const sdp_media *m, const char *type) { return m && m->m_media && strcasecmp(m->m_media, type) == 0; }

const char *nz(const char *s) { return s ? s : ""; }

// A whole decimal text within 0..max, or -1.
long whole_number(const char *s, long max)
{
    // Signs, blanks and an empty text are refused, unlike with strtol. The limit is tested after
    // each digit, so n cannot overflow on a long text: with max 65535, "70000" passes 7000 and
    // fails at 70000.
    if (!s || !*s)
        return -1;
    long n = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return -1;
        n = n * 10 + (*s - '0');
        if (n > max)
            return -1;
    }
    return n;
}

// The clock rate after the first "/" of an encoding text; 0 without one.
uint32_t clock_of(const char *enc)
{
    const char *slash = enc ? strchr(enc, '/') : nullptr;
    if (!slash)
        return 0;
    // Stops at the first character that is not a digit, so "L16/44100/2" gives 44100 and leaves
    // out the channel count. A number too big for 32 bits is held at UINT32_MAX.
    uint64_t n = 0;
    for (const char *s = slash + 1; *s >= '0' && *s <= '9'; s++) {
        n = n * 10 + static_cast<uint64_t>(*s - '0');
        if (n > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(n);
}

struct line *line_of(call *c) { return call_get_line(c); }
mgcli *mg_of(call *c) { return phone_line_gateway(line_of(c)); }

// Needs an open session, since the attributes are set on session_id. The setters read remote_sdp
// and vos_key as they are now, so operations run this again after the call's SDP may have changed.
// Their results do not stop the caller.
void run_crypt_setters(call *c)
{
    mgcli *mg = mg_of(c);
    fast_crypt_set_session_attr(mg, c->session_id, c->remote_sdp);
    vos_crypt_set_session_attr(mg, c->session_id, c->vos_key);
    n2c_crypt_set_session_attr(mg, c->session_id);
}

// Accepts a literal IPv4 address only; a host name fails here and is not looked up.
bool dotted(const char *host, in_addr *out) { return host && inet_pton(AF_INET, host, out) == 1; }

// One endpoint of an SDP: the first media of the type, its address (media
// level, else session level) and its port.
struct endpoint {
    const char *addr = nullptr;
    int port = -1;
};

// The search ends at the first media of the type, even if its port is unusable. A port of -1 means
// no such media, a null SDP or a bad number; port 0 is kept and passes the callers' test for a
// negative port. The address is borrowed from the SDP, so the result must not outlive it.
endpoint endpoint_of(sdp_message *sdp, const char *type, bool log_types)
{
    endpoint e;
    for (int i = 0; sdp_media *m = media_at(sdp, i); i++) {
        if (log_types)
            klog("media %s", nz(m->m_media));
        if (!is_media(m, type))
            continue;
        auto *conn = static_cast<sdp_connection *>(osip_list_get(m->c_connections, 0));
        // A connection line of the media itself overrides the one of the whole session, as SDP
        // prescribes.
        if (conn && conn->c_addr)
            e.addr = conn->c_addr;
        else if (sdp->c_connection && sdp->c_connection->c_addr)
            e.addr = sdp->c_connection->c_addr;
        e.port = static_cast<int>(whole_number(m->m_port, 65535));
        break;
    }
    return e;
}

sockaddr_in sin_of(in_addr a, int port)
{
    sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_addr = a;
    s.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    return s;
}

// Remote RTP and RTCP from the remote endpoint. The host is resolved once
// for both: a name that no nameserver answers stops the loop for one
// lookup limit per operation, not one per address.
void remote_pair(phone *p, call *c, const endpoint &e, sockaddr_in *rtp, sockaddr_in *rtcp)
{
    sockaddr_in host = sin_of(in_addr{}, 0);
    sdp_c_addr_resolver(p, e.addr, &host, c->call_alias);
    *rtp = sin_of(host.sin_addr, e.port);
    *rtcp = sin_of(host.sin_addr, (e.port + 1) & 0xffff);
}

void local_pair(const endpoint &e, sockaddr_in *rtp, sockaddr_in *rtcp)
{
    in_addr a{};
    if (!dotted(e.addr, &a))
        a.s_addr = 0;
    *rtp = sin_of(a, e.port);
    *rtcp = sin_of(a, (e.port + 1) & 0xffff);
}

// A channel's remote RTP and RTCP addresses, and its local ones when it has
// a local endpoint.
struct channel_addrs {
    sockaddr_in rtp, rtcp, local_rtp, local_rtcp;
    bool local;
};

channel_addrs addrs_of(phone *p, call *c, const endpoint &remote, const endpoint *local)
{
    channel_addrs a{};
    remote_pair(p, c, remote, &a.rtp, &a.rtcp);
    if (local) {
        local_pair(*local, &a.local_rtp, &a.local_rtcp);
        a.local = true;
    }
    return a;
}

// The T.38 format of sdp at bit rate t38.
void t38_of(sdp_message *sdp, int t38, t38_fmt *f)
{
    static char name[] = "t38fax";
    // Has to come first, because it zeroes the whole format and would wipe the name and rates set
    // below.
    get_t38_fmt_from_sdp(sdp, f);
    f->name = name;
    f->bit_rate = static_cast<uint32_t>(t38);
    f->clock_rate = 1;
}

void log_addr(const endpoint &e, const media_fmt &f)
{
    klog("addr:%s  port:%d  type:%d type_name:%s rate:%u", nz(e.addr), e.port, f.payload_type, nz(f.name),
         f.clock_rate);
}

// The gateway format for a chosen row.
void fmt_of(const mg_item *row, uint32_t clock, int ptime, media_fmt *f)
{
    memset(f, 0, sizeof *f);
    // The name is borrowed from the codec row, not from the SDP, so the format stays usable after
    // the SDP is freed.
    f->name = row->exact_name;
    f->payload_type = static_cast<uint8_t>(row->payload_type);
    f->clock_rate = clock;
    f->bytes_per_frame = static_cast<uint16_t>(row->bytes_per_frame);
    f->ms_per_frame = static_cast<uint16_t>(row->ms_per_frame);
    if (ptime != 0 && row->ms_per_frame > 0) {
        // Rounds the packet time to the nearest whole number of frames, with at least one. For 20
        // ms frames, a ptime of 30 gives (10 + 30) / 20 = 2, while a ptime of 5 gives 15 / 20 = 0,
        // raised to 1.
        uint16_t n = static_cast<uint16_t>((row->ms_per_frame / 2 + ptime) / row->ms_per_frame);
        f->frames_per_packet = n ? n : 1;
    } else {
        f->frames_per_packet = static_cast<uint16_t>(row->frames_per_packet);
    }
}

channel_info chan(call *c, int mode)
{
    channel_info ci;
    // Addresses and format start as null; callers fill in just the ones they want to pass.
    memset(&ci, 0, sizeof ci);
    ci.channel_id = static_cast<uint32_t>(c->channel_id);
    ci.kind = 1;
    ci.mode = mode;
    return ci;
}

// Channel info of mode 3 between the addresses, in the format f.
channel_info chan_between(call *c, channel_addrs &a, media_fmt *f)
{
    // The result points into a and f instead of copying them, so both must stay alive and in place
    // until the gateway call has returned.
    channel_info ci = chan(c, 3);
    if (a.local) {
        ci.local_rtp = &a.local_rtp;
        ci.local_rtcp = &a.local_rtcp;
    }
    ci.remote_rtp = &a.rtp;
    ci.remote_rtcp = &a.rtcp;
    ci.fmt = f;
    return ci;
}

// The phone is not examined, so a null phone passes. The line is required because the gateway
// client is reached through it.
bool check(phone *, call *c)
{
    if (!c || !line_of(c)) {
        klog("FUNCTION FAILED");
        return false;
    }
    return true;
}

// The codec row chosen on sdp and the format for it; false when none.
bool choose_fmt(sdp_message *sdp, media_fmt *f)
{
    mg_item *row = nullptr;
    uint32_t clock = 0;
    int ptime = 0;
    if (sdp_choose_codec(sdp, &row, &clock, &ptime) != 0)
        return false;
    fmt_of(row, clock, ptime, f);
    return true;
}

} // namespace

// Goes through the audio media in order and takes the first one with a codec the gateway map
// knows. Within a media, the listed payload numbers are tried before the rtpmap names. The outputs
// are written on success alone, and a caller may pass null for those it does not need.
extern "C" int sdp_choose_codec(sdp_message *sdp, mg_item **out_row, uint32_t *out_clock, int *out_ptime)
{
    for (int i = 0; sdp_media *m = media_at(sdp, i); i++) {
        if (!is_media(m, "audio"))
            continue;
        mg_item *row = nullptr;
        uint32_t clock = 0;
        for (int j = 0; const char *pl = static_cast<const char *>(osip_list_get(m->m_payloads, j)); j++) {
            // The numbers are tried in the order of the media line, which is the sender's order of
            // preference. Text that is not a number from 0 to 127 gives -1 and is passed over.
            long pt = whole_number(pl, 127);
            if (pt >= 0 && (row = find_mg_item_by_pt(static_cast<int>(pt))) != nullptr) {
                klog("find payload type: %s", pl);
                clock = clock_of(row->sdp_name);
                break;
            }
        }
        // The test of !row skips this search when a payload number has already matched.
        for (int j = 0; !row && attr_at(m, j); j++) {
            sdp_attribute *a = attr_at(m, j);
            if (!a->a_att_field || !a->a_att_value || strcasecmp(a->a_att_field, "rtpmap") != 0)
                continue;
            klog("attribute:%s=%s", a->a_att_field, a->a_att_value);
            // "<payload type> <encoding>": the encoding runs to the next blank.
            const char *v = a->a_att_value;
            char *end = nullptr;
            // For "97 iLBC/8000", end stops behind 97, the blank is skipped and enc becomes
            // "iLBC/8000", whose clock is 8000. A value that does not start with a number leaves
            // end at v and is ignored.
            long li_type = strtol(v, &end, 10);
            if (end == v)
                continue;
            klog("li_type=%ld", li_type);
            while (*end == ' ' || *end == '\t')
                end++;
            std::string enc(end, strcspn(end, " \t\r\n"));
            if (enc.empty())
                continue;
            if ((row = find_mg_item_by_sdp(enc.c_str())) != nullptr)
                clock = clock_of(enc.c_str());
        }
        // This audio media offers nothing the map knows; a later one may.
        if (!row)
            continue;
        int ptime = 0;
        // The first ptime attribute counts. Without one ptime stays 0, and fmt_of then uses the
        // frame count of the codec row.
        for (int j = 0; sdp_attribute *a = attr_at(m, j); j++) {
            klog("attribute:%s->%s", nz(a->a_att_field), nz(a->a_att_value));
            if (a->a_att_field && strcasecmp(a->a_att_field, "ptime") == 0) {
                klog("ptime = %s", nz(a->a_att_value));
                // Kept within a frame count's range; a negative text reads 0.
                long n = a->a_att_value ? strtol(a->a_att_value, nullptr, 10) : 0;
                ptime = n < 0 ? 0 : n > 65535 ? 65535 : static_cast<int>(n);
                break;
            }
        }
        if (out_row)
            *out_row = row;
        if (out_clock)
            *out_clock = clock;
        if (out_ptime)
            *out_ptime = ptime;
        return 0;
    }
    klog("No match codec with MG");
    return -1;
}

extern "C" void get_t38_fmt_from_sdp(sdp_message *sdp, t38_fmt *f)
{
    if (!f)
        return;
    memset(f, 0, sizeof *f);
    for (int i = 0; sdp_media *m = media_at(sdp, i); i++) {
        if (!is_media(m, "image"))
            continue;
        for (int j = 0; sdp_attribute *a = attr_at(m, j); j++) {
            // A bare flag carries no number: it changes nothing.
            if (!a->a_att_field || !a->a_att_value)
                continue;
            const char *n = a->a_att_field, *v = a->a_att_value;
            // Base 0 accepts decimal as well as 0x texts, and text without a number reads as 0.
            // The error correction attribute holds a word, so its branch compares v and leaves x
            // alone.
            unsigned long long x = static_cast<unsigned long long>(strtoll(v, nullptr, 0));
            if (strcasecmp(n, "T38FaxVersion") == 0)
                f->payload_type = static_cast<uint8_t>(x & 0xff);
            else if (strcasecmp(n, "T38FaxMaxBuffer") == 0)
                f->bytes_per_frame = static_cast<uint16_t>(x & 0xffff);
            else if (strcasecmp(n, "T38FaxMaxDatagram") == 0)
                f->samples_per_frame = static_cast<uint16_t>(x & 0xffff);
            else if (strcasecmp(n, "T38FaxUdpEC") == 0) {
                // An unknown method leaves the field as it was, which is 0 unless an earlier
                // attribute set it.
                if (strcasecmp(v, "t38UDPFEC") == 0)
                    f->frames_per_packet = 1;
                else if (strcasecmp(v, "t38UDPRedundancy") == 0)
                    f->frames_per_packet = 0;
            }
        }
    }
}

extern "C" int phone_open_media(phone *p, call *c)
{
    if (!check(p, c))
        return -1;
    mgcli *mg = mg_of(c);
    if (!mg)
        return -1;
    klog("open media");
    // The number is stored in the call at once, since the setters and the channel below are
    // addressed by it.
    c->session_id = mg_create_session(mg, 0);
    if (c->session_id == -1) {
        klog("FUNCTION FAILED");
        return -1;
    }
    klog("session id = %d", c->session_id);
    c->channel_id = 1;
    run_crypt_setters(c);
    channel_info ci = chan(c, 3);
    sockaddr_in rtcp;
    memset(&rtcp, 0, sizeof rtcp);
    // No SDP is consulted at this point: the phone's server address stands in as the remote RTCP
    // address, or an all-zero one without a phone.
    if (p)
        rtcp = p->server_addr;
    ci.remote_rtcp = &rtcp;
    // On failure session_id keeps its value, so phone_close_media can still close the session.
    if (mg_open_channel(mg, c->session_id, &ci, 0) == -1) {
        klog("open channel error!");
        return -1;
    }
    return 0;
}

extern "C" int phone_set_rfc2833_channel_info(phone *p, call *c)
{
    CHECKPOINT();
    if (!check(p, c) || !c->remote_sdp) {
        // check has already logged a missing line, so this logs just the case where the remote SDP
        // is absent.
        if (c && line_of(c))
            klog("FUNCTION FAILED");
        return -1;
    }
    int pt = get_sdp_payload_type(c->remote_sdp, "audio");
    if (pt < 0) {
        klog("FUNCTION FAILED");
        return -1;
    }
    char name[] = "rfc2833";
    media_fmt f;
    memset(&f, 0, sizeof f);
    f.name = name;
    f.payload_type = static_cast<uint8_t>(pt);
    klog("name:%s payload type:%d", f.name, pt);
    // Mode 0 with no addresses: this update carries the telephone-event format alone, whereas
    // chan_between uses mode 3 for the media itself.
    channel_info ci = chan(c, 0);
    ci.fmt = &f;
    return mg_set_channel_info(mg_of(c), c->session_id, ci.channel_id, &ci) == 0 ? 0 : -1;
}

extern "C" int phone_set_channel_info(phone *p, call *c)
{
    CHECKPOINT();
    if (!check(p, c))
        return -1;
    run_crypt_setters(c);
    if (!c->remote_sdp) {
        klog("FUNCTION FAILED");
        return -1;
    }
    media_fmt f;
    if (!choose_fmt(c->remote_sdp, &f))
        return -1;
    if (const mg_item *row = find_mg_item_by_pt(f.payload_type))
        klog("name=%s %s", nz(row->sdp_name), nz(row->exact_name));
    endpoint re = endpoint_of(c->remote_sdp, "audio", false);
    endpoint le = endpoint_of(c->local_sdp, "audio", false);
    // Both ends are needed here, so the local SDP must have been made before this is called.
    if (re.port < 0 || le.port < 0) {
        klog("FUNCTION FAILED");
        return -1;
    }
    // addrs and f are locals that ci points to; they have to live until mg_set_channel_info
    // returns.
    channel_addrs addrs = addrs_of(p, c, re, &le);
    log_addr(re, f);
    channel_info ci = chan_between(c, addrs, &f);
    if (mg_set_channel_info(mg_of(c), c->session_id, ci.channel_id, &ci) != 0)
        return -1;
    // The result is ignored on purpose of the flow: a peer that offers no telephone-event still
    // gets its audio channel.
    phone_set_rfc2833_channel_info(p, c);
    return 0;
}

extern "C" int phone_init_media(phone *p, call *c, int local, int no_enable)
{
    klog("phone init media");
    if (!check(p, c))
        return -1;
    run_crypt_setters(c);
    sdp_message *built = nullptr;
    // built stays null when the call's own SDP is used, so the free below releases an answer made
    // here and never the one the call owns.
    sdp_message *sdp = local ? c->local_sdp : (built = line_create_local_sdp(line_of(c), c->remote_sdp));
    if (!sdp) {
        klog("FUNCTION FAILED");
        return -1;
    }
    media_fmt f;
    bool chosen = choose_fmt(sdp, &f);
    sdp_message_free(built);
    if (!chosen)
        return -1;
    // The codec may come from the local SDP, but the media is sent to the peer, so the endpoint is
    // read from the remote one.
    endpoint re = endpoint_of(c->remote_sdp, "audio", false);
    if (re.port < 0) {
        klog("FUNCTION FAILED");
        return -1;
    }
    // With no local endpoint given, the local pointers in the channel info stay null.
    channel_addrs addrs = addrs_of(p, c, re, nullptr);
    log_addr(re, f);
    channel_info ci = chan_between(c, addrs, &f);
    mgcli *mg = mg_of(c);
    if (mg_set_channel_info(mg, c->session_id, ci.channel_id, &ci) != 0)
        return -1;
    // The channel is configured but left as it was; phone_enable_media can switch it on later.
    if (no_enable) {
        phone_set_rfc2833_channel_info(p, c);
        return 0;
    }
    CHECKPOINT();
    if (mg_set_channel_enable(mg, c->session_id, ci.channel_id, 1) != 0) {
        CHECKPOINT();
        return -1;
    }
    phone_set_rfc2833_channel_info(p, c);
    return 0;
}

extern "C" int phone_set_t38_channel_info(phone *p, call *c, int t38, int)
{
    CHECKPOINT();
    if (!check(p, c))
        return -1;
    if (!c->remote_sdp) {
        klog("FUNCTION FAILED");
        return -1;
    }
    run_crypt_setters(c);
    endpoint re = endpoint_of(c->remote_sdp, "image", true);
    if (re.port < 0) {
        klog("FUNCTION FAILED");
        return -1;
    }
    t38_fmt f;
    t38_of(c->remote_sdp, t38, &f);
    klog("name:%s", f.name);
    endpoint le = endpoint_of(c->local_sdp, "image", true);
    if (le.port < 0) {
        klog("FUNCTION FAILED");
        return -1;
    }
    channel_addrs addrs = addrs_of(p, c, re, &le);
    // Cleared before the gateway is asked, so the flag is 0 even when the request then fails.
    c->t38_flag = 0;
    channel_info ci = chan_between(c, addrs, &f);
    if (mg_set_channel_info(mg_of(c), c->session_id, ci.channel_id, &ci) != 0) {
        klog("FUNCTION FAILED");
        return -1;
    }
    CHECKPOINT();
    return 0;
}

extern "C" int phone_init_t38_media(phone *p, call *c, int local, int t38)
{
    klog("phone init T38Fax media");
    if (!check(p, c))
        return -1;
    klog(local ? "use local sdp" : "use remote sdp");
    // Chooses the source of the T.38 parameters only; the endpoint further down is taken from
    // remote_sdp in both cases, so a call without one fails there.
    sdp_message *src = local ? c->local_sdp : c->remote_sdp;
    if (!src) {
        klog("FUNCTION FAILED");
        return -1;
    }
    t38_fmt f;
    t38_of(src, t38, &f);
    run_crypt_setters(c);
    endpoint re = endpoint_of(c->remote_sdp, "image", true);
    if (re.port < 0) {
        klog("FUNCTION FAILED");
        return -1;
    }
    channel_addrs addrs = addrs_of(p, c, re, nullptr);
    c->t38_flag = 0;
    klog("fmt.name=%s", f.name);
    channel_info ci = chan_between(c, addrs, &f);
    mgcli *mg = mg_of(c);
    if (mg_set_channel_info(mg, c->session_id, ci.channel_id, &ci) != 0)
        return -1;
    // The channel is switched on after its format and addresses are set, and a failure here leaves
    // those settings in place.
    return mg_set_channel_enable(mg, c->session_id, ci.channel_id, 1) == 0 ? 0 : -1;
}

extern "C" int phone_enable_media(phone *, call *c)
{
    if (!c || !line_of(c))
        return -1;
    klog("enable media");
    run_crypt_setters(c);
    return mg_set_channel_enable(mg_of(c), c->session_id, static_cast<uint32_t>(c->channel_id), 1) == 0 ? 0 : -1;
}

extern "C" int phone_disable_media(phone *, call *c)
{
    if (!c || mg_set_channel_enable(mg_of(c), c->session_id, static_cast<uint32_t>(c->channel_id), 0) != 0) {
        CHECKPOINT();
        return -1;
    }
    return 0;
}

extern "C" int phone_enable_media_conf(phone *, call *c)
{
    if (!c || !line_of(c))
        return -1;
    mgcli *mg = mg_of(c);
    uint32_t ch = static_cast<uint32_t>(c->channel_id);
    // The channel is switched off first and then on again with the value 2, where plain media uses
    // 1. If the second step fails, the channel stays off.
    if (mg_set_channel_enable(mg, c->session_id, ch, 0) != 0) {
        klog("disable media error!");
        return -1;
    }
    if (mg_set_channel_enable(mg, c->session_id, ch, 2) != 0) {
        klog("enable conference error!");
        return -1;
    }
    return 0;
}

extern "C" int phone_close_channel(phone *, call *c)
{
    // The ids in the call are kept: the session is still open and needs phone_close_media.
    if (!c || mg_close_channel(mg_of(c), c->session_id, static_cast<uint32_t>(c->channel_id)) != 0) {
        CHECKPOINT();
        return -1;
    }
    return 0;
}

extern "C" int phone_close_media(phone *, call *c)
{
    CHECKPOINT();
    if (!c || !line_of(c))
        return -1;
    klog("phone close media");
    mg_close_session(mg_of(c), c->session_id);
    // Reset whatever the gateway answered, so that a later operation cannot reach another call's
    // session under a reused number.
    c->session_id = -1;
    return 0;
}
