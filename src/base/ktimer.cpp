/*
 * Runs callbacks at set times from one list sorted by expiry, so the item at the head is the next
 * one due. ktimer_set puts an item in, ktimer_get_timeout turns the head's expiry into a wait for
 * the caller, and ktimer_run takes due items off the head, calls them and puts back those whose
 * callback returns 1. The list owns an item while it is queued; ktimer_run owns it during the
 * callback and then either reinserts or destroys it.
 */
#include "ktimer.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "gw_clock.h"
#include "log.h"

namespace {

// A periodic timer later than this restarts its period from now instead of
// catching up on every period it missed.
constexpr int64_t kMaxCatchUpUs = 2 * 1000 * 1000;

} // namespace

extern "C" int ktimer_item_init(ktimer_item *item, void *parent)
{
    return obj_clear(item, "ktimer_item", parent, ktimer_item_destroy) ? 0 : -1;
}

extern "C" ktimer_item *ktimer_item_create(void *parent)
{
    ktimer_item *it = static_cast<ktimer_item *>(malloc(sizeof *it));
    if (!it) {
        klog("malloc error!");
        return nullptr;
    }
    ktimer_item_init(it, parent);
    it->hdr.magic = OBJ_MAGIC_CREATED;
    return it;
}

extern "C" int ktimer_item_destroy(void *p) { return p ? obj_release(p) : -1; }

extern "C" int ktimer_item_cmp(void *a, const void *b)
{
    if (!a || !b)
        return 0;
    int64_t x = static_cast<ktimer_item *>(a)->expiry_us;
    int64_t y = static_cast<const ktimer_item *>(b)->expiry_us;
    return (x > y) - (x < y);
}

extern "C" int ktimer_item_op_cmp(void *item, const void *key)
{
    const ktimer_item *a = static_cast<const ktimer_item *>(item);
    const ktimer_item *k = static_cast<const ktimer_item *>(key);
    if (!a || !k)
        return 1;
    return a->callback == k->callback && a->arg == k->arg ? 0 : 1;
}

extern "C" int ktimer_init(ktimer *timers, void *parent)
{
    if (!obj_clear(timers, "ktimer", parent, ktimer_destroy))
        return -1;
    return klist_init(&timers->items, KLIST_ASCENDING, ktimer_item_destroy, ktimer_item_cmp);
}

extern "C" ktimer *ktimer_create(void *parent)
{
    ktimer *t = static_cast<ktimer *>(malloc(sizeof *t));
    if (!t) {
        klog("malloc error!");
        return nullptr;
    }
    if (ktimer_init(t, parent) != 0) {
        free(t);
        return nullptr;
    }
    t->hdr.magic = OBJ_MAGIC_CREATED;
    return t;
}

extern "C" int ktimer_destroy(void *p)
{
    ktimer *t = static_cast<ktimer *>(p);
    if (!t)
        return -1;
    // The list is embedded in the record, so its items go first, before obj_release may free the
    // memory that holds it.
    klist_destroy(&t->items);
    return obj_release(t);
}

extern "C" int ktimer_set(ktimer *timers, int ms, ktimer_cb callback, void *arg)
{
    if (!timers || ms < 0 || !callback)
        return -1;
    ktimer_item *it = ktimer_item_create(timers);
    if (!it)
        return -1;
    it->expiry_us = gw_now_us() + (int64_t)ms * 1000;
    it->interval = ms;
    it->callback = callback;
    it->arg = arg;
    if (klist_insert(&timers->items, it) != 0) {
        ktimer_item_destroy(it);
        return -1;
    }
    return 0;
}

extern "C" int ktimer_reset(ktimer *timers, ktimer_cb callback, void *arg)
{
    if (!timers)
        return 0;
    // The key lives on the stack and only its callback and arg are compared; its in-place magic
    // means that obj_release would not free it.
    ktimer_item key;
    ktimer_item_init(&key, nullptr);
    key.callback = callback;
    key.arg = arg;
    klist_delete_ex(&timers->items, &key, ktimer_item_op_cmp);
    return 0;
}

extern "C" int ktimer_get_timeout(ktimer *timers)
{
    ktimer_item *first = timers ? static_cast<ktimer_item *>(klist_first(&timers->items)) : nullptr;
    if (!first)
        return -1;
    // With 900 us left this gives 0, so the caller does not wait although the item is not yet due.
    int64_t ms = (first->expiry_us - gw_now_us()) / 1000; // truncates toward zero
    if (ms < 0)
        return 0;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

extern "C" int ktimer_run(ktimer *timers)
{
    if (!timers)
        return -1;
    // One reading for the whole run: anything armed meanwhile expires at or
    // after it and so waits for a later run; a callback that keeps re-arming
    // itself at 0 ms cannot hold the loop here.
    const int64_t now = gw_now_us();
    for (;;) {
        ktimer_item *it = static_cast<ktimer_item *>(klist_first(&timers->items));
        if (!it || !(it->expiry_us < now))
            break;
        // Off the list before the call, so a callback that cancels its own pair with ktimer_reset
        // cannot destroy the item still in use here.
        klist_pop(&timers->items);
        if (it->callback(it->arg) != 1) {
            ktimer_item_destroy(it);
            continue;
        }
        if (now - it->expiry_us > kMaxCatchUpUs)
            it->expiry_us = now;
        // The period counts from the old expiry, so small delays do not add up. With a 20 ms
        // interval, expiry 1000000 and now 1050000, the item comes back at 1020000 and fires again
        // in this run, then at 1040000, and rests at 1060000.
        if (it->interval > 0)
            it->expiry_us += (int64_t)it->interval * 1000;
        else
            it->expiry_us = now; // due again on the next run, not in this one
        if (klist_insert(&timers->items, it) != 0) {
            klog("timer lost: insert error!");
            ktimer_item_destroy(it);
        }
    }
    return 0;
}
