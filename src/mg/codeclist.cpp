// Codec lists of lines and accounts: one audio media per codec in an
// offer/answer context. Kept apart from the SDP builders so that accounts
// can build their list without the call and line records.
#include "codeclist.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "log.h"
#include "options.h"

namespace {

char *dup(const char *s) { return osip_strdup(s ? s : ""); }

int add_media_fn(void *ctx, int pt, const char *name) { return add_media(static_cast<osip_rfc3264 *>(ctx), pt, name); }

} // namespace

extern "C" int add_media(osip_rfc3264 *ctx, int payload_type, const char *name)
{
    sdp_media *m = nullptr;
    if (!ctx || sdp_media_init(&m) != 0) {
        klog("media init error!");
        return -1;
    }
    char pt[16];
    snprintf(pt, sizeof pt, "%d", payload_type);
    std::string value = std::string(pt) + " " + (name ? name : "");
    m->m_media = dup("audio");
    m->m_proto = dup("RTP/AVP");
    char *p = dup(pt);
    if (!m->m_media || !m->m_proto || !p || osip_list_add(m->m_payloads, p, -1) < 0) {
        osip_free(p);
        sdp_media_free(m);
        klog("media init error!");
        return -1;
    }
    sdp_attribute *a = nullptr;
    if (sdp_attribute_init(&a) != 0) {
        sdp_media_free(m);
        klog("attribute init error!");
        return -1;
    }
    a->a_att_field = dup("rtpmap");
    a->a_att_value = dup(value.c_str());
    if (!a->a_att_field || !a->a_att_value || osip_list_add(m->a_attributes, a, -1) < 0) {
        sdp_attribute_free(a);
        sdp_media_free(m);
        klog("attribute init error!");
        return -1;
    }
    if (osip_rfc3264_add_audio_media(ctx, m, -1) != 0) {
        sdp_media_free(m);
        klog("media init error!");
        return -1;
    }
    return 0;
}

extern "C" int media_codec_list_build(osip_rfc3264 *ctx, const device_info *const *devs, int count)
{
    if (!ctx)
        return -1;
    osip_rfc3264_reset_media(ctx);
    mg_map_reset();
    for (int i = 0; devs && i < count && i < MG_MAX_DEVICES; i++) {
        const device_info *d = devs[i];
        if (d && d->kind && strcasecmp(d->kind, "audio") == 0)
            mg_map_offer(d, add_media_fn, ctx);
    }
    if (gi_outband_dtmf_type == 1)
        add_media(ctx, gi_dtmf_pt, "telephone-event/8000");
    __osip_rfc3264_print_codecs(ctx);
    mg_map_print();
    return 0;
}
