// The line: call control of one telephone channel. It holds the current
// call, the calls waiting, held or in conference on the channel, its
// transfer sessions, its state in the line state machine, its media gateway
// client, and its two sockets (the UI socket to ata and the liveness
// connection to its media gateway).
#ifndef SRC_LINE_H
#define SRC_LINE_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include "alias.h"
#include "contact.h"
#include "group.h"
#include "klist.h"
#include "ksock.h"
#include "ktimer.h"
#include "line_state.h"
#include "obj.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct call;
struct osip_rfc3264;
struct mgcli;
struct media_gateway_info;

#define LINE_CCP_BODY_SIZE 512
#define LINE_NAME_BUFFER_SIZE 256

typedef struct line {
    obj_header hdr;            // "line", parent the group
    struct call *current_call; // owned
    alias *call_alias;         // account of the current call; borrowed
    uint32_t state;            // line_state
    int transfer_flag;         // 0 none, 1 transfer armed, 2 conference REFER sent
    int ring_pattern;          // n of "rg%d"
    int ui_fd;                 // UI socket; standard input in console mode; -1 none
    int mg_fd;                 // liveness connection: 0 not tried, -1 down
    int held_by_flash;
    int pending_index;                  // 0, or 1..4 from "hf1".."hf4", ":retrieve1"..":retrieve4"
    int last_status;                    // status of the last refused outgoing INVITE
    struct osip_rfc3264 *rfc3264;       // local codecs; owned
    char *ui_input;                     // last UI input text; owned
    char *dial_number;                  // owned
    char *transfer_target;              // owned
    char *mg_addr;                      // gateway path or a.b.c.d[:port]; owned
    char *ui_peer;                      // UI peer path or a.b.c.d[:port]; null: console mode
    char *ui_path;                      // own UI socket path; owned
    char *rpid;                         // caller name from "RPID"; owned
    struct mgcli *mgcli;                // owned
    struct media_gateway_info *mg_info; // owned by the client
    klist pending_calls;                // of call (pending kind 1 waiting, 2 held, 4 conference)
    klist ct_sessions;                  // of ct_session
    char ccp_body[LINE_CCP_BODY_SIZE];  // body of the next CCP/1.0 STATE message
    int t38;
    int id; // from 1; 0 for the single line without UI
} line;

// ---- record
int line_init(line *l, void *group);
line *line_create(void *group); // no memory ends the process (-1)
int line_destroy(void *line);
// The configured addresses and options; the texts are copied. 0 or -1.
int line_set_config(line *l, int id, const char *ui_peer, const char *ui_path, const char *mg_addr, int t38);
struct call *line_get_current_call(line *l);

// ---- list predicates (0 = match) and walk callbacks (0 = go on)
int line_search_idle(void *line, const void *key);
int line_search_default_and_idle(void *line, const void *id); // key: int *
int match_idle_line_by_id(void *line, const void *id);        // key: int *
int line_search_error_idle(void *line, const void *key);
int line_search_min_pending(void *line, void *slot);          // slot: line **
int line_search_dialog_uac(void *line, const void *response); // osip_message_t *
int line_search_trans_cmp(void *line, const void *trans);     // osip_transaction_t *
int line_search_replaces(void *call, const void *replaces);   // const char *
int line_search_notin_dial(void *line, const void *key);
int line_search_dialog_uas(void *line, const void *request); // osip_message_t *
// Raises the event on the line; 0 whatever the line did with it.
int line_change_state(line *l, int event);
// The same as a klist_do callback: arg points to the event number.
int line_change_state_walk(void *line, void *event);

// ---- naming (texts the caller must not free; "" for no value)
const char *call_get_user_name(struct call *c);
const char *call_get_display_name(struct call *c);
const char *line_get_user_name(line *l);
const char *line_get_display_name(line *l);
int get_line_id(line *l);
int report_used_alias_state(line *l, const char *word, const char *text);
// Into gs_buffer; the length written.
int build_cdr_1(line *l, const char *direction, const char *number, const char *name, long start, long duration);

// ---- pending-call display
int line_show_pending_call(line *l);
int show_pending_call(void *call, void *line);

// ---- sockets
// UI socket of the line, greeting and handlers in the app's registry; 0 or -1.
int line_connect_ui(line *l);
int create_ui_socket(const char *peer, int type, const char *own_path);
// Queues the text and its NUL for the line's UI peer; 0.
int line_ui_cmd(line *l, const char *text);
// Arms line_connect_mg_timer for the line in 1000 ms; 0.
int line_connect_mg(line *l);
int line_connect_mg_timer(void *line);
int create_mg_socket(const char *address, int type);
// The AF_UNIX address of a path; -1 when the path does not fit.
int line_unix_addr(const char *path, struct sockaddr_un *addr);

// ---- timers of a line (argument: the line; 0 one shot unless said)
int line_hook_off_timer(void *line);
int line_hook_on_timer(void *line);
int line_hook_flash_timer(void *line);
int line_ct_waiting_timeout(void *line);
int line_call_end_timeout_timer(void *line);
int line_incoming_call_noresponse_timeout(void *line);
int line_incoming_call_noanswer_forward(void *line);
int lne_caller_drop_call_timer(void *line);
// LNE_CALL_END for the line's current call, raised from outside the
// handler that found the call ended.
int lne_call_end_timer(void *line);
int lne_indication_tone_timer(void *line);
int line_transfer_ex_timer(void *line);
int mode4_lne_retrieve_timer(void *line);
int mode4_lne_held_timer(void *line);

// The app record and its lists that the line uses: the nearest "app"
// ancestor, else the process's ast_app.
struct app *line_app(line *l);
ktimer *line_timers(line *l);
klist *line_socks(line *l);

// The lines' side of the phone's line table (see phone.h); the program
// binds it to the phone.
struct phone_line_ops;
extern const struct phone_line_ops line_phone_ops;

// The line's codec list, rebuilt from its gateway's description; 0.
int line_media_init(line *l);

#ifdef __cplusplus
}
#endif

#endif
