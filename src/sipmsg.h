// Builders of the SIP messages the user agent sends, their shared helpers,
// and the digest answer to WWW-Authenticate and Proxy-Authenticate.
#ifndef SRC_SIPMSG_H
#define SRC_SIPMSG_H

#include "alias.h"
#include "contact.h"
#include "group.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct phone;
struct call;

typedef struct reason_map {
    int code;
    const char *phrase;
} reason_map;
extern const reason_map g_reason_map[];

#define SIPMSG_DEFAULT_AGENT "TEV SIP"

int get_timezone(void);
const char *get_reason(int code);
// A new heap text: a random unsigned number in decimal.
char *osip_call_id_new_random(void);
int vias_copy(osip_message_t *request, osip_message_t *response);
int record_routes_copy(osip_message_t *request, osip_message_t *response);
// What stands between the first double quote and the next one (to the end
// without a second); a copy without quotes; "" for null. Heap text.
char *unq(const char *text);
// The client address up to its first ':' (static buffer, overwritten).
const char *get_client_ip(const char *client_addr);
int call_id_set_host(osip_call_id_t *callid, struct phone *p);
const char *get_dial_digits(alias *a);
contact *get_contact_by_dial_digits(alias *a, const char *dial_digits);
int set_route_by_alias(osip_message_t *sip, alias *a);
int set_contact(osip_message_t *sip, group *g);
int set_contact_by_alias(osip_message_t *sip, alias *a);
// The phone above an account (its group's parent).
struct phone *alias_get_phone(alias *a);

// Common headers: Via with a fresh branch, Max-Forwards, User-Agent.
int sipmsg_add_common(osip_message_t *sip, struct phone *p);

// Digest answers.
int create_auth(osip_www_authenticate_t *challenge, osip_message_t *sip, alias *a, struct call *c, contact *ct,
                osip_authorization_t **auth);
int add_www_auth(osip_message_t *sip, alias *a, struct call *c, contact *ct, osip_www_authenticate_t *challenge);
int add_www_auth2(osip_message_t *sip, alias *a, struct call *c, contact *ct, osip_www_authenticate_t *challenge);
int add_proxy_auth(osip_message_t *sip, alias *a, struct call *c, contact *ct, osip_www_authenticate_t *challenge);
int add_proxy_auth2(osip_message_t *sip, alias *a, struct call *c, contact *ct,
                    osip_www_authenticate_t *challenge);

int set_route(osip_message_t *sip, struct phone *p, osip_message_t *request);
int set_route2(osip_message_t *sip, struct phone *p, osip_message_t *request);

int build_response_msg(osip_message_t **dest, osip_message_t *request, struct phone *p, int status);
int build_options_msg(osip_message_t **dest, alias *a, contact *c);
int build_subscribe_msg(osip_message_t **dest, alias *a, const char *event);
int build_subscribe_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a);
int build_message_msg(osip_message_t **dest, alias *a, contact *c, const char *target, const char *text);
int build_notify_msg2(osip_message_t **dest, alias *a, contact *c, const char *target, const char *event,
                      const char *content_type, const char *body);
// Sends a request on a new non-INVITE client transaction whose instance is
// the account's app; the transaction, or null (the message is then freed).
osip_transaction_t *sipmsg_send_request(alias *a, osip_message_t *sip);

// ---- calls: the choices of account, the requests of a call and its dialog
struct line;
// The group's first registered account; with --p2p 2 its first account.
alias *get_registered_alias(group *g);
// The group's account whose i_id is index + 2, or null.
alias *get_alias_by_id(group *g, int index);

// Initial INVITE of a call (the caller adds the SDP). callee: its URI gives
// To and Request-URI; a "replaces" URI header becomes a Replaces header.
int build_invite_msg(osip_message_t **dest, struct phone *p, struct line *l, osip_to_t *callee,
                     osip_call_id_t *callid, osip_from_t *from, int anonymous);
// Redirect to the account's forward number at its server.
int build_3xx_msg(osip_message_t **dest, osip_message_t *request, alias *a, int status);
// re-INVITE in the line's current call (the caller adds the SDP).
int build_reinvite_msg(osip_message_t **dest, struct phone *p, struct line *l, alias *a);
// REFER of a transfer: Refer-to is refer_to, with the Replaces parameter
// added when given and missing; with a host text the Request-URI and To
// are "sip:<host>".
int build_refer_msg(osip_message_t **dest, struct phone *p, struct call *c, osip_uri_t *refer_to,
                    const char *replaces, const char *host);
// Retries with credentials, sent on a new non-INVITE client transaction.
int build_refer_msg_with_auth(osip_message_t *old, osip_message_t *answer, contact *ct, struct call *c);
int build_bye_msg(osip_message_t **dest, struct phone *p, struct call *c);
int build_bye_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a);
// ACK for a 2xx, sent outside any transaction.
int build_ack_msg(osip_message_t **dest, struct phone *p, struct call *c);
int build_cancel_msg(osip_message_t **dest, struct phone *p, struct call *c);
// NOTIFY of a transfer's progress; a body is a message/sipfrag.
int build_notify_msg(osip_message_t **dest, struct phone *p, struct call *c, const char *event,
                     const char *subscription_state, const char *body);
// INFO in the line's current call (the caller adds the body and its length).
int build_info_msg(osip_message_t **dest, struct line *l, const char *content_type);
int request_fill_route_from_dialog(osip_message_t *sip, osip_dialog_t *d);
int request_fill_request_uri_from_dialog(alias *a, osip_message_t *sip, osip_dialog_t *d);
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *d, osip_message_t *answer);

int build_register_msg(osip_message_t **dest, alias *a, const char *target, const char *dial_digits,
                       osip_from_t *saved_from);

// Next hop of an outgoing message. For a request *host becomes a pointer
// into the message (borrowed) and *port its port; a response keeps what the
// caller gave. 0 or -1.
int sipmsg_get_destination(osip_message_t *sip, char **host, int *port);
int is_ipaddr(const char *text);

#ifdef __cplusplus
}
#endif

#endif
