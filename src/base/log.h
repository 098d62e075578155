// Log lines of sipagent's own modules, on standard error:
//   the run's time stamp (gw_log.h), a blank,
//   ESC[1;32m "file:line:func():" ESC[m, two tabs, message
// A message that starts on its own line uses a newline and a tab instead.
// Trace points say CHECKPOINT in yellow; some messages are set in red.
// Control bytes of the message other than line ends and tabs are shown
// escaped (gw_escape.h), whatever text a peer put into it.
#ifndef SIPAGENT_LOG_H
#define SIPAGENT_LOG_H

#include <stdio.h>

#define KLOG_GREEN "\033[1;32m"
#define KLOG_YELLOW "\033[1;33m"
#define KLOG_RED "\033[1;31m"
#define KLOG_END "\033[m"

#ifdef __cplusplus
extern "C" {
#endif

// sep: 0 two tabs, 1 newline and tab. color: null, KLOG_RED or KLOG_YELLOW.
void klog_write(const char *file, int line, const char *func, int sep, const char *color, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif

#define klog(fmt, ...) klog_write(__FILE__, __LINE__, __func__, 0, 0, fmt, ##__VA_ARGS__)
#define klog_nl(fmt, ...) klog_write(__FILE__, __LINE__, __func__, 1, 0, fmt, ##__VA_ARGS__)
#define klog_red(fmt, ...) klog_write(__FILE__, __LINE__, __func__, 0, KLOG_RED, fmt, ##__VA_ARGS__)
#define CHECKPOINT() klog_write(__FILE__, __LINE__, __func__, 0, KLOG_YELLOW, "%s", "CHECKPOINT")

#endif
