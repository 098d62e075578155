// Incoming INVITEs: a new call chooses its group and line (forwarding,
// Replaces, call waiting), opens its gateway media, answers the offer and
// rings the line; a re-INVITE of a call drives hold, retrieve, a new SDP
// and T.38. Also the readers of the caller identity (the DTMF preference
// and the VOS key are read with the call operations, callops.h), and the
// ACK that completes an answered call's media.
#ifndef SRC_INVITE_IN_H
#define SRC_INVITE_IN_H

#include "call.h"
#include "group.h"
#include "klist.h"
#include "line.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct phone;

// Shared by the handlers of incoming requests: the phone of a server
// transaction's app; the tag of a To or From (null without); the
// Request-URI's user (null when none or empty); the group with an account
// that has a number of these dial digits, and that account of a group.
struct phone *incoming_phone(osip_transaction_t *tr);
const char *incoming_tag(const osip_from_t *h);
const char *incoming_user(const osip_message_t *request);
group *incoming_group(struct phone *p, const char *user);
alias *incoming_alias(group *g, const char *user);
// The line's ringing current call ends unanswered: LNE_CALL_END, then,
// unless the line's handler ended it, its gateway session and record go.
void incoming_call_end(struct phone *p, line *l, call *c);
// A waiting call of the line goes with its gateway session; -1 when it is
// not among the line's waiting calls (its session is closed all the same).
int incoming_waiting_call_drop(struct phone *p, line *l, call *c);

// The ring limit of waiting calls, one timer per line (argument: the
// line): a waiting call that nobody answered, rejected or cancelled within
// unanswer_exp ms is refused with 408, as a ringing one is, and ends as a
// cancelled waiting call does. The timer acts only on calls still waiting
// in the line's pending list whose own limit has passed, so it never
// touches a call that was answered, taken elsewhere or destroyed; it is
// armed again for the next limit while a call still waits; 0.
int line_waiting_call_noresponse_timeout(void *line);
// Arms that timer for the earliest limit of the line's waiting calls, or
// cancels it when none waits.
void line_arm_waiting_limit(line *l);

// invite_process result: every line busy under --mode 5, answered 180 and
// then 486.
#define INVITE_BUSY_RINGING 32948

// Stack callback of OSIP_IST_INVITE_RECEIVED.
void ist_invite_received(int type, osip_transaction_t *tr, osip_message_t *invite);
// 0 answered here or later by the line; below 0 nothing answered; else the
// status for ist_invite_received to answer (400, 403, 404, 481, 482, 486,
// 500, 603, 606, or INVITE_BUSY_RINGING).
int invite_process(osip_transaction_t *tr, osip_message_t *invite);
int reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *invite);

// 0 the message's SDP parsed into *sdp (the caller owns it); 1 no body or
// no SDP body; -1 the SDP cannot be made or parsed.
int get_sdp(osip_message_t *sip, sdp_message **sdp);
// 302 to the account's forward number; 0 or -1.
int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *invite);
void get_remote_party_id(osip_message_t *invite, call *c);
void get_p_asserted_identity(osip_message_t *invite, call *c);
// The first idle line of a list, or null.
line *get_idle_line(klist *lines);

// The call of the group (a line's current call, then its pending calls)
// whose confirmed dialog a Replaces value names: the same Call-ID, our tag
// as to-tag and the peer's as from-tag. Null when none.
call *group_search_call_by_replaces(group *g, const char *replaces);

// The phone's line table entries: the line's call whose dialog a request
// belongs to as server (current call, then pending calls); the ACK of a
// kept 200, which confirms the dialog and completes the media (1 consumes
// the ACK).
call *line_call_by_dialog_uas(line *l, osip_message_t *request);
int line_process_ack(struct phone *p, osip_message_t *ack);
// The phone's line table entry for a 200 whose repetitions ended without
// an ACK: the call it answered, never confirmed, ends with a BYE.
void line_ack_missing(struct phone *p, osip_message_t *answer);

// The INVITE server transaction of an incoming call ended without a 2xx
// (the caller never acknowledged our refusal, or nothing was ever sent):
// the call that still waits on it ends with its gateway session, on the
// line's current call (LNE_CALL_END) or among its waiting calls.
void incoming_invite_ended(struct phone *p, osip_transaction_t *tr);

#ifdef __cplusplus
}
#endif

#endif
