// An account: one SIP identity at one server with up to four numbers.
#ifndef SRC_ALIAS_H
#define SRC_ALIAS_H

#include "contact.h"
#include "klist.h"
#include "ktimer.h"
#include "obj.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct osip_rfc3264;
struct line;

enum { ALIAS_UNREGISTERED = 0, ALIAS_REGISTERED = 1, ALIAS_UNREGISTERING = 3 };

typedef struct alias {
    obj_header hdr;       // "alias", parent the group
    klist contacts;       // of contact, at most four
    contact *cur_contact; // the number outgoing calls use
    char *server;         // registrar host[:port]
    char *proxy;
    char *home_domain; // host of To and From
    char *forward_number;
    char *s_outbound_proxy; // first Route of the account's requests, or null
    int forward_mode;
    int i_id; // configuration index
    int rsip_flag;
    int state;       // ALIAS_*
    int expires;     // s: configured, then granted
    int cur_expires; // s: asked for next; 0 while unregistering
    int min_expires; // s: from a 423
    int sub_expires;
    int sub_failures;
    int call_waiting;
    char *sub_to_tag;
    char *sub_from_tag;
    char *server_realm; // realm of the registrar's last challenge, or null
    struct osip_rfc3264 *codec;
    osip_transaction_t *sub_trans;
    osip_transaction_t *bye_trans;
    osip_transaction_t *inv_trans;
} alias;

int alias_init(alias *a, void *parent);
alias *alias_create(void *parent);
int alias_destroy(void *a);

// Registration and upkeep (timer list: the app's).
int alias_register(void *a, void *timers);
int alias_unregister(void *a, void *timers);
int alias_subscriber(void *a, void *timers);
int alias_register_timer(void *a);
int contact_register_timer(void *c);
int alias_options_timer(void *a);
int alias_subscriber_timer(void *a);
int alias_register_send(alias *a, const char *target, contact *c);
int alias_options_send(alias *a, contact *c);
// UI requests: the text after the word "MSG" or "NTF" and its blank.
int alias_message(struct line *l, const char *text);
int alias_notify(struct line *l, const char *text);
int alias_media_init(alias *a);

// Compare and search functions (0 = match unless said otherwise).
int alias_cmp(void *a, const void *dial_digits);
int alias_search_by_dial_digits(void *a, const void *dial_digits);
int alias_forward_cmp(void *a, const void *dial_digits);
int alias_registered_count(void *a, void *count);
int alias_transaction_cmp(void *a, const void *trans);
contact *alias_get_contact_by_id(alias *a, int *id);
int alias_id_cmp(void *a, const void *id);
int alias_inv_transaction_cmp(void *a, const void *trans);
int alias_subtrans_cmp(void *a, const void *trans);
int alias_bye_transaction_cmp(void *a, const void *trans);

// Sends a UI word to every line of the account's group, in list order.
void alias_ui_cmd_all(alias *a, const char *word);
// Raises a line event on every line of the account's group.
void alias_change_state_all(alias *a, int event);

#ifdef __cplusplus
}
#endif

#endif
