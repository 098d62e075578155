/*
 * Serves monotonic time, or a hand-moved microsecond counter while the fake switch is on;
 * milliseconds are cut down from the microsecond reading, so both follow one source.
 */
#include "gw_clock.h"

#include <time.h>

static int g_fake;
static int64_t g_fake_us;

extern "C" int64_t gw_now_us(void)
{
    if (g_fake)
        return g_fake_us;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

extern "C" int64_t gw_now_ms(void)
{
    return gw_now_us() / 1000;
}

extern "C" void gw_clock_fake(int64_t start_ms)
{
    g_fake = 1;
    g_fake_us = start_ms * 1000;
}

extern "C" void gw_clock_advance(int64_t ms)
{
    // Moves the counter only; readings show it while g_fake is set.
    g_fake_us += ms * 1000;
}

extern "C" void gw_clock_real(void)
{
    g_fake = 0;
}

extern "C" int gw_clock_is_fake(void)
{
    return g_fake;
}
