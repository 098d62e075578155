// ata module uimsg.
#ifndef ATA_UIMSG_H
#define ATA_UIMSG_H

#endif
