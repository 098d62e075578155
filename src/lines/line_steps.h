// The steps that the line handlers share: words and CCP body lines by
// dialect, call detail records, the line's timers, the dialled number, the
// ends of a call, taking a pending call back and handing calls to a
// transfer session.
#ifndef SRC_LINE_STEPS_H
#define SRC_LINE_STEPS_H

#include "call.h"
#include "ktimer.h"
#include "line.h"
#include "options.h"
#include "phone.h"
#include "session.h"
#include "uitrans.h"

#ifdef __cplusplus
extern "C" {
#endif

// The dialect of the UI protocol in use.
static inline int ui_default(void) { return gi_old_ui == UI_DIALECT_DEFAULT; }
static inline int ui_old(void) { return gi_old_ui == UI_DIALECT_OLD; }
static inline int ui_ccp(void) { return gi_old_ui == UI_DIALECT_CCP; }

// The phone above the line, or null (a line outside a phone tree).
phone *line_phone(line *l);

// Longest word that line_ui_cmdf formats; longer ones are cut.
#define LINE_WORD_SIZE 1024
// The words whose texts are given "at most 127 characters".
#define LINE_SHORT_WORD_SIZE 128

// Formats a word and queues it for the line's UI peer, cut to size - 1
// characters (line_ui_cmdf: LINE_WORD_SIZE); 0.
int line_ui_cmdf(line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int line_ui_cmdn(line *l, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// CCP dialect only: the text replaces the line's CCP body, or is appended
// to it, cut to what the body holds. Nothing in the other dialects.
void line_ccp_body(line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void line_ccp_body_append(line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The call detail record with the line's user and name: the "CDR" word in
// the default dialect, the INFO CDR message in the CCP dialect, nothing in
// the old one. incoming: "I"/"IN", else "O"/"OUT".
void line_cdr(line *l, int incoming, long start, long duration);
// The record of an ended call: its direction (the call came in when its
// dialog was made as callee), its start and its length. Nothing for null.
void line_call_cdr(line *l, call *c);
int call_is_incoming(call *c);
// Seconds since the call was answered; 0 for a call never answered.
long call_seconds(call *c);
// From answer to end; 0 for a call never answered.
long call_duration(call *c);
void call_mark_start(call *c);
void call_mark_end(call *c);
// The "USED" report of the line's user (multi-account modes only).
void line_used_report(line *l);
// The default dialect's "idle" and the pending calls; in the CCP dialect
// the pending calls only.
void line_idle_words(line *l);
// The user hangs up call c: default "idle", the pending calls and c's
// record; CCP the record, then the pending calls; old nothing.
void line_hang_up_words(line *l, call *c);

// The line's timers on the app's list, with the line as argument: arm
// replaces an armed one of the same callback; cancel drops it.
void line_timer_arm(line *l, int ms, ktimer_cb callback);
void line_timer_cancel(line *l, ktimer_cb callback);
// Hook-off, then hook-on, raised on the next pass of the loop.
void line_replay_hook(line *l);
// Cancels the time limits that a call leaves behind (call end, incoming
// no-response and no-answer forwarding, outgoing ring limit), so that none
// fires into a later call.
void line_cancel_call_timers(line *l);

// A number keyed on the user side as a heap text: the word less the blanks
// that end it (ata's line end), and, with cut and unless '#' is a digit or
// picks an account (--pkey, --mul-svr, --mul-num), cut at its last '#'
// when it is longer than one character, so that a lone "#" is dialled.
// Null without memory.
char *line_dial_text(const char *input, int cut);
// dial_number becomes line_dial_text of ui_input; 0, or -1 without input
// or memory (dial_number then stays as it was).
int line_take_dial_number(line *l, int cut);

// The call leaves the line and ends without a request: its gateway session
// is closed and the record destroyed.
void line_drop_call(line *l, call *c);
// BYE or CANCEL of a call; when the request cannot be sent the call is
// dropped all the same, so that no line keeps a call it has given up.
// The result of phone_bye or phone_cancel.
int line_bye_call(line *l, call *c);
int line_cancel_call(line *l, call *c);

// Places the call to dial_number. Refused (-2 no usable account, -1 any
// other failure): the default dialect's "ss", "display NOT REGISTERED" or
// "display LINE ERROR", and "bz". phone_invite's result.
int line_invite_dialled(line *l);

// A transfer target was keyed: default "ss" and "display HANGUP FOR
// BLNDXFR", CCP body "message: HANGUP FOR BLIND TRANSFER"; hung up within
// LINE_CT_WAITING_MS it is a blind transfer, after that the target is
// called (line_ct_waiting_timeout).
#define LINE_CT_WAITING_MS 2000
void line_target_keyed(line *l);

// The current call goes on hold (hold SDP) and to the end of the pending
// list; -1 when the re-INVITE cannot be sent (the call stays current).
int line_hold_current(line *l);
// The first pending call whose far end has ended it (the BYE closed its
// gateway session), or null: a waiting call arriving refreshes the line
// too, and must not end a held call.
call *line_ended_pending(line *l);
// A held call in the pending list that the far end ended (found by
// line_ended_pending) leaves the list and ends: its tone, display and
// record (mode5_texts: the CCP dialect's plain "CALLEND" and "CDR" texts,
// with the ended call's number and name when the line has no current
// call), the 30 s call-end timer, its gateway session closed. 0, or -1
// when no held call ended (the pending calls are shown then).
int line_end_held_call(line *l, int mode5_texts);
// The far end ended call c: default "bz", "display CALL END" and c's
// record; CCP the record; old "REASON CALLEND" and "hu".
void line_call_end_words(line *l, call *c);
// line_invite_dialled, and once placed the default dialect's "ss" and
// "display CONNECTING", the CCP body "number: "; 0 or its result.
int line_place_dialled(line *l);
// The words of a held call that the far end resumed: "ss"; default
// "callstate", CCP the plain "CONNECTED" text with reason "retrieve"; the
// USED report.
void line_retrieved_words(line *l);

// A pending call, already out of the pending list, becomes the current
// call again: a waiting call is answered (its start time now), a held one
// resumed by re-INVITE. When the re-INVITE fails: fail_log, the call goes
// back to the head of the pending list, no current call, -1. Else 0.
int line_take_back(line *l, call *p, const char *fail_log);
// The words of a call taken back: default "ss" and "callstate", CCP body
// with the call's number, name and duration; pending calls; USED report.
void line_taken_back_words(line *l);

// A transfer session of the line for a REFER it sent (role 0, waiting for
// the answer), holding first and second (either may be null), appended to
// the line's sessions. Null without memory (the calls stay the caller's).
ct_session *line_new_refer_session(line *l, call *first, call *second);
// Blind transfer of the first pending call to target: REFER in its dialog;
// refused, the call goes back to the head of the pending list; sent, a
// transfer session holds it. 1 no pending call, 0 sent, -1 refused.
int line_refer_pending(line *l, const char *target);
// The Replaces value of the call's dialog ("Call-ID;to-tag=..;from-tag=.."),
// escaped for a URI header; a heap text, or null without dialog or memory.
char *line_replaces_of(call *c);
// Attended transfer: the pending call p (out of the list) is referred to
// target with the Replaces value of the current call, and a transfer
// session takes both calls; the line has no current call and no transfer
// armed afterwards. 0, or -1 without memory (p back at the head of the
// list, nothing sent).
int line_attended_transfer(line *l, call *p, const char *target);

#ifdef __cplusplus
}
#endif

#endif
