// The SDP that a line writes about its own media side: the codec list built
// from the media gateway's description, the offers of INVITE and re-INVITE
// (normal, T.38, hold), the answer to a received offer, and the small SDP
// readers the call record and the call media control share.
//
// Every builder returns a new sdp_message that the caller frees with
// sdp_message_free, or null.
#ifndef SRC_LOCALSDP_H
#define SRC_LOCALSDP_H

#include "codeclist.h"
#include "mgrec.h"
#include "osipparser2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct line;
struct call;
struct osip_rfc3264;

// Offers. line_create_sdp: for the line's current call, with the fast-crypt
// key line; line_create_sdp_with_call: for the given call, without it.
sdp_message *line_create_sdp(struct line *l);
sdp_message *line_create_sdp_with_call(struct line *l, struct call *c);
// T.38 offer for the current call; sets the call's T.38 flag.
sdp_message *line_create_t38_sdp(struct line *l);
// A hold offer made from sdp (a copy with a newer version, c= 0.0.0.0 and
// "sendonly"); the given SDP's version is raised past the copy's.
sdp_message *line_create_hold_sdp(sdp_message *sdp);
// Answer of the current call to a received offer; null when no audio codec
// is common or only telephone-event is. The telephone-event payload added
// when the answer has none is gi_dtmf_pt.
sdp_message *line_create_local_sdp(struct line *l, sdp_message *offer);
// The same builders for a given call: the T.38 SDP of the call (sets its
// T.38 flag), and the answer of the call to an offer, which takes the
// offer's packet time first, is the T.38 SDP for an "image" offer on a
// T.38 line (is_t38), and adds the call's own RFC 2833 payload type.
sdp_message *call_create_t38_sdp(struct call *c);
sdp_message *call_create_local_sdp(struct call *c, sdp_message *offer);
// 1 when the line has T.38 on and the SDP has an "image" media line.
int is_t38(struct line *l, sdp_message *sdp);

// Adds "fmtp:<te> 0-15" and, with a packet time set, "ptime" to every audio
// media; 0.
int filter_sdp(sdp_message *sdp);
// First "ptime" of the first audio media that has one, 0 when none. Values
// are read as decimal and kept within 0..65535 (a negative text reads 0).
int sdp_get_ptime(sdp_message *sdp);
// The telephone-event payload type (0..127) of the first m= line of that
// media type that has one, or -1.
int get_sdp_payload_type(sdp_message *sdp, const char *media);
// With fast crypt: a "V-EZoduz" k= method on the remote's first media is
// answered with the same method on the local's first media.
int sdp_set_acrypt_key(sdp_message *local, sdp_message *remote);
// Every media gets port "0"; video media are removed. 0.
int media_port_set(sdp_message *sdp);

// Codec context a call's SDP is built from: the account's with --alias-codec
// when it has one, else the line's.
struct osip_rfc3264 *line_codec_context(struct line *l, struct call *c);

#ifdef __cplusplus
}
#endif

#endif
