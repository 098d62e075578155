// Small-block pool of the header records, list nodes and texts (internal).
//
// Blocks of one size class come from 4 KB slabs of that class, aligned to
// their size: a block finds its slab, and so its size, from its address.
// The slabs lie in one range of address space that the pool reserves at
// its first use, so whether a pointer is one of its blocks is a compare; a
// text freed with osip_free goes back here or to the C library by that. A
// slab whose blocks are all given back has its pages returned to the system,
// except the last one of its class and a few spares, which stay ready for
// the next message: after a flood of messages the memory goes back to the
// system instead of staying at the busiest moment's size. When the range is
// used up (or cannot be reserved) callers fall back to malloc.
//
// A message takes and gives back some hundred blocks, so the common case (a
// block from the first slab of its class, a block back to a slab that stays
// listed and in use) is inline here; the rest is in osip_pool.cpp.
#ifndef OSIPPARSER2_OSIP_POOL_H
#define OSIPPARSER2_OSIP_POOL_H

#include <stdint.h>

#include <atomic>
#include <cstddef>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define OSIP_POOL_KNOWS_THREADS 1
#endif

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
    // A pool of at most range bytes (whole slabs; for tests).
    constexpr explicit record_pool(size_t range) : range_max_(range) {}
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
        give_block(p);
    }

    // Whether p lies in the pool's range (a block of it, or nothing the C
    // library handed out). Written once, before the first block exists, so
    // a pointer from the pool always finds the range already set.
    bool owns(const void *p) const
    {
        uintptr_t size = range_size_.load(std::memory_order_acquire);
        return reinterpret_cast<uintptr_t>(p) - range_base_.load(std::memory_order_relaxed) < size;
    }

    // Gives back a block of the pool, whatever its size (p not null).
    void give_block(void *p)
    {
        slab *s = slab_of(p);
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
    // Unmaps every slab, blocks in use or not, and the range (for a pool
    // that goes away).
    void release_all();
    // Bytes of address space that the process's pool reserves at its first
    // use, or less when that much cannot be had: the pool holds at most this.
    static constexpr size_t kRange = sizeof(void *) >= 8 ? size_t{4} << 30 : size_t{256} << 20;

    struct free_block {
        free_block *next;
    };

    // The head of a slab, in its first bytes; its blocks follow.
    struct slab {
        slab *prev, *next;         // on its class's partial list, or the spares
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

    static slab *slab_of(const void *p)
    {
        return reinterpret_cast<slab *>(reinterpret_cast<uintptr_t>(p) & ~(static_cast<uintptr_t>(kSlab) - 1));
    }

private:
    static constexpr size_t kClasses = kMax / kGrain;

    // The pool is shared by every thread; its critical sections are a few
    // instructions long. While the process has one thread (sipagent's case)
    // the atomic exchange, which costs more than the rest of a take, is left
    // out: a second thread can only be started outside the pool.
    void lock() const
    {
        if (single_threaded())
            return;
        while (lock_.test_and_set(std::memory_order_acquire)) {
        }
    }
    static bool single_threaded()
    {
#ifdef OSIP_POOL_KNOWS_THREADS
        return __libc_single_threaded != 0;
#else
        return false;
#endif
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
    // Returns the pages of an empty slab to the system and keeps its place
    // for a later slab; false when its place cannot be kept.
    bool retire(slab *s);
    bool reserve();

    mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    slab *partial_[kClasses] = {}; // slabs with a free block, per class
    slab *spares_ = nullptr;
    size_t n_spares_ = 0;
    size_t n_slabs_ = 0;
    size_t unmapped_ = 0; // slabs unmapped since the last trim
    // The reserved range: slabs below next_ have been handed out; the
    // places of retired slabs wait on a stack for reuse.
    std::atomic<uintptr_t> range_base_{0};
    std::atomic<uintptr_t> range_size_{0};
    size_t range_max_ = kRange;
    char *next_ = nullptr;
    bool reserve_failed_ = false;
    slab **retired_ = nullptr; // malloc array
    size_t n_retired_ = 0;
    size_t cap_retired_ = 0;
};

#ifndef OSIP_POOL_OFF
// The process's pool of records.
extern record_pool g_record_pool;
#endif

} // namespace osipmsg

#endif
