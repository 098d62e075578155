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
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct relay_sock;
struct resolver;

typedef struct phone {
    obj_header hdr;            // "phone", parent the app
    osip_t *osip;              // the SIP stack instance
    klist trans_list;          // finished transactions waiting to be freed
    klist groups;              // of group
    int line_count;
    struct sockaddr_in server_addr;
    struct sockaddr_in local_addr;
    int sip_sock;              // -1 until made
    struct relay_sock *relay;
    char *registrar;
    char *home_domain;
    char *proxy;
    char *client_addr;         // ip[:port] of Via and Contact
    char *stun_server;         // host[:port] while STUN is in use
    char *outbound_proxy;
    int sip_port;
    int port_forward;
    int max_forwards;
    int mwi;
    time_t last_activity;      // of the SIP socket (monotonic seconds)
    char *user_agent;          // upper case, or null
    klist resend_list;         // of resend_msg
    klist rerecv_list;         // of rerecv_msg
    // Not in the wire formats: the resolver for server names, and the
    // transaction ID of the last STUN Binding Request sent.
    struct resolver *resolver;
    uint8_t stun_id[16];
    int stun_sent;
} phone;

int phone_init(phone *p, app *a);
phone *phone_create(app *a);
int phone_destroy(void *p);
// The phone of an app (the one phone_init bound to it), or null.
phone *app_get_phone(app *a);

// Configuration value of a key: environment with gi_syscfg_type 1, store with
// 2, else null. Borrowed.
const char *getcfg(const char *name);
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

int trans_destroy(void *tr);
// Frees at most one finished transaction; 0.
int phone_trans_remove(phone *p);
// Queues an ended transaction for phone_trans_remove.
int phone_trans_queue(phone *p, osip_transaction_t *tr);

// The process's phone for the start-up: fills g_startup_hooks with the
// phone's steps (the program's main calls it before the start-up runs).
phone *app_phone(void);
void phone_startup_hooks_install(void);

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

#ifdef __cplusplus
}
#endif

#endif
