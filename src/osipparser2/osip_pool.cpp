// Small-block pool of the header records and list nodes.
//
// A parse and print of one message allocates some fifty records and nodes
// of a handful of sizes, and frees them all again soon after; taking them
// from free lists of their size costs a few instructions instead of a malloc
// and a free each. Under AddressSanitizer the pool is left out, so that
// every record keeps its own heap block and a use after free is still
// caught; record_pool itself is still built (and tested) there.
#include "osip_pool.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "osip_msg_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSIP_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSIP_POOL_OFF 1
#endif
#endif

namespace osipmsg {

namespace {

struct free_block {
    free_block *next;
};

// The pool is shared by every thread; its critical sections are a few
// instructions long.
struct spin_lock {
    explicit spin_lock(std::atomic_flag &f) : flag(f)
    {
        while (flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~spin_lock() { flag.clear(std::memory_order_release); }
    spin_lock(const spin_lock &) = delete;
    spin_lock &operator=(const spin_lock &) = delete;
    std::atomic_flag &flag;
};

} // namespace

// The head of a slab, in its first bytes; its blocks follow.
struct record_pool::slab {
    slab *prev, *next;         // on its class's partial list, or the spares
    slab *all_prev, *all_next; // every mapped slab
    free_block *free;          // blocks given back
    char *fresh;               // blocks never handed out start here
    size_t size;               // of its blocks
    size_t live;               // blocks handed out
    bool listed;               // on the partial list
};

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
    spin_lock guard(lock_);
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
}

size_t record_pool::slabs() const
{
    spin_lock guard(lock_);
    return n_slabs_;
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
    s->fresh = reinterpret_cast<char *>(s) + kHead;
    s->size = (cls + 1) * kGrain;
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

void *record_pool::take(size_t n)
{
    if (n == 0 || n > kMax)
        return nullptr;
    size_t cls = (n - 1) / kGrain;
    spin_lock guard(lock_);
    for (;;) {
        slab *s = partial_[cls];
        if (s == nullptr) {
            s = new_slab(cls);
            if (s == nullptr)
                return nullptr;
            push(partial_[cls], s);
            s->listed = true;
        }
        if (free_block *b = s->free) {
            s->free = b->next;
            s->live++;
            return b;
        }
        if (s->fresh + s->size <= reinterpret_cast<char *>(s) + kSlab) {
            void *b = s->fresh;
            s->fresh += s->size;
            s->live++;
            return b;
        }
        unlink(s); // full: off the list until a block comes back
    }
}

void record_pool::give(void *p, size_t n)
{
    if (p == nullptr || n == 0 || n > kMax)
        return;
    slab *s = reinterpret_cast<slab *>(reinterpret_cast<uintptr_t>(p) & ~(static_cast<uintptr_t>(kSlab) - 1));
    spin_lock guard(lock_);
    free_block *b = static_cast<free_block *>(p);
    b->next = s->free;
    s->free = b;
    s->live--;
    if (!s->listed) {
        push(partial_[(s->size - 1) / kGrain], s);
        s->listed = true;
    }
    if (s->live != 0)
        return;
    // Empty: the class's last slab stays for the next message; another is
    // kept as a spare or goes back to the system.
    if (s->prev == nullptr && s->next == nullptr)
        return;
    unlink(s);
    if (n_spares_ < kSpares) {
        push(spares_, s);
        n_spares_++;
        return;
    }
    drop(all_, s, &slab::all_prev, &slab::all_next);
    n_slabs_--;
    munmap(s, kSlab);
}

#ifdef OSIP_POOL_OFF

void *rec_alloc(size_t n) { return calloc(1, n); }

void *rec_alloc_raw(size_t n) { return malloc(n); }

void rec_free(void *p, size_t) { free(p); }

#else

namespace {

record_pool g_pool; // the process's pool

} // namespace

void *rec_alloc_raw(size_t n)
{
    if (n == 0 || n > record_pool::kMax)
        return malloc(n);
    return g_pool.take(n);
}

void *rec_alloc(size_t n)
{
    if (n == 0 || n > record_pool::kMax)
        return calloc(1, n);
    void *p = g_pool.take(n);
    if (p != nullptr)
        memset(p, 0, n);
    return p;
}

void rec_free(void *p, size_t n)
{
    if (p == nullptr)
        return;
    if (n == 0 || n > record_pool::kMax) {
        free(p);
        return;
    }
    g_pool.give(p, n);
}

#endif

} // namespace osipmsg
