// The GSM module's entry points used by the line channel and the FIFO,
// weak until the module's code is linked in: a missing one is skipped.
#ifndef ATA_GSM_LINK_H
#define ATA_GSM_LINK_H

#include "gsm.h"

#pragma weak gsm_init
#pragma weak emit_event_to_gsm
#pragma weak gsm_push_cmd
#pragma weak send_sms
#pragma weak gsm_state_name

#endif
