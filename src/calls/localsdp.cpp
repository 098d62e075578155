/*
 * Builds the SDP a call sends about its own media and reads a few values out of the peer's. Offers
 * copy the codec context into merged m= lines and get their session part from finish_sdp, while
 * answer_for starts from a skeleton of the offer, fills in the matched audio codecs and then
 * overwrites origin, connection and ports. Normal, T.38 and answer builders first need the local
 * RTP endpoint of the call's channel and give null without it. The packet time in gi_set_ptime is
 * shared state: answering stores the offer's value, and filter_sdp writes it into SDPs built
 * afterwards, so it must be stored before that step.
 */
#include "localsdp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include "alias.h"
#include "call.h"
#include "fastcrypt.h"
#include "log.h"
#include "mgcli.h"
#include "obj.h"
#include "options.h"
#include "phone.h"

namespace {

const char kFastCryptMethod[] = "V-EZoduz";

// Null becomes an empty text, so a null result means only that memory ran out. The copy comes from
// osip_strdup because the SDP record later owns it and releases it with osip_free.
char *dup(const char *s) { return osip_strdup(s ? s : ""); }

// fmt must consume exactly one long long. The longest decimal one has 20 characters with its sign,
// so 32 bytes hold it.
char *dupf(const char *fmt, long long v)
{
    char buf[32];
    snprintf(buf, sizeof buf, fmt, v);
    return osip_strdup(buf);
}

// Null past the last entry is what ends the loops over media lines here. attr_at follows the same
// rule for attributes.
sdp_media *media_at(sdp_message *sdp, int pos)
{
    return sdp ? static_cast<sdp_media *>(osip_list_get(sdp->m_medias, pos)) : nullptr;
}

sdp_attribute *attr_at(sdp_media *m, int pos)
{
    return m ? static_cast<sdp_attribute *>(osip_list_get(m->a_attributes, pos)) : nullptr;
}

bool is_media(const sdp_media *m, const char *type) { return m && m->m_media && strcasecmp(m->m_media, type) == 0; }

// Leading decimal number of an attribute value: 0..max, or -1.
long leading_number(const char *v, long max)
{
    if (!v)
        return -1;
    while (*v == ' ' || *v == '\t')
        v++;
    if (*v < '0' || *v > '9')
        return -1;
    long n = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        n = n * 10 + (*v - '0');
        // The limit is tested after each digit, so n cannot overflow on a long digit run: with max
        // 127, "1280" is refused at 128. "96 telephone-event/8000" stops at the blank and gives
        // 96.
        if (n > max)
            return -1;
    }
    return n;
}

// Telephone-event payload type of one media, or -1.
int media_te_payload(sdp_media *m)
{
    // An rtpmap of "101 telephone-event/8000" gives 101. One whose number is missing or above 127
    // is passed over and the search goes on, so a later usable entry still counts.
    for (int i = 0; sdp_attribute *a = attr_at(m, i); i++) {
        if (!a->a_att_field || !a->a_att_value || strcasecmp(a->a_att_field, "rtpmap") != 0)
            continue;
        if (!strstr(a->a_att_value, "telephone-event"))
            continue;
        long pt = leading_number(a->a_att_value, 127);
        if (pt >= 0)
            return static_cast<int>(pt);
    }
    return -1;
}

phone *phone_of(call *c) { return c ? static_cast<phone *>(obj_find_parent(c, "phone")) : nullptr; }

// The dotted local RTP address and its port of a call's channel; false when
// the channel or its local endpoint is unknown.
bool local_rtp(call *c, char *addr, size_t n, int *port)
{
    // A null call ends here as an unknown endpoint, which lets callers pass a current call without
    // testing it. The port is written only on success.
    channel_info *ci = c ? call_get_channel_info(c) : nullptr;
    if (!ci || !ci->local_rtp)
        return false;
    if (!inet_ntop(AF_INET, &ci->local_rtp->sin_addr, addr, static_cast<socklen_t>(n)))
        return false;
    *port = ntohs(ci->local_rtp->sin_port);
    return true;
}

// o=, s= (replacing what the record has) and the session c= line.
int set_session(sdp_message *sdp, call *c, const char *addr)
{
    phone *p = phone_of(c);
    // An empty agent text is treated like a missing one, so neither o= nor s= is left blank.
    const char *ua = p && p->user_agent && *p->user_agent ? p->user_agent : nullptr;
    long long now = static_cast<long long>(time(nullptr));
    // An answer arrives here with these fields already filled by the parser, so they are released
    // first. Each one is assigned again below before anything can fail out, so even when a copy
    // fails the record holds null there rather than a freed pointer, and the caller can free the
    // whole SDP.
    osip_free(sdp->o_username);
    osip_free(sdp->o_sess_id);
    osip_free(sdp->o_sess_version);
    osip_free(sdp->o_nettype);
    osip_free(sdp->o_addrtype);
    osip_free(sdp->o_addr);
    osip_free(sdp->s_name);
    // The o= user name is one token: blanks of the agent text would make
    // the line unreadable to every peer.
    std::string user(ua ? ua : "TEV");
    for (char &ch : user)
        if (static_cast<unsigned char>(ch) <= ' ')
            ch = '_';
    sdp->o_username = dup(user.c_str());
    sdp->o_sess_id = dupf("%lld", now);
    sdp->o_sess_version = dupf("%lld", now);
    sdp->o_nettype = dup("IN");
    sdp->o_addrtype = dup("IP4");
    sdp->o_addr = dup(addr);
    sdp->s_name = dup(ua ? ua : "TEV Session");
    if (!sdp->o_username || !sdp->o_sess_id || !sdp->o_sess_version || !sdp->o_nettype || !sdp->o_addrtype ||
        !sdp->o_addr || !sdp->s_name)
        return -1;
    // Position -1 puts the connection at session level, where it covers the media lines that have
    // no c= of their own. The three texts belong to the SDP only once the add succeeds; until then
    // they are freed here. The other add helpers follow the same ownership rule.
    char *nt = dup("IN"), *at = dup("IP4"), *ad = dup(addr);
    if (!nt || !at || !ad || sdp_message_c_connection_add(sdp, -1, nt, at, ad, nullptr, nullptr) != 0) {
        osip_free(nt);
        osip_free(at);
        osip_free(ad);
        return -1;
    }
    return 0;
}

// A null value makes a bare flag such as "a=sendonly"; an empty text would still be passed on as a
// value.
int add_attr(sdp_message *sdp, int pos, const char *field, const char *value)
{
    char *f = dup(field);
    char *v = value ? dup(value) : nullptr;
    if (!f || (value && !v) || sdp_message_a_attribute_add(sdp, pos, f, v) != 0) {
        osip_free(f);
        osip_free(v);
        return -1;
    }
    return 0;
}

int add_time(sdp_message *sdp)
{
    // Start and stop times of 0 describe a session without time limits.
    char *a = dup("0"), *b = dup("0");
    if (!a || !b || sdp_message_t_time_descr_add(sdp, a, b) != 0) {
        osip_free(a);
        osip_free(b);
        return -1;
    }
    return 0;
}

int set_key(sdp_message *sdp, int pos)
{
    // The k= line carries the method name alone, with no key data.
    char *k = dup(kFastCryptMethod);
    if (!k || sdp_message_k_key_set(sdp, pos, k, nullptr) != 0) {
        osip_free(k);
        return -1;
    }
    return 0;
}

// A null count leaves the number of ports out of the m= line.
int add_media_line(sdp_message *sdp, const char *type, int port, const char *count, const char *proto)
{
    char *t = dup(type), *p = dupf("%lld", port), *n = count ? dup(count) : nullptr, *pr = dup(proto);
    if (!t || !p || (count && !n) || !pr || sdp_message_m_media_add(sdp, t, p, n, pr) != 0) {
        osip_free(t);
        osip_free(p);
        osip_free(n);
        osip_free(pr);
        return -1;
    }
    return 0;
}

int add_payload(sdp_message *sdp, int pos, const char *payload)
{
    char *p = dup(payload);
    if (!p || sdp_message_m_payload_add(sdp, pos, p) != 0) {
        osip_free(p);
        return -1;
    }
    return 0;
}

// The session part of a local SDP after its media: version, origin and
// connection, the fast-crypt key (with_key, on a first media) and time.
// The SDP, or null (freed, logged) when a step, or one before (ok false),
// failed.
sdp_message *finish_sdp(sdp_message *sdp, bool ok, call *c, const char *addr, bool with_key)
{
    // Each step runs only while ok still holds, so the first failure skips the rest and leads to
    // the single place that frees the SDP. That is why callers can hand over a half-built SDP with
    // ok false instead of cleaning up themselves.
    ok = ok && (sdp->v_version = dup("0")) != nullptr;
    ok = ok && set_session(sdp, c, addr) == 0;
    // The key is a media-level line on the first media, so an SDP without media gets none.
    if (ok && with_key && gi_fast_crypt && media_at(sdp, 0))
        ok = set_key(sdp, 0) == 0;
    ok = ok && add_time(sdp) == 0;
    if (!ok) {
        klog("sdp message init error!");
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

sdp_message *build_offer(struct line *l, call *c, bool with_key, bool log_lines)
{
    char addr[INET_ADDRSTRLEN];
    int port = 0;
    if (!local_rtp(c, addr, sizeof addr, &port)) {
        klog(with_key ? "cannot get channel info" : "get channel info error!");
        return nullptr;
    }
    sdp_message *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        klog("sdp message init error!");
        return nullptr;
    }
    bool ok = true;
    osip_rfc3264 *ctx = line_codec_context(l, c);
    // The context holds one codec per entry, while the offer needs one m= line per media type with
    // the codecs listed on it. Entries for audio payload 0 and then audio payload 8 therefore give
    // one audio line with "0 8": the first creates the line at index 0, the second finds it there
    // and only adds its payload and attribute.
    for (int pos = 0; ctx && ok && osip_rfc3264_endof_media(ctx, pos) == 0; pos++) {
        klog("ls_pos1 = %d", pos);
        sdp_media *m = osip_rfc3264_get(ctx, pos);
        const char *payload = m ? static_cast<const char *>(osip_list_get(m->m_payloads, 0)) : nullptr;
        sdp_attribute *a = attr_at(m, 0);
        // An entry lacking a payload, a first attribute, a media type or a protocol is left out;
        // it does not fail the offer.
        if (!payload || !a || !a->a_att_field || !m->m_media || !m->m_proto)
            continue;
        int at = -1;
        for (int i = 0; sdp_media *have = media_at(sdp, i); i++)
            if (is_media(have, m->m_media)) {
                klog("found same media!");
                at = i;
                break;
            }
        if (at < 0) {
            if (log_lines)
                klog("%s %d %s %s", m->m_media, port, m->m_number_of_port ? m->m_number_of_port : "", m->m_proto);
            ok = add_media_line(sdp, m->m_media, port, m->m_number_of_port, m->m_proto) == 0;
            // The new line was appended, so its index is the list size less one. After a failed
            // add this index is not used, because ok is false and the line below stops at it.
            at = osip_list_size(sdp->m_medias) - 1;
        }
        ok = ok && add_payload(sdp, at, payload) == 0 && add_attr(sdp, at, a->a_att_field, a->a_att_value) == 0;
    }
    // On failure finish_sdp has already freed sdp, so it must not be touched or freed again here.
    if (!finish_sdp(sdp, ok, c, addr, with_key))
        return nullptr;
    // Runs last because it looks for the telephone-event rtpmap among the attributes copied above.
    filter_sdp(sdp);
    return sdp;
}

// The line's current call; null, logged, without one.
call *current_of(struct line *l)
{
    call *c = phone_line_current_call(l);
    if (!c)
        klog("current call is NULL");
    return c;
}

} // namespace

extern "C" osip_rfc3264 *line_codec_context(struct line *l, call *c)
{
    // The account's codecs count only with the option on and a context present; otherwise the
    // choice falls back to the line's, so an account without codecs of its own still works.
    if (gi_alias_codec && c && c->call_alias && c->call_alias->codec)
        return c->call_alias->codec;
    return phone_line_codecs(l);
}

extern "C" sdp_message *line_create_sdp(struct line *l)
{
    call *c = current_of(l);
    return c ? build_offer(l, c, true, true) : nullptr;
}

extern "C" sdp_message *line_create_sdp_with_call(struct line *l, call *c)
{
    if (!l || !c) {
        klog("get channel info error!");
        return nullptr;
    }
    return build_offer(l, c, false, false);
}

extern "C" sdp_message *line_create_t38_sdp(struct line *l)
{
    call *c = current_of(l);
    return c ? call_create_t38_sdp(c) : nullptr;
}

extern "C" sdp_message *call_create_t38_sdp(call *c)
{
    char addr[INET_ADDRSTRLEN];
    int port = 0;
    if (!local_rtp(c, addr, sizeof addr, &port)) {
        klog("cannot get channel info");
        return nullptr;
    }
    sdp_message *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        klog("sdp message init error!");
        return nullptr;
    }
    // Media index 0 is right for the payload because the SDP was created empty just above.
    // filter_sdp is not needed, since it changes audio media only.
    bool ok = add_media_line(sdp, "image", port, nullptr, "udptl") == 0 && add_payload(sdp, 0, "t38") == 0;
    if (!finish_sdp(sdp, ok, c, addr, true))
        return nullptr;
    // Set only once the SDP is complete, so a failed build does not mark the call as T.38.
    c->t38_flag = 1;
    return sdp;
}

extern "C" sdp_message *line_create_hold_sdp(sdp_message *sdp)
{
    if (!sdp)
        return nullptr;
    // Versions are decimal texts of any length; a text that is not one, or
    // one too large, starts again from 0 rather than wrapping.
    unsigned long long v = 0;
    if (const char *t = sdp->o_sess_version) {
        errno = 0;
        char *end = nullptr;
        unsigned long long n = strtoull(t, &end, 10);
        // strtoull accepts a leading minus and wraps the value, hence the test of the first
        // character. The upper limit leaves room for the two increments below.
        if (errno == 0 && end != t && *end == '\0' && t[0] != '-' && n < ULLONG_MAX - 2)
            v = n;
    }
    // The hold copy takes the next version and the given SDP the one after it. From version 1000
    // the copy gets 1001 and the given SDP 1002, so an SDP sent later from that record counts as
    // newer than the hold.
    v += 1;
    sdp_message *hold = nullptr;
    // The work is done on a clone, so a failure part way leaves the caller's SDP as it was.
    if (sdp_message_clone(sdp, &hold) != 0 || !hold)
        return nullptr;
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", v);
    char *ver = dup(buf);
    char *nt = dup("IN"), *at = dup("IP4"), *ad = dup("0.0.0.0");
    bool ok = ver && nt && at && ad;
    if (ok) {
        osip_free(hold->o_sess_version);
        hold->o_sess_version = ver;
        // Pointers are cleared as soon as hold owns them, so the failure path frees only what was
        // not handed over and nothing is freed twice.
        ver = nullptr;
        ok = sdp_message_c_connection_add(hold, -1, nt, at, ad, nullptr, nullptr) == 0;
        if (ok)
            nt = at = ad = nullptr;
    }
    if (ok && media_at(hold, 0))
        ok = add_attr(hold, 0, "sendonly", nullptr) == 0;
    snprintf(buf, sizeof buf, "%llu", v + 1);
    // The last allocation is made before the caller's SDP is changed; the two lines after the
    // failure check cannot fail, so either both versions move or neither does.
    char *next = ok ? dup(buf) : nullptr;
    if (!ok || !next) {
        osip_free(ver);
        osip_free(nt);
        osip_free(at);
        osip_free(ad);
        sdp_message_free(hold);
        return nullptr;
    }
    osip_free(sdp->o_sess_version);
    sdp->o_sess_version = next;
    return hold;
}

namespace {

// The answer of call c on line l to a received offer; event_pt is the
// telephone-event payload added when the answer has none.
sdp_message *answer_for(struct line *l, call *c, sdp_message *offer, int event_pt)
{
    char addr[INET_ADDRSTRLEN];
    int port = 0;
    if (!offer || !local_rtp(c, addr, sizeof addr, &port)) {
        klog("cannot get channel info");
        return nullptr;
    }
    osip_rfc3264 *ctx = line_codec_context(l, c);
    if (!ctx)
        return nullptr;
    // The skeleton gets a buffer of its own: gs_buffer may still hold the
    // message this offer came in.
    std::vector<char> buf(GS_BUFFER_SIZE);
    if (osip_rfc3264_prepare_answer(ctx, offer, buf.data(), buf.size()) != 0)
        return nullptr;
    sdp_message *ans = nullptr;
    if (sdp_message_init(&ans) != 0)
        return nullptr;
    // The skeleton is produced as text and parsed back into a record, which the later steps then
    // edit by media index.
    if (sdp_message_parse(ans, buf.data()) != 0) {
        sdp_message_free(ans);
        return nullptr;
    }
    // Has to precede filter_sdp at the end, which writes this value as the answer's ptime. An
    // offer without one leaves the earlier value in force.
    int ptime = sdp_get_ptime(offer);
    if (ptime > 0)
        gi_set_ptime = ptime;

    // One place more than the audio slots leaves room for a null end mark; the loop that reads the
    // table stops at the first null or at its size.
    std::vector<sdp_media *> tab(OSIP_RFC3264_AUDIO_SLOTS + 1);
    int pos = -1;
    // Tries the offer's media lines in order until one has a common audio codec; a nonzero result
    // means there are no more lines to try. The first match wins, and tab then holds the codecs
    // common to that line.
    for (int i = 0;; i++) {
        if (osip_rfc3264_match(ctx, offer, tab.data(), static_cast<int>(tab.size()), nullptr, 0, nullptr, nullptr, i) !=
            0)
            break;
        if (tab[0]) {
            pos = i;
            break;
        }
    }
    // Offer and answer lines correspond by index, so the answer must have a line at the matched
    // position as well.
    if (pos < 0 || !media_at(ans, pos)) {
        klog("no match audio codec");
        sdp_message_free(ans);
        return nullptr;
    }
    for (size_t i = 0; i < tab.size() && tab[i]; i++) {
        sdp_media *m = tab[i];
        sdp_attribute *a = attr_at(m, 0);
        klog("media:%s:%s:%s", m->m_media ? m->m_media : "",
             static_cast<const char *>(osip_list_get(m->m_payloads, 0)) ?: "",
             a && a->a_att_value ? a->a_att_value : "");
        if (osip_rfc3264_complete_answer(ctx, offer, ans, m, pos) != 0) {
            klog("complete answer error!");
            sdp_message_free(ans);
            return nullptr;
        }
    }
    sdp_media *am = media_at(ans, pos);
    // event_pt serves only when the matched codecs brought no telephone-event rtpmap, so a type
    // already agreed on is kept. filter_sdp later derives the fmtp line from the rtpmap added
    // here.
    if (media_te_payload(am) < 0 && gi_outband_dtmf_type == 1) {
        char v[48];
        snprintf(v, sizeof v, "%d telephone-event/8000", event_pt);
        add_attr(ans, pos, "rtpmap", v);
    }
    // A line whose one payload is telephone-event could carry digits but no voice, so it counts as
    // no match. A sole payload "101" mapped to telephone-event is refused; a sole "0" passes, even
    // with an event rtpmap of 101.
    if (osip_list_size(am->m_payloads) == 1) {
        const char *only = static_cast<const char *>(osip_list_get(am->m_payloads, 0));
        int te = media_te_payload(am);
        if (only && te >= 0 && leading_number(only, 127) == te && only[strspn(only, "0123456789")] == '\0') {
            klog("only dtmf payload matched!");
            sdp_message_free(ans);
            return nullptr;
        }
    }
    if (set_session(ans, c, addr) != 0) {
        sdp_message_free(ans);
        return nullptr;
    }
    // Removing video lines moves the matched audio line up by their number.
    int keep = pos;
    // For an offer of video then audio, pos is 1 and one video line precedes it, so keep becomes
    // 0. This must be counted before media_port_set removes those lines.
    for (int i = 0; i < pos; i++)
        if (is_media(media_at(ans, i), "video"))
            keep--;
    // Sets the remaining ports to 0, which refuses a media line in an answer. The real port
    // therefore goes in afterwards, and only on the matched line.
    media_port_set(ans);
    sdp_media *target = media_at(ans, keep);
    if (!target) {
        klog("no media found!");
        sdp_message_free(ans);
        return nullptr;
    }
    char *p = dupf("%lld", port);
    if (!p) {
        sdp_message_free(ans);
        return nullptr;
    }
    osip_free(target->m_port);
    target->m_port = p;
    sdp_set_acrypt_key(ans, offer);
    filter_sdp(ans);
    return ans;
}

} // namespace

extern "C" sdp_message *line_create_local_sdp(struct line *l, sdp_message *offer)
{
    return answer_for(l, phone_line_current_call(l), offer, gi_dtmf_pt);
}

extern "C" int is_t38(struct line *l, sdp_message *sdp)
{
    if (!phone_line_t38(l))
        return 0;
    for (int i = 0; sdp_media *m = media_at(sdp, i); i++)
        if (is_media(m, "image"))
            return 1;
    return 0;
}

// The answer for a given call (an incoming INVITE or re-INVITE, which need
// not be the line's current call): a T.38 offer on a T.38 line gets the
// T.38 SDP, and the event payload is the one the call took from the peer.
extern "C" sdp_message *call_create_local_sdp(call *c, sdp_message *offer)
{
    if (!c || !offer)
        return nullptr;
    // Stored ahead of the T.38 branch, so the packet time is kept for later SDPs even when this
    // answer has no audio line to show it.
    const int ptime = sdp_get_ptime(offer);
    if (ptime > 0)
        gi_set_ptime = ptime;
    struct line *l = call_get_line(c);
    if (is_t38(l, offer))
        return call_create_t38_sdp(c);
    return answer_for(l, c, offer, c->rfc2833_pt);
}

extern "C" int filter_sdp(sdp_message *sdp)
{
    // Lines are appended without looking for existing ones, so a second run on the same SDP would
    // repeat them. An event payload of 101 gives "fmtp:101 0-15", the range that covers the
    // sixteen DTMF keys.
    for (int i = 0; sdp_media *m = media_at(sdp, i); i++) {
        if (!is_media(m, "audio"))
            continue;
        int te = media_te_payload(m);
        if (te >= 0) {
            char v[32];
            snprintf(v, sizeof v, "%d 0-15", te);
            add_attr(sdp, i, "fmtp", v);
        }
        if (gi_set_ptime > 0) {
            char v[16];
            snprintf(v, sizeof v, "%d", gi_set_ptime);
            add_attr(sdp, i, "ptime", v);
        }
    }
    return 0;
}

extern "C" int sdp_get_ptime(sdp_message *sdp)
{
    for (int i = 0; sdp_media *m = media_at(sdp, i); i++) {
        if (!is_media(m, "audio"))
            continue;
        for (int j = 0; sdp_attribute *a = attr_at(m, j); j++) {
            if (!a->a_att_field || strcasecmp(a->a_att_field, "ptime") != 0)
                continue;
            const char *v = a->a_att_value ? a->a_att_value : "";
            klog("ptime = %s", v);
            // A number too large for a frame count is kept at the largest one.
            errno = 0;
            // "20" gives 20, "20.5" also 20, "-5" and a text without digits 0, and "70000" is cut
            // to 65535. errno is cleared beforehand because strtol sets it only on overflow.
            long n = strtol(v, nullptr, 10);
            if (n < 0)
                n = 0;
            if (n > 65535 || errno == ERANGE)
                n = n < 0 ? 0 : 65535;
            // The first ptime attribute decides, even if it reads 0; later ones are not consulted.
            return static_cast<int>(n);
        }
    }
    return 0;
}

extern "C" int get_sdp_payload_type(sdp_message *sdp, const char *media)
{
    if (!media)
        return -1;
    for (int i = 0; sdp_media *m = media_at(sdp, i); i++) {
        if (!is_media(m, media))
            continue;
        // A line of the right type without telephone-event does not end the search; a later line
        // of that type may still have it.
        int pt = media_te_payload(m);
        if (pt >= 0)
            return pt;
    }
    return -1;
}

extern "C" int sdp_set_acrypt_key(sdp_message *local, sdp_message *remote)
{
    if (!gi_fast_crypt)
        return 0;
    sdp_media *rm = media_at(remote, 0);
    if (!rm || !rm->k_key || !rm->k_key->k_keytype)
        return 0;
    klog("ls_ktype=%s", rm->k_key->k_keytype);
    // The method is compared exactly, case included. A peer that sent another method, or none,
    // gets an answer without a k= line, and the result is 0 either way.
    if (strcmp(rm->k_key->k_keytype, kFastCryptMethod) == 0 && media_at(local, 0))
        set_key(local, 0);
    return 0;
}

extern "C" int media_port_set(sdp_message *sdp)
{
    if (!sdp)
        return 0;
    // The index moves on only past a line that stays. Removing one shifts the next into its place,
    // so stepping on would skip the second of two adjacent video lines.
    for (int i = 0; sdp_media *m = media_at(sdp, i);) {
        if (is_media(m, "video")) {
            // Unlinking does not release the media, so it is freed separately.
            osip_list_remove(sdp->m_medias, i);
            sdp_media_free(m);
            continue;
        }
        char *zero = dup("0");
        if (zero) {
            osip_free(m->m_port);
            m->m_port = zero;
        }
        i++;
    }
    return 0;
}
