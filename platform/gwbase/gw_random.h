// The process's one private random generator.
//
// Call-IDs, tags, branches, cnonces and protocol IDs (DNS, STUN) all come
// from here: a ChaCha20 keystream keyed from getrandom(), so that nothing a
// peer sees can be predicted from another value, and nothing shares state
// with the C library's rand().
#ifndef GW_RANDOM_H
#define GW_RANDOM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t gw_random_u32(void);
void gw_random_bytes(void *buf, size_t len);
// A value in [0, bound), without modulo bias; bound 0 gives 0.
uint32_t gw_random_uniform(uint32_t bound);

// Tests only: a repeatable stream from a fixed seed.
void gw_random_seed_for_test(uint64_t seed);

#ifdef __cplusplus
}
#endif

#endif
