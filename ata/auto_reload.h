// ata module auto_reload.
#ifndef ATA_AUTO_RELOAD_H
#define ATA_AUTO_RELOAD_H

#endif
