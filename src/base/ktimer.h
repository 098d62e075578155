// Millisecond timers on the monotonic clock, kept in expiry order.
//
// A callback gets its argument and returns 1 to be re-armed with its
// interval; any other value ends the timer. The running item is off the list
// while its callback runs. Items armed or re-armed during ktimer_run fire on
// a later call at the earliest, so a 0 ms timer means "on the next pass".
#ifndef SRC_KTIMER_H
#define SRC_KTIMER_H

#include <stdint.h>

#include "klist.h"
#include "obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*ktimer_cb)(void *arg);

typedef struct ktimer {
    obj_header hdr;
    klist items; // ascending by expiry, ties in arming order
} ktimer;

typedef struct ktimer_item {
    obj_header hdr;    // parent: the ktimer
    int64_t expiry_us; // gw_now_us() time at which it becomes due (due once strictly past)
    int32_t interval;  // ms: the delay given when armed, and the period when re-armed
    ktimer_cb callback;
    void *arg;
} ktimer_item;

int ktimer_init(ktimer *timers, void *parent);
ktimer *ktimer_create(void *parent);
int ktimer_destroy(void *timers);

int ktimer_item_init(ktimer_item *item, void *parent);
ktimer_item *ktimer_item_create(void *parent);
int ktimer_item_destroy(void *item);
// By expiry: 1, -1 or 0; a null item compares equal.
int ktimer_item_cmp(void *a, const void *b);
// 0 when callback and argument both equal the key's, else 1.
int ktimer_item_op_cmp(void *item, const void *key);

// Arms callback(arg) in ms (>= 0) milliseconds; 0, or -1.
int ktimer_set(ktimer *timers, int ms, ktimer_cb callback, void *arg);
// Cancels the earliest item armed with this pair, if any; 0.
int ktimer_reset(ktimer *timers, ktimer_cb callback, void *arg);
// ms until the first expiry (0 when overdue), or -1 when nothing is armed.
int ktimer_get_timeout(ktimer *timers);
// Fires the due items; 0, or -1 for a null list.
int ktimer_run(ktimer *timers);

#ifdef __cplusplus
}
#endif

#endif
