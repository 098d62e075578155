// ata module svr.
#ifndef ATA_SVR_H
#define ATA_SVR_H

#endif
