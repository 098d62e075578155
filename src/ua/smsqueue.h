// Relayed SMS kept until their MESSAGE is delivered. A MESSAGE that fails
// for a passing reason (408, 480, 5xx but 501, no answer, transport error)
// is tried again later on a new transaction, a bounded number of times; any
// other failure gives it up at once. Each give-up and each new try is one
// log line that names the target but never shows the text.
#ifndef SRC_UA_SMSQUEUE_H
#define SRC_UA_SMSQUEUE_H

#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct phone;

// SMS kept at once (in flight or waiting); the oldest goes when full.
#define SMS_QUEUE_MAX 16
// Tries of one SMS, the first included.
#define SMS_QUEUE_TRIES 4

// The MESSAGE request (taken over) was sent on tr to target: kept until
// its outcome. 0, or -1 (request freed) when nothing could be kept.
int sms_queue_add(struct phone *p, osip_transaction_t *tr, osip_message_t *request, const char *target);
// The challenge to old was answered on now: the SMS follows it.
void sms_queue_moved(struct phone *p, osip_transaction_t *old, osip_transaction_t *now);
// The transaction ended (kill callback): delivered, tried again later or
// given up, when it carried a kept SMS.
void sms_queue_ended(struct phone *p, osip_transaction_t *tr);
// SMS kept now.
int sms_queue_count(struct phone *p);
// Forgets every kept SMS and its timer (the phone goes).
void sms_queue_destroy(struct phone *p);

#ifdef __cplusplus
}
#endif

#endif
