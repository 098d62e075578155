// ata module net_utils.
#ifndef ATA_NET_UTILS_H
#define ATA_NET_UTILS_H

#endif
