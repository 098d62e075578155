// The steps that the line handlers of every family share: words in the
// dialects that want them, the CCP body, call detail records, the line's
// timers, numbers taken from the UI input, and taking a pending call back.
// Every text is formatted into a bounded buffer: a long name is cut, never
// written past the end.
#ifndef SRC_LINE_STEPS_H
#define SRC_LINE_STEPS_H

#include <stdarg.h>
#include <time.h>

#include "call.h"
#include "line.h"
#include "phone.h"

#ifdef __cplusplus
extern "C" {
#endif

// Dialect sets of line_say: the default (0), old (--oldui) and CCP/1.0
// (--newui) dialects.
enum { UI_DEF = 1, UI_OLD = 2, UI_CCP = 4, UI_ALL = 7 };

// 1 when the dialect in use is one of the set.
int line_dialect_in(int dialects);
// The phone above the line (null for a line outside a phone tree).
phone *line_phone(line *l);

// Queues the formatted word when the dialect in use is one of the set.
void line_say(line *l, int dialects, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// CCP/1.0 only: the formatted text replaces the line's CCP body.
void line_body(line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// line_show_pending_call in the default and CCP dialects (the old dialect
// shows no pending calls).
void line_pending(line *l);
// "USED" with the line's user name, in the multi-account modes.
void line_used_report(line *l);

// Call detail record with the line's user and display name: default
// dialect build_cdr_1 with "I" or "O", CCP/1.0 build_cdr with "IN" or
// "OUT", nothing in the old dialect.
void line_cdr(line *l, int incoming, long start, long duration);
// The same for a call that ended: its direction (callee or caller side of
// its dialog), its start time and end minus start.
void line_call_cdr(line *l, call *c);
// Seconds since the call was answered (0 before).
long call_seconds(const call *c);

// Timers of the line, on the app's list with the line as argument: arming
// cancels the same callback first.
void line_arm(line *l, int ms, ktimer_cb callback);
void line_disarm(line *l, ktimer_cb callback);

// A number from the UI input: a heap copy of ui_input without the blank
// that ends ata's words, cut at its last '#' when cut is set (see
// line_cut_pound). Null without input or memory.
char *line_number_from_input(line *l, int cut);
// The dial-end key off a number: unless '#' is a digit (--pound-key) or
// "#n" picks an account (multi-account modes), a number longer than one
// character loses its last '#' and what follows it. A lone "#" is dialled.
void line_cut_pound(char *number);
// Replaces *slot with a copy of text (null for null); 0, -1 without memory.
int line_set_text(char **slot, const char *text);

// The pending call the user takes back goes on: a waiting call is answered
// (start time now, phone_connect), any other resumed (re-INVITE). c becomes
// the current call; the caller has taken it out of the pending list (or it
// is the current call already). When the re-INVITE cannot be sent, fail_log
// is logged, c goes back to the head of the pending list, the line has no
// current call, -1. Refused also while another call is current.
int line_resume(line *l, call *c, const char *fail_log);
// The words of a call taken back: default "ss" (then "dial" when asked)
// and "callstate user,name,seconds"; CCP body "number/name/duration"; the
// pending calls; the USED report.
void line_report_back(line *l, int dial);

// The number a retrieve with pending_index picks (--pending-lbc): with
// multiple servers the first number of the group's account whose i_id is
// pending_index + 1, otherwise the number of call_alias whose id is
// pending_index - 1; null when there is none.
contact *get_contact_by_id(line *l);
// klist compare: 0 when the call uses the number, else -1.
int pending_call_contact_cmp(void *call, const void *number);

// Blind transfer of the first pending call to target: REFER in its dialog;
// sent, the call goes to a new transfer session (role 0) appended to the
// line's sessions; refused, it goes back to the head of the pending list.
// 0 when the REFER went out, -1 otherwise (also without pending call).
int line_refer_first_pending(line *l, const char *target);

#ifdef __cplusplus
}
#endif

#endif
