// ata module gsm.
#ifndef ATA_GSM_H
#define ATA_GSM_H

#endif
