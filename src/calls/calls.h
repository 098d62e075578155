// The calls: the call record, its gateway media, the local SDP and the
// requests of a call and its dialog.
// May use: ua and everything below. A call reaches its line (gateway client,
// codec list, current call, account, caller name) only through the phone's
// line table; no call source includes a line header.
#ifndef SRC_CALLS_CALLS_H
#define SRC_CALLS_CALLS_H

#include "call.h"
#include "callmedia.h"
#include "callreq.h"
#include "localsdp.h"

#endif
