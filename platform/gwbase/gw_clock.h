// Monotonic millisecond clock, with a fake clock for tests.
//
// Timers never use the wall clock: it may be set from a Date header or by
// the operator. The wall clock is only for texts.
#ifndef GW_CLOCK_H
#define GW_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds on the monotonic clock (or the fake clock when it is on).
int64_t gw_now_ms(void);
// Microseconds, same source.
int64_t gw_now_us(void);

// Fake clock: after gw_clock_fake(start_ms) time moves only by gw_clock_advance.
void gw_clock_fake(int64_t start_ms);
void gw_clock_advance(int64_t ms);
void gw_clock_real(void);
int gw_clock_is_fake(void);

#ifdef __cplusplus
}
#endif

#endif
