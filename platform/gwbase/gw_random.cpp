/*
 * Produces random bytes from a keystream made 64 bytes at a time. The first request seeds the one
 * shared state from the kernel; gw_random_bytes then hands out the current block and makes a new
 * one when it is used up. The integer functions draw from that same stream, so each call moves it
 * on for the others.
 */
#include "gw_random.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

struct chacha {
    uint32_t key[8];
    uint64_t counter;
    uint8_t block[64];
    // Bytes of block already handed out; 64 means none are left, so a new state makes a block
    // before its first output.
    size_t used = 64;
    bool seeded = false;
};

chacha g_rng;

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Mixes four words in place. The arguments are evaluated several times and the body is several
// statements, so pass plain variables and keep it inside braces.
#define QR(a, b, c, d)                                                 \
    a += b; d ^= a; d = rotl(d, 16); c += d; b ^= c; b = rotl(b, 12);  \
    a += b; d ^= a; d = rotl(d, 8);  c += d; b ^= c; b = rotl(b, 7)

void chacha_block(chacha &s)
{
    uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    memcpy(in + 4, s.key, sizeof s.key);
    in[12] = (uint32_t)s.counter;
    in[13] = (uint32_t)(s.counter >> 32);
    in[14] = in[15] = 0;
    uint32_t x[16];
    memcpy(x, in, sizeof x);
    // Each pass mixes the four columns, then the four diagonals, so ten passes make the 20 rounds
    // of ChaCha20.
    for (int i = 0; i < 10; i++) {
        QR(x[0], x[4], x[8], x[12]);
        QR(x[1], x[5], x[9], x[13]);
        QR(x[2], x[6], x[10], x[14]);
        QR(x[3], x[7], x[11], x[15]);
        QR(x[0], x[5], x[10], x[15]);
        QR(x[1], x[6], x[11], x[12]);
        QR(x[2], x[7], x[8], x[13]);
        QR(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; i++) {
        // Adding the input back keeps the rounds from being run backwards to the key.
        uint32_t v = x[i] + in[i];
        // Stored low byte first whatever the machine's byte order, so a test seed gives the same
        // bytes everywhere.
        s.block[4 * i] = (uint8_t)v;
        s.block[4 * i + 1] = (uint8_t)(v >> 8);
        s.block[4 * i + 2] = (uint8_t)(v >> 16);
        s.block[4 * i + 3] = (uint8_t)(v >> 24);
    }
    // The next block must differ from this one under the same key, and the counter is what
    // changes.
    s.counter++;
    s.used = 0;
}

void seed_from_os(chacha &s)
{
    uint8_t *p = reinterpret_cast<uint8_t *>(s.key);
    size_t want = sizeof s.key, got = 0;
    while (got < want) {
        ssize_t n = getrandom(p + got, want - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // No kernel entropy call: mix what the process has. Better than a
            // fixed stream; getrandom exists on every kernel we run on.
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            uint64_t mix = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)getpid();
            for (size_t i = got; i < want; i++) {
                mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
                p[i] = (uint8_t)(mix >> 56);
            }
            break;
        }
        // getrandom may return fewer bytes than asked for, so the loop goes on from where it
        // stopped.
        got += (size_t)n;
    }
    s.counter = 0;
    s.used = 64;
    s.seeded = true;
}

void ensure_seeded()
{
    if (!g_rng.seeded)
        seed_from_os(g_rng);
}

} // namespace

extern "C" void gw_random_bytes(void *buf, size_t len)
{
    ensure_seeded();
    uint8_t *out = static_cast<uint8_t *>(buf);
    while (len > 0) {
        if (g_rng.used == 64)
            chacha_block(g_rng);
        // A request takes at most what is left in the block; 100 bytes from a fresh state take 64,
        // then 36 of the next block.
        size_t n = 64 - g_rng.used;
        if (n > len)
            n = len;
        memcpy(out, g_rng.block + g_rng.used, n);
        // Used keystream is wiped so a later memory read cannot recover it.
        memset(g_rng.block + g_rng.used, 0, n);
        g_rng.used += n;
        out += n;
        len -= n;
    }
}

extern "C" uint32_t gw_random_u32(void)
{
    uint32_t v;
    gw_random_bytes(&v, sizeof v);
    return v;
}

extern "C" uint32_t gw_random_uniform(uint32_t bound)
{
    // Bound 0 would divide by zero below, and bound 1 has only one answer; neither uses up any of
    // the stream.
    if (bound < 2)
        return 0;
    // For bound 10 the limit is 6: draws 0 to 5 are thrown away, and the 4294967290 left divide
    // evenly among the ten results.
    uint32_t limit = (uint32_t)(-bound) % bound; // 2^32 mod bound
    for (;;) {
        uint32_t v = gw_random_u32();
        if (v >= limit)
            return v % bound;
    }
}

extern "C" void gw_random_seed_for_test(uint64_t seed)
{
    memset(g_rng.key, 0, sizeof g_rng.key);
    g_rng.key[0] = (uint32_t)seed;
    g_rng.key[1] = (uint32_t)(seed >> 32);
    g_rng.counter = 0;
    // Drops what is left of the old block, so the stream restarts from the new key.
    g_rng.used = 64;
    g_rng.seeded = true;
}
