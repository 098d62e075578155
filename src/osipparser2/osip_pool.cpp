// Small-block pool of the header records and list nodes.
//
// A parse and print of one message allocates some fifty records and nodes
// of a handful of sizes, and frees them all again soon after; taking them
// from free lists of their size costs a few instructions instead of a malloc
// and a free each. Here are the slow paths: new slabs, full and empty ones.
#include "osip_pool.h"

#include <stdint.h>
#include <sys/mman.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace osipmsg {

namespace {

constexpr size_t kHead =
    (sizeof(record_pool::slab) + record_pool::kGrain - 1) / record_pool::kGrain * record_pool::kGrain;

// n bytes aligned to n (a mapping starts on a page, and pages are at least
// n bytes), or null.
void *map_aligned(size_t n)
{
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if ((reinterpret_cast<uintptr_t>(p) & (n - 1)) != 0) {
        munmap(p, n);
        return nullptr;
    }
    return p;
}

// A slab is on two lists at a time, each through its own pair of links.
using slab = record_pool::slab;
using link = slab *slab::*;

void push(slab *&head, slab *s, link prev = &slab::prev, link next = &slab::next)
{
    s->*prev = nullptr;
    s->*next = head;
    if (head != nullptr)
        head->*prev = s;
    head = s;
}

void drop(slab *&head, slab *s, link prev = &slab::prev, link next = &slab::next)
{
    if (s->*prev != nullptr)
        s->*prev->*next = s->*next;
    else
        head = s->*next;
    if (s->*next != nullptr)
        s->*next->*prev = s->*prev;
    s->*prev = s->*next = nullptr;
}

} // namespace

void record_pool::release_all()
{
    lock();
    while (all_ != nullptr) {
        slab *s = all_;
        all_ = s->all_next;
        munmap(s, kSlab);
    }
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
        s = static_cast<slab *>(map_aligned(kSlab));
        if (s == nullptr)
            return nullptr;
        push(all_, s, &slab::all_prev, &slab::all_next);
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
    if (n_spares_ < kSpares) {
        push(spares_, s);
        n_spares_++;
        return false;
    }
    drop(all_, s, &slab::all_prev, &slab::all_next);
    n_slabs_--;
    munmap(s, kSlab);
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
