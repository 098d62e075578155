// Small-block pool of the header records, list nodes and texts.
//
// A parse and print of one message allocates some fifty records and nodes
// and as many texts, mostly small, and frees them all again soon after;
// taking them from free lists of their size costs a few instructions instead
// of a malloc and a free each. Here are the slow paths: the range, new
// slabs, full and empty ones.
#include "osip_pool.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace osipmsg {

namespace {

constexpr size_t kHead =
    (sizeof(record_pool::slab) + record_pool::kGrain - 1) / record_pool::kGrain * record_pool::kGrain;

// The smallest range tried when the full one cannot be had.
constexpr size_t kRangeMin = size_t{4} << 20;

// A slab is on one list at a time: its class's partial list or the spares.
using slab = record_pool::slab;

void push(slab *&head, slab *s)
{
    s->prev = nullptr;
    s->next = head;
    if (head != nullptr)
        head->prev = s;
    head = s;
}

void drop(slab *&head, slab *s)
{
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        head = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

} // namespace

// Called with the lock held. Address space only: pages are made usable a
// slab at a time. A range that cannot be had at full size is tried at half
// the size down to a few MB; failing that, the pool hands out nothing.
bool record_pool::reserve()
{
    if (range_size_.load(std::memory_order_relaxed) != 0)
        return true;
    if (reserve_failed_)
        return false;
    size_t n = range_max_ / kSlab * kSlab;
    const size_t least = n < kRangeMin ? n : kRangeMin;
    for (; n >= least && n >= kSlab; n = n / 2 / kSlab * kSlab) {
        void *p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            continue;
        if ((reinterpret_cast<uintptr_t>(p) & (kSlab - 1)) != 0) {
            munmap(p, n);
            break;
        }
        next_ = static_cast<char *>(p);
        range_base_.store(reinterpret_cast<uintptr_t>(p), std::memory_order_relaxed);
        range_size_.store(n, std::memory_order_release);
        return true;
    }
    reserve_failed_ = true;
    return false;
}

void record_pool::release_all()
{
    lock();
    uintptr_t size = range_size_.load(std::memory_order_relaxed);
    if (size != 0)
        munmap(reinterpret_cast<void *>(range_base_.load(std::memory_order_relaxed)), size);
    range_size_.store(0, std::memory_order_release);
    range_base_.store(0, std::memory_order_relaxed);
    next_ = nullptr;
    reserve_failed_ = false;
    free(retired_);
    retired_ = nullptr;
    n_retired_ = cap_retired_ = 0;
    for (slab *&p : partial_)
        p = nullptr;
    spares_ = nullptr;
    n_spares_ = 0;
    n_slabs_ = 0;
    unlock();
}

size_t record_pool::slabs() const
{
    lock();
    size_t n = n_slabs_;
    unlock();
    return n;
}

record_pool::slab *record_pool::new_slab(size_t cls)
{
    slab *s = spares_;
    if (s != nullptr) {
        drop(spares_, s);
        n_spares_--;
    } else {
        if (!reserve())
            return nullptr;
        char *place;
        if (n_retired_ > 0) {
            place = reinterpret_cast<char *>(retired_[n_retired_ - 1]);
        } else {
            char *end = reinterpret_cast<char *>(range_base_.load(std::memory_order_relaxed) +
                                                 range_size_.load(std::memory_order_relaxed));
            if (next_ == end)
                return nullptr;
            place = next_;
        }
        if (mprotect(place, kSlab, PROT_READ | PROT_WRITE) != 0)
            return nullptr;
        if (n_retired_ > 0)
            n_retired_--;
        else
            next_ += kSlab;
        s = reinterpret_cast<slab *>(place);
        n_slabs_++;
    }
    s->free = nullptr;
    s->size = (cls + 1) * kGrain;
    s->fresh = reinterpret_cast<char *>(s) + kHead;
    s->last = reinterpret_cast<char *>(s) + kSlab - s->size;
    s->live = 0;
    s->listed = false;
    s->prev = s->next = nullptr;
    return s;
}

bool record_pool::retire(slab *s)
{
    if (n_retired_ == cap_retired_) {
        size_t cap = cap_retired_ == 0 ? 64 : cap_retired_ * 2;
        slab **grown = static_cast<slab **>(realloc(retired_, cap * sizeof *grown));
        if (grown == nullptr)
            return false;
        retired_ = grown;
        cap_retired_ = cap;
    }
    // A fresh mapping over the slab's place drops its pages and leaves the
    // place reserved.
    if (mmap(s, kSlab, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
        return false;
    retired_[n_retired_++] = s;
    return true;
}

void record_pool::unlink(slab *s)
{
    drop(partial_[(s->size - 1) / kGrain], s);
    s->listed = false;
}

// Called with the lock held: the class's first slab is full or missing.
void *record_pool::take_slow(size_t cls)
{
    for (;;) {
        slab *s = partial_[cls];
        if (s == nullptr) {
            s = new_slab(cls);
            if (s == nullptr)
                return nullptr;
            push(partial_[cls], s);
            s->listed = true;
        }
        if (void *b = s->pop())
            return b;
        unlink(s); // full: off the list until a block comes back
    }
}

// Called with the lock held, after a block went back to s: s was full and
// off its list, or has no block handed out any more.
bool record_pool::give_slow(slab *s)
{
    if (!s->listed) {
        push(partial_[(s->size - 1) / kGrain], s);
        s->listed = true;
    }
    if (s->live != 0)
        return false;
    // Empty: the class's last slab stays for the next message; another is
    // kept as a spare or goes back to the system.
    if (s->prev == nullptr && s->next == nullptr)
        return false;
    unlink(s);
    if (n_spares_ < kSpares || !retire(s)) {
        push(spares_, s);
        n_spares_++;
        return false;
    }
    n_slabs_--;
    if (++unmapped_ < kTrimEvery)
        return false;
    unmapped_ = 0;
    return true;
}

// The records' texts are malloc memory; freed in a flood's wake, it stays
// with the C library (most of it below texts still in use, so the heap
// cannot shrink from its top) unless asked for.
void record_pool::trim_heap()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

#ifndef OSIP_POOL_OFF
record_pool g_record_pool;
#endif

} // namespace osipmsg
