/*
 * Turns the stack's transaction callbacks into account state, timers and words for the user
 * interface. Each callback finds the phone through the app kept on the transaction, then the
 * account or number by the transaction's pointer or by a user name in the message. Answers settle
 * what they can and set the next timer; kill_transaction runs at a transaction's end and handles
 * what no answer settled. A queued transaction is freed on a later pass, so the pointers kept to
 * it must be cleared. Clearing reg_trans or sub_trans in an answer handler also keeps the kill
 * callback from arming a second timer.
 */
#include "stack_events.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "app.h"
#include "group.h"
#include "log.h"
#include "phone.h"
#include "sipmsg.h"
#include "smsqueue.h"
#include "options.h"

namespace {

// 403 answers to REGISTER counted in login mode, over all accounts together; the third one changes
// the line's state and starts the count again.
int g_403_count;

// Null when the transaction carries no app; the callbacks then do nothing for it.
phone *phone_of(osip_transaction_t *tr)
{
    app *ap = tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
    return ap ? app_get_phone(ap) : nullptr;
}

// Delays are products of values from answers and settings: computed in 64
// bits and kept within what a timer takes.
void arm(phone *p, int64_t ms, ktimer_cb cb, void *arg)
{
    ktimer *t = phone_timers(p);
    if (!t)
        return;
    if (ms < 0)
        ms = 0;
    if (ms > INT32_MAX)
        ms = INT32_MAX;
    // A pending timer with the same callback and argument is removed first, so arming again moves
    // the deadline instead of adding a second request.
    ktimer_reset(t, cb, arg);
    ktimer_set(t, static_cast<int>(ms), cb, arg);
}

// A refresh or retry delay that a server's answer sets. An answer of 0 s
// grants nothing: the next request waits the retry interval, so that such
// answers cannot make the agent send request after request. Any other
// delay is at least 1 s and at most what a timer holds.
int64_t answer_delay(int64_t ms)
{
    // With a retry interval of 30 an answer of 0 s waits 30000 ms; an interval of 0 or less counts
    // as 1 s.
    if (ms <= 0)
        return static_cast<int64_t>(gi_register_retry_interval > 0 ? gi_register_retry_interval : 1) * 1000;
    // Half of an expiry of 1 s is 500 ms, which becomes 1000 here.
    if (ms < 1000)
        return 1000;
    return ms > INT32_MAX ? INT32_MAX : ms;
}

// A decimal number of seconds from a header: -1 when absent or not a
// number; larger values are cut to what a refresh timer can hold.
int seconds_value(const char *text)
{
    if (!text)
        return -1;
    while (*text == ' ' || *text == '\t')
        ++text;
    // A sign is no digit, so "-5" gives -1 like any other text that is not a number.
    if (*text < '0' || *text > '9')
        return -1;
    char *end = nullptr;
    // strtoll stops at the first character that is no digit and saturates on overflow, so a huge
    // number still reaches the cut below.
    long long v = strtoll(text, &end, 10);
    // The callers multiply seconds by 500 to get half the expiry in ms. The limit is 4294967 s,
    // and 4294967 * 500 = 2147483500 still fits 32 bits.
    if (v > INT32_MAX / 500)
        v = INT32_MAX / 500;
    return static_cast<int>(v);
}

void cancel(phone *p, ktimer_cb cb, void *arg)
{
    ktimer *t = phone_timers(p);
    if (t)
        ktimer_reset(t, cb, arg);
}

bool method_is(const osip_message_t *sip, const char *m, size_t n)
{
    return sip && sip->sip_method && strncmp(sip->sip_method, m, n) == 0;
}

// An answer has no method of its own, so its CSeq tells which kind of request it belongs to.
bool cseq_method_is(const osip_message_t *sip, const char *m)
{
    return sip && sip->cseq && sip->cseq->method && strcmp(sip->cseq->method, m) == 0;
}

group *group_of(alias *a) { return static_cast<group *>(obj_find_parent(a, "group")); }

line *first_line(alias *a)
{
    group *g = group_of(a);
    return g ? static_cast<line *>(klist_first(&g->lines)) : nullptr;
}

// In this mode the accounts of a group are tried in list order: when one fails the next registers,
// and when one succeeds those after it are unregistered.
bool backup_mode() { return (gi_backup_svr || gi_pmode == 2) && !gi_mul_svr; }
bool login_mode() { return gi_pmode == 2 || gi_login_logout; }

void lost_event(alias *a)
{
    alias_change_state_all(a, (gi_old_ui == 2 && gi_omode == 2) ? LNE_REGISTRY_FAIL : LNE_DISCONNECT);
}

// The value of the first header with this name, borrowed from the message; null when the header is
// absent or has no value.
const char *header_value(osip_message_t *sip, const char *name)
{
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(sip, name, 0, &h) >= 0 && h && h->hvalue)
        return h->hvalue;
    return nullptr;
}

// The subscription dialog's To tag from an answer.
void take_sub_to_tag(alias *a, osip_message_t *answer)
{
    // An answer without a To tag leaves the tag of the earlier answer in place.
    osip_generic_param_t *tag = nullptr;
    if (answer->to)
        osip_to_get_tag(answer->to, &tag);
    if (tag && tag->value) {
        free(a->sub_to_tag);
        a->sub_to_tag = strdup(tag->value);
    }
}

} // namespace

extern "C" void print_alias(osip_transaction_t *tr) { (void)tr; }

// register_2xx reads the Date header with mktime, which takes its input as local time, while SIP
// dates are in GMT. The zone is therefore set before the first conversion. It holds for the whole
// process and is set once.
extern "C" void set_tz(void)
{
    static int done;
    if (done)
        return;
    done = 1;
    setenv("TZ", "GMT+0", 1);
    tzset();
}

// The From user, borrowed from the message. An answer repeats the From of its request, so for our
// own requests and their answers alike this is the sending number.
extern "C" const char *get_username_from_msg(osip_message_t *sip)
{
    if (!sip || !sip->from || !sip->from->url)
        return nullptr;
    return sip->from->url->username;
}

extern "C" contact *get_contact_from_msg(osip_message_t *sip, alias *a)
{
    const char *user = get_username_from_msg(sip);
    if (!user || !a)
        return nullptr;
    // A search key with just the digits filled in; they stay the message's and are not copied.
    contact key;
    key.dial_digits = const_cast<char *>(user);
    contact *c = static_cast<contact *>(klist_search(&a->contacts, &key));
    // With gi_remote_pid a From user that is no number of the account stands for the account's
    // current number.
    if (!c && gi_remote_pid)
        c = a->cur_contact;
    return c;
}

// The number a received request is addressed to, taken from its To; unlike get_contact_from_msg it
// has no fallback to the current number.
extern "C" contact *get_contact_from_received_msg(osip_message_t *sip, alias *a)
{
    if (!sip || !a || !sip->to || !sip->to->url || !sip->to->url->username)
        return nullptr;
    contact key;
    key.dial_digits = sip->to->url->username;
    return static_cast<contact *>(klist_search(&a->contacts, &key));
}

// For a REGISTER that ended without a known number: each number forgets its transaction and its
// count of challenges, but keeps its registered flag.
extern "C" void clear_alias_reg_trans(alias *a)
{
    if (!a)
        return;
    for (klist_item *n = a->contacts.head; n; n = n->next) {
        contact *c = static_cast<contact *>(n->item);
        c->reg_trans = nullptr;
        c->auth_retries = 0;
    }
}

// The seconds granted by an answer, or -1 when it names none. An Expires header decides alone,
// even when its value is no number; without one, the expires parameter of our own Contact counts.
extern "C" int get_expires_in_response(phone *p, osip_message_t *answer, int requested)
{
    if (!answer)
        return -1;
    int value = -1;
    const char *e = header_value(answer, "expires");
    if (e) {
        value = seconds_value(e);
        klog("expires: %d", value);
    } else {
        const char *local_port = "5060";
        const char *colon = p && p->client_addr ? strchr(p->client_addr, ':') : nullptr;
        if (colon)
            local_port = colon + 1;
        osip_contact_t *ct = nullptr;
        // The answer can list bindings of other devices as well. Only ports are compared, and the
        // first match ends the search even when it has no expires parameter. ct is set to null
        // between rounds so that a stale pointer cannot keep the loop going.
        for (int pos = 0; osip_message_get_contact(answer, pos, &ct) >= 0 && ct; ++pos, ct = nullptr) {
            const char *port = ct->url && ct->url->port ? ct->url->port : "5060";
            if (strcmp(port, local_port) != 0)
                continue;
            osip_generic_param_t *ex = nullptr;
            // A Contact has the same structure as a From in osip, so the From function reads its
            // parameters.
            osip_from_param_get_byname(ct, "expires", &ex);
            if (ex && ex->value) {
                klog("expires: %s", ex->value);
                value = seconds_value(ex->value);
            }
            break;
        }
    }
    if (value < 0)
        return -1;
    // With gi_exp_mode the server can shorten the expiry but not lengthen it: 7200 granted for
    // 3600 asked counts as 3600.
    if (gi_exp_mode && value > requested)
        value = requested;
    return value;
}

// ---------------------------------------------------------------- transaction ends

// The account's state once one of its numbers has lost its registration.
// In multi-number mode the numbers register one by one and the account
// serves calls through any of them: it stays registered while another of
// its numbers is.
static int account_state_after_loss(alias *a)
{
    // The caller clears the registered flag of the lost number first; otherwise that number itself
    // would keep the account registered.
    if (gi_mul_num && a->state == ALIAS_REGISTERED)
        for (klist_item *n = a->contacts.head; n; n = n->next)
            if (static_cast<contact *>(n->item)->registered)
                return ALIAS_REGISTERED;
    return ALIAS_UNREGISTERED;
}

static void kill_register(phone *p, osip_transaction_t *tr)
{
    alias *a = phone_search_alias_by_transaction(p, tr);
    // No account holds this transaction any more, for example because its 200 or its challenge was
    // already handled: it just has to be freed.
    if (!a) {
        phone_trans_queue(p, tr);
        return;
    }
    // Null when the transaction belongs to no single number; the timers and the cleanup below then
    // work on the account.
    contact *c = static_cast<contact *>(klist_search_ex(&a->contacts, tr, contact_transaction_cmp));
    const osip_message_t *last = tr->last_response;
    const int status = last ? last->status_code : 0;
    char word[32];
    // An answer that is no challenge and that no handler has settled, such as 403 or 503: the
    // number, or else the account, tries again in 5 s.
    if (last && status != 401 && status != 407) {
        if (c)
            arm(p, 5000, contact_register_timer, c);
        else
            arm(p, 5000, alias_register_timer, a);
    } else if (a->state == ALIAS_UNREGISTERING) {
        // The unregistration was not confirmed, but the account counts as logged out all the same;
        // its state is set at the end of this function.
        klog("%s unregister timedout", a->server ? a->server : "");
        cancel(p, alias_register_timer, a);
        alias_ui_cmd_all(a, "LOGOUT");
    } else {
        CHECKPOINT();
        // Armed in backup mode too, so this account keeps trying while the next one takes over.
        arm(p, static_cast<int64_t>(gi_register_retry_interval) * 1000, alias_register_timer, a);
        if (backup_mode()) {
            klog("register failed.  login to backup server");
            group *g = group_of(a);
            // The next account in the group is the backup. After the last one there is nothing
            // left to try, and the loss is reported.
            alias *next = g ? static_cast<alias *>(klist_next(&g->aliases, a)) : nullptr;
            if (!next) {
                CHECKPOINT();
                lost_event(a);
            } else if (next->state == ALIAS_UNREGISTERED) {
                // A backup that is already registering or registered is left alone; an idle one
                // asks for its full expiry and starts at once.
                next->cur_expires = next->expires;
                arm(p, 0, alias_register_timer, next);
            }
        } else {
            if (gi_mul_svr || gi_mul_num) {
                // The same numbering as SVRD in register_2xx: in multi-number mode a number with
                // id 3 gives "RSIP5", otherwise the account's i_id is used.
                snprintf(word, sizeof word, "RSIP%d", (gi_mul_num && c) ? c->id + 2 : a->i_id);
                alias_ui_cmd_all(a, word);
                if (c)
                    c->registered = 0;
                // Set ahead of the count below, which must no longer see this account as
                // registered unless another of its numbers is.
                a->state = account_state_after_loss(a);
            }
            // The loss is reported only when the group has no registered account left; an account
            // without a group counts as the last one.
            int count = 0;
            group *g = group_of(a);
            if (g)
                klist_do(&g->aliases, &count, alias_registered_count);
            if (count == 0)
                lost_event(a);
        }
    }
    klog("%s register timedout: no answer (check the server's address, -s or SIP_REGISTRAR, and that it runs)",
         a->server ? a->server : "");
    if (c) {
        c->reg_trans = nullptr;
        c->auth_retries = 0;
        c->registered = 0;
    } else {
        clear_alias_reg_trans(a);
    }
    // Comes after the number's flag is cleared, because account_state_after_loss looks at the
    // flags of all numbers.
    a->state = account_state_after_loss(a);
    phone_trans_queue(p, tr);
}

// The end of a transaction, whatever its outcome. The order inside the branches matters: whoever
// refers to the transaction is told or cleared before it is queued to be freed.
extern "C" void kill_transaction(int kind, osip_transaction_t *tr)
{
    if (!tr)
        return;
    klog_red("transaction killed!state = %d,type = %d,transaction = %p", tr->state, kind, static_cast<void *>(tr));
    phone *p = phone_of(tr);
    if (!p) {
        klog("your intance is NULL.");
        return;
    }
    print_alias(tr);
    // Can be null; method_is then says no, and the transaction goes to the INVITE branch if it is
    // an IST, else to the last one.
    const osip_message_t *req = tr->orig_request;
    if (method_is(req, "REGISTER", 8)) {
        kill_register(p, tr);
    } else if (method_is(req, "INVITE", 6) || (!req && kind == IST)) {
        // (An INVITE server transaction that sent a 3xx-6xx keeps no INVITE.)
        // The calls forget it first: it is freed on a later pass.
        phone_line_invite_ended(p, tr);
        phone_forget_transaction(p, tr);
        phone_trans_queue(p, tr);
    } else if (kind == NICT && method_is(req, "SUBSCRIBE", 9) && p->mwi) {
        // Our own subscription; a received SUBSCRIBE is no account's.
        alias *a = phone_search_alias_by_sub_trans(p, tr);
        // After a 200 the answer handler has cleared sub_trans and queued the transaction already,
        // so it is not queued twice.
        if (!a)
            return;
        const int status = osip_transaction_last_status(tr);
        if (status == 200) {
            a->sub_failures = 0;
            // Seconds times 500 is half the expiry in ms: 3600 s are refreshed after 1800 s.
            arm(p, answer_delay(static_cast<int64_t>(a->sub_expires) * 500), alias_subscriber_timer, a);
        } else if (status == 403 || status == 405) {
            // The server refuses the subscription itself, so no further try is planned.
            a->sub_failures = 0;
            cancel(p, alias_subscriber_timer, a);
        } else {
            int delay;
            // The wait grows by 10 s with each failure in a row: 10 s after the first, 290 s after
            // the 29th. From the 30th on it is one hour, and the counter stays at 30.
            if (a->sub_failures + 1 >= 30) {
                a->sub_failures = 30;
                delay = 3600000;
            } else {
                ++a->sub_failures;
                delay = a->sub_failures * 10000;
            }
            klog("l_timeout=%d", delay);
            arm(p, delay, alias_subscriber_timer, a);
        }
        a->sub_trans = nullptr;
        phone_trans_queue(p, tr);
    } else if (method_is(req, "REFER", 5)) {
        // A transfer waits on its REFER: no final answer fails it.
        if (osip_transaction_last_status(tr) < 200)
            phone_line_refer_unanswered(p, tr);
        phone_forget_transaction(p, tr);
        phone_trans_queue(p, tr);
    } else {
        // Only a client transaction can carry a kept SMS. The queue reads the final status from
        // the transaction and finds the item by its pointer, so it is asked before the transaction
        // is given away.
        if (kind == NICT && method_is(req, "MESSAGE", 7))
            sms_queue_ended(p, tr);
        phone_forget_transaction(p, tr);
        phone_trans_queue(p, tr);
    }
    CHECKPOINT();
}

// ---------------------------------------------------------------- answers

static void register_2xx(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (answer->status_code != 200)
        return;
    const char *date = header_value(answer, "Date");
    if (gi_update_system_time && date) {
        set_tz();
        klog("date: %s", date);
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        // The format ends before the zone name, which is why set_tz has to fix the zone first.
        if (strptime(date, "%a, %d %b %Y %H:%M:%S", &tm)) {
            struct timeval tv = {mktime(&tm), 0};
            // mktime gives -1 for a time it cannot express; the clock is left alone then.
            if (tv.tv_sec > 0)
                settimeofday(&tv, nullptr);
        }
    }
    CHECKPOINT();
    alias *a = phone_search_alias_by_transaction(p, tr);
    if (!a) {
        klog("crtical error: alias not found!");
        return;
    }
    // The number is sought by the From user, then by the transaction. It can still be null, and
    // then only the account is updated.
    contact *c = get_contact_from_msg(answer, a);
    if (!c)
        c = static_cast<contact *>(klist_search_ex(&a->contacts, tr, contact_transaction_cmp));
    // This 200 confirms an unregistration, so the refresh timer must go or the account would
    // register again.
    if (a->state == ALIAS_UNREGISTERING) {
        a->state = ALIAS_UNREGISTERED;
        cancel(p, alias_register_timer, a);
        if (c) {
            c->reg_trans = nullptr;
            c->auth_retries = 0;
            c->registered = 0;
        }
        phone_trans_queue(p, tr);
    } else {
        int granted = get_expires_in_response(p, answer, a->expires);
        a->state = ALIAS_REGISTERED;
        // -1 means the answer named no expiry: the one asked for stays. A grant below the minimum
        // learned from a 423 is not taken over either.
        if (granted >= 0 && granted >= a->min_expires) {
            a->expires = granted;
            a->cur_expires = granted;
        }
        klog("register_expires=%d real_expires=%d", a->cur_expires, a->expires);
        // The refresh comes at half the expiry, 1800 s for 3600. With gi_exp_mode and at least 300
        // s it comes at 30 percent, 1080 s for 3600.
        int64_t delay = static_cast<int64_t>(a->expires) * 500;
        if (gi_exp_mode && a->expires > 299)
            delay = static_cast<int64_t>(a->expires) * 300;
        arm(p, answer_delay(delay), alias_register_timer, a);
        phone_trans_queue(p, tr);
        if (backup_mode()) {
            CHECKPOINT();
            group *g = group_of(a);
            // Only the accounts after this one are stopped. Those before it keep their retry
            // timers, so a preferred server takes over again when it answers.
            for (alias *n = g ? static_cast<alias *>(klist_next(&g->aliases, a)) : nullptr; n;
                 n = static_cast<alias *>(klist_next(&g->aliases, n))) {
                cancel(p, alias_register_timer, n);
                if (n->state != ALIAS_UNREGISTERED && n->state != ALIAS_UNREGISTERING)
                    alias_unregister(n, phone_timers(p));
            }
        }
        if (c) {
            c->reg_trans = nullptr;
            c->auth_retries = 0;
            c->registered = 1;
        }
        alias_change_state_all(a, LNE_CONNECT);
        if (gi_reg_send_star == 1)
            gi_reg_send_star = 0;
    }
    char word[32];
    // The state set above chooses the word: "logout" after an unregistration, else for example
    // "SVRD5" for a number with id 3 in multi-number mode.
    if (a->state == ALIAS_UNREGISTERED)
        snprintf(word, sizeof word, "logout");
    else
        snprintf(word, sizeof word, "SVRD%d", (gi_mul_num && c) ? c->id + 2 : a->i_id);
    if (gi_old_ui == 0) {
        alias_ui_cmd_all(a, word);
    } else if (gi_old_ui == 2) {
        // The CCP/1.0 dialect reports it in its own message.
        group *g = group_of(a);
        for (klist_item *n = g ? g->lines.head : nullptr; n; n = n->next)
            phone_line_register_state(static_cast<line *>(n->item), "LOGIN");
    }
}

// Sorts successes by the method in the CSeq. Other methods need nothing here; the end of their
// transaction is handled in kill_transaction.
extern "C" void nict_status_2xx_received(int index, osip_transaction_t *tr, osip_message_t *answer)
{
    (void)index;
    phone *p = phone_of(tr);
    if (!p || !answer)
        return;
    if (cseq_method_is(answer, "REGISTER")) {
        register_2xx(p, tr, answer);
    } else if (cseq_method_is(answer, "SUBSCRIBE")) {
        if (answer->status_code != 200 || !p->mwi)
            return;
        alias *a = phone_search_alias_by_sub_trans(p, tr);
        if (!a)
            return;
        // -1 when the answer names no expiry; the refresh is then timed by the expiry that was
        // asked for.
        int granted = get_expires_in_response(p, answer, a->sub_expires);
        take_sub_to_tag(a, answer);
        // A grant of 0 ends the subscription at once: the refresh comes after
        // the shortest delay and asks for the expiry it asked before, not
        // for an unsubscription.
        const int64_t delay = static_cast<int64_t>(granted >= 0 ? granted : a->sub_expires) * 500;
        if (granted > 0)
            a->sub_expires = granted;
        a->sub_failures = 0;
        arm(p, answer_delay(delay), alias_subscriber_timer, a);
        phone_trans_queue(p, tr);
        a->sub_trans = nullptr; // freed on the next pass
    } else if (cseq_method_is(answer, "BYE")) {
        alias *a = phone_search_alias_by_bye_transaction(p, tr);
        // Just the pointer is cleared here; kill_transaction queues the transaction at its end.
        if (a)
            a->bye_trans = nullptr;
    } else if (cseq_method_is(answer, "REFER")) {
        phone_line_request_answered(p, tr, answer);
    }
}

// A challenge to a REGISTER that carried credentials, and not for a nonce
// grown stale: the server does not take them.
static void refused_credentials(alias *a, contact *c, const osip_message_t *request, osip_message_t *answer)
{
    // Neither header list has an entry, so the request went out without credentials: a first
    // challenge is normal and no refusal.
    if (!request || (osip_list_eol(request->authorizations, 0) && osip_list_eol(request->proxy_authorizations, 0)))
        return;
    osip_www_authenticate_t *ch = nullptr;
    osip_message_get_www_authenticate(answer, 0, &ch);
    if (!ch)
        osip_message_get_proxy_authenticate(answer, 0, &ch);
    // The value can stand in quotes, which unq removes into a new heap text. A challenge without
    // the parameter counts as not stale.
    char *stale = ch && ch->stale ? unq(ch->stale) : nullptr;
    const bool renewed = stale && strcasecmp(stale, "true") == 0;
    free(stale);
    if (renewed)
        return;
    klog("%s refused the login and password of %s: check them (-l and -p, or the SIP_CONTACT login and password "
         "keys)",
         a->server ? a->server : "", c->dial_digits ? c->dial_digits : "");
}

static void register_4xx(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    alias *a = phone_search_alias_by_transaction(p, tr);
    if (!a)
        return;
    // The transaction's last response decides; the answer passed in is used only when there is
    // none.
    const int status = tr->last_response ? tr->last_response->status_code : answer->status_code;
    if (status == 401 || status == 407) {
        contact *c = get_contact_from_msg(answer, a);
        if (!c)
            return;
        refused_credentials(a, c, tr->orig_request, answer);
        // There is no login to answer with: the line shows that one is needed, and the account
        // tries again after 120 s, by when it may have been entered.
        if (login_mode() && (!c->login || !c->login[0])) {
            line *l = first_line(a);
            if (l)
                phone_line_change_state(l, LNE_AUTH);
            arm(p, 120000, alias_register_timer, a);
            phone_trans_queue(p, tr);
            c->reg_trans = nullptr; // freed on the next pass
            return;
        }
        // Both old challenges go, so at most one of the two is set afterwards and no nonce of an
        // earlier answer is used again.
        osip_www_authenticate_free(c->www_auth);
        osip_www_authenticate_free(c->proxy_auth);
        c->www_auth = c->proxy_auth = nullptr;
        osip_www_authenticate_t *www = nullptr, *prx = nullptr;
        osip_message_get_www_authenticate(answer, 0, &www);
        if (www) {
            // Done before the copy, so that the number's challenge and the account's server_realm
            // both get a realm.
            if (!www->realm)
                www->realm = strdup("\"\"");
            if (osip_www_authenticate_clone(www, &c->www_auth) != 0)
                klog("www authen is null");
        } else {
            osip_message_get_proxy_authenticate(answer, 0, &prx);
            if (prx)
                osip_www_authenticate_clone(prx, &c->proxy_auth);
        }
        // The account's own server uses this realm: the calls may answer it.
        if (osip_www_authenticate_t *ch = www ? www : prx) {
            // challenge_is_trusted compares the realm of later challenges with this one, so each
            // new challenge to a REGISTER replaces it.
            free(a->server_realm);
            a->server_realm = unq(ch->realm);
        }
        klog("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(c->www_auth),
             static_cast<void *>(c->proxy_auth));
        // The number keeps its own copy, which stays valid after the answer is freed.
        osip_from_free(c->saved_from);
        c->saved_from = nullptr;
        if (answer->from)
            osip_from_clone(answer->from, &c->saved_from);
        int64_t delay;
        // The first challenge is answered at once. The second to fifth in a row wait 4 s each, and
        // from the sixth on the configured retry interval applies, so wrong credentials do not
        // flood the server. A 200 sets the count back to 0.
        if (c->auth_retries == 0) {
            delay = 0;
            c->auth_retries = 1;
        } else {
            delay = c->auth_retries > 4 ? static_cast<int64_t>(gi_register_retry_interval) * 1000 : 4000;
            ++c->auth_retries;
        }
        klog("re-register expire is %d", static_cast<int>(delay));
        arm(p, delay, contact_register_timer, c);
        phone_trans_queue(p, tr);
        // The queued transaction is freed on the next pass: nothing may
        // keep pointing at it, challenge or not.
        c->reg_trans = nullptr;
    } else if (status == 403 && login_mode()) {
        contact *c = get_contact_from_msg(answer, a);
        if (!c)
            return;
        // Two refusals pass unseen and the third is shown: LNE_REAUTH when the number had been
        // challenged before, else LNE_ERRID. reg_trans stays set, so kill_register plans the next
        // try.
        if (++g_403_count > 2) {
            g_403_count = 0;
            line *l = first_line(a);
            if (l)
                phone_line_change_state(l, c->auth_retries ? LNE_REAUTH : LNE_ERRID);
        }
    } else if (status == 423) {
        const char *v = header_value(answer, "min-expires");
        if (!v)
            v = header_value(answer, "expires");
        // A missing header gives -1 and nothing is changed here; the end of the transaction then
        // plans the retry.
        const int e = seconds_value(v);
        if (e >= 0) {
            // At once only when the minimum asks for more than was refused;
            // else the same REGISTER would be refused again at once.
            const bool raised = e > a->cur_expires;
            // Kept as the floor for later grants too. If 60 s were refused with a minimum of 300,
            // the retry goes out at once; if 300 were already asked, it waits the retry interval.
            a->expires = a->cur_expires = a->min_expires = e;
            klog("min-expires=%d", e);
            arm(p, raised ? 0 : answer_delay(0), alias_register_timer, a);
            // That retry is the only one: the end of this transaction
            // must not arm another.
            if (contact *c = static_cast<contact *>(klist_search_ex(&a->contacts, tr, contact_transaction_cmp)))
                c->reg_trans = nullptr;
        }
    } else if (status == 409) {
        // With the option set, a 409 is taken like a success and the next REGISTER comes at half
        // the expiry; otherwise the user interface is told of a logout.
        if (gi_ignore_reg_409)
            arm(p, answer_delay(static_cast<int64_t>(a->expires) * 500), alias_register_timer, a);
        else
            alias_ui_cmd_all(a, "LOGOUT");
    }
}

// A MESSAGE or out-of-dialog NOTIFY of an account that its server
// challenged: sent once more with the credentials of the number in its
// From, so that a relayed SMS is not lost.
static void request_challenged(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    osip_message_t *req = tr->orig_request;
    const int status = tr->last_response ? tr->last_response->status_code : answer->status_code;
    if ((status != 401 && status != 407) || !req || !req->sip_method)
        return;
    // The request is our own, so its From names the number whose login and password answer the
    // challenge.
    alias *a = phone_search_alias_by_user(p, get_username_from_msg(req), req->req_uri);
    contact *c = a ? get_contact_from_msg(req, a) : nullptr;
    if (!c) {
        klog("alias not found!");
        return;
    }
    // Stops a second answer when credentials were already refused, and answers to servers that are
    // not the account's.
    if (!sipmsg_may_answer(a, req, answer))
        return;
    osip_body_t *body = nullptr;
    osip_message_get_body(req, 0, &body);
    const size_t length = body && body->body ? body->length : 0;
    // The text of an SMS is never logged: its length is.
    if (osip_transaction_t *again = sipmsg_send_again(req, answer, a, c)) {
        klog("%s challenged: sent again with credentials, %zu bytes of body", req->sip_method, length);
        // Has to happen before the old transaction ends: its 401 or 407 would otherwise give the
        // SMS up. When nothing could be sent again, exactly that happens.
        sms_queue_moved(p, tr, again);
    } else
        klog("%s challenged: not sent again", req->sip_method);
}

// A To tag marks a request inside a dialog. A request without a To gives false as well, so it is
// not sent again.
static bool out_of_dialog(const osip_message_t *req)
{
    osip_generic_param_t *tag = nullptr;
    return req && req->to && !(osip_to_get_tag(req->to, &tag) == 0 && tag);
}

// Sorts refusals by the method in the CSeq. What is not settled here, such as a 404 to a
// SUBSCRIBE, gets its retry delay when the transaction ends.
extern "C" void nict_status_4xx_received(int index, osip_transaction_t *tr, osip_message_t *answer)
{
    (void)index;
    phone *p = phone_of(tr);
    if (!p || !answer)
        return;
    if (cseq_method_is(answer, "REGISTER")) {
        register_4xx(p, tr, answer);
    } else if (cseq_method_is(answer, "SUBSCRIBE") && p->mwi) {
        alias *a = phone_search_alias_by_sub_trans(p, tr);
        if (!a)
            return;
        // Taken before the challenge is answered, so that the account already has the tag when the
        // new SUBSCRIBE is built.
        take_sub_to_tag(a, answer);
        const int status = tr->last_response ? tr->last_response->status_code : answer->status_code;
        if (status == 401 || status == 407)
            build_subscribe_msg_with_auth(tr->orig_request, answer, a);
    } else if (cseq_method_is(answer, "REFER") || cseq_method_is(answer, "BYE")) {
        // Requests of calls: the calls' side answers a challenge.
        phone_line_request_answered(p, tr, answer);
    } else if ((cseq_method_is(answer, "MESSAGE") || cseq_method_is(answer, "NOTIFY")) &&
               out_of_dialog(tr->orig_request)) {
        request_challenged(p, tr, answer);
    }
}

// Just a REFER needs its failure at once, for the transfer that waits on it. A REGISTER that got a
// 503, for example, is tried again by kill_register.
extern "C" void nict_status_err_received(int index, osip_transaction_t *tr, osip_message_t *answer)
{
    (void)index;
    phone *p = phone_of(tr);
    if (p && answer && cseq_method_is(answer, "REFER"))
        phone_line_request_answered(p, tr, answer);
}
