#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "gw_escape.h"
#include "gw_log.h"

extern "C" void klog_write(const char *file, int line, const char *func, int sep, const char *color, const char *fmt,
                           ...)
{
    char msg[2048];
    msg[0] = '\0';
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
    }
    // Messages carry texts from peers (header values, names, identifiers):
    // their control bytes must not drive the operator's terminal.
    char shown[4 * sizeof msg];
    gw_escape(shown, sizeof shown, msg, strlen(msg), GW_ESCAPE_KEEP_LINES);
    // The stamp that every log of the gateway begins its lines with, so
    // that this log lines up with the others of a run.
    char stamp[GW_LOG_STAMP_LEN + 1];
    // One fprintf per line keeps lines whole when stderr is unbuffered.
    fprintf(stderr, "%s " KLOG_GREEN "%s:%d:%s():" KLOG_END "%s%s%s%s\n", gw_log_stamp(stamp, sizeof stamp),
            file ? file : "?", line, func ? func : "?", sep ? "\n\t" : "\t\t", color ? color : "", shown,
            color ? KLOG_END : "");
}
