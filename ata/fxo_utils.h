// ata module fxo_utils.
#ifndef ATA_FXO_UTILS_H
#define ATA_FXO_UTILS_H

#endif
