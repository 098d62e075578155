// Incoming requests other than INVITE: CANCEL, INFO, BYE, OPTIONS, NOTIFY
// (message summaries and transfer progress), REFER and MESSAGE, and the
// refusal of what the agent does not handle. Each answers on its server
// transaction and tells the line by events and UI words.
#ifndef SRC_REQUESTS_IN_H
#define SRC_REQUESTS_IN_H

#include "line.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct app;
struct call;
struct phone;

// The methods a 405 names as allowed.
#define REQUESTS_IN_ALLOW "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, MESSAGE, INFO"

// Stack callbacks of the non-INVITE server transactions.
void nist_cancel_received(int type, osip_transaction_t *tr, osip_message_t *sip);
void nist_info_received(int type, osip_transaction_t *tr, osip_message_t *sip);
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *sip);
void nist_options_received(int type, osip_transaction_t *tr, osip_message_t *sip);
void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *sip);
// REFER, MESSAGE, and 405 for any other method; also bound to REGISTER and
// SUBSCRIBE, which the agent does not serve.
void nist_unknown_request_received(int type, osip_transaction_t *tr, osip_message_t *sip);

// A waiting call of the line ended unanswered (request: its CANCEL, or its
// INVITE when nobody took it in time): its call record "CDR I ...", then
// it goes with its gateway session and the line is refreshed.
void incoming_waiting_call_end(struct phone *p, line *l, struct call *c, osip_message_t *request);

// The first word the body's text yields ("DTMF", "SCRI"), sent to the line.
void parse_sip_body(osip_body_t *body, line *l);
// 1 Event "refer", 2 "message-summary", -1 any other or none.
int get_header_byname(osip_message_t *sip, const char *name);
int process_notify_for_message_summary(int type, osip_transaction_t *tr, osip_message_t *sip);
// The Message-ID value, else "0" (borrowed).
const char *get_mid(osip_message_t *sip);
// 0 answered; -1 not answered (the caller answers 400).
int message_process(struct app *a, osip_message_t *sip, osip_transaction_t *tr);
int refer_process(struct app *a, osip_message_t *sip, osip_transaction_t *tr);

#ifdef __cplusplus
}
#endif

#endif
