// The time stamp of every log line of the gateway's programs and stand-ins,
// so that the logs of one run line up: local wall-clock time with
// milliseconds, "YYYY-MM-DD HH:MM:SS.mmm". Only for texts; timers run on
// the monotonic clock (gw_clock.h).
#ifndef GW_LOG_H
#define GW_LOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Length of the stamp without its terminating zero.
#define GW_LOG_STAMP_LEN 23

// Writes the stamp of now into buf (at least GW_LOG_STAMP_LEN + 1 bytes;
// a smaller buffer gets an empty text). Returns buf.
char *gw_log_stamp(char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
