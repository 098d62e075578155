// The SIP device: the stack instance, the groups with their lines and
// accounts, the server and local addresses, the SIP socket, and the
// transport's message lists.
#ifndef SRC_PHONE_H
#define SRC_PHONE_H

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include "app.h"
#include "group.h"
#include "klist.h"
#include "obj.h"
#include "options.h" // getcfg
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct relay_sock;
struct resolver;
struct line;
struct call;
struct mgcli;
struct osip_rfc3264;
struct phone;

// What the user agent and the calls ask of a line. The lines sit above
// both, so they reach a line only through this table on the phone: the
// lines provide it (line_phone_ops) and the program binds it at start-up;
// tests bind their own.
typedef struct phone_line_ops {
    // The configuration readers make the lines of a group.
    struct line *(*create)(group *g);
    int (*destroy)(void *line);
    int (*set_config)(struct line *l, int id, const char *ui_peer, const char *ui_path, const char *mg_addr, int t38);
    int (*connect_ui)(struct line *l);
    int (*connect_mg)(struct line *l);
    // A word of the UI protocol for the line's peer; a line event.
    int (*ui_cmd)(struct line *l, const char *text);
    int (*change_state)(struct line *l, int event);
    // What a call reads of its line.
    struct call *(*current_call)(struct line *l);
    alias *(*call_alias)(struct line *l);
    struct mgcli *(*gateway)(struct line *l);
    struct osip_rfc3264 *(*codecs)(struct line *l);
    int (*t38)(struct line *l);
    // The caller name the UI gave for the next call; dropped when a call of
    // the line ends.
    const char *(*caller_name)(struct line *l);
    void (*drop_caller_name)(struct line *l);
    // ---- the lines' calls, for the user agent's handlers of the stack
    // The line whose current call has this INVITE transaction.
    struct line *(*line_by_transaction)(struct phone *p, osip_transaction_t *tr);
    // An INVITE transaction (either side) ended: no call keeps a pointer to
    // it, and a call placed without any answer ends on its line.
    void (*invite_ended)(struct phone *p, osip_transaction_t *tr);
    // A final answer to a REFER or BYE that a call sent.
    void (*request_answered)(struct phone *p, osip_transaction_t *tr, osip_message_t *answer);
    // A registration state for the line's peer in the CCP/1.0 dialect.
    int (*register_state)(struct line *l, const char *state);
    // ---- the incoming side
    // The line's call (current, then waiting or held) whose dialog a
    // request belongs to as server, or null.
    struct call *(*call_by_dialog_uas)(struct line *l, osip_message_t *request);
    // An ACK that matched a kept 200 of the phone: completes the media of
    // the call it confirms; 1 consumes the ACK, 0 lets it go on.
    int (*ack_received)(struct phone *p, osip_message_t *ack);
    // A 2xx to an INVITE that the INVITE's transaction does not take: tr
    // is that transaction when it ended with a refusal (completed), else
    // null (another fork's answer after the first). Acknowledged and ended
    // when it answers a call of the lines: 1 consumes it, else 0.
    int (*late_answer)(struct phone *p, osip_transaction_t *tr, osip_message_t *answer);
    // A REFER that a call sent ended without a final answer (timeout or
    // transport error).
    void (*refer_unanswered)(struct phone *p, osip_transaction_t *tr);
    // A kept 200 to an INVITE was repeated to its end without an ACK.
    void (*ack_missing)(struct phone *p, osip_message_t *answer);
} phone_line_ops;

typedef struct phone {
    obj_header hdr;   // "phone", parent the app
    osip_t *osip;     // the SIP stack instance
    klist trans_list; // finished transactions waiting to be freed
    klist groups;     // of group
    int line_count;
    struct sockaddr_in server_addr;
    struct sockaddr_in local_addr;
    int sip_sock; // -1 until made
    struct relay_sock *relay;
    char *registrar;
    char *home_domain;
    char *proxy;
    char *client_addr; // ip[:port] of Via and Contact
    char *stun_server; // host[:port] while STUN is in use
    char *outbound_proxy;
    int sip_port;
    int port_forward;
    int max_forwards;
    int mwi;
    time_t last_activity; // of the SIP socket (monotonic seconds)
    char *user_agent;     // upper case, or null
    klist resend_list;    // of resend_msg
    klist rerecv_list;    // of rerecv_msg
    // Not in the wire formats: the resolver for server names, and the
    // transaction ID of the last STUN Binding Request sent.
    struct resolver *resolver;
    uint8_t stun_id[16];
    int stun_sent;
    const phone_line_ops *line_ops; // null: no lines bound, nothing reaches one
    // The UI peer and gateway paths given to the lines, in the order the
    // lines were made, separated by ", " (for the start-up log); or null.
    char *line_ui_paths;
    char *line_mg_paths;
    // Relayed SMS not yet delivered (smsqueue.h), or null.
    struct sms_queue *sms;
} phone;

int phone_init(phone *p, app *a);
phone *phone_create(app *a);
int phone_destroy(void *p);
// The phone of an app (the one phone_init bound to it), or null.
phone *app_get_phone(app *a);

// The password of the process phone's number whose dial digits are id
// (borrowed), or null: the VOS scrambler's lookup, set by phone_init.
const char *phone_number_password(const char *id);

// ---- the lines, through the phone's table. Each finds the phone above the
// record it is given (a line or group); without a phone or a table the
// queries give null or 0 and the actions -1.
struct line *phone_line_create(group *g);
int phone_line_destroy(void *line);
int phone_line_set_config(struct line *l, int id, const char *ui_peer, const char *ui_path, const char *mg_addr,
                          int t38);
int phone_line_connect_ui(struct line *l);
int phone_line_connect_mg(struct line *l);
int phone_line_ui_cmd(struct line *l, const char *text);
int phone_line_change_state(struct line *l, int event);
struct call *phone_line_current_call(struct line *l);
alias *phone_line_call_alias(struct line *l);
struct mgcli *phone_line_gateway(struct line *l);
struct osip_rfc3264 *phone_line_codecs(struct line *l);
int phone_line_t38(struct line *l);
const char *phone_line_caller_name(struct line *l);
void phone_line_drop_caller_name(struct line *l);
void phone_line_invite_ended(phone *p, osip_transaction_t *tr);
void phone_line_request_answered(phone *p, osip_transaction_t *tr, osip_message_t *answer);
void phone_line_refer_unanswered(phone *p, osip_transaction_t *tr);
int phone_line_late_answer(phone *p, osip_transaction_t *tr, osip_message_t *answer);
int phone_line_register_state(struct line *l, const char *state);

int phone_set_config_from_syscfg(phone *p);
struct cmd_options;
int phone_set_config(phone *p, struct cmd_options *o);
void agent_toupper(char *text);
int phone_set_callback(phone *p);
int phone_has_server(phone *p);

// Searches: the first match over groups, lines and calls; null when none.
struct line *phone_search_line_by_transaction(phone *p, osip_transaction_t *tr);
alias *phone_search_alias_by_transaction(phone *p, osip_transaction_t *tr);
alias *phone_search_alias_by_inv_transaction(phone *p, osip_transaction_t *tr);
alias *phone_search_alias_by_sub_trans(phone *p, osip_transaction_t *tr);
alias *phone_search_alias_by_bye_transaction(phone *p, osip_transaction_t *tr);
struct call *phone_search_call_by_dialog_uas(phone *p, osip_message_t *request);
// The account with a number whose dial digits are user; with hop (the
// Request-URI of a request an account sent), the first such account whose
// server is that hop, else the first such account.
alias *phone_search_alias_by_user(phone *p, const char *user, const osip_uri_t *hop);

// No account keeps this transaction (INVITE, BYE or SUBSCRIBE slot) any
// more: it is about to be freed.
void phone_forget_transaction(phone *p, osip_transaction_t *tr);

int trans_destroy(void *tr);
// Frees at most one finished transaction; the number still queued.
int phone_trans_remove(phone *p);
// Queues an ended transaction for phone_trans_remove.
int phone_trans_queue(phone *p, osip_transaction_t *tr);

// ---- SIP socket, local address and periodic timers
int phone_set_addr(phone *p, struct resolver *r);
int phone_create_socket(phone *p, klist *socks);
int phone_set_timer(phone *p, ktimer *timers);
void phone_keepalive(phone *p);
int phone_check_keepalive(void *p);
int phone_stun(void *p);
int phone_relay(void *p);
// The app's timer list (the phone's parent).
ktimer *phone_timers(phone *p);
// Fills the address part of sin from a host text: dotted, cached, looked up
// (blocking, at most 5 s), else the account's proxy when it is dotted or
// cached. Left as it was when nothing works.
void sdp_c_addr_resolver(phone *p, const char *host, struct sockaddr_in *sin, alias *a);

#ifdef __cplusplus
}
#endif

#endif
