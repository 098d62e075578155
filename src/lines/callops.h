// The phone call operations with which the lines and the stack handlers act
// on a call: place it, answer, ring or refuse it, end or cancel it,
// acknowledge an answer, change its media by re-INVITE, transfer it by
// REFER, place the call to a transfer target, send DTMF digits and a hook
// flash. They build the messages, hand them to the SIP stack and keep the
// call record, the account's transaction slots and the gateway media in
// step. Every operation takes the phone first.
#ifndef SRC_CALLOPS_H
#define SRC_CALLOPS_H

#include <stdint.h>

#include "call.h"
#include "line.h"
#include "phone.h"

#ifdef __cplusplus
extern "C" {
#endif

// phone_reinvite modes.
enum { REINVITE_HOLD = 0, REINVITE_RESUME = 1, REINVITE_CONFERENCE = 2, REINVITE_T38 = 3 };

// A new call to target as the line's current call; the text is changed in
// place (a leading "_" for an anonymous call, "#n" choosing an account).
// 0 sent; -2 no usable account; -1 other failure.
int phone_invite(phone *p, line *l, char *target);
// The INVITE to the Refer-To target of a received REFER, in a transfer
// session of role 1 that takes the line's current call as its first call
// (the line's current call is then cleared). 0 or -1.
int phone_transfer_invite(phone *p, line *l, const char *target);
// 200 (with the local SDP) or another status for the current call's INVITE;
// always 0.
int phone_connect(phone *p, line *l);
int phone_unanswer(phone *p, line *l, int status);
// BYE or CANCEL; on success the call is taken from wherever it stands on its
// line and destroyed (its media closed). 0 or -1.
int phone_bye(phone *p, call *c);
int phone_cancel(phone *p, call *c);
// The BYE alone: the call stays where it is, as it is. 0 or -1.
int phone_send_bye(phone *p, call *c);
// ACK of a 2xx, sent at once and kept 10 s to answer repeats of the 2xx; 0
// also when there is no destination; -1 when it cannot be built.
int phone_ack(phone *p, call *c);
// The same for a 2xx to an INVITE that no call holds any more (the call
// ended while its re-INVITE was out): the ACK goes in the INVITE's dialog
// as the INVITE went (Request-URI, Route, From, To, Call-ID, CSeq number).
int phone_ack_request(phone *p, const osip_message_t *invite);
// A 2xx to the initial INVITE invite of a call that is gone (cancelled,
// given up): acknowledged (kept 10 s for its repeats like any ACK), then
// the dialog it made is ended with a BYE. Nothing reaches a line. 0 or -1.
int phone_end_late_answer(phone *p, const osip_message_t *invite, osip_message_t *answer);
// The same for the 2xx of another fork to the INVITE of c, which was
// answered already: the call stays as it is. 0 or -1.
int phone_end_forked_answer(phone *p, call *c, osip_message_t *answer);
// re-INVITE of the current call: hold, resume, conference or T.38. 0 or -1.
int phone_reinvite(phone *p, line *l, int mode);
// REFER in the call's dialog to target, with an optional Replaces value and
// an optional host text for Request-URI and To. 0 or -1.
int phone_refer(phone *p, call *c, const char *target, const char *replaces, const char *host);
// The first key of the line's dial_number by the call's or the configured
// DTMF method. 0 sent or nothing to send; -1 bad digit text or failure.
int phone_dtmf(phone *p, line *l);
// DTMF INFO: a "Signal=" body without a content type, else the 4-byte
// telephone-event payload. 0 or -1.
int dtmf_with_sip_info(phone *p, line *l, const char *content_type);
int phone_flashhook(phone *p, line *l);

// 1 when every character of the text is one of "1234567890*# ".
int is_dtmf_string(const char *text);
// The DTMF method an answer or request asks for in its Accept header: a
// second entry "application/dtmf-relay" makes the call's method 2; a second
// entry of any type sends "T_OB_DTMF 1" to the call's line.
void get_remote_party_outband_dtmf_type(osip_message_t *sip, call *c);
// With gi_vos_crypt: the call's VOS key is the first character of the number
// part of the INVITE's Call-ID.
void get_vos_key(osip_message_t *invite, call *c);

// One RFC 2833 telephone event and the payloads built of it.
typedef struct rfc2833_event {
    uint32_t event;   // 0-9, 10 "*", 11 "#"
    uint32_t packets; // payloads built so far
    uint32_t volume;  // 7
} rfc2833_event;

// Null without memory or for a character that is no DTMF key.
rfc2833_event *rfc2833_create_event(char digit);
// The next 4-byte payload into buffer (*length 4): durations 160, 320 and
// three times 480 with the end flag; the duration, or -1 after the fifth.
int rfc2833_fill_buffer(rfc2833_event *e, uint8_t *buffer, int *length);
int rfc2833_destroy(rfc2833_event *e);

// The call leaves the place it stands in on its line (current call, pending
// calls, a transfer session) without being destroyed.
void call_detach(call *c);

#ifdef __cplusplus
}
#endif

#endif
