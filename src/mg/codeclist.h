// Codec lists: an offer/answer context filled from a media gateway's
// device description or an account's built-in one, through the codec map.
#ifndef SRC_CODECLIST_H
#define SRC_CODECLIST_H

#include "mgrec.h"
#include "osipparser2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct osip_rfc3264;

// Rebuilds a codec list from one gateway device description (the audio
// devices of a line, or an account's built-in one): the context is cleared,
// the codec map reset, the device's formats offered through the map and,
// with RFC 2833 DTMF, telephone-event added. 0, or -1 without a context.
int media_codec_list_build(struct osip_rfc3264 *ctx, const device_info *const *devs, int count);
// One audio codec "m=audio RTP/AVP <pt>" with "a=rtpmap:<pt> <name>"; 0 or -1.
int add_media(struct osip_rfc3264 *ctx, int payload_type, const char *name);

#ifdef __cplusplus
}
#endif

#endif
