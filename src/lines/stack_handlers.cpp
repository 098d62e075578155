#include "stack_handlers.h"

#include "invite_out.h"

extern "C" int lines_set_callback(phone *p)
{
    if (!p || !p->osip)
        return -1;
    // Answers to the INVITEs the calls sent.
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_1XX_RECEIVED, ict_status_1xx_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_2XX_RECEIVED, ict_status_2xx_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_3XX_RECEIVED, ict_status_3xx_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_4XX_RECEIVED, ict_status_4xx_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_5XX_RECEIVED, ict_status_err_received);
    osip_set_message_callback(p->osip, OSIP_ICT_STATUS_6XX_RECEIVED, ict_status_err_received);
    return 0;
}
