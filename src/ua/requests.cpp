// Out-of-dialog requests of an account and the answers to received
// requests.
#include "sipmsg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <time.h>

#include <string>

#include "stack_events.h"
#include "digest.h"
#include "fastcrypt.h"
#include "gw_random.h"
#include "log.h"
#include "md5.h"
#include "phone.h"
#include "transport.h"
#include "syscfg.h"
#include "options.h"

namespace {

// Lets unset texts be printed with "%s", where null would be undefined.
const char *nz(const char *s) { return s ? s : ""; }

} // namespace

// ---------------------------------------------------------------- out-of-dialog requests and answers

namespace {

// The alias's own server goes before the phone's registrar. The text is borrowed from its owner
// and must not be freed; null means that neither is set.
const char *server_of(alias *a, phone *p)
{
    if (a->server && a->server[0])
        return a->server;
    if (p->registrar && p->registrar[0])
        return p->registrar;
    return nullptr;
}

// The host used in addresses, as against server_of, which names where the request goes. It is
// never null, but it is empty when both texts are unset.
const char *host_of(alias *a) { return (a->home_domain && a->home_domain[0]) ? a->home_domain : nz(a->server); }

// A caller without a particular number gets the account's first. The result may still be null for
// an account without numbers, so the helpers below test c.
contact *number_of(alias *a, contact *c) { return c ? c : static_cast<contact *>(klist_first(&a->contacts)); }

// Method, version, Request-URI "sip:<user@>host"; 0 or -1.
int start_request(osip_message_t *sip, const char *method, const char *user, const char *host)
{
    osip_message_set_method(sip, strdup(method));
    osip_message_set_version(sip, strdup("SIP/2.0"));
    char buf[512];
    if (user)
        snprintf(buf, sizeof buf, "sip:%s@%s", user, host);
    else
        snprintf(buf, sizeof buf, "sip:%s", host);
    osip_uri_t *uri = nullptr;
    // Until osip_message_set_uri takes it over, the URI belongs to this function, so it is freed
    // here when it does not parse.
    if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, buf) != 0) {
        osip_uri_free(uri);
        return -1;
    }
    osip_message_set_uri(sip, uri);
    return 0;
}

// "\"name\" <sip:digits@host>" or "sip:digits@host".
std::string own_address(contact *c, const char *host)
{
    char buf[512];
    if (c && c->display_name && c->display_name[0])
        snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s>", c->display_name, nz(c->dial_digits), host);
    else
        snprintf(buf, sizeof buf, "sip:%s@%s", c ? nz(c->dial_digits) : "", host);
    return buf;
}

// Takes over tag in every case: it goes into From, or it is freed when From could not be set. A
// null tag asks for a random one.
void set_from_with_tag(osip_message_t *sip, const std::string &text, char *tag)
{
    if (osip_message_set_from(sip, text.c_str()) == 0 && sip->from)
        osip_from_set_tag(sip->from, tag ? tag : osip_call_id_new_random());
    else
        free(tag);
}

// The Call-ID number is made on first use and kept in the contact, so later requests of this
// number carry the same Call-ID. What tells them apart is the CSeq, raised before it is written: 7
// becomes "8 OPTIONS". Without a contact the CSeq is 1.
void number_call_id_and_cseq(osip_message_t *sip, contact *c, phone *p, const char *method)
{
    if (c && !c->call_id_number)
        c->call_id_number = osip_call_id_new_random();
    char buf[256];
    snprintf(buf, sizeof buf, "%s@%s", c ? nz(c->call_id_number) : "", get_client_ip(p->client_addr));
    osip_message_set_call_id(sip, buf);
    snprintf(buf, sizeof buf, "%d %s", c ? ++c->cseq : 1, method);
    osip_message_set_cseq(sip, buf);
}

// Contact uses client_addr with its port, where the other side can reach the phone, and not the
// account's domain.
void own_contact(osip_message_t *sip, contact *c, phone *p)
{
    char buf[320];
    snprintf(buf, sizeof buf, "<sip:%s@%s>", c ? nz(c->dial_digits) : "", nz(p->client_addr));
    osip_message_set_contact(sip, buf);
}

// *dest a new request of method for user at the account's server; -1 and
// *dest null when the account has none or the URI does not parse.
int new_account_request(osip_message_t **dest, alias *a, phone *p, const char *method, const char *user)
{
    if (sipmsg_new_message(dest) != 0)
        return -1;
    const char *server = server_of(a, p);
    if (!server || start_request(*dest, method, user, server) != 0) {
        if (!server)
            klog("server not set!");
        osip_message_free(*dest);
        *dest = nullptr;
        return -1;
    }
    return 0;
}

// The rest of an account's request from its number c: To (to, else the
// number's own address), From with a new tag, Call-ID, CSeq, the common
// headers, Contact and the route.
void number_headers(osip_message_t *sip, alias *a, contact *c, phone *p, const char *method, const char *to)
{
    const std::string addr = own_address(c, host_of(a));
    osip_message_set_to(sip, to ? to : addr.c_str());
    set_from_with_tag(sip, addr, nullptr);
    number_call_id_and_cseq(sip, c, p, method);
    sipmsg_add_common(sip, p);
    own_contact(sip, c, p);
    set_route_by_alias(sip, a);
}

} // namespace

// Fills an empty answer with what a SIP answer must repeat from its request: To, From, Call-ID,
// CSeq and the Vias that lead it back. Parts the request lacks are left out. The values are
// cloned, so request and answer can be freed apart.
extern "C" void sipmsg_answer_head(osip_message_t *answer, osip_message_t *request, const char *user_agent, int status)
{
    osip_message_set_version(answer, strdup("SIP/2.0"));
    osip_message_set_status_code(answer, status);
    // get_reason returns constant text, so the message is given a copy that it can free.
    osip_message_set_reason_phrase(answer, strdup(get_reason(status)));
    if (request->to)
        osip_from_clone(request->to, &answer->to);
    if (request->from)
        osip_from_clone(request->from, &answer->from);
    if (request->call_id)
        osip_call_id_clone(request->call_id, &answer->call_id);
    if (request->cseq)
        osip_cseq_clone(request->cseq, &answer->cseq);
    vias_copy(request, answer);
    osip_message_set_header(answer, "User-Agent", user_agent ? user_agent : SIPMSG_DEFAULT_AGENT);
    // Starts as an answer without a body; sipmsg_set_body replaces this length when one is added.
    osip_message_set_content_length(answer, "0");
}

// The result has no new To tag; sipmsg_answer adds one through sipmsg_answer_tag where it is asked
// for. On -1 dest is left as it was.
extern "C" int build_response_msg(osip_message_t **dest, osip_message_t *request, phone *p, int status)
{
    if (!dest || !request || !p)
        return -1;
    klog("build response msg !!!!!!!!!!!!!!!!!!");
    osip_message_t *sip = nullptr;
    if (sipmsg_new_message(&sip) != 0)
        return -1;
    sipmsg_answer_head(sip, request, p->user_agent, status);
    record_routes_copy(request, sip);
    // An answer can still find its way by its Vias, so a failure to set the route is logged and
    // the answer is kept.
    if (set_route_by_request_user(sip, p, request) != 0)
        klog("set route fail!");
    // Makes osip drop any text it has stored for the message, so the next output is built from the
    // headers as they are now.
    osip_message_force_update(sip);
    *dest = sip;
    return 0;
}

// Makes sure that the To of the answer has a tag, which is this side's half of the dialog's
// identity. It can be called twice without changing the tag.
extern "C" int sipmsg_answer_tag(osip_message_t *answer, const osip_message_t *request)
{
    if (!answer || !answer->to || !request)
        return -1;
    osip_generic_param_t *tag = nullptr;
    // A tag in the request means the dialog already exists. The To cloned into the answer holds
    // that tag, and a second one would break the match.
    if (request->to && osip_to_get_tag(request->to, &tag) == 0 && tag)
        return 0;
    tag = nullptr;
    if (osip_to_get_tag(answer->to, &tag) == 0 && tag)
        return 0;
    osip_to_set_tag(answer->to, osip_call_id_new_random());
    return 0;
}

// Takes over answer in every case: it is freed on failure and otherwise handed to the transaction.
// The caller must not touch it afterwards.
extern "C" int sipmsg_answer_send(osip_transaction_t *tr, osip_message_t *answer)
{
    if (!answer)
        return -1;
    // Without a transaction no event is made, so both failures share the branch below.
    osip_event_t *ev = tr ? osip_new_outgoing_sipmessage(answer) : nullptr;
    if (!ev) {
        klog("something wrong!");
        osip_message_free(answer);
        return -1;
    }
    // The event must carry the id of its transaction before it is queued. Adding it only queues
    // it; the sending happens when the stack next runs that transaction.
    ev->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, ev);
    return 0;
}

// Builds, tags if asked, and queues an answer in one call. fail_log replaces the standard text
// when building fails, so the log can tell which request was concerned.
extern "C" int sipmsg_answer(phone *p, osip_transaction_t *tr, osip_message_t *request, int status, int tagged,
                             const char *fail_log)
{
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, request, p, status) != 0 || !answer) {
        klog("%s", fail_log ? fail_log : "build response error!");
        return -1;
    }
    // The tag is added before the sending, because the answer is given away there.
    if (tagged)
        sipmsg_answer_tag(answer, request);
    return sipmsg_answer_send(tr, answer);
}

extern "C" int build_options_msg(osip_message_t **dest, alias *a, contact *c)
{
    if (!dest || !a)
        return -1;
    phone *p = alias_get_phone(a);
    c = number_of(a, c);
    // A link test addresses the server itself, "sip:host", instead of a user on it.
    if (!p || new_account_request(dest, a, p, "OPTIONS", gi_link_test ? nullptr : (c ? nz(c->dial_digits) : "")) != 0)
        return -1;
    number_headers(*dest, a, c, p, "OPTIONS", nullptr);
    return 0;
}

namespace {

// The headers that a first subscription and its retry after a challenge have in common. CSeq is
// left to the callers, who set it before they come here.
void subscribe_common(osip_message_t *sip, alias *a, contact *c, phone *p, const char *event)
{
    sipmsg_add_common(sip, p);
    own_contact(sip, c, p);
    osip_message_set_header(sip, "Event", event);
    char buf[32];
    // A lifetime of 0 is written as well; in SIP that ends a subscription.
    snprintf(buf, sizeof buf, "%d", a->sub_expires);
    osip_message_set_header(sip, "Expires", buf);
    osip_message_set_accept(sip, "application/simple-message-summary");
    osip_message_set_content_length(sip, "0");
    set_route_by_alias(sip, a);
}

} // namespace

// Builds a first subscription or a refresh. The tags stored in the alias decide which: with both
// present the request belongs to the existing dialog. From and To are the number's own address,
// since it subscribes to its own mailbox.
extern "C" int build_subscribe_msg(osip_message_t **dest, alias *a, const char *event)
{
    if (!dest || !a)
        return -1;
    phone *p = alias_get_phone(a);
    contact *c = number_of(a, nullptr);
    if (!p || new_account_request(dest, a, p, "SUBSCRIBE", c ? nz(c->dial_digits) : "") != 0)
        return -1;
    osip_message_t *sip = *dest;
    const std::string addr = own_address(c, host_of(a));
    osip_message_set_to(sip, addr.c_str());
    // The tag is copied because the message frees its own. The alias keeps its text for the next
    // refresh.
    if (a->sub_to_tag && sip->to)
        osip_to_set_tag(sip->to, strndup(a->sub_to_tag, 32));
    // Made once and then kept, so later subscriptions carry the same From tag.
    if (!a->sub_from_tag)
        a->sub_from_tag = osip_call_id_new_random();
    set_from_with_tag(sip, addr, strndup(nz(a->sub_from_tag), 32));
    // Date: local time of the configured zone, written as GMT.
    time_t now = time(nullptr) + static_cast<time_t>(get_timezone()) * 3600;
    struct tm tm;
    gmtime_r(&now, &tm);
    char date[64];
    strftime(date, sizeof date, "%a,  %d  %b  %Y  %H:%M:%S GMT", &tm);
    osip_message_set_header(sip, "Date", date);
    number_call_id_and_cseq(sip, c, p, "SUBSCRIBE");
    subscribe_common(sip, a, c, p, event ? event : "message-summary");
    return 0;
}

// The retry keeps the Request-URI, To, From and Call-ID of the old request, tags included, but
// needs a new CSeq because it is a new request. Neither old nor answer is freed here.
extern "C" int build_subscribe_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a)
{
    if (!old || !answer || !a)
        return -1;
    phone *p = alias_get_phone(a);
    osip_message_t *sip = nullptr;
    if (!p)
        return -1;
    if (sipmsg_new_request_like(old, "SUBSCRIBE", &sip) != 0) {
        klog("sip message init error!");
        return -1;
    }
    contact *c = number_of(a, nullptr);
    char buf[64];
    snprintf(buf, sizeof buf, "%d SUBSCRIBE", c ? ++c->cseq : 1);
    osip_message_set_cseq(sip, buf);
    subscribe_common(sip, a, c, p, "message-summary");
    // The digest URI is the To address, as for a call.
    if (sipmsg_answer_challenge(sip, answer, a, c, SIPMSG_URI_TO) != 0) {
        // The message is still owned here. After sipmsg_send_request it is not, not even when that
        // fails.
        osip_message_free(sip);
        return -1;
    }
    return sipmsg_send_request(a, sip) ? 0 : -1;
}

namespace {

// The Event header, content type and body of old in sip (Content-Length 0
// without a body); 0 or -1.
int copy_event_and_body(osip_message_t *sip, const osip_message_t *old)
{
    // A missing Event header is no error, as not every method has one.
    osip_header_t *event = nullptr;
    if (osip_message_header_get_byname(old, "Event", 0, &event) >= 0 && event && event->hvalue)
        osip_message_set_header(sip, "Event", event->hvalue);
    osip_body_t *body = nullptr;
    osip_message_get_body(old, 0, &body);
    if (!body || !body->body)
        return osip_message_set_content_length(sip, "0");
    char *type = nullptr;
    if (old->content_type && osip_content_type_to_str(old->content_type, &type) != 0)
        type = nullptr;
    // sipmsg_set_body sets body, type and length together. The length is taken from the body and
    // not from strlen, so zero bytes inside it survive.
    int r = sipmsg_set_body(sip, type, body->body, body->length);
    osip_free(type);
    return r;
}

} // namespace

// Repeats a request of any method in a new transaction, with credentials when answer holds a
// challenge. Null means that nothing was sent, and the new message has been freed by then.
extern "C" osip_transaction_t *sipmsg_send_again(osip_message_t *old, osip_message_t *answer, alias *a, contact *c)
{
    if (!old || !old->sip_method || !a)
        return nullptr;
    phone *p = alias_get_phone(a);
    if (!p)
        return nullptr;
    osip_message_t *sip = nullptr;
    if (sipmsg_new_request_like(old, old->sip_method, &sip) != 0) {
        klog("sip message init error!");
        return nullptr;
    }
    // The number whose CSeq is counted on is also the one that is named in Contact and handed to
    // the challenge code.
    c = number_of(a, c);
    const std::string cseq = std::to_string(c ? ++c->cseq : 1) + " " + old->sip_method;
    osip_message_set_cseq(sip, cseq.c_str());
    sipmsg_add_common(sip, p);
    own_contact(sip, c, p);
    set_route_by_alias(sip, a);
    // The body first: a challenge with qop auth-int signs it.
    if (copy_event_and_body(sip, old) != 0 ||
        (answer && sipmsg_answer_challenge(sip, answer, a, c, SIPMSG_URI_REQUEST) != 0)) {
        osip_message_free(sip);
        return nullptr;
    }
    return sipmsg_send_request(a, sip);
}

// Unlike sipmsg_send_again, this insists on an answer.
extern "C" int build_request_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a, contact *c)
{
    if (!answer)
        return -1;
    return sipmsg_send_again(old, answer, a, c) ? 0 : -1;
}

// The request line uses the server and To the account's domain, both with target as the user. On
// success the caller owns *dest and still has to send it.
extern "C" int build_message_msg(osip_message_t **dest, alias *a, contact *c, const char *target, const char *text)
{
    if (!dest || !a || !target)
        return -1;
    phone *p = alias_get_phone(a);
    c = number_of(a, c);
    if (!p || new_account_request(dest, a, p, "MESSAGE", target) != 0)
        return -1;
    osip_message_t *sip = *dest;
    char buf[512];
    snprintf(buf, sizeof buf, "sip:%s@%s", target, host_of(a));
    number_headers(sip, a, c, p, "MESSAGE", buf);
    osip_message_set_content_type(sip, "text/plain");
    // The text is cut after 1023 bytes, not characters. Null gives an empty body, with a length of
    // 0.
    std::string body = text ? std::string(text).substr(0, 1023) : "";
    osip_message_set_body(sip, body.c_str());
    // Counted after the cut, so the header matches what is really sent: a text of 2000 bytes gives
    // 1023.
    snprintf(buf, sizeof buf, "%zu", body.size());
    osip_message_set_content_length(sip, buf);
    return 0;
}

// target appears as the user in the request line, while To and From both hold the number's own
// address.
extern "C" int build_account_notify_msg(osip_message_t **dest, alias *a, contact *c, const char *target,
                                        const char *event, const char *content_type, const char *body)
{
    if (!dest || !a || !target)
        return -1;
    phone *p = alias_get_phone(a);
    c = number_of(a, c);
    if (!p || new_account_request(dest, a, p, "NOTIFY", target) != 0)
        return -1;
    osip_message_t *sip = *dest;
    number_headers(sip, a, c, p, "NOTIFY", nullptr);
    if (event)
        osip_message_set_header(sip, "Event", event);
    // content_type matters only with a body. The other path writes the zero length itself.
    if (body)
        return sipmsg_set_body(sip, content_type, body, strlen(body));
    osip_message_set_content_length(sip, "0");
    return 0;
}

// Takes over sip in every case: it is freed on failure and otherwise passed on with the event.
// kind must be ICT, for INVITE, or NICT, for the other methods, because the two run different
// state machines.
extern "C" osip_transaction_t *phone_send_request(phone *p, osip_message_t *sip, int kind)
{
    osip_transaction_t *tr = nullptr;
    if (!sip)
        return nullptr;
    if (!p || !p->osip || (kind != ICT && kind != NICT) ||
        osip_transaction_init(&tr, static_cast<osip_fsm_type_t>(kind), p->osip, sip) != 0 || !tr) {
        klog("transaction init error!");
        osip_message_free(sip);
        return nullptr;
    }
    // The app is attached before the event is queued, so it can be reached from the transaction as
    // soon as that begins to run.
    osip_transaction_set_your_instance(tr, obj_find_parent(p, "app"));
    osip_event_t *ev = osip_new_outgoing_sipmessage(sip);
    if (!ev) {
        char *text = nullptr;
        sip_message_text(sip, &text);
        // The text goes through transport_loggable first and is not written to the log raw.
        klog("Error:\n%s", text ? transport_loggable(text).c_str() : "");
        osip_free(text);
        osip_message_free(sip);
        // Nothing refers to it yet: off the stack and freed at once.
        osip_remove_transaction(p->osip, tr);
        osip_transaction_free2(tr);
        return nullptr;
    }
    ev->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, ev);
    return tr;
}

// For requests other than INVITE, as the kind is fixed to NICT. The message is given away as in
// phone_send_request.
extern "C" osip_transaction_t *sipmsg_send_request(alias *a, osip_message_t *sip)
{
    return phone_send_request(alias_get_phone(a), sip, NICT);
}
