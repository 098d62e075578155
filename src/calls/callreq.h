// The requests of a call and its dialog, and the choice of account they
// make. A line is reached only through the phone's line table.
#ifndef SRC_CALLREQ_H
#define SRC_CALLREQ_H

#include "call.h"
#include "sipmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct phone;
struct line;

// Digest answers in a request of the call, which keeps a copy of what it
// sent (the ACK repeats the proxy's); 0 or -1.
int call_add_www_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *challenge);
int call_add_proxy_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *challenge);

// The group's account whose i_id is index + 2, or null.
alias *get_alias_by_id(group *g, int index);

// Initial INVITE of a call (the caller adds the SDP). callee: its URI gives
// To and Request-URI; a "replaces" URI header becomes a Replaces header.
int build_invite_msg(osip_message_t **dest, struct phone *p, struct line *l, osip_to_t *callee, osip_call_id_t *callid,
                     osip_from_t *from, int anonymous);
// Redirect to the account's forward number at its server.
int build_3xx_msg(osip_message_t **dest, osip_message_t *request, alias *a, int status);
// re-INVITE in the line's current call (the caller adds the SDP).
int build_reinvite_msg(osip_message_t **dest, struct phone *p, struct line *l, alias *a);
// The same for a given call of the line (a held call is not the current one).
int build_reinvite_msg_for_call(osip_message_t **dest, struct phone *p, struct line *l, struct call *c, alias *a);
// REFER of a transfer: Refer-to is refer_to, with the Replaces parameter
// added when given and missing; with a host text the Request-URI and To
// are "sip:<host>".
int build_refer_msg(osip_message_t **dest, struct phone *p, struct call *c, osip_uri_t *refer_to, const char *replaces,
                    const char *host);
// Retries with credentials, sent on a new non-INVITE client transaction.
int build_refer_msg_with_auth(osip_message_t *old, osip_message_t *answer, contact *ct, struct call *c);
int build_bye_msg(osip_message_t **dest, struct phone *p, struct call *c);
int build_bye_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a);
// ACK for a 2xx, sent outside any transaction.
int build_ack_msg(osip_message_t **dest, struct phone *p, struct call *c);
// ACK and BYE for a 2xx to an INVITE that no call waits for: both in the
// dialog the 2xx makes (its To tag, Contact as target, Record-Route as
// route set), the ACK with the INVITE's CSeq number, the proxy credentials
// the INVITE carried (may be null) and the answer's Vias, the BYE with the
// next CSeq. a, the account that sent the INVITE, may be null. 0, or -1
// with neither.
int build_late_answer_msgs(osip_message_t **ack, osip_message_t **bye, struct phone *p, alias *a,
                           const osip_authorization_t *proxy_auth, osip_message_t *answer);
int build_cancel_msg(osip_message_t **dest, struct phone *p, struct call *c);
// NOTIFY of a transfer's progress; a body is a message/sipfrag.
int build_notify_msg(osip_message_t **dest, struct phone *p, struct call *c, const char *event,
                     const char *subscription_state, const char *body);
// INFO in the line's current call (the caller adds the body and its length).
int build_info_msg(osip_message_t **dest, struct line *l, const char *content_type);
int request_fill_route_from_dialog(osip_message_t *sip, osip_dialog_t *d);
int request_fill_request_uri_from_dialog(alias *a, osip_message_t *sip, osip_dialog_t *d);
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *d, osip_message_t *answer);

#ifdef __cplusplus
}
#endif

#endif
