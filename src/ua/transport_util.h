// Small readers the transport's modules share.
#ifndef SRC_TRANSPORT_UTIL_H
#define SRC_TRANSPORT_UTIL_H

#include <stdint.h>
#include <string.h>

#include "gw_clock.h"
#include "transport.h"

namespace transport_util {

// Seconds are widened first, since 3000 s in microseconds no longer fits 32 bits.
inline int64_t expiry_us(const resend_msg *m) { return static_cast<int64_t>(m->exp_sec) * 1000000 + m->exp_usec; }

// An entry still lives in the very microsecond of its expiry.
inline bool dead(const resend_msg *m) { return expiry_us(m) < gw_now_us(); }

// Serves From and To alike; null when the header or its tag is absent.
inline const char *tag_of(const osip_from_t *h)
{
    osip_generic_param_t *t = nullptr;
    if (h)
        osip_from_get_tag(h, &t);
    return t ? t->value : nullptr;
}

inline const char *cseq_number(const osip_message_t *m) { return m && m->cseq ? m->cseq->number : nullptr; }

// Two nulls are not the same, so absent values never match.
inline bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

} // namespace transport_util

using namespace transport_util;

#endif
