#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "gw_escape.h"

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
    // One fprintf per line keeps lines whole when stderr is unbuffered.
    fprintf(stderr, KLOG_GREEN "%s:%d:%s():" KLOG_END "%s%s%s%s\n", file ? file : "?", line, func ? func : "?",
            sep ? "\n\t" : "\t\t", color ? color : "", shown, color ? KLOG_END : "");
}
