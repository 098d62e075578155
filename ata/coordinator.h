// ata module coordinator.
#ifndef ATA_COORDINATOR_H
#define ATA_COORDINATOR_H

#endif
