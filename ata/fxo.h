// ata module fxo.
#ifndef ATA_FXO_H
#define ATA_FXO_H

#endif
