// The index of a context's transactions, internal to the stack.
//
// Per kind it knows the transactions in list order, those with queued
// events, when each one's next timer is due, and which could match a
// received message (by branch, Call-ID or id), so that a pass of the main
// loop and a lookup cost what is due or what matches, not a walk of every
// transaction. The lists stay the record of which transactions exist: when
// memory for the index runs out it is dropped and the lists are walked.
#ifndef OSIP2_OSIP_INDEX_H
#define OSIP2_OSIP_INDEX_H

#include <stdint.h>

#include <vector>

#include "osip_transaction.h"

namespace osip_index {

// False when there is no index (the lists are then walked).
bool create(osip_t *osip);
void destroy(osip_t *osip);
bool on(const osip_t *osip);

// The transaction was appended to, or taken out of, the list of its kind.
void add(osip_t *osip, int kind, osip_transaction_t *tr);
void remove(osip_t *osip, int kind, const osip_transaction_t *tr);

// An event was queued on the transaction.
void queued(osip_transaction_t *tr);
// The transaction's state or timers may have changed.
void changed(osip_transaction_t *tr);

// The transactions of the kind that could match the event, in list order;
// false when the index cannot tell (the list must be walked).
bool candidates(osip_t *osip, int kind, const osip_event_t *evt, std::vector<osip_transaction_t *> &out);

// The first transaction of the kind after `*after` in list order that may
// have queued events, taken off the ready set; *after moves to it. Null when
// there is none.
osip_transaction_t *next_ready(osip_t *osip, int kind, uint64_t *after);
// Any transaction of any kind with queued events.
bool any_ready(osip_t *osip);

// The transactions of the kind whose next timer is before now.
void due(osip_t *osip, int kind, int64_t now, std::vector<osip_transaction_t *> &out);
// The earliest next timer of every kind; OSIP_TIMER_OFF when none runs.
int64_t earliest(osip_t *osip);

} // namespace osip_index

// The context's list of a kind; null for no such kind (osip.cpp).
osip_list_t *__osip_list_of_kind(osip_t *osip, int kind);

// When the transaction's next timer that its state uses is due to expire;
// OSIP_TIMER_OFF when none runs (osip_timers.cpp).
int64_t __osip_transaction_next_expiry(const osip_transaction_t *tr);

#endif
