// Small-block pool of the header records and list nodes.
//
// A parse and print of one message allocates some fifty records and nodes
// of a handful of sizes, and frees them all again soon after; taking them
// from free lists of their size costs a few instructions instead of a malloc
// and a free each. Blocks come from 16 KB slabs that are kept for the life of
// the process: the pool holds at most what was in use at the busiest moment.
// Under AddressSanitizer the pool is left out, so that every record keeps
// its own heap block and a use after free is still caught.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "osip_msg_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSIP_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSIP_POOL_OFF 1
#endif
#endif

namespace osipmsg {

#ifdef OSIP_POOL_OFF

void *rec_alloc(size_t n)
{
    return calloc(1, n);
}

void *rec_alloc_raw(size_t n)
{
    return malloc(n);
}

void rec_free(void *p, size_t)
{
    free(p);
}

#else

namespace {

struct free_block {
    free_block *next;
};

constexpr size_t kGrain = 16;
constexpr size_t kMax = 1024;
constexpr size_t kClasses = kMax / kGrain;
constexpr size_t kSlab = 16384;

struct pool_state {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    free_block *free_list[kClasses] = {};
    char *cur = nullptr;
    size_t left = 0;
    void *slabs = nullptr;  // every slab, chained through its first bytes
};

pool_state pool;

// The pool is shared by every thread; its critical sections are a few
// instructions long.
struct pool_lock {
    pool_lock()
    {
        while (pool.lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~pool_lock() { pool.lock.clear(std::memory_order_release); }
    pool_lock(const pool_lock &) = delete;
    pool_lock &operator=(const pool_lock &) = delete;
};

void *take(size_t cls)
{
    size_t size = (cls + 1) * kGrain;
    pool_lock guard;
    free_block *b = pool.free_list[cls];
    if (b != nullptr) {
        pool.free_list[cls] = b->next;
        return b;
    }
    if (pool.left < size) {
        char *slab = static_cast<char *>(malloc(kSlab));
        if (slab == nullptr)
            return nullptr;
        *reinterpret_cast<void **>(slab) = pool.slabs;
        pool.slabs = slab;
        pool.cur = slab + kGrain;
        pool.left = kSlab - kGrain;
    }
    void *p = pool.cur;
    pool.cur += size;
    pool.left -= size;
    return p;
}

}  // namespace

void *rec_alloc_raw(size_t n)
{
    if (n == 0 || n > kMax)
        return malloc(n);
    return take((n - 1) / kGrain);
}

void *rec_alloc(size_t n)
{
    if (n == 0 || n > kMax)
        return calloc(1, n);
    void *p = take((n - 1) / kGrain);
    if (p != nullptr)
        memset(p, 0, n);
    return p;
}

void rec_free(void *p, size_t n)
{
    if (p == nullptr)
        return;
    if (n == 0 || n > kMax) {
        free(p);
        return;
    }
    free_block *b = static_cast<free_block *>(p);
    size_t cls = (n - 1) / kGrain;
    pool_lock guard;
    b->next = pool.free_list[cls];
    pool.free_list[cls] = b;
}

#endif

}  // namespace osipmsg
