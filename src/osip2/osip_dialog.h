// SIP dialogs: Call-ID, tags, route set, sequence numbers and the remote
// target of one call leg. A dialog refers to no transaction.
#ifndef OSIP2_OSIP_DIALOG_H
#define OSIP2_OSIP_DIALOG_H

#include "osipparser2.h"
#include "osip_transaction.h"

// Which side of the call created the dialog.
typedef enum osip_dialog_type {
    CALLER = 0, // made from a response to our INVITE
    CALLEE = 1  // made from a received INVITE and our response
} osip_dialog_type_t;

// Dialog states share the numbering of the transaction states.
#define OSIP_DIALOG_EARLY DIALOG_EARLY
#define OSIP_DIALOG_CONFIRMED DIALOG_CONFIRMED

typedef struct osip_dialog {
    char *call_id;              // as osip_call_id_to_str writes it
    char *local_tag;
    char *remote_tag;           // null until the peer gives one
    osip_list_t *route_set;     // osip_from copies of Record-Route, message order
    int local_cseq;
    int remote_cseq;            // -1 while not learnt
    osip_from_t *remote_uri;
    osip_from_t *local_uri;
    osip_contact_t *remote_contact_uri; // remote target, or null
    int secure;                 // always -1
    int type;                   // osip_dialog_type_t
    int state;                  // OSIP_DIALOG_EARLY or OSIP_DIALOG_CONFIRMED
} osip_dialog_t;

#ifdef __cplusplus
extern "C" {
#endif

// Caller side, from a provisional or final response to our INVITE.
int osip_dialog_init_as_uac(osip_dialog_t **dialog, const osip_message_t *response);
// Callee side, from the received INVITE and the response sent for it (which
// carries our To tag).
int osip_dialog_init_as_uas(osip_dialog_t **dialog, const osip_message_t *invite,
                            const osip_message_t *response);
// Caller side from a request the remote party sent.
int osip_dialog_init_as_uac_with_remote_request(osip_dialog_t **dialog, const osip_message_t *request,
                                                int local_cseq);
void osip_dialog_free(osip_dialog_t *dialog);

// Target and route-set upkeep from a later response (caller side) or
// request (callee side).
int osip_dialog_update_route_set_as_uac(osip_dialog_t *dialog, const osip_message_t *response);
int osip_dialog_update_route_set_as_uas(osip_dialog_t *dialog, const osip_message_t *request);

// 0 when the received message belongs to the dialog, else -1.
int osip_dialog_match_as_uac(const osip_dialog_t *dialog, const osip_message_t *response);
int osip_dialog_match_as_uas(const osip_dialog_t *dialog, const osip_message_t *request);

void osip_dialog_set_state(osip_dialog_t *dialog, int state);
int osip_dialog_update_osip_cseq_as_uas(osip_dialog_t *dialog, const osip_message_t *request);
int osip_dialog_update_tag_as_uac(osip_dialog_t *dialog, const osip_message_t *response);

#ifdef __cplusplus
}
#endif

#endif
