/*
 * Scrambles a datagram in place by swapping units among its first bytes, and restores it by
 * running the same swap again. Calls go through et263_crypt, which makes one shared converter on
 * first use and then dispatches through its ops table. The type setting is read only when that
 * converter is made, so a changed type needs et263_crypt_reset first; the depth is read on each
 * call.
 */
#include "et263_encrypt.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

et263_converter *encryptent = nullptr;

namespace {

void release(et263_converter *c) { free(c); }

// The first n bytes to touch: the smaller of length and depth, rounded
// down to a whole number of unit pairs. -1 for a depth below one pair,
// 0 for a length below one pair.
int span(int length, int depth, int pair)
{
    // The depth is tested before the length, so a setting that is too small is reported even for
    // an empty datagram.
    if (depth < pair)
        return -1;
    if (length < pair)
        return 0;
    // With length 10, depth 7 and pair 4, n is 7 and the result 4, so the bytes from offset 4 on
    // stay as they are.
    int n = std::min(length, depth);
    return n - n % pair;
}

int reverse_units(unsigned char *buf, int length, int depth, int unit)
{
    int n = span(length, depth, 2 * unit);
    if (n < 0)
        return -1;
    if (!buf)
        return 0;
    // Units trade places from both ends inward while each keeps its own byte order: with unit 2,
    // bytes 0 to 7 become 6 7 4 5 2 3 0 1. When n is 0, hi is negative and the loop does not run.
    for (int lo = 0, hi = n - unit; lo < hi; lo += unit, hi -= unit)
        std::swap_ranges(buf + lo, buf + lo + unit, buf + hi);
    return 0;
}

int exchange_units(unsigned char *buf, int length, int depth, int unit)
{
    int n = span(length, depth, 2 * unit);
    if (n < 0)
        return -1;
    if (!buf)
        return 0;
    // Neighbouring units trade places: with unit 1, bytes 0 1 2 3 become 1 0 3 2.
    for (int off = 0; off < n; off += 2 * unit)
        std::swap_ranges(buf + off, buf + off + unit, buf + off + unit);
    return 0;
}

int convert_16(et263_converter *, unsigned char *b, int l, int d) { return reverse_units(b, l, d, 2); }
int convert_8(et263_converter *, unsigned char *b, int l, int d) { return reverse_units(b, l, d, 1); }
int parity_16(et263_converter *, unsigned char *b, int l, int d) { return exchange_units(b, l, d, 2); }
int parity_8(et263_converter *, unsigned char *b, int l, int d) { return exchange_units(b, l, d, 1); }

et263_converter *make(const et263_converter_ops *ops, const char *func, int line)
{
    et263_converter *c = static_cast<et263_converter *>(malloc(sizeof *c));
    if (!c) {
        fprintf(stderr, "%s:%s:%d: System error(%m)\n", __FILE__, func, line);
        return nullptr;
    }
    c->ops = ops;
    return c;
}

} // namespace

// In each table both transform slots hold the same function, because each swap undoes itself.
const et263_converter_ops convert_16_ops = {release, convert_16, convert_16};
const et263_converter_ops convert_8_ops = {release, convert_8, convert_8};
const et263_converter_ops parity_exchange_16_ops = {release, parity_16, parity_16};
const et263_converter_ops parity_exchange_8_ops = {release, parity_8, parity_8};

extern "C" et263_converter *create_convert_16(void) { return make(&convert_16_ops, __func__, __LINE__); }
extern "C" et263_converter *create_convert_8(void) { return make(&convert_8_ops, __func__, __LINE__); }
extern "C" et263_converter *create_parity_exchange_16(void)
{
    return make(&parity_exchange_16_ops, __func__, __LINE__);
}
extern "C" et263_converter *create_parity_exchange_8(void) { return make(&parity_exchange_8_ops, __func__, __LINE__); }

extern "C" int et263_crypt(unsigned char *buf, int length)
{
    if (!gi_et263_crypt)
        return 0;
    if (!encryptent) {
        switch (gi_et263_crypt_t) {
        case 2:
            encryptent = create_convert_8();
            break;
        case 3:
            encryptent = create_parity_exchange_16();
            break;
        case 4:
            encryptent = create_parity_exchange_8();
            break;
        default:
            encryptent = create_convert_16();
            break;
        }
        if (!encryptent)
            return -1;
    }
    return encryptent->ops->transform(encryptent, buf, length, gi_et263_crypt_l);
}

extern "C" void et263_crypt_reset(void)
{
    if (encryptent)
        encryptent->ops->release(encryptent);
    encryptent = nullptr;
}
