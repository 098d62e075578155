#include "call.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <arpa/inet.h>
#include <ctype.h>

#include <initializer_list>
#include <vector>

#include "line.h"
#include "log.h"
#include "fastcrypt.h"
#include "mgcli.h"
#include "options.h"
#include "phone.h"

namespace {
const char *nz_text(const char *s) { return s ? s : ""; }
} // namespace

// ---------------------------------------------------------------- record

extern "C" int call_init(call *c, struct line *l)
{
    if (!c)
        return -1;
    memset(c, 0, sizeof *c);
    obj_header_init(c, "call", l, call_destroy);
    c->rfc2833_pt = gi_dtmf_pt;
    c->dtmf_type = CALL_DTMF_INBAND;
    return 0;
}

extern "C" call *call_create(struct line *l)
{
    call *c = static_cast<call *>(malloc(sizeof(call)));
    if (!c)
        return nullptr;
    call_init(c, l);
    c->hdr.magic = OBJ_MAGIC_CREATED;
    if (l)
        line_ui_cmd(l, "T_OB_DTMF 0");
    return c;
}

extern "C" struct line *call_get_line(call *c)
{
    return c ? static_cast<struct line *>(obj_find_parent(c->hdr.parent, "line")) : nullptr;
}

extern "C" int call_destroy(void *p)
{
    call *c = static_cast<call *>(p);
    if (!c)
        return -1;
    // The caller name given by the UI belongs to the call being ended.
    if (struct line *l = call_get_line(c)) {
        free(l->rpid);
        l->rpid = nullptr;
    }
    if (c->call_contact && c->call_contact->i_call > 0)
        c->call_contact->i_call--;
    c->call_contact = nullptr;
    osip_dialog_free(c->dialog);
    sdp_message_free(c->remote_sdp);
    sdp_message_free(c->local_sdp);
    osip_authorization_free(c->auth);
    osip_authorization_free(c->proxy_auth);
    c->dialog = nullptr;
    c->remote_sdp = c->local_sdp = nullptr;
    c->auth = c->proxy_auth = nullptr;
    for (char **s : {&c->rpid_name, &c->pai_user, &c->pai_display, &c->dialled_user}) {
        free(*s);
        *s = nullptr;
    }
    if (c->hdr.magic == OBJ_MAGIC_CREATED)
        free(c);
    return 0;
}

// ---------------------------------------------------------------- compares

namespace {

const char *call_id_of(const call *c) { return c && c->dialog ? c->dialog->call_id : nullptr; }

} // namespace

// Calls without dialog (or Call-ID) only match themselves, so a list search
// never takes one such call for another.
extern "C" int call_cmp(void *a, const void *b)
{
    const call *x = static_cast<const call *>(a);
    const call *y = static_cast<const call *>(b);
    if (!x || !y || x == y)
        return 0;
    const char *ix = call_id_of(x);
    const char *iy = call_id_of(y);
    if (!ix || !iy)
        return 1;
    int r = strcmp(ix, iy);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

extern "C" int call_simple_cmp(void *a, const void *b) { return a == b ? 0 : 1; }

extern "C" int call_search_inv_trans_cmp(void *p, const void *tr)
{
    call *c = static_cast<call *>(p);
    if (c && tr && c->inv_trans == tr) {
        klog("match a call %p to %p", p, tr);
        return 0;
    }
    return 1;
}

extern "C" int call_search_reinv_trans_cmp(void *p, const void *tr)
{
    call *c = static_cast<call *>(p);
    if (c && tr && c->reinv_trans == tr) {
        klog("match a call %p to %p", p, tr);
        return 0;
    }
    return 1;
}

extern "C" int call_dialog_uas_cmp(void *p, const void *request)
{
    call *c = static_cast<call *>(p);
    if (!c || !c->dialog || !request)
        return 1;
    return osip_dialog_match_as_uas(c->dialog, static_cast<const osip_message_t *>(request)) == 0 ? 0 : 1;
}

extern "C" int call_dialog_uac_cmp(void *p, const void *response)
{
    call *c = static_cast<call *>(p);
    if (!c || !c->dialog || !response)
        return 1;
    return osip_dialog_match_as_uac(c->dialog, static_cast<const osip_message_t *>(response)) == 0 ? 0 : 1;
}

extern "C" int call_contact_cmp(void *p, const void *number)
{
    call *c = static_cast<call *>(p);
    return c && number && c->call_contact == number ? 0 : 1;
}

// ---------------------------------------------------------------- accessors

extern "C" osip_dialog_t *call_get_dialog(call *c) { return c ? c->dialog : nullptr; }
extern "C" osip_transaction_t *call_get_inv_trans(call *c) { return c ? c->inv_trans : nullptr; }
extern "C" int call_get_pending_kind(call *c) { return c ? c->pending_kind : 0; }
extern "C" alias *call_get_alias(call *c) { return c ? c->call_alias : nullptr; }
extern "C" contact *call_get_contact(call *c) { return c ? c->call_contact : nullptr; }
extern "C" const char *call_get_pai_user(call *c) { return c ? c->pai_user : nullptr; }
extern "C" const char *call_get_pai_display(call *c) { return c ? c->pai_display : nullptr; }
extern "C" const char *call_get_rpid_name(call *c) { return c ? c->rpid_name : nullptr; }

// ---------------------------------------------------------------- gateway media

namespace {

mgcli *mgcli_of(call *c)
{
    struct line *l = call_get_line(c);
    return l ? l->mgcli : nullptr;
}

} // namespace

extern "C" channel_info *call_get_channel_info(call *c)
{
    if (!c)
        return nullptr;
    return mg_get_channel_info(mgcli_of(c), c->session_id, static_cast<uint32_t>(c->channel_id));
}

extern "C" int call_open_media(call *c)
{
    if (!c)
        return -1;
    klog_red("open media");
    mgcli *mg = mgcli_of(c);
    c->session_id = mg_create_session(mg, 0);
    c->channel_id = 1;

    phone *p = static_cast<phone *>(obj_find_parent(c, "phone"));
    channel_info info;
    memset(&info, 0, sizeof info);
    info.channel_id = 1;
    info.kind = 1;
    info.mode = 3;
    struct sockaddr_in rtcp;
    memset(&rtcp, 0, sizeof rtcp);
    if (p)
        rtcp = p->server_addr;
    info.remote_rtcp = &rtcp; // copied by the client on open
    if (mg_open_channel(mg, c->session_id, &info, 0) == -1) {
        klog("open channel error!");
        return -1;
    }
    return 0;
}

extern "C" int call_close_media(call *c)
{
    if (!c)
        return -1;
    klog_red("call close media");
    mg_close_session(mgcli_of(c), c->session_id);
    c->session_id = -1;
    return 0;
}

// ---------------------------------------------------------------- small SDP helpers
//
// The local SDP module shares these; the definitions here are weak so that
// module's own replace them.

namespace {

std::vector<sdp_media *> medias(sdp_message *sdp)
{
    std::vector<sdp_media *> out;
    for (int i = 0; sdp && !osip_list_eol(sdp->m_medias, i); ++i)
        out.push_back(static_cast<sdp_media *>(osip_list_get(sdp->m_medias, i)));
    return out;
}

std::vector<sdp_attribute *> attributes(sdp_media *m)
{
    std::vector<sdp_attribute *> out;
    for (int i = 0; m && !osip_list_eol(m->a_attributes, i); ++i)
        out.push_back(static_cast<sdp_attribute *>(osip_list_get(m->a_attributes, i)));
    return out;
}

bool is_media(const sdp_media *m, const char *type)
{
    return m && m->m_media && strcasecmp(m->m_media, type) == 0;
}

// Leading decimal number of an rtpmap value; -1 when none.
int leading_pt(const char *v)
{
    if (!v || !isdigit(static_cast<unsigned char>(*v)))
        return -1;
    long n = 0;
    while (isdigit(static_cast<unsigned char>(*v)) && n < 1000)
        n = n * 10 + (*v++ - '0');
    return n < 1000 ? static_cast<int>(n) : -1;
}

int telephone_event_pt(sdp_media *m)
{
    for (sdp_attribute *a : attributes(m))
        if (a && a->a_att_field && a->a_att_value && strcasecmp(a->a_att_field, "rtpmap") == 0 &&
            strstr(a->a_att_value, "telephone-event"))
            return leading_pt(a->a_att_value);
    return -1;
}

char *fmt_int(int v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%d", v);
    return strdup(buf);
}

} // namespace

extern "C" __attribute__((weak)) int sdp_get_ptime(sdp_message *sdp)
{
    for (sdp_media *m : medias(sdp)) {
        if (!is_media(m, "audio"))
            continue;
        for (sdp_attribute *a : attributes(m)) {
            if (a && a->a_att_field && strcasecmp(a->a_att_field, "ptime") == 0 && a->a_att_value) {
                klog("ptime = %s", a->a_att_value);
                int v = leading_pt(a->a_att_value);
                return v > 0 ? v : 0;
            }
        }
    }
    return 0;
}

extern "C" __attribute__((weak)) int get_sdp_payload_type(sdp_message *sdp, const char *media)
{
    if (!media)
        return -1;
    for (sdp_media *m : medias(sdp)) {
        if (!is_media(m, media))
            continue;
        int pt = telephone_event_pt(m);
        if (pt >= 0)
            return pt;
    }
    return -1;
}

extern "C" __attribute__((weak)) int sdp_set_acrypt_key(sdp_message *local, sdp_message *remote)
{
    if (!gi_fast_crypt)
        return 0;
    sdp_media *rm = remote ? static_cast<sdp_media *>(osip_list_get(remote->m_medias, 0)) : nullptr;
    if (!rm || !rm->k_key || !rm->k_key->k_keytype)
        return 0;
    klog("ls_ktype=%s", rm->k_key->k_keytype);
    if (strcmp(rm->k_key->k_keytype, "V-EZoduz") == 0 && local && osip_list_get(local->m_medias, 0))
        sdp_message_k_key_set(local, 0, strdup("V-EZoduz"), nullptr);
    return 0;
}

extern "C" __attribute__((weak)) int media_port_set(sdp_message *sdp)
{
    if (!sdp)
        return 0;
    for (int i = 0; !osip_list_eol(sdp->m_medias, i);) {
        sdp_media *m = static_cast<sdp_media *>(osip_list_get(sdp->m_medias, i));
        if (is_media(m, "video")) {
            osip_list_remove(sdp->m_medias, i);
            sdp_media_free(m);
            continue;
        }
        if (m) {
            free(m->m_port);
            m->m_port = strdup("0");
        }
        ++i;
    }
    return 0;
}

extern "C" __attribute__((weak)) int filter_sdp(sdp_message *sdp)
{
    int pos = 0;
    for (sdp_media *m : medias(sdp)) {
        if (is_media(m, "audio")) {
            int pt = telephone_event_pt(m);
            if (pt >= 0) {
                char buf[32];
                snprintf(buf, sizeof buf, "%d 0-15", pt);
                sdp_message_a_attribute_add(sdp, pos, strdup("fmtp"), strdup(buf));
            }
            if (gi_set_ptime > 0)
                sdp_message_a_attribute_add(sdp, pos, strdup("ptime"), fmt_int(gi_set_ptime));
        }
        ++pos;
    }
    return 0;
}

// ---------------------------------------------------------------- local SDP

namespace {

phone *phone_of(call *c) { return static_cast<phone *>(obj_find_parent(c, "phone")); }

// o=, s= and the session c= line with the local RTP address.
void set_session_lines(sdp_message *sdp, call *c, const char *addr)
{
    phone *p = phone_of(c);
    const char *agent = p && p->user_agent && p->user_agent[0] ? p->user_agent : nullptr;
    for (char **s : {&sdp->o_username, &sdp->o_sess_id, &sdp->o_sess_version, &sdp->o_nettype, &sdp->o_addrtype,
                     &sdp->o_addr, &sdp->s_name}) {
        free(*s);
        *s = nullptr;
    }
    const int now = static_cast<int>(time(nullptr));
    sdp_message_o_origin_set(sdp, strdup(agent ? agent : "TEV"), fmt_int(now), fmt_int(now), strdup("IN"),
                             strdup("IP4"), strdup(addr));
    sdp_message_s_name_set(sdp, strdup(agent ? agent : "TEV Session"));
    // The session connection replaces the skeleton's.
    sdp_message_c_connection_add(sdp, -1, strdup("IN"), strdup("IP4"), strdup(addr), nullptr, nullptr);
}

struct rtp_endpoint {
    char addr[INET_ADDRSTRLEN];
    int port;
};

bool local_rtp(call *c, rtp_endpoint *ep)
{
    channel_info *ci = call_get_channel_info(c);
    if (!ci)
        return false;
    strcpy(ep->addr, "0.0.0.0");
    ep->port = 0;
    if (ci->local_rtp) {
        inet_ntop(AF_INET, &ci->local_rtp->sin_addr, ep->addr, sizeof ep->addr);
        ep->port = ntohs(ci->local_rtp->sin_port);
    }
    return true;
}

} // namespace

extern "C" int is_t38(struct line *l, sdp_message *sdp)
{
    if (!l || !l->t38)
        return 0;
    for (sdp_media *m : medias(sdp))
        if (is_media(m, "image"))
            return 1;
    return 0;
}

extern "C" sdp_message *call_create_t38_sdp(call *c)
{
    rtp_endpoint ep;
    if (!c || !local_rtp(c, &ep)) {
        klog("cannot get channel info");
        return nullptr;
    }
    sdp_message *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0 || !sdp) {
        klog("sdp message init error!");
        return nullptr;
    }
    sdp_message_m_media_add(sdp, strdup("image"), fmt_int(ep.port), nullptr, strdup("udptl"));
    sdp_message_m_payload_add(sdp, 0, strdup("t38"));
    sdp_message_v_version_set(sdp, strdup("0"));
    set_session_lines(sdp, c, ep.addr);
    if (gi_fast_crypt)
        sdp_message_k_key_set(sdp, 0, strdup("V-EZoduz"), nullptr);
    sdp_message_t_time_descr_add(sdp, strdup("0"), strdup("0"));
    c->t38_flag = 1;
    return sdp;
}

extern "C" sdp_message *call_create_local_sdp(call *c, sdp_message *remote)
{
    if (!c || !remote)
        return nullptr;
    const int ptime = sdp_get_ptime(remote);
    if (ptime > 0)
        gi_set_ptime = ptime;
    struct line *l = call_get_line(c);
    if (is_t38(l, remote))
        return call_create_t38_sdp(c);

    rtp_endpoint ep;
    if (!local_rtp(c, &ep))
        return nullptr;
    osip_rfc3264 *ctx = l ? l->rfc3264 : nullptr;
    if (gi_alias_codec && c->call_alias && c->call_alias->codec)
        ctx = c->call_alias->codec;
    if (!ctx)
        return nullptr;

    sdp_message *answer = nullptr;
    if (sdp_message_init(&answer) != 0 || !answer)
        return nullptr;
    std::vector<char> scratch;
    char *buf = gs_buffer;
    if (!buf) {
        scratch.resize(GS_BUFFER_SIZE);
        buf = scratch.data();
    }
    if (osip_rfc3264_prepare_answer(ctx, remote, buf, GS_BUFFER_SIZE) != 0 || sdp_message_parse(answer, buf) != 0) {
        sdp_message_free(answer);
        return nullptr;
    }

    // The first offered media line with a common audio codec.
    enum { CAP = 32 };
    sdp_media *audio[CAP], *video[CAP];
    int t38 = 0, app_media = 0;
    int pos = 0;
    bool matched = false;
    for (;; ++pos) {
        if (osip_rfc3264_match(ctx, remote, audio, CAP, video, CAP, &t38, &app_media, pos) != 0)
            break;
        if (audio[0]) {
            matched = true;
            break;
        }
    }
    if (matched) {
        for (int i = 0; audio[i]; ++i) {
            sdp_media *m = audio[i];
            klog("media:%s:%s:%s", nz_text(m->m_media), nz_text(static_cast<char *>(osip_list_get(m->m_payloads, 0))),
                 nz_text(m->m_proto));
            if (osip_rfc3264_complete_answer(ctx, remote, answer, m, pos) != 0) {
                klog("complete answer error!");
                sdp_message_free(answer);
                return nullptr;
            }
        }
        if (get_sdp_payload_type(answer, "audio") < 0 && gi_outband_dtmf_type == 1) {
            char v[48];
            snprintf(v, sizeof v, "%d telephone-event/8000", c->rfc2833_pt);
            sdp_message_a_attribute_add(answer, pos, strdup("rtpmap"), strdup(v));
        }
    }
    // An answer without a common audio codec would be an m= line without
    // formats: no answer, the caller refuses the offer.
    if (!matched) {
        klog("no codec matched!");
        sdp_message_free(answer);
        return nullptr;
    }
    sdp_media *only = osip_list_size(answer->m_medias) == 1
                          ? static_cast<sdp_media *>(osip_list_get(answer->m_medias, 0))
                          : nullptr;
    // Refused only when the one payload is the event itself: the map added
    // above for RFC 2833 names no payload of the m= line.
    const int event_pt = get_sdp_payload_type(answer, "audio");
    if (only && osip_list_size(only->m_payloads) == 1 && event_pt >= 0 &&
        leading_pt(static_cast<const char *>(osip_list_get(only->m_payloads, 0))) == event_pt) {
        klog("only dtmf payload matched!");
        sdp_message_free(answer);
        return nullptr;
    }
    set_session_lines(answer, c, ep.addr);
    // The local port goes on the media line that carries the codecs; the
    // others are declined. Video lines go, so keep the record, not its place.
    sdp_media *chosen = static_cast<sdp_media *>(osip_list_get(answer->m_medias, pos));
    if (is_media(chosen, "video"))
        chosen = nullptr;
    media_port_set(answer);
    sdp_media *first = static_cast<sdp_media *>(osip_list_get(answer->m_medias, 0));
    if (!first) {
        klog("no media found!");
        sdp_message_free(answer);
        return nullptr;
    }
    sdp_media *target = chosen ? chosen : first;
    free(target->m_port);
    target->m_port = fmt_int(ep.port);
    sdp_set_acrypt_key(answer, remote);
    filter_sdp(answer);
    return answer;
}
