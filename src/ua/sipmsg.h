// Builders of the SIP messages of the user agent's accounts: their shared
// helpers (sipmsg), the digest answers (auth), REGISTER (register), the
// next hop and route choice (nexthop) and the out-of-dialog requests and
// answers (requests). The requests of calls are in callreq.h.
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

// A new empty message; a new request for a retry after a challenge: method
// as given, and the Request-URI, To, From and Call-ID of the request that
// was challenged. 0 or -1 (*dest null).
int sipmsg_new_message(osip_message_t **dest);
int sipmsg_new_request_like(const osip_message_t *old, const char *method, osip_message_t **dest);

// Common headers: Via with a fresh branch, Max-Forwards, User-Agent.
int sipmsg_add_common(osip_message_t *sip, struct phone *p);

// The digest URI of an answer: "sip:" and the account's server (0), the
// To address (1: requests of a call, the challenged SUBSCRIBE) or the
// request's Request-URI (2).
enum { SIPMSG_URI_SERVER = 0, SIPMSG_URI_TO = 1, SIPMSG_URI_REQUEST = 2 };

// Digest answers with the number's login and password; uri_form one of
// SIPMSG_URI_*.
int create_auth(osip_www_authenticate_t *challenge, osip_message_t *sip, alias *a, int uri_form, contact *ct,
                osip_authorization_t **auth);
// The answer added at the top of the Authorization (Proxy-Authorization)
// headers; 0 or -1.
int add_www_auth(osip_message_t *sip, alias *a, int uri_form, contact *ct, osip_www_authenticate_t *challenge);
int add_proxy_auth(osip_message_t *sip, alias *a, int uri_form, contact *ct, osip_www_authenticate_t *challenge);
// The challenge of answer answered into sip, a Proxy-Authenticate before a
// WWW-Authenticate (nothing added when it has neither); 0 or -1.
int sipmsg_answer_challenge(osip_message_t *sip, const osip_message_t *answer, alias *a, contact *ct, int uri_form);

// Whether the account may answer the challenge of this answer to request
// with its credentials: the challenge's realm is the one the account's
// registrar used, or the request went to the account's own server, proxy
// or outbound proxy. A stranger's nonce is never answered. 1 or 0.
int challenge_is_trusted(alias *a, const osip_message_t *request, const osip_message_t *answer);
// The same for a retry of request, which is refused as well when request
// already carried credentials (they were refused: no second try). 1 or 0.
int sipmsg_may_answer(alias *a, const osip_message_t *request, const osip_message_t *answer);
// Whether host and port (5060 when none) are the configured host[:port]
// ("sip:" allowed before it; host in any case). 1 or 0.
int sipmsg_same_hop(const char *host, const char *port, const char *configured);

// The body of a message replaced by data of length bytes with its
// Content-Type and Content-Length; 0 or -1.
int sipmsg_set_body(osip_message_t *sip, const char *content_type, const char *data, size_t length);
// The SDP's text as the body ("application/sdp"); without an SDP, or when it
// cannot be printed, no body and Content-Length "0". 0 with a body, else -1.
int sipmsg_set_sdp(osip_message_t *sip, sdp_message *sdp);

// A Route to the outbound proxy of the account whose number is the From
// user, else of the one whose number is the request's Request-URI user;
// 0, or -1 when neither account has one.
int set_route(osip_message_t *sip, struct phone *p, osip_message_t *request);
// The same for an answer: only the request's Request-URI user counts.
int set_route_by_request_user(osip_message_t *sip, struct phone *p, osip_message_t *request);

// The start of an answer to request: status line, the request's To, From,
// Call-ID, CSeq and Vias, User-Agent (the default without one) and
// Content-Length 0.
void sipmsg_answer_head(osip_message_t *answer, osip_message_t *request, const char *user_agent, int status);
int build_response_msg(osip_message_t **dest, osip_message_t *request, struct phone *p, int status);
// Answers to received requests, on their server transactions. A random To
// tag in the answer when the request's To has none (a tagged answer); the
// answer sent on the transaction (a failure to make its event logs
// "something wrong!" and frees the answer); and the two together after
// build_response_msg, whose failure logs fail_log. 0 or -1.
int sipmsg_answer_tag(osip_message_t *answer, const osip_message_t *request);
int sipmsg_answer_send(osip_transaction_t *tr, osip_message_t *answer);
int sipmsg_answer(struct phone *p, osip_transaction_t *tr, osip_message_t *request, int status, int tagged,
                  const char *fail_log);
int build_options_msg(osip_message_t **dest, alias *a, contact *c);
int build_subscribe_msg(osip_message_t **dest, alias *a, const char *event);
int build_subscribe_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a);
// A challenged MESSAGE or out-of-dialog NOTIFY of the number c sent again
// on a new transaction: the old request's Request-URI, To, From, Call-ID,
// Event, content type and body, the number's next CSeq and the answer to
// the challenge (digest URI the Request-URI). 0 when sent, else -1.
int build_request_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a, contact *c);
// The same, with the answer to the challenge only when answer is given (a
// plain new try of the request); the new transaction, or null.
osip_transaction_t *sipmsg_send_again(osip_message_t *old, osip_message_t *answer, alias *a, contact *c);
int build_message_msg(osip_message_t **dest, alias *a, contact *c, const char *target, const char *text);
// Out-of-dialog NOTIFY of an account to target (the MESSAGE status).
int build_account_notify_msg(osip_message_t **dest, alias *a, contact *c, const char *target, const char *event,
                             const char *content_type, const char *body);
// Sends a request on a new client transaction (kind ICT or NICT) whose
// instance is the phone's app; the transaction, or null (the message is
// then freed).
osip_transaction_t *phone_send_request(struct phone *p, osip_message_t *sip, int kind);
// The same on a non-INVITE client transaction of the account's phone.
osip_transaction_t *sipmsg_send_request(alias *a, osip_message_t *sip);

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
