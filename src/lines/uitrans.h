// sipagent's end of the UI protocol (one text word per datagram between a
// line and ata) and the CCP/1.0 messages of the --newui dialect.
#ifndef SRC_UITRANS_H
#define SRC_UITRANS_H

#include <stddef.h>

#include "ksock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct line;

// gi_old_ui values.
enum { UI_DIALECT_DEFAULT = 0, UI_DIALECT_OLD = 1, UI_DIALECT_CCP = 2 };

#define CCP_MESSAGE_SIZE 512
#define CCP_INFO_BODY_SIZE 256
#define CCP_GREETING "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"
#define UI_GREETING "RSIP"

// Registry handlers of a line's UI socket (context: the line).
int ui_trans_recv(ksock *entry);
int ui_trans_send(ksock *entry);
int ui_trans_error(ksock *entry);

// Acts on one received word (the text as it arrived, NUL-terminated,
// '\n' not yet replaced); 0. The receive handler ends here.
int ui_trans_process(struct line *l, char *text);
// "DISPATCH n" with --dispatch: events 13 to 17 for n = 1 to 5.
int process_dispatch(struct line *l, const char *text);

// CCP/1.0 builders into a CCP_MESSAGE_SIZE buffer; each returns the length
// the full text has (as snprintf reports it), the buffer holding at most
// CCP_MESSAGE_SIZE - 1 characters of it.
int build_ccp_message(char *buffer, const char *name, const char *body);
int build_state_message(char *buffer, const char *state_name, const char *body);
int build_cdr(char *buffer, const char *direction, const char *number, const char *name, long start, long duration);
int build_register_state(char *buffer, const char *state);

// SIP-derived texts as they may stand in a word for ata, which cuts its
// input into words at line ends: ui_clean_text drops NUL, CR, LF and the
// other control characters (display names, free text); ui_clean_token also
// drops blanks and double quotes, so that the text stays one field of its
// word (user names, message ids); ui_clean_number keeps only the dial
// characters, digits, '*', '#' and '+' (numbers and keys). Each writes at
// most size - 1 characters and a NUL into out and returns out; a null text
// gives "".
char *ui_clean_text(char *out, size_t size, const char *text);
char *ui_clean_token(char *out, size_t size, const char *text);
char *ui_clean_number(char *out, size_t size, const char *text);

#ifdef __cplusplus
}
#endif

#endif
