/*
 * Keeps a built request for each SMS and follows it by the pointer of the transaction that carries
 * it. An item is in flight while tr is set and waits for its timer while tr is null. The end of a
 * transaction drops the item after a 2xx, arms the timer after a passing failure, or gives it up;
 * the timer then sends the request again on a new transaction. Each item owns its request, and
 * both are freed through drop.
 */
#include "smsqueue.h"

#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>

#include "alias.h"
#include "contact.h"
#include "log.h"
#include "phone.h"
#include "sipmsg.h"
#include "stack_events.h"

struct sms_item {
    phone *p;
    osip_message_t *request; // as first built, without credentials
    std::string target;
    osip_transaction_t *tr; // the try in flight, null while waiting
    int tries;
};

struct sms_queue {
    std::deque<sms_item *> items; // oldest first
};

namespace {

// Waits before the second, third and fourth try.
const int kWaitMs[SMS_QUEUE_TRIES - 1] = {30000, 120000, 600000};

int retry_timer(void *arg);

sms_queue *queue_of(phone *p, bool make)
{
    if (p && !p->sms && make)
        p->sms = new sms_queue;
    return p ? p->sms : nullptr;
}

sms_item *find(phone *p, osip_transaction_t *tr)
{
    sms_queue *q = queue_of(p, false);
    // A waiting item has a null tr too, so a null must not be looked up: it would match an SMS
    // that is not in flight.
    if (!q || !tr)
        return nullptr;
    for (sms_item *it : q->items)
        if (it->tr == tr)
            return it;
    return nullptr;
}

void drop(sms_item *it)
{
    // The timer holds a bare pointer to the item, so it has to go before the item is freed.
    if (ktimer *t = phone_timers(it->p))
        ktimer_reset(t, retry_timer, it);
    sms_queue *q = queue_of(it->p, false);
    if (q)
        for (auto i = q->items.begin(); i != q->items.end(); ++i)
            if (*i == it) {
                q->items.erase(i);
                break;
            }
    osip_message_free(it->request);
    delete it;
}

void give_up(sms_item *it, const char *why)
{
    klog("SMS to %s not delivered after %d tries: %s", it->target.c_str(), it->tries, why);
    drop(it);
}

// Failures that a later try may overcome: the target or a server along
// the way is away or busy for now. Status 0: no answer at all.
bool passing(int status)
{
    // So 0, 180, 408 and 503 are tried again, while 404, 501 and 603 end the SMS.
    return status < 200 || status == 408 || status == 480 || (status >= 500 && status <= 599 && status != 501);
}

int retry_timer(void *arg)
{
    sms_item *it = static_cast<sms_item *>(arg);
    osip_message_t *req = it->request;
    // The account may have changed since: found again from the request.
    alias *a = phone_search_alias_by_user(it->p, get_username_from_msg(req), req->req_uri);
    contact *c = a ? get_contact_from_msg(req, a) : nullptr;
    osip_transaction_t *tr = c ? sipmsg_send_again(req, nullptr, a, c) : nullptr;
    if (!tr) {
        give_up(it, c ? "not sent" : "no account");
        return 0;
    }
    it->tr = tr;
    ++it->tries;
    klog("SMS to %s: try %d of %d", it->target.c_str(), it->tries, SMS_QUEUE_TRIES);
    return 0;
}

} // namespace

extern "C" int sms_queue_add(phone *p, osip_transaction_t *tr, osip_message_t *request, const char *target)
{
    sms_queue *q = queue_of(p, true);
    if (!q || !tr || !request) {
        osip_message_free(request);
        return -1;
    }
    while (q->items.size() >= SMS_QUEUE_MAX)
        give_up(q->items.front(), "too many SMS waiting");
    // The first try is already on its way, so tries starts at 1.
    q->items.push_back(new sms_item{p, request, target ? target : "", tr, 1});
    return 0;
}

extern "C" void sms_queue_moved(phone *p, osip_transaction_t *old, osip_transaction_t *now)
{
    // A challenge costs no try. Once moved, the end of old finds no item, so its 401 or 407 cannot
    // give the SMS up.
    if (sms_item *it = find(p, old))
        it->tr = now;
}

extern "C" void sms_queue_ended(phone *p, osip_transaction_t *tr)
{
    sms_item *it = find(p, tr);
    if (!it)
        return;
    it->tr = nullptr;
    const int status = osip_transaction_last_status(tr);
    if (status >= 200 && status <= 299) {
        drop(it);
        return;
    }
    char why[32];
    if (status >= 200)
        snprintf(why, sizeof why, "%d", status);
    else
        snprintf(why, sizeof why, "no answer");
    if (!passing(status) || it->tries >= SMS_QUEUE_TRIES) {
        give_up(it, why);
        return;
    }
    // tries is 1 to 3 here, which gives 30, 120 and 600 s; the check above stops at 4 and keeps
    // the index in range.
    const int wait = kWaitMs[it->tries - 1];
    klog("SMS to %s: try %d failed (%s), next try in %d s", it->target.c_str(), it->tries, why, wait / 1000);
    ktimer *t = phone_timers(p);
    // Without a timer nothing would wake the item again, so it ends now.
    if (!t || ktimer_set(t, wait, retry_timer, it) != 0)
        give_up(it, why);
}

extern "C" int sms_queue_count(phone *p)
{
    sms_queue *q = queue_of(p, false);
    return q ? static_cast<int>(q->items.size()) : 0;
}

extern "C" void sms_queue_destroy(phone *p)
{
    sms_queue *q = queue_of(p, false);
    if (!q)
        return;
    while (!q->items.empty())
        drop(q->items.front());
    delete q;
    p->sms = nullptr;
}
