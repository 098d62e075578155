// ata module fxo_state.
#ifndef ATA_FXO_STATE_H
#define ATA_FXO_STATE_H

#endif
