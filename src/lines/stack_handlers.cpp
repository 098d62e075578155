/*
 * Routes the SIP stack's reports to the lines by filling callback slots: answers to INVITEs go to
 * the outgoing-call handlers, incoming requests to the request handlers. No message is handled
 * while this runs; the stack calls the bound functions later, as reports come up. The phone must
 * already own its stack, and a slot not named here keeps what it held before.
 */
#include "stack_handlers.h"

#include "invite_in.h"
#include "invite_out.h"
#include "requests_in.h"

extern "C" int lines_set_callback(phone *p)
{
    if (!p || !p->osip)
        return -1;
    // Answers to the INVITEs the calls sent.
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_1XX_RECEIVED, ict_status_1xx_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_2XX_RECEIVED, ict_status_2xx_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_3XX_RECEIVED, ict_status_3xx_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_4XX_RECEIVED, ict_status_4xx_received);
    // A 4xx can be an authentication challenge (401, 407), which 5xx and 6xx never are; those two
    // classes share one handler.
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_5XX_RECEIVED, ict_status_err_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_6XX_RECEIVED, ict_status_err_received);
    // Requests that reach the agent. REGISTER and SUBSCRIBE are not served:
    // they are refused like any other method the agent does not handle.
    osip_set_message_callback(p->osip, OSIP_IST_INVITE_RECEIVED, ist_invite_received);
    osip_set_message_callback(p->osip, OSIP_NIST_REGISTER_RECEIVED, nist_unknown_request_received);
    osip_set_message_callback(p->osip, OSIP_NIST_BYE_RECEIVED, nist_bye_received);
    osip_set_message_callback(p->osip, OSIP_NIST_OPTIONS_RECEIVED, nist_options_received);
    osip_set_message_callback(p->osip, OSIP_NIST_INFO_RECEIVED, nist_info_received);
    osip_set_message_callback(p->osip, OSIP_NIST_CANCEL_RECEIVED, nist_cancel_received);
    osip_set_message_callback(p->osip, OSIP_NIST_NOTIFY_RECEIVED, nist_notify_received);
    osip_set_message_callback(p->osip, OSIP_NIST_SUBSCRIBE_RECEIVED, nist_unknown_request_received);
    osip_set_message_callback(p->osip, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED, nist_unknown_request_received);
    return 0;
}
