/*
 * Runs RC4: rc4_setup derives the permutation from the key, and rc4_crypt XORs data with the
 * keystream and saves its position, so successive calls continue one stream, and a fresh setup
 * with the same key reverses the result.
 */
#include "rc4.h"

extern "C" void rc4_setup(rc4_state *s, const unsigned char *key, int length)
{
    static const unsigned char zero = 0;
    if (!s)
        return;
    if (!key || length <= 0) {
        key = &zero;
        length = 1;
    }
    for (int i = 0; i < 256; i++)
        s->S[i] = i;
    int j = 0;
    for (int i = 0; i < 256; i++) {
        // A short key repeats; key bytes past the 256th are not used.
        j = (j + s->S[i] + key[i % length]) & 0xff;
        int t = s->S[i];
        s->S[i] = s->S[j];
        s->S[j] = t;
    }
    s->x = 0;
    s->y = 0;
}

extern "C" void rc4_crypt(rc4_state *s, unsigned char *buf, int length)
{
    if (!s || !buf)
        return;
    int x = s->x & 0xff, y = s->y & 0xff;
    int *S = s->S;
    for (int k = 0; k < length; k++) {
        x = (x + 1) & 0xff;
        int a = S[x] & 0xff;
        y = (y + a) & 0xff;
        int b = S[y] & 0xff;
        S[x] = b;
        S[y] = a;
        buf[k] ^= (unsigned char)S[(a + b) & 0xff];
    }
    s->x = x;
    s->y = y;
}
