// The user agent's handlers of the SIP stack's reports: transaction ends and
// the answers to its own non-INVITE requests.
#ifndef SRC_STACK_EVENTS_H
#define SRC_STACK_EVENTS_H

#include "alias.h"
#include "contact.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct phone;

void kill_transaction(int kind, osip_transaction_t *tr);
void nict_status_2xx_received(int index, osip_transaction_t *tr, osip_message_t *answer);
void nict_status_4xx_received(int index, osip_transaction_t *tr, osip_message_t *answer);
void nict_status_err_received(int index, osip_transaction_t *tr, osip_message_t *answer);

void set_tz(void);
// The expiry an answer grants, or -1.
int get_expires_in_response(struct phone *p, osip_message_t *answer, int requested);
const char *get_username_from_msg(osip_message_t *sip);
contact *get_contact_from_msg(osip_message_t *sip, alias *a);
contact *get_contact_from_received_msg(osip_message_t *sip, alias *a);
void clear_alias_reg_trans(alias *a);
// An empty hook of the transaction ends.
void print_alias(osip_transaction_t *tr);

#ifdef __cplusplus
}
#endif

#endif
