// Small-block pool of the header records and list nodes (internal).
//
// Blocks of one size class come from 4 KB slabs of that class, each mapped
// from the system on its own and so aligned to its size: a block finds its
// slab from its address. A slab whose blocks are all given back is unmapped,
// except the last one of its class and a few spares, which stay ready for
// the next message: after a flood of messages the memory goes back to the
// system instead of staying at the busiest moment's size.
//
// A message takes and gives back some fifty blocks, so the common case (a
// block from the first slab of its class, a block back to a slab that stays
// listed and in use) is inline here; the rest is in osip_pool.cpp.
#ifndef OSIPPARSER2_OSIP_POOL_H
#define OSIPPARSER2_OSIP_POOL_H

#include <stdint.h>

#include <atomic>
#include <cstddef>

// Under AddressSanitizer the library's records do not come from the pool,
// so that every record keeps its own heap block and a use after free is
// still caught; record_pool itself is still built (and tested) there.
#if defined(__SANITIZE_ADDRESS__)
#define OSIP_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSIP_POOL_OFF 1
#endif
#endif

namespace osipmsg {

class record_pool {
public:
    static constexpr size_t kGrain = 16;
    static constexpr size_t kMax = 1024; // larger blocks are not the pool's
    static constexpr size_t kSlab = 4096;
    static constexpr size_t kSpares = 4; // empty slabs kept mapped
    // The heap is trimmed each time this many slabs went back since the last
    // trim (256 KB of records).
    static constexpr size_t kTrimEvery = 64;

    // Nothing to run at start or exit: records may be freed as late as the
    // destructors of other statics.
    constexpr record_pool() = default;
    record_pool(const record_pool &) = delete;
    record_pool &operator=(const record_pool &) = delete;

    // A block of n bytes (1 to kMax), not zeroed; null when no slab can be
    // mapped.
    void *take(size_t n)
    {
        if (n - 1 >= kMax) // 0 wraps around
            return nullptr;
        size_t cls = (n - 1) / kGrain;
        lock();
        slab *s = partial_[cls];
        void *b = s != nullptr ? s->pop() : nullptr;
        if (b == nullptr)
            b = take_slow(cls);
        unlock();
        return b;
    }

    // Gives back a block taken with the same n.
    void give(void *p, size_t n)
    {
        if (p == nullptr || n - 1 >= kMax)
            return;
        slab *s = reinterpret_cast<slab *>(reinterpret_cast<uintptr_t>(p) & ~(static_cast<uintptr_t>(kSlab) - 1));
        lock();
        free_block *b = static_cast<free_block *>(p);
        b->next = s->free;
        s->free = b;
        // Off its class's list (it was full), or now empty: more to do.
        if (--s->live == 0 || !s->listed) {
            bool trim = give_slow(s);
            unlock();
            if (trim)
                trim_heap();
            return;
        }
        unlock();
    }

    // Slabs mapped, spares included.
    size_t slabs() const;
    // Unmaps every slab, blocks in use or not (for a pool that goes away).
    void release_all();

    struct free_block {
        free_block *next;
    };

    // The head of a slab, in its first bytes; its blocks follow.
    struct slab {
        slab *prev, *next;         // on its class's partial list, or the spares
        slab *all_prev, *all_next; // every mapped slab
        free_block *free;          // blocks given back
        char *fresh;               // blocks never handed out start here
        char *last;                // the last place a block fits
        size_t size;               // of its blocks
        size_t live;               // blocks handed out
        bool listed;               // on the partial list

        // A block of this slab, or null when it is full.
        void *pop()
        {
            if (free_block *b = free) {
                free = b->next;
                live++;
                return b;
            }
            if (fresh > last)
                return nullptr;
            void *b = fresh;
            fresh += size;
            live++;
            return b;
        }
    };

private:
    static constexpr size_t kClasses = kMax / kGrain;

    // The pool is shared by every thread; its critical sections are a few
    // instructions long.
    void lock() const
    {
        while (lock_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() const { lock_.clear(std::memory_order_release); }

    void *take_slow(size_t cls);
    // True when the heap should be trimmed (see trim_heap).
    bool give_slow(slab *s);
    // Hands the heap's free pages back to the system: the texts of records
    // go back with their slabs once a flood is over.
    static void trim_heap();
    slab *new_slab(size_t cls);
    void unlink(slab *s);

    mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    slab *partial_[kClasses] = {}; // slabs with a free block, per class
    slab *spares_ = nullptr;
    size_t n_spares_ = 0;
    size_t n_slabs_ = 0;
    size_t unmapped_ = 0; // slabs unmapped since the last trim
    slab *all_ = nullptr; // every mapped slab, for release_all
};

#ifndef OSIP_POOL_OFF
// The process's pool of records.
extern record_pool g_record_pool;
#endif

} // namespace osipmsg

#endif
