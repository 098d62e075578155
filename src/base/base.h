// The process frame of sipagent: the object header and lists, the socket
// registry, the timer list, the app record with its main loop, the log, the
// command-line options and process-wide settings, and the backtrace.
// May use: the SIP stack (osip2, osipparser2) and the platform layers only.
#ifndef SRC_BASE_BASE_H
#define SRC_BASE_BASE_H

#include "app.h"
#include "btrace.h"
#include "klist.h"
#include "ksock.h"
#include "ktimer.h"
#include "log.h"
#include "obj.h"
#include "options.h"

#endif
