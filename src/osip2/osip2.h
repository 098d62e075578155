// The SIP transaction layer and dialogs.
#ifndef OSIP2_H
#define OSIP2_H

#include "osipparser2.h"
#include "osip_transaction.h"
#include "osip_dialog.h"
#include "ict_fsm.h"
#include "ist_fsm.h"

#endif
