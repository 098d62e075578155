// Media of a call on its line's media gateway: one session with channel 1
// per call. Turns the call's SDP into the channel's codec, packet size and
// RTP/RTCP endpoints, tells the gateway the far end's telephone-event
// payload, sets up T.38 for an "image" stream, switches the channel and
// closes it with the session.
//
// Every operation takes the phone (whose app holds the resolver) and the
// call (whose parent line holds the gateway client); 0, or -1 when the media
// is not set up. Nothing is undone on failure.
#ifndef SRC_CALLMEDIA_H
#define SRC_CALLMEDIA_H

#include <netinet/in.h>

#include "mgrec.h"
#include "osipparser2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct phone;
struct call;
struct alias;

int phone_open_media(struct phone *p, struct call *c);
int phone_set_channel_info(struct phone *p, struct call *c);
// Codec from the local SDP (local non-zero) or from an answer built now from
// the remote SDP; remote endpoints; enabled unless no_enable.
int phone_init_media(struct phone *p, struct call *c, int local, int no_enable);
int phone_set_rfc2833_channel_info(struct phone *p, struct call *c);
int phone_set_t38_channel_info(struct phone *p, struct call *c, int t38, int unused);
int phone_init_t38_media(struct phone *p, struct call *c, int local, int t38);
int phone_enable_media(struct phone *p, struct call *c);
int phone_disable_media(struct phone *p, struct call *c);
int phone_enable_media_conf(struct phone *p, struct call *c);
int phone_close_channel(struct phone *p, struct call *c);
int phone_close_media(struct phone *p, struct call *c);

// Zeroes fmt and reads the T.38 attributes of the "image" media into it (the
// name is left null).
void get_t38_fmt_from_sdp(sdp_message *sdp, t38_fmt *fmt);

// The codec an SDP selects for the gateway:
// the map row, the clock rate and the packet time; -1 when none.
struct mg_item;
int sdp_choose_codec(sdp_message *sdp, struct mg_item **row, uint32_t *clock_rate, int *ptime);

#ifdef __cplusplus
}
#endif

#endif
