// ata module utils.
#ifndef ATA_UTILS_H
#define ATA_UTILS_H

#endif
