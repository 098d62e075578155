// ata module callback.
#ifndef ATA_CALLBACK_H
#define ATA_CALLBACK_H

#endif
