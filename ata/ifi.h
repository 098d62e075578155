// ata module ifi.
#ifndef ATA_IFI_H
#define ATA_IFI_H

#endif
