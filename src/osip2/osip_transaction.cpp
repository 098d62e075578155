// The transaction record: creation, release, destinations, sending and the
// matching of received messages to client and server transactions.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "osip_index.h"
#include "osip_parser.h"
#include "osip_transaction.h"

namespace {

// Ids are never reused; a creation that fails after allocating uses one up.
int g_transaction_id = 1;

// Null comes back both for an absent parameter and for one without a value, such as a bare
// ";rport"; only *present tells them apart. The string still belongs to the parameter list.
const char *param_value(const osip_list_t *params, const char *name, bool *present)
{
    osip_generic_param_t *p = nullptr;
    osip_uri_param_get_byname(params, name, &p);
    if (present != nullptr)
        *present = p != nullptr;
    return p != nullptr ? p->value : nullptr;
}

osip_via_t *first_via(const osip_message_t *sip)
{
    return sip != nullptr ? static_cast<osip_via_t *>(osip_list_get(sip->vias, 0)) : nullptr;
}

bool is_multicast(const char *host)
{
    if (host == nullptr)
        return false;
    unsigned char a[16];
    if (inet_pton(AF_INET, host, a) == 1)
        return (a[0] & 0xf0) == 0xe0; // 224.0.0.0/4
    if (inet_pton(AF_INET6, host, a) == 1)
        return a[0] == 0xff;
    return false;
}

// The cookie with which RFC 3261 marks a branch as unique, which lets the branch identify the
// transaction. The argument must not be null.
bool magic_branch(const char *b)
{
    return strncmp(b, "z9hG4bK", 7) == 0;
}

// Sent-by ports: an absent port stands for 5060.
bool ports_match(const char *a, const char *b)
{
    if (a == nullptr && b == nullptr)
        return true;
    if (a == nullptr)
        return strcmp(b, "5060") == 0;
    if (b == nullptr)
        return strcmp(a, "5060") == 0;
    return strcmp(a, b) == 0;
}

// The default serves NIST, so a value outside the four kinds would also get NIST_TERMINATED.
int terminated_state_of(int kind)
{
    switch (kind) {
    case ICT:
        return ICT_TERMINATED;
    case IST:
        return IST_TERMINATED;
    case NICT:
        return NICT_TERMINATED;
    default:
        return NIST_TERMINATED;
    }
}

} // namespace

extern "C" {

// Builds the record from copies of the request's headers, which the matching functions compare
// against later. The steps are chained through ok: the first failure skips the rest, and one
// cleanup releases whatever exists, relying on calloc having left the other pointers null. On
// failure *transaction is null.
int osip_transaction_init(osip_transaction_t **transaction, osip_fsm_type_t ctx_type, osip_t *osip,
                          osip_message_t *request)
{
    if (transaction == nullptr)
        return -1;
    *transaction = nullptr;
    if (request == nullptr || request->call_id == nullptr || request->call_id->number == nullptr)
        return -1;
    if (ctx_type < ICT || ctx_type > NIST)
        return -1;
    osip_transaction_t *tr = static_cast<osip_transaction_t *>(calloc(1, sizeof(osip_transaction_t)));
    if (tr == nullptr)
        return -1;
    tr->birth_time = time(nullptr);
    tr->transactionid = g_transaction_id++;

    // The top Via must have version, protocol and host before it is copied; its branch, host and
    // port are what later messages are matched on.
    osip_via_t *via = first_via(request);
    bool ok = via != nullptr && via->version != nullptr && via->protocol != nullptr && via->host != nullptr &&
              osip_via_clone(via, &tr->topvia) == 0;
    ok = ok && osip_from_clone(request->from, &tr->from) == 0;
    ok = ok && osip_to_clone(request->to, &tr->to) == 0;
    ok = ok && osip_call_id_clone(request->call_id, &tr->callid) == 0;
    ok = ok && request->cseq != nullptr && request->cseq->method != nullptr &&
         request->cseq->number != nullptr && osip_cseq_clone(request->cseq, &tr->cseq) == 0;
    tr->config = osip;
    tr->ctx_type = ctx_type;
    ok = ok && osip_fifo_init(&tr->transactionff) == 0;
    // Tested first because the queue exists only if every step so far succeeded.
    if (ok)
        tr->transactionff->owner = tr;
    if (ok) {
        // Just one of the four contexts is created. Other functions tell client from server by
        // which context pointer is not null, so the rest must stay null.
        switch (ctx_type) {
        case ICT:
            tr->state = ICT_PRE_CALLING;
            ok = __osip_ict_init(&tr->ict_context, osip, request) == 0;
            break;
        case IST:
            tr->state = IST_PRE_PROCEEDING;
            ok = __osip_ist_init(&tr->ist_context, osip, request) == 0;
            break;
        case NICT:
            tr->state = NICT_PRE_TRYING;
            ok = __osip_nict_init(&tr->nict_context, osip, request) == 0;
            break;
        case NIST:
            tr->state = NIST_PRE_TRYING;
            ok = __osip_nist_init(&tr->nist_context, osip, request) == 0;
            break;
        }
    }
    // The record is in no list yet, so it is released without the removal that
    // osip_transaction_free does.
    if (!ok) {
        osip_transaction_free2(tr);
        return -1;
    }
    // Listing comes after every step that can fail, so the cleanup above never has to unlist. With
    // a null osip the transaction is complete but belongs to no list.
    if (osip != nullptr) {
        switch (ctx_type) {
        case ICT:
            __osip_add_ict(osip, tr);
            break;
        case IST:
            __osip_add_ist(osip, tr);
            break;
        case NICT:
            __osip_add_nict(osip, tr);
            break;
        case NIST:
            __osip_add_nist(osip, tr);
            break;
        }
    }
    *transaction = tr;
    return 0;
}

// Unlists the transaction before releasing it, so that the context's list is not left pointing at
// freed memory.
int osip_transaction_free(osip_transaction_t *transaction)
{
    if (transaction == nullptr)
        return -1;
    osip_remove_transaction(transaction->config, transaction);
    return osip_transaction_free2(transaction);
}

// Releases the record and what it owns but leaves the lists alone: a listed transaction must be
// removed first, or go through osip_transaction_free. At most one context is set, so the other
// context calls get null.
int osip_transaction_free2(osip_transaction_t *transaction)
{
    if (transaction == nullptr)
        return -1;
    __osip_ict_free(transaction->ict_context);
    __osip_ist_free(transaction->ist_context);
    __osip_nict_free(transaction->nict_context);
    __osip_nist_free(transaction->nist_context);
    if (transaction->transactionff != nullptr) {
        osip_event_t *evt;
        // Events still waiting belong to the queue's owner and are freed one by one before the
        // queue itself; an empty queue returns null and ends the loop.
        while ((evt = static_cast<osip_event_t *>(osip_fifo_tryget(transaction->transactionff))) != nullptr)
            osip_event_free(evt);
        osip_fifo_free(transaction->transactionff);
    }
    osip_message_free(transaction->orig_request);
    osip_message_free(transaction->last_response);
    osip_message_free(transaction->ack);
    osip_via_free(transaction->topvia);
    osip_from_free(transaction->from);
    osip_to_free(transaction->to);
    osip_call_id_free(transaction->callid);
    osip_cseq_free(transaction->cseq);
    free(transaction);
    return 0;
}

// Takes over the event whenever it returns 0, even if the queue was full and the event was
// dropped, so the caller must not use or free it afterwards. After -1 a non-null event is still
// the caller's.
int osip_transaction_add_event(osip_transaction_t *transaction, osip_event_t *evt)
{
    if (transaction == nullptr || evt == nullptr)
        return -1;
    evt->transactionid = transaction->transactionid;
    // A full queue would lose the event anyway; free it rather than leak it.
    if (osip_fifo_add(transaction->transactionff, evt) != 0)
        osip_event_free(evt);
    return 0;
}

int osip_transaction_set_your_instance(osip_transaction_t *transaction, void *instance)
{
    if (transaction == nullptr)
        return -1;
    transaction->your_instance = instance;
    return 0;
}

void *osip_transaction_get_your_instance(osip_transaction_t *transaction)
{
    return transaction != nullptr ? transaction->your_instance : nullptr;
}

// State changes of a listed transaction should pass through here, because the state decides which
// timers count. Going from ICT_CALLING to ICT_COMPLETED, for example, swaps timers A and B for D,
// and the index must work out the next due time again.
int __osip_transaction_set_state(osip_transaction_t *transaction, int state)
{
    if (transaction == nullptr)
        return -1;
    transaction->state = state;
    osip_index::changed(transaction);
    return 0;
}

int osip_transaction_set_in_socket(osip_transaction_t *transaction, int sock)
{
    if (transaction == nullptr)
        return -1;
    transaction->in_socket = sock;
    return 0;
}

int osip_transaction_set_out_socket(osip_transaction_t *transaction, int sock)
{
    if (transaction == nullptr)
        return -1;
    transaction->out_socket = sock;
    return 0;
}

// Works for client transactions only; a server transaction gives -1, since its answers are
// addressed by __osip_response_destination. *ip points into the context, so the caller must not
// free it or keep it beyond the transaction.
int osip_transaction_get_destination(osip_transaction_t *transaction, char **ip, int *port)
{
    if (ip != nullptr)
        *ip = nullptr;
    if (port != nullptr)
        *port = 0;
    if (transaction == nullptr || ip == nullptr || port == nullptr)
        return -1;
    if (transaction->ict_context != nullptr) {
        *ip = transaction->ict_context->destination;
        *port = transaction->ict_context->port;
        return 0;
    }
    if (transaction->nict_context != nullptr) {
        *ip = transaction->nict_context->destination;
        *port = transaction->nict_context->port;
        return 0;
    }
    return -1;
}

// ---------------------------------------------------------------- matching

int __osip_transaction_matching_response_osip_to_xict_17_1_3(osip_transaction_t *tr,
                                                             osip_message_t *response)
{
    // Returns 0 for a match and -1 otherwise, and needs a client context of either kind.
    if (tr == nullptr || (tr->ict_context == nullptr && tr->nict_context == nullptr))
        return -1;
    if (response == nullptr || response->cseq == nullptr || response->cseq->method == nullptr)
        return -1;
    osip_via_t *via = first_via(response);
    if (via == nullptr || tr->topvia == nullptr)
        return -1;
    const char *b1 = param_value(tr->topvia->parameters, "branch", nullptr);
    const char *b2 = param_value(via->parameters, "branch", nullptr);
    // A missing branch on either side never matches; there is no fallback to other fields as there
    // is for requests.
    if (b1 == nullptr || b2 == nullptr || strcmp(b1, b2) != 0)
        return -1;
    // The branch alone is not enough: a CANCEL carries the branch of the INVITE it cancels, so
    // only the CSeq method tells the two responses apart.
    if (tr->cseq == nullptr || tr->cseq->method == nullptr || strcmp(tr->cseq->method, response->cseq->method) != 0)
        return -1;
    return 0;
}

int __osip_transaction_matching_request_osip_to_xist_17_2_3(osip_transaction_t *tr,
                                                            osip_message_t *request)
{
    // Returns 0 for a match. Two branches with the cookie are decided by branch, sent-by and
    // method alone; everything else falls through to the comparison of dialog fields below.
    if (tr == nullptr || (tr->ist_context == nullptr && tr->nist_context == nullptr))
        return -1;
    if (request == nullptr || request->cseq == nullptr || request->cseq->method == nullptr)
        return -1;
    osip_via_t *via = first_via(request);
    if (via == nullptr || tr->topvia == nullptr || tr->cseq == nullptr || tr->cseq->method == nullptr)
        return -1;
    bool has1 = false, has2 = false;
    const char *b1 = param_value(tr->topvia->parameters, "branch", &has1);
    const char *b2 = param_value(via->parameters, "branch", &has2);
    // Presence is compared apart from the value, so a branch without a value does not pair with no
    // branch at all.
    if (has1 != has2)
        return -1;
    if (b1 != nullptr && b2 != nullptr) {
        // This also rules out branches without the cookie: if their lengths differ, the fallback
        // below is not tried.
        if (strlen(b1) != strlen(b2))
            return -1;
        if (magic_branch(b1) && magic_branch(b2)) {
            if (strcmp(b1, b2) != 0)
                return -1;
            // Sent-by is part of the key because two clients might pick the same branch.
            if (tr->topvia->host == nullptr || via->host == nullptr || strcmp(tr->topvia->host, via->host) != 0)
                return -1;
            if (!ports_match(tr->topvia->port, via->port))
                return -1;
            // The ACK of a non-2xx answer belongs to the INVITE's transaction.
            if (strcmp(tr->cseq->method, "INVITE") == 0 && strcmp(request->cseq->method, "ACK") == 0)
                return 0;
            // Apart from that ACK the methods must be equal, so a CANCEL sharing the INVITE's
            // branch is not taken for the INVITE.
            return strcmp(tr->cseq->method, request->cseq->method) == 0 ? 0 : -1;
        }
    }
    // Older peers: no usable branch, match on the dialog and Via fields.
    if (osip_call_id_match(tr->callid, request->call_id) != 0)
        return -1;
    bool ack = request->sip_method != nullptr && strncmp(request->sip_method, "ACK", 3) == 0;
    if (!ack) {
        // Requests other than ACK are compared with the To of the request that created the
        // transaction.
        if (osip_to_tag_match(tr->to, request->to) != 0)
            return -1;
    } else {
        if (tr->to == nullptr || request->to == nullptr)
            return -1;
        // Tag presence gives four cases. Only in the ACK: accepted, as the stored To comes from an
        // INVITE sent before any tag was given. Only in the transaction: refused. In both or in
        // neither: left to osip_to_tag_match.
        bool tr_tag = false, rq_tag = false;
        param_value(tr->to->parameters, "tag", &tr_tag);
        param_value(request->to->parameters, "tag", &rq_tag);
        // The ACK of a non-2xx answer carries the tag our response added.
        if (!(!tr_tag && rq_tag)) {
            if (tr_tag && !rq_tag)
                return -1;
            if (osip_to_tag_match(tr->to, request->to) != 0)
                return -1;
        }
    }
    if (osip_from_tag_match(tr->from, request->from) != 0)
        return -1;
    if (osip_cseq_match(tr->cseq, request->cseq) != 0)
        return -1;
    if (osip_via_match(tr->topvia, via) != 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- sending

int __osip_response_destination(const osip_message_t *response, char **host, int *port)
{
    // Chooses where a response goes from its top Via. The outputs are cleared first and stay null
    // and 0 on failure. *host points into the response, so it is valid only as long as that
    // message and must not be freed.
    if (host != nullptr)
        *host = nullptr;
    if (port != nullptr)
        *port = 0;
    osip_via_t *via = first_via(response);
    if (via == nullptr || host == nullptr || port == nullptr)
        return -1;
    bool present = false;
    const char *maddr = param_value(via->parameters, "maddr", &present);
    const char *h;
    // A maddr counts only when it is a multicast address; any other is passed over for received,
    // then for the sent-by host.
    if (present && is_multicast(maddr)) {
        h = maddr;
    } else {
        const char *received = param_value(via->parameters, "received", &present);
        h = present ? received : via->host;
    }
    // A bare rport has no value and reads as null, so the sent-by port applies. With sent-by port
    // 5070, "rport=40000" gives 40000, a bare rport gives 5070, and with neither port the result
    // is 5060.
    const char *rport = param_value(via->parameters, "rport", nullptr);
    int p;
    if (rport != nullptr)
        p = osip_atoi(rport);
    else if (via->port != nullptr)
        p = osip_atoi(via->port);
    else
        p = 5060;
    if (p < 1 || p > 65535)
        return -1;
    *host = const_cast<char *>(h);
    *port = p;
    return 0;
}

// Returns 0 with a null host when there is no usable route, so callers must test *host as well as
// the result. Unlike the response destination, *host is a copy that the caller must free.
int __osip_route_destination(const osip_message_t *request, char **host, int *port)
{
    if (host == nullptr || port == nullptr)
        return -1;
    *host = nullptr;
    *port = 5060;
    const osip_route_t *route =
        request != nullptr ? static_cast<const osip_route_t *>(osip_list_get(request->routes, 0)) : nullptr;
    if (route == nullptr || route->url == nullptr)
        return 0;
    if (route->url->port != nullptr)
        *port = osip_atoi(route->url->port);
    if (route->url->host != nullptr) {
        *host = osip_strdup(route->url->host);
        if (*host == nullptr)
            return -1;
    }
    return 0;
}

// 302 gives 0, 486 gives 1, 503 gives 2 and 603 gives 3. Codes below 300 also end at 3, so the
// offset tells classes apart only for failure codes.
int __osip_status_class_offset(int status_code)
{
    if (status_code >= 300 && status_code <= 399)
        return 0;
    if (status_code >= 400 && status_code <= 499)
        return 1;
    if (status_code >= 500 && status_code <= 599)
        return 2;
    return 3;
}

// The result is that of the send callback, or -1 if there is no callback or destination. The host
// passed on is borrowed from the client context.
int __osip_transaction_snd_request(osip_transaction_t *tr, osip_message_t *sip)
{
    if (tr == nullptr || tr->config == nullptr || tr->config->cb_send_message == nullptr)
        return -1;
    char *host = nullptr;
    int port = 0;
    if (osip_transaction_get_destination(tr, &host, &port) != 0)
        return -1;
    return tr->config->cb_send_message(tr, sip, host, port, tr->out_socket);
}

// The address is worked out from the response's own Via on each send, not stored in the
// transaction, so the response must outlive the callback.
int __osip_transaction_snd_response(osip_transaction_t *tr, osip_message_t *response)
{
    if (tr == nullptr || tr->config == nullptr || tr->config->cb_send_message == nullptr)
        return -1;
    char *host = nullptr;
    int port = 0;
    if (__osip_response_destination(response, &host, &port) != 0)
        return -1;
    return tr->config->cb_send_message(tr, response, host, port, tr->out_socket);
}

// The error is reported while the transaction still has its old state; then it is terminated, and
// the kill callback sees the final state. No timer is used in a terminated state, so setting it
// also stops the timers. Nothing is freed here.
void __osip_transaction_transport_error(osip_transaction_t *tr, int error)
{
    if (tr == nullptr)
        return;
    __osip_transport_error_callback(tr->ctx_type, tr, error);
    __osip_transaction_set_state(tr, terminated_state_of(tr->ctx_type));
    __osip_kill_transaction_callback(tr->ctx_type, tr);
}

// Answers from the message if it is still held, else from the text a server context keeps in its
// place; 0 means no response is known.
int osip_transaction_last_status(const osip_transaction_t *transaction)
{
    if (transaction == nullptr)
        return 0;
    if (transaction->last_response != nullptr)
        return transaction->last_response->status_code;
    const char *text = transaction->ist_context != nullptr    ? transaction->ist_context->final_text
                       : transaction->nist_context != nullptr ? transaction->nist_context->final_text
                                                              : nullptr;
    // The text read back once: "SIP/2.0 486 ...".
    const char *space = text != nullptr ? strchr(text, ' ') : nullptr;
    // In "SIP/2.0 486 Busy Here" the first space precedes the code, and strtol stops at the next
    // one, giving 486.
    return space != nullptr ? static_cast<int>(strtol(space + 1, nullptr, 10)) : 0;
}

// Rebuilds a message from its text and keeps a copy of that text with it. The caller owns the
// result; text remains the caller's.
osip_message_t *__osip_message_read_back(const char *text)
{
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0)
        return nullptr;
    if (osip_message_parse(m, text) != 0 || (m->message = osip_strdup(text)) == nullptr) {
        osip_message_free(m);
        return nullptr;
    }
    // Set only once m->message really holds the text.
    m->message_property = OSIP_MESSAGE_PRINTED;
    return m;
}

// Swaps the last response for its text and drops the original request too, so a finished
// transaction holds less memory. The caller owns the text. When null is returned, both messages
// are untouched.
char *__osip_transaction_final_as_text(osip_transaction_t *tr)
{
    if (tr == nullptr || tr->last_response == nullptr)
        return nullptr;
    char *text = nullptr;
    if (osip_message_to_str(tr->last_response, &text) != 0) {
        osip_free(text);
        return nullptr;
    }
    // A trial run of what a resend will do: the messages are given up only once the text is known
    // to parse again.
    osip_message_t *back = __osip_message_read_back(text);
    if (back == nullptr) {
        osip_free(text);
        return nullptr;
    }
    osip_message_free(back);
    osip_message_free(tr->last_response);
    tr->last_response = nullptr;
    osip_message_free(tr->orig_request);
    tr->orig_request = nullptr;
    return text;
}

// Sends the final response again, from the held message or, if that was given up, from its text.
// callback_of picks the callback to report from the status code.
void __osip_transaction_resend_final(osip_transaction_t *tr, const char *text, int (*callback_of)(int status))
{
    // While it is sent and reported, the read-back copy is the last response.
    const bool read = tr->last_response == nullptr && text != nullptr;
    if (read)
        tr->last_response = __osip_message_read_back(text);
    // Neither a message nor readable text: nothing is sent or reported.
    if (tr->last_response == nullptr)
        return;
    // A failed send terminates the transaction through the transport error path instead of
    // reporting a resend.
    int rc = __osip_transaction_snd_response(tr, tr->last_response);
    if (rc != 0)
        __osip_transaction_transport_error(tr, rc);
    else
        __osip_message_callback(callback_of(tr->last_response->status_code), tr, tr->last_response);
    // Only the temporary copy is released; a response that was already held stays. The transaction
    // is used again here, so the callbacks above must not have freed it.
    if (read) {
        osip_message_free(tr->last_response);
        tr->last_response = nullptr;
    }
}

// Looks at the transport named in the top Via, ignoring case; without a Via or protocol the answer
// is 0.
int __osip_message_is_reliable(const osip_message_t *sip)
{
    osip_via_t *via = first_via(sip);
    return via != nullptr && via->protocol != nullptr && strncasecmp(via->protocol, "TCP", 3) == 0;
}

// Start of the method name, each over its own length; first match wins.
static int method_offset(const osip_message_t *request)
{
    // The order is part of the contract: each index is added to the first callback number of a
    // group, so the entries must follow the order of those constants.
    static const char *const kMethods[] = {"REGISTER", "BYE", "OPTIONS", "INFO", "CANCEL", "NOTIFY", "SUBSCRIBE"};
    const char *m = request != nullptr && request->sip_method != nullptr ? request->sip_method : "";
    for (int i = 0; i < 7; i++)
        if (strncmp(m, kMethods[i], strlen(kMethods[i])) == 0)
            return i;
    // One past the table, for a missing method or one not listed.
    return 7;
}

// A BYE has offset 1 and so gives OSIP_NICT_REGISTER_SENT + 1.
int __osip_nict_sent_callback_of(const osip_message_t *request)
{
    return OSIP_NICT_REGISTER_SENT + method_offset(request);
}

// Uses the same offsets as the client side, so both groups of constants must keep the same order.
int __osip_nist_received_callback_of(const osip_message_t *request)
{
    return OSIP_NIST_REGISTER_RECEIVED + method_offset(request);
}

} // extern "C"
