// The lines: the line record with its sockets and timers, the state-machine
// engine and its tables, the handlers, the UI protocol and CCP/1.0, and the
// transfer sessions; the lines' side of the phone's line table.
// May use: calls, ua and everything below.
#ifndef SRC_LINES_LINES_H
#define SRC_LINES_LINES_H

#include "callops.h"
#include "callsearch.h"
#include "invite_out.h"
#include "line.h"
#include "line_handlers.h"
#include "invite_in.h"
#include "line_state.h"
#include "line_steps.h"
#include "requests_in.h"
#include "requests_out.h"
#include "session.h"
#include "stack_handlers.h"
#include "uitrans.h"

#endif
