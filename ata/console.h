// ata module console.
#ifndef ATA_CONSOLE_H
#define ATA_CONSOLE_H

#endif
