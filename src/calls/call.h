// A call: one SIP call of a line (placed, incoming, or placed to a transfer
// target). It keeps the SIP side (dialog, transactions, offer and answer,
// the credentials the ACK repeats), the account and number it uses, its
// media gateway session and channel, its DTMF settings and the caller
// identity texts of the INVITE.
//
// Ownership: a call stands in exactly one place (the line's current_call,
// the line's pending_calls, or a transfer session); whoever takes it out
// destroys it or puts it elsewhere. Destroying a call never closes its
// gateway session: close it first (phone_close_media).
#ifndef SRC_CALL_H
#define SRC_CALL_H

#include <stdint.h>
#include <time.h>

#include "alias.h"
#include "app.h"
#include "contact.h"
#include "mgrec.h"
#include "obj.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct line;

// Pending kinds, set by the line.
enum { CALL_PENDING_WAITING = 1, CALL_PENDING_HELD = 2, CALL_PENDING_CONFERENCE = 4 };
// DTMF methods; 0 in dtmf_type means the configured one applies.
enum { CALL_DTMF_INBAND = 0, CALL_DTMF_RFC2833 = 1, CALL_DTMF_INFO_RELAY = 2, CALL_DTMF_INFO_EVENT = 3 };

typedef struct call {
    obj_header hdr;                   // "call", parent the line
    osip_dialog_t *dialog;            // owned
    osip_transaction_t *inv_trans;    // the call's INVITE (client or server side); the stack's
    osip_transaction_t *reinv_trans;  // re-INVITE sent and still open; the stack's
    osip_message_t *inv_msg;          // the INVITE as sent; belongs to its transaction
    sdp_message *remote_sdp;          // owned: the peer's last offer or answer
    sdp_message *local_sdp;           // owned
    osip_authorization_t *auth;       // owned: last answer to a WWW-Authenticate
    osip_authorization_t *proxy_auth; // owned: last answer to a Proxy-Authenticate
    alias *call_alias;                // not owned
    contact *call_contact;            // not owned; its i_call counts this call
    int session_id;                   // -1 while none is open
    int channel_id;                   // 1 once a session was opened
    int rfc2833_pt;                   // telephone-event payload type
    int pending_kind;                 // CALL_PENDING_*
    int64_t wait_until_us;            // a waiting call is refused at this gw_now_us(); 0 none
    time_t start_time;                // answered
    time_t end_time;                  // held or ended
    int inv_auth_count;               // challenges to the INVITE answered so far
    int i_sdp_flag;                   // 1: the incoming INVITE carried the offer
    int early_media;
    int t38_flag;  // 1 once a T.38 SDP was made
    int dtmf_type; // CALL_DTMF_*, 0: the configured method
    int vos_key;
    int ack_cseq;                 // local CSeq for the ACK after early SDP; 0 none
    char *rpid_name;              // owned
    char *pai_user;               // owned
    char *pai_display;            // owned
    char *dialled_user;           // owned
    uint8_t hold_sdp_flag;        // the last re-INVITE sent was a hold
    int redirect_count;           // 302 answers followed to reach this call
    osip_message_t *glare_invite; // owned: INVITE to send again after a 491, or null
} call;

int call_init(call *c, struct line *l);
// Queues "T_OB_DTMF 0" for the line; null without memory (nothing queued).
call *call_create(struct line *l);
// Releases what the call owns and the line's rpid text; frees a created
// record. Not the gateway session, the transactions or the line's lists.
int call_destroy(void *call);

// Compare callbacks; 0 is a match.
int call_cmp(void *call, const void *other);
int call_simple_cmp(void *call, const void *other);
int call_search_inv_trans_cmp(void *call, const void *trans);
int call_search_reinv_trans_cmp(void *call, const void *trans);
int call_dialog_uas_cmp(void *call, const void *request);
int call_dialog_uac_cmp(void *call, const void *response);
int call_contact_cmp(void *call, const void *number);

// The call keeps no pointer to this transaction (INVITE, re-INVITE and the
// kept INVITE that belongs to it); 1 when it held one, else 0.
int call_forget_transaction(call *c, osip_transaction_t *tr);
// The timer list of the call's app (the process app when it has none).
ktimer *call_timers(call *c);
// The 491 retry timer of a call (argument: the call): sends glare_invite
// again in a new INVITE client transaction; 0.
int call_glare_timer(void *call);

// The line the call belongs to (its parent), or null.
struct line *call_get_line(call *c);
// Borrowed description of the call's gateway channel, or null.
channel_info *call_get_channel_info(call *c);

// Accessors the line module reads.
osip_dialog_t *call_get_dialog(call *c);
osip_transaction_t *call_get_inv_trans(call *c);
int call_get_pending_kind(call *c);
alias *call_get_alias(call *c);
contact *call_get_contact(call *c);
const char *call_get_pai_user(call *c);
const char *call_get_pai_display(call *c);
const char *call_get_rpid_name(call *c);

#ifdef __cplusplus
}
#endif

#endif
