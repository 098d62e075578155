/*
 * Builds the stamp in two steps, date and time by strftime, then milliseconds, and leaves an empty
 * text when a step before the milliseconds fails.
 */
#include "gw_log.h"

#include <stdio.h>
#include <time.h>

extern "C" char *gw_log_stamp(char *buf, size_t size)
{
    if (!buf || size == 0)
        return buf;
    buf[0] = '\0';
    if (size < GW_LOG_STAMP_LEN + 1)
        return buf;
    struct timespec ts;
    struct tm tm;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || !localtime_r(&ts.tv_sec, &tm))
        return buf;
    size_t k = strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm);
    if (k == 0) {
        buf[0] = '\0';
        return buf;
    }
    // The 19 characters so far plus four here make 23; 7000000 ns prints as ".007".
    snprintf(buf + k, size - k, ".%03ld", ts.tv_nsec / 1000000);
    return buf;
}
