// Small-block pool of the header records and list nodes (internal).
//
// Blocks of one size class come from 4 KB slabs of that class, each mapped
// from the system on its own and so aligned to its size: a block finds its
// slab from its address. A slab whose blocks are all given back is unmapped,
// except the last one of its class and a few spares, which stay ready for
// the next message: after a flood of messages the memory goes back to the
// system instead of staying at the busiest moment's size.
#ifndef OSIPPARSER2_OSIP_POOL_H
#define OSIPPARSER2_OSIP_POOL_H

#include <atomic>
#include <cstddef>

namespace osipmsg {

class record_pool {
public:
    static constexpr size_t kGrain = 16;
    static constexpr size_t kMax = 1024; // larger blocks are not the pool's
    static constexpr size_t kSlab = 4096;
    static constexpr size_t kSpares = 4; // empty slabs kept mapped

    // Nothing to run at start or exit: records may be freed as late as the
    // destructors of other statics.
    constexpr record_pool() = default;
    record_pool(const record_pool &) = delete;
    record_pool &operator=(const record_pool &) = delete;

    // A block of n bytes (1 to kMax), not zeroed; null when no slab can be
    // mapped.
    void *take(size_t n);
    // Gives back a block taken with the same n.
    void give(void *p, size_t n);
    // Slabs mapped, spares included.
    size_t slabs() const;
    // Unmaps every slab, blocks in use or not (for a pool that goes away).
    void release_all();

    struct slab; // the head of a slab, in its first bytes

private:
    static constexpr size_t kClasses = kMax / kGrain;

    slab *new_slab(size_t cls);
    void unlink(slab *s);

    mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    slab *partial_[kClasses] = {}; // slabs with a free block, per class
    slab *spares_ = nullptr;
    size_t n_spares_ = 0;
    size_t n_slabs_ = 0;
    slab *all_ = nullptr; // every mapped slab, for the destructor
};

} // namespace osipmsg

#endif
