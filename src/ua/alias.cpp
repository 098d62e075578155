/*
 * Keeps a SIP account registered and runs its side traffic: REGISTER, OPTIONS link tests, a
 * message-summary subscription, and MESSAGE and NOTIFY requests typed at the UI. An account sits
 * under a group and an app; the app supplies the timers, and the group supplies the phone lines
 * that receive UI words and state events. Registering and unregistering set fields on the account
 * and start a timer, whose callback then sends one REGISTER per contact. Sent transactions are
 * stored on the account or contact, so the compare callbacks can later trace a transaction back to
 * its account. The compare callbacks return 0 for a match and nonzero otherwise, like strcmp.
 */
#include "alias.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app.h"
#include "group.h"
#include "log.h"
#include "phone.h"
#include "sipmsg.h"
#include "smsqueue.h"
#include "options.h"
#include "codeclist.h"
#include "mgrec.h"

namespace {

// Finds the timer list by walking up the parent chain to the app. The result is null for a record
// that is not attached under an app, so callers test it before setting a timer.
ktimer *timers_of(void *record)
{
    app *ap = static_cast<app *>(obj_find_parent(record, "app"));
    return ap ? &ap->timers : nullptr;
}

group *group_of(alias *a) { return static_cast<group *>(obj_find_parent(a, "group")); }

} // namespace

// Sets up a record whose memory the caller already holds. The contacts list is given
// contact_destroy and contact_cmp, so it knows how to free and compare its items.
extern "C" int alias_init(alias *a, void *parent)
{
    if (!obj_clear(a, "alias", parent, alias_destroy))
        return -1;
    klist_init(&a->contacts, KLIST_PLAIN, contact_destroy, contact_cmp);
    return 0;
}

extern "C" alias *alias_create(void *parent)
{
    alias *a = static_cast<alias *>(malloc(sizeof *a));
    // Running out of memory ends the process here, so callers of alias_create never receive null.
    if (!a) {
        klog("malloc fail: %m");
        exit(-1);
    }
    alias_init(a, parent);
    // Set after alias_init, which prepares the header. A record set up by calling alias_init
    // directly does not get this mark from this file.
    a->hdr.magic = OBJ_MAGIC_CREATED;
    return a;
}

extern "C" int alias_destroy(void *p)
{
    alias *a = static_cast<alias *>(p);
    if (!a)
        return -1;
    // A number not yet put in the list is owned here too.
    if (a->cur_contact &&
        !klist_search_ex(&a->contacts, a->cur_contact, [](void *item, const void *key) { return item == key ? 0 : 1; }))
        contact_destroy(a->cur_contact);
    a->cur_contact = nullptr;
    klist_destroy(&a->contacts);
    free(a->server);
    free(a->proxy);
    free(a->home_domain);
    free(a->forward_number);
    free(a->s_outbound_proxy);
    free(a->sub_to_tag);
    free(a->sub_from_tag);
    free(a->server_realm);
    osip_rfc3264_free(a->codec); // built by alias_media_init
    a->codec = nullptr;
    // Comes last because it is handed the record itself; the members have to be freed while the
    // record can still be read.
    return obj_release(a);
}

// The word goes to all lines of the group, not just those using this account. The number at the
// end of words such as "RSIP3" tells which account or number is meant.
extern "C" void alias_ui_cmd_all(alias *a, const char *word)
{
    group *g = group_of(a);
    if (!g)
        return;
    for (klist_item *n = g->lines.head; n; n = n->next)
        phone_line_ui_cmd(static_cast<line *>(n->item), word);
}

extern "C" void alias_change_state_all(alias *a, int event)
{
    group *g = group_of(a);
    if (!g)
        return;
    for (klist_item *n = g->lines.head; n; n = n->next)
        phone_line_change_state(static_cast<line *>(n->item), event);
}

// Starts registration, or with expires 0 treats the account as registered without sending
// anything. Without a timer list it does nothing, and it returns 0 in all cases, so the result
// does not show whether a REGISTER will go out.
extern "C" int alias_register(void *p, void *timers)
{
    alias *a = static_cast<alias *>(p);
    ktimer *t = timers ? static_cast<ktimer *>(timers) : timers_of(a);
    if (!a || !t)
        return 0;
    char word[32];
    if (a->expires != 0) {
        // rsip_flag limits the "RSIP" word to the first attempt; later calls find it set and only
        // restart the timer.
        if (gi_mul_svr && a->rsip_flag == 0) {
            snprintf(word, sizeof word, "RSIP%d", a->i_id);
            alias_ui_cmd_all(a, word);
        }
        a->rsip_flag = 1;
        a->cur_expires = a->expires;
        // A delay of 0 leaves the sending to the timer callback instead of doing it inside this
        // call.
        ktimer_set(t, 0, alias_register_timer, a);
        return 0;
    }
    // With expires 0 no reply will come to move the account on, so the registered state, the
    // "SVRD" words and LNE_CONNECT are all produced here.
    a->state = ALIAS_REGISTERED;
    if (gi_mul_svr) {
        snprintf(word, sizeof word, "SVRD%d", a->i_id);
        alias_ui_cmd_all(a, word);
        alias_change_state_all(a, LNE_CONNECT);
    } else if (gi_mul_num) {
        for (klist_item *n = a->contacts.head; n; n = n->next) {
            // Words for numbers are offset by 2 from the contact id: id 0 gives "SVRD2", id 1
            // gives "SVRD3". The "RSIP" words in alias_register_timer use the same offset, so both
            // must change together.
            snprintf(word, sizeof word, "SVRD%d", static_cast<contact *>(n->item)->id + 2);
            alias_ui_cmd_all(a, word);
        }
        alias_change_state_all(a, LNE_CONNECT);
    }
    return 0;
}

// Uses the same timer callback as registration. What differs is the state and cur_expires, which
// is set to 0 before the timer is started.
extern "C" int alias_unregister(void *p, void *timers)
{
    alias *a = static_cast<alias *>(p);
    ktimer *t = timers ? static_cast<ktimer *>(timers) : timers_of(a);
    if (!a || !t)
        return 0;
    a->state = ALIAS_UNREGISTERING;
    a->cur_expires = 0;
    ktimer_set(t, 0, alias_register_timer, a);
    return 0;
}

// Sends a REGISTER for each contact of the account. Results of the single sends are ignored, so
// one contact that fails does not keep the others from being tried.
extern "C" int alias_register_timer(void *p)
{
    alias *a = static_cast<alias *>(p);
    if (!a) {
        klog("critical:parameter is null!");
        return -1;
    }
    char word[32];
    for (klist_item *n = a->contacts.head; n; n = n->next) {
        contact *c = static_cast<contact *>(n->item);
        // reg_flag is still 0 only before the contact's first attempt, so the UI is told once and
        // not on each refresh.
        if (gi_mul_num && c->reg_flag == 0) {
            snprintf(word, sizeof word, "RSIP%d", c->id + 2);
            alias_ui_cmd_all(a, word);
        }
        c->reg_flag = 1;
        alias_register_send(a, nullptr, c);
    }
    return 0;
}

// Registers a single contact again, leaving the account's other contacts alone. The account is
// found through the contact's parent chain.
extern "C" int contact_register_timer(void *p)
{
    contact *c = static_cast<contact *>(p);
    if (!c) {
        klog("critical:parameter is null!");
        return -1;
    }
    c->reg_flag = 1;
    alias_register_send(static_cast<alias *>(obj_find_parent(c, "alias")), nullptr, c);
    return 0;
}

// Builds one REGISTER, adds credentials if a challenge is stored on the contact, and starts a
// client transaction for it. Returns 0 once the request is queued, which says nothing about the
// server's answer. Each failure before that point frees what was built and leaves reg_trans as it
// was.
extern "C" int alias_register_send(alias *a, const char *target, contact *c)
{
    if (!a || !c) {
        klog("critical:parameter is null!");
        return -1;
    }
    phone *ph = alias_get_phone(a);
    if (!ph || !ph->osip)
        return -1;
    // Created on the first send and then kept on the contact, so later sends find the same value.
    if (!c->call_id_number)
        c->call_id_number = osip_call_id_new_random();

    osip_message_t *sip = nullptr;
    if (build_register_msg(&sip, a, target, c->dial_digits, c->saved_from) != 0) {
        klog("build registration message error!");
        return -1;
    }
    // The saved From is used for one message only. It is dropped after a successful build; if the
    // build fails, it stays for the next attempt.
    osip_from_free(c->saved_from);
    c->saved_from = nullptr;

    int with_credentials = 0;
    // A stored WWW challenge wins over a proxy challenge; only one of them is answered in a given
    // request.
    if (c->www_auth) {
        if (add_www_auth(sip, a, 0, c, c->www_auth) != 0) {
            klog("add www authorization error!");
            osip_message_free(sip);
            return -1;
        }
        with_credentials = 1;
    } else if (c->proxy_auth) {
        if (add_proxy_auth(sip, a, 0, c, c->proxy_auth) != 0) {
            klog("add proxy authorization error!");
            osip_message_free(sip);
            return -1;
        }
        with_credentials = 1;
    }
    // In this mode a request without credentials carries Contact "*" with Expires 0, the SIP form
    // for removing all bindings of the address. A request with credentials carries the real
    // contact and the configured expiry instead.
    if (gi_reg_send_star == 1) {
        char buf[512];
        if (with_credentials) {
            snprintf(buf, sizeof buf, "<sip:%s@%s>", c->dial_digits ? c->dial_digits : "",
                     ph->client_addr ? ph->client_addr : "");
            osip_message_set_contact(sip, buf);
            snprintf(buf, sizeof buf, "%d", a->expires);
            osip_message_set_header(sip, "Expires", buf);
        } else {
            osip_message_set_contact(sip, "*");
            osip_message_set_header(sip, "Expires", "0");
        }
    }

    osip_transaction_t *tr = nullptr;
    if (osip_transaction_init(&tr, NICT, ph->osip, sip) != 0 || !tr) {
        klog("transaction init error!");
        osip_message_free(sip);
        return -1;
    }
    // Ties the app to the transaction, so code that is later handed only the transaction can get
    // back to it.
    osip_transaction_set_your_instance(tr, obj_find_parent(a, "app"));
    osip_event_t *ev = osip_new_outgoing_sipmessage(sip);
    if (!ev) {
        osip_message_free(sip);
        // osip_transaction_free2 does not take the transaction off the stack's lists, so it has to
        // be removed first or the stack would keep a dangling pointer.
        osip_remove_transaction(ph->osip, tr);
        osip_transaction_free2(tr);
        return -1;
    }
    ev->transactionid = tr->transactionid;
    // Once the event is queued, the message belongs to the transaction and must not be freed here.
    osip_transaction_add_event(tr, ev);

    // With gi_reg_mode 0 a challenge serves one request, and the next REGISTER goes out without
    // credentials until a new challenge is stored. Otherwise the challenge stays and is answered
    // again on each refresh.
    if (!gi_reg_mode) {
        osip_www_authenticate_free(c->www_auth);
        osip_www_authenticate_free(c->proxy_auth);
        c->www_auth = c->proxy_auth = nullptr;
    }
    klog("alias addr:%p reg_trans addr:%p, digits:%s server:%s", static_cast<void *>(a), static_cast<void *>(tr),
         c->dial_digits ? c->dial_digits : "", a->server ? a->server : "");
    // This is the pointer alias_transaction_cmp looks for when matching a transaction to its
    // account.
    c->reg_trans = tr;
    return 0;
}

extern "C" int alias_media_init(alias *a)
{
    // The account's own codec list, from the built-in codec table in the
    // account's preferred order (used with --alias-codec).
    if (!a)
        return 0;
    // An existing codec object is reused, so a repeated call does not leak one. If creation fails,
    // the pointer is cleared and the function still returns 0; callers must check a->codec to
    // know.
    if (!a->codec && osip_rfc3264_init(&a->codec) != 0) {
        a->codec = nullptr;
        return 0;
    }
    device_info *dev = build_mg_info(a->i_id, "mg");
    const device_info *devs[1] = {dev};
    // A null dev becomes a device count of 0, so the array's null entry is not offered as a
    // device.
    media_codec_list_build(a->codec, devs, dev ? 1 : 0);
    free(dev);
    return 0;
}

// ---------------------------------------------------------------- compare and search

extern "C" int alias_cmp(void *p, const void *dial_digits)
{
    alias *a = static_cast<alias *>(p);
    if (!a || !dial_digits)
        return 1;
    for (klist_item *n = a->contacts.head; n; n = n->next) {
        contact *c = static_cast<contact *>(n->item);
        if (c->dial_digits && strcmp(c->dial_digits, static_cast<const char *>(dial_digits)) == 0)
            return 0;
    }
    return 1;
}

extern "C" int alias_search_by_dial_digits(void *a, const void *dial_digits) { return alias_cmp(a, dial_digits); }

// Matches only when the number belongs to the account, forwarding is switched on and a nonempty
// forward number is set, so a match means the call can be forwarded.
extern "C" int alias_forward_cmp(void *p, const void *dial_digits)
{
    alias *a = static_cast<alias *>(p);
    if (!a || alias_cmp(a, dial_digits) != 0)
        return -1;
    return (a->forward_mode != 0 && a->forward_number && a->forward_number[0]) ? 0 : -1;
}

// Adds 1 to the caller's int for a registered account. The counter is not cleared here, so the
// caller must start it at 0.
extern "C" int alias_registered_count(void *p, void *count)
{
    alias *a = static_cast<alias *>(p);
    if (a && count && a->state == ALIAS_REGISTERED)
        ++*static_cast<int *>(count);
    return 0;
}

extern "C" int alias_transaction_cmp(void *p, const void *trans)
{
    alias *a = static_cast<alias *>(p);
    if (!a || !trans)
        return -1;
    for (klist_item *n = a->contacts.head; n; n = n->next)
        if (static_cast<contact *>(n->item)->reg_trans == trans)
            return 0;
    return -1;
}

extern "C" contact *alias_get_contact_by_id(alias *a, int *id)
{
    if (!a || !id)
        return nullptr;
    return static_cast<contact *>(klist_search_ex(&a->contacts, id, contact_id_cmp));
}

extern "C" int alias_id_cmp(void *p, const void *id)
{
    alias *a = static_cast<alias *>(p);
    if (!a || !id)
        return 1;
    int li_id = *static_cast<const int *>(id);
    klog("lpst_alias->i_id=%d li_id=%d", a->i_id, li_id);
    return a->i_id == li_id ? 0 : 1;
}

extern "C" int alias_inv_transaction_cmp(void *p, const void *trans)
{
    alias *a = static_cast<alias *>(p);
    return (a && trans && a->inv_trans == trans) ? 0 : 1;
}

extern "C" int alias_subtrans_cmp(void *p, const void *trans)
{
    alias *a = static_cast<alias *>(p);
    return (a && trans && a->sub_trans == trans) ? 0 : 1;
}

extern "C" int alias_bye_transaction_cmp(void *p, const void *trans)
{
    alias *a = static_cast<alias *>(p);
    return (a && trans && a->bye_trans == trans) ? 0 : 1;
}

// ---------------------------------------------------------------- OPTIONS link test and subscription

namespace {

// An account with no app above it has no timer list, and its repeating cycle then ends silently.
void rearm(alias *a, int ms, ktimer_cb cb)
{
    ktimer *t = timers_of(a);
    if (!t)
        return;
    ktimer_reset(t, cb, a);
    ktimer_set(t, ms, cb, a);
}

} // namespace

extern "C" int alias_options_send(alias *a, contact *c)
{
    osip_message_t *sip = nullptr;
    if (build_options_msg(&sip, a, c) != 0) {
        klog("build registration message error!");
        return -1;
    }
    return sipmsg_send_request(a, sip) ? 0 : -1;
}

// Keeps itself going by rearming on both paths: every 90000 ms while registered, every 5000 ms
// while waiting for registration. A failed OPTIONS does not stop the cycle. The -1 for an
// unregistered account does not mean that the timer has stopped.
extern "C" int alias_options_timer(void *p)
{
    alias *a = static_cast<alias *>(p);
    if (!a) {
        klog("critical:parameter is null!");
        return -1;
    }
    if (a->state == ALIAS_REGISTERED) {
        for (klist_item *n = a->contacts.head; n; n = n->next)
            alias_options_send(a, static_cast<contact *>(n->item));
        rearm(a, 90000, alias_options_timer);
        return 0;
    }
    klog_red("Alias not registered! state=%d", a->state);
    rearm(a, 5000, alias_options_timer);
    return -1;
}

extern "C" int alias_subscriber(void *p, void *timers)
{
    alias *a = static_cast<alias *>(p);
    ktimer *t = timers ? static_cast<ktimer *>(timers) : timers_of(a);
    if (a && t)
        ktimer_set(t, 2000, alias_subscriber_timer, a);
    return 0;
}

// Retries every 5000 ms until the account is registered, then sends one SUBSCRIBE and does not
// rearm. A build or send failure also ends it, so a further attempt needs a new call from
// elsewhere.
extern "C" int alias_subscriber_timer(void *p)
{
    CHECKPOINT();
    alias *a = static_cast<alias *>(p);
    if (!a) {
        klog("critical:parameter is NULL!");
        return -1;
    }
    if (a->state != ALIAS_REGISTERED) {
        klog("Alias not registered! state=%d", a->state);
        rearm(a, 5000, alias_subscriber_timer);
        return -1;
    }
    osip_message_t *sip = nullptr;
    if (build_subscribe_msg(&sip, a, "message-summary") != 0) {
        klog("build subcriber message error!");
        return -1;
    }
    osip_transaction_t *tr = sipmsg_send_request(a, sip);
    if (!tr)
        return -1;
    // Kept so that alias_subtrans_cmp can match the transaction to this account.
    a->sub_trans = tr;
    return 0;
}

// ---------------------------------------------------------------- UI MESSAGE and NOTIFY

namespace {

// The account and number a UI text names: "#d" picks by digit d, else the
// first registered account. *target moves past the "#d".
alias *choose_account(line *l, const char **target, contact **c)
{
    group *g = static_cast<group *>(obj_find_parent(l, "group"));
    *c = nullptr;
    if (!g)
        return nullptr;
    const char *t = *target;
    // For "#2bob" the target becomes "bob". With gi_mul_svr the account with id 3 is chosen; with
    // gi_mul_num it is the first account and its contact with id 1. With neither set, the "#2" is
    // still removed and the first registered account is used. A "#" without a digit stays part of
    // the target.
    if (t[0] == '#' && t[1] >= '0' && t[1] <= '9') {
        const int d = t[1] - '0';
        *target = t + 2;
        if (gi_mul_svr) {
            int id = d + 1;
            return group_get_alias_by_id(g, &id);
        }
        if (gi_mul_num) {
            alias *a = static_cast<alias *>(klist_first(&g->aliases));
            int id = d - 1;
            *c = a ? alias_get_contact_by_id(a, &id) : nullptr;
            return a;
        }
    }
    return get_registered_alias(g);
}

// A target user from the UI goes into the Request-URI and To: no blanks,
// control characters, quotes or angle brackets.
bool valid_user(const char *t)
{
    if (!t || !*t)
        return false;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as signed chars they
    // would be negative and fail the 0x20 test.
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(t); *s; ++s)
        if (*s <= 0x20 || *s == 0x7f || *s == '<' || *s == '>' || *s == '"')
            return false;
    return true;
}

// The account and number a UI text "target<sep>rest" names, with *target
// the user it is for and *rest what follows sep; null when the text has no
// sep, or names no account or a user that may not go into a request.
alias *account_for(line *l, const char *text, char sep, std::string *target, contact **c, const char **rest)
{
    *c = nullptr;
    const char *end = l && text ? strchr(text, sep) : nullptr;
    if (!end)
        return nullptr;
    // The part before the first separator is copied to get a terminated string. t points into this
    // copy, so it is stored in *target before returning, while *rest points into the caller's text
    // and lives only as long as that does.
    const std::string head(text, static_cast<size_t>(end - text));
    const char *t = head.c_str();
    alias *a = choose_account(l, &t, c);
    if (!a || !valid_user(t))
        return nullptr;
    *target = t;
    *rest = end + 1;
    return a;
}

// A request built (built 0) sent on a new transaction of the account; 0
// when sent, else -1.
int send_built(alias *a, int built, osip_message_t *sip)
{
    if (built != 0) {
        klog("build message message error!");
        return -1;
    }
    return sipmsg_send_request(a, sip) ? 0 : -1;
}

} // namespace

// Sends "target", a newline, then the message text. Returns 0 once the request is sent, even if no
// copy could be kept for the SMS queue.
extern "C" int alias_message(line *l, const char *text)
{
    std::string target;
    contact *c = nullptr;
    const char *rest = nullptr;
    alias *a = account_for(l, text, '\n', &target, &c, &rest);
    if (!a)
        return -1;
    osip_message_t *sip = nullptr;
    const int built = build_message_msg(&sip, a, c, target.c_str(), rest);
    // A copy is kept until the SMS is delivered or given up.
    osip_message_t *kept = nullptr;
    // The copy is made before sending, so it does not depend on what happens to the original
    // afterwards. If cloning fails, the message is still sent, just without being queued.
    if (built == 0 && osip_message_clone(sip, &kept) != 0)
        kept = nullptr;
    osip_transaction_t *tr = built == 0 ? sipmsg_send_request(a, sip) : nullptr;
    if (built != 0)
        klog("build message message error!");
    if (!tr) {
        // Nothing was sent, so the copy has no transaction to wait for and is freed here; on
        // success it is handed to the SMS queue.
        osip_message_free(kept);
        return -1;
    }
    if (kept)
        sms_queue_add(alias_get_phone(a), tr, kept, target.c_str());
    return 0;
}

// Takes "target id" split at the first blank and reports that message as read. With gi_mul_num,
// "#11001 abc" uses contact id 0, target "1001" and message id "abc".
extern "C" int alias_notify(line *l, const char *text)
{
    std::string target;
    contact *c = nullptr;
    const char *rest = nullptr;
    alias *a = account_for(l, text, ' ', &target, &c, &rest);
    if (!a)
        return -1;
    char id[64];
    // Cuts the id to 63 characters. The fixed text of the body is 32 characters, so the longest
    // body is 95 and fits the 128-byte buffer.
    snprintf(id, sizeof id, "%s", rest);
    char body[128];
    snprintf(body, sizeof body, "Messages-Read: yes\r\nMessage-ID: %s", id);
    osip_message_t *sip = nullptr;
    const int built = build_account_notify_msg(&sip, a, c, target.c_str(), "message-status",
                                               "application/simple-message-status", body);
    return send_built(a, built, sip);
}
