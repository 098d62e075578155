// ata, the line controller: channels, GSM module, call flows, dial plans,
// prompts and DTMF, group mode, GPIO, LEDs and reboot.
#ifndef ATA_H
#define ATA_H

#include "appfw.h"
#include "syscfg.h"
#include "utils.h"
#include "coordinator.h"
#include "fxo.h"
#include "fxo_state.h"
#include "fxo_utils.h"
#include "uilink.h"
#include "console.h"
#include "gsm.h"
#include "gpio.h"
#include "audio.h"
#include "dtmf_detect.h"
#include "dial_plan.h"
#include "auto_reload.h"
#include "cli.h"
#include "svr.h"
#include "uimsg.h"
#include "net_utils.h"
#include "ifi.h"

#endif
