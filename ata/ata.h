// ata, the line controller: channels, GSM module, call flows, dial plans,
// prompts and DTMF, group mode, GPIO, LEDs and reboot.
#ifndef ATA_H
#define ATA_H

#include "appfw.h"
#include "syscfg.h"

#endif
