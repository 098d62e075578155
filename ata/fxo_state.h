// The call-flow states of a line channel.
#ifndef ATA_FXO_STATE_H
#define ATA_FXO_STATE_H

#include "utils.h"

#define FXO_IDLE_STATE_NAME "FXO IDLE STATE"
#define VOIP_AUTH_STATE_NAME "VOIP AUTH STATE"
#define PSTN_AUTH_STATE_NAME "PSTN AUTH STATE"

// Rows completed with the call flows.
extern const ata_state_entry fxo_idle_state[];

#endif
