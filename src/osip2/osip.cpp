// The transaction layer's context: lists, callbacks, finding and creating
// transactions, and the executor that runs queued events through the tables.
#include <stdlib.h>
#include <string.h>

#include "osip_index.h"
#include "osip_transaction.h"

namespace {

// Contexts alive in the process; the tables live while it is above 0.
int g_ref_count = 0;

// Gives an empty list on the heap, or null when memory runs out. It serves the transaction lists
// of a context as well as the rows of a state table.
osip_list_t *new_list()
{
    osip_list_t *li = static_cast<osip_list_t *>(malloc(sizeof(osip_list_t)));
    if (li != nullptr)
        osip_list_init(li);
    return li;
}

// osip_init also calls this for a context it could not complete, so li may be null.
void free_list_head(osip_list_t *li)
{
    // The transactions are the user agent's; only the nodes go.
    osip_list_special_free(li, static_cast<void (*)(void *)>(nullptr));
}

// Asked for at each event. A null result, for an unknown kind or a table that is not loaded, makes
// fsm_callmethod return -1 and the event is dropped.
osip_statemachine_t *fsm_of_kind(int kind)
{
    switch (kind) {
    case ICT:
        return __ict_get_fsm();
    case IST:
        return __ist_get_fsm();
    case NICT:
        return __nict_get_fsm();
    case NIST:
        return __nist_get_fsm();
    default:
        return nullptr;
    }
}

int add_to(osip_t *osip, int kind, osip_transaction_t *tr)
{
    if (osip == nullptr)
        return 0;
    if (osip_list_add(__osip_list_of_kind(osip, kind), tr, -1) < 0)
        return 0;
    // The index learns of the transaction only once the list holds it, so a failed list addition
    // leaves no entry in the index.
    osip_index::add(osip, kind, tr);
    if (kind == IST)
        osip->ist_changes++;
    return 0;
}

// Finds the transaction by its id, not by its address, and takes it out of the list and the index
// without freeing it. Returns -1 if the list of this kind does not hold it.
int remove_from(osip_t *osip, int kind, osip_transaction_t *tr)
{
    if (osip == nullptr || tr == nullptr)
        return -1;
    osip_list_t *li = __osip_list_of_kind(osip, kind);
    osip_list_walk_t w;
    for (void *el = osip_list_walk_first(li, &w); osip_list_walk_more(&w); el = osip_list_walk_next(&w)) {
        if (static_cast<osip_transaction_t *>(el)->transactionid != tr->transactionid)
            continue;
        // A pass standing on this node goes on from the one before it.
        for (osip_exec_walk_t *x = osip->exec_walks; x != nullptr; x = x->outer) {
            if (x->kind != kind)
                continue;
            // With nodes A, B, C and a pass on B: removing B clears at and leaves before on A, so
            // the pass goes on with C. Removing A instead leaves at on B and moves before to null.
            // Nested passes are all corrected, since each may stand on this node.
            if (x->at == w.node)
                x->at = nullptr;
            if (x->before == w.node)
                x->before = w.prev;
        }
        // This must follow the correction of the passes, which still compares against the node
        // that goes away here.
        osip_list_walk_remove(&w);
        osip_index::remove(osip, kind, tr);
        if (kind == IST)
            osip->ist_changes++;
        return 0;
    }
    return -1;
}

// Also called after a load that failed halfway, when some tables were never built; __osip_fsm_free
// accepts null for that reason.
void unload_tables()
{
    __ict_unload_fsm();
    __ist_unload_fsm();
    __nict_unload_fsm();
    __nist_unload_fsm();
}

// Runs until the queue is empty, so events that a handler adds to the same transaction run here
// too. The transaction must stay allocated throughout, even if a callback takes it off its list.
void drain(osip_transaction_t *tr)
{
    osip_event_t *evt;
    while ((evt = static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff))) != nullptr)
        osip_transaction_execute(tr, evt);
}

int kind_execute(osip_t *osip, int kind)
{
    if (osip == nullptr)
        return 0;
    // With the index only the transactions with queued events are visited,
    // in list order: one made by a callback comes later in that order and
    // runs in this pass, an event queued on one already passed waits for the
    // next, as on a walk of the list.
    if (osip_index::on(osip)) {
        uint64_t after = 0;
        while (osip_transaction_t *tr = osip_index::next_ready(osip, kind, &after)) {
            drain(tr);
            // The handlers may have changed the transaction, so the index is told after the queue
            // is drained. This reads tr after its callbacks, another reason why they must not free
            // it.
            osip_index::changed(tr);
        }
        // Falling through to the list does not run anything twice: transactions already drained
        // have only events queued since then.
        if (osip_index::on(osip))
            return 0;
        // The index ran out of memory on the way: walk the list.
    }
    osip_list_t *li = __osip_list_of_kind(osip, kind);
    // Node by node. Callbacks may add transactions behind us (run in this
    // pass) or remove any, the one being run included: removal moves the
    // walk back to the node before (remove_from), so none is skipped and no
    // freed node is followed. Callbacks must not free a transaction: the
    // user agent does that later.
    osip_exec_walk_t x = {kind, li->count > 0 ? li->first : nullptr, nullptr, osip->exec_walks};
    // Hooking the pass into the context lets remove_from correct it. The link to the outer pass
    // covers a callback that itself calls an execute function.
    osip->exec_walks = &x;
    while (x.at != nullptr) {
        drain(static_cast<osip_transaction_t *>(x.at->element));
        // The last node still in the list at or before this place.
        osip_list_node_t *done = x.at != nullptr ? x.at : x.before;
        x.before = done;
        // Null means that no node at or before this place is left, so the next one to run is the
        // first of the list. The successor is read only now, after the callbacks, so a transaction
        // appended by the last one is still reached.
        if (done == nullptr)
            x.at = li->count > 0 ? li->first : nullptr;
        else
            x.at = done == li->last ? nullptr : done->next;
    }
    // The record lives on this stack frame and must be unhooked before returning.
    osip->exec_walks = x.outer;
    return 0;
}

} // namespace

extern "C" {

int osip_init(osip_t **osip)
{
    if (osip == nullptr)
        return -1;
    *osip = nullptr;
    // The first context loads the tables for the whole process. The count is a plain int without a
    // lock, so osip_init and osip_release must not run at the same time in different threads.
    if (g_ref_count == 0) {
        parser_init();
        if (__ict_load_fsm() != 0 || __ist_load_fsm() != 0 || __nict_load_fsm() != 0 ||
            __nist_load_fsm() != 0) {
            unload_tables();
            return -1;
        }
    }
    // Zeroed memory means no callbacks, no running pass and null for any list not yet made, which
    // the failure path below relies on.
    osip_t *o = static_cast<osip_t *>(calloc(1, sizeof(osip_t)));
    if (o != nullptr) {
        o->osip_ict_transactions = new_list();
        o->osip_ist_transactions = new_list();
        o->osip_nict_transactions = new_list();
        o->osip_nist_transactions = new_list();
        // Without an index the context still works, walking its lists.
        osip_index::create(o);
    }
    if (o == nullptr || o->osip_ict_transactions == nullptr || o->osip_ist_transactions == nullptr ||
        o->osip_nict_transactions == nullptr || o->osip_nist_transactions == nullptr) {
        if (o != nullptr) {
            free_list_head(o->osip_ict_transactions);
            free_list_head(o->osip_ist_transactions);
            free_list_head(o->osip_nict_transactions);
            free_list_head(o->osip_nist_transactions);
            osip_index::destroy(o);
            free(o);
        }
        // Tables in use by other contexts must stay; they go only if this call was the one that
        // loaded them.
        if (g_ref_count == 0)
            unload_tables();
        return -1;
    }
    // Counted only when the context is complete, so each successful osip_init needs exactly one
    // osip_release.
    g_ref_count++;
    *osip = o;
    return 0;
}

void osip_release(osip_t *osip)
{
    if (osip == nullptr)
        return;
    free_list_head(osip->osip_ict_transactions);
    free_list_head(osip->osip_ist_transactions);
    free_list_head(osip->osip_nict_transactions);
    free_list_head(osip->osip_nist_transactions);
    osip_index::destroy(osip);
    free(osip);
    // The last context takes the tables with it; the next osip_init loads them again.
    if (--g_ref_count == 0)
        unload_tables();
}

void osip_set_application_context(osip_t *osip, void *pointer)
{
    if (osip != nullptr)
        osip->application_context = pointer;
}

void *osip_get_application_context(osip_t *osip)
{
    return osip != nullptr ? osip->application_context : nullptr;
}

void osip_set_cb_send_message(osip_t *osip, osip_send_message_cb_t cb)
{
    if (osip != nullptr)
        osip->cb_send_message = cb;
}

// Installs one callback per message event type, replacing the earlier one; a null cb switches the
// notification off. A type outside 0 to OSIP_MESSAGE_CALLBACK_COUNT - 1 is refused with -1.
int osip_set_message_callback(osip_t *osip, int type, osip_message_cb_t cb)
{
    if (osip == nullptr || type < 0 || type >= OSIP_MESSAGE_CALLBACK_COUNT)
        return -1;
    osip->msg_callbacks[type] = cb;
    return 0;
}

int osip_set_kill_transaction_callback(osip_t *osip, int type, osip_kill_transaction_cb_t cb)
{
    if (osip == nullptr || type < 0 || type >= OSIP_TRANSACTION_KINDS)
        return -1;
    osip->kill_callbacks[type] = cb;
    return 0;
}

int osip_set_transport_error_callback(osip_t *osip, int type, osip_transport_error_cb_t cb)
{
    if (osip == nullptr || type < 0 || type >= OSIP_TRANSACTION_KINDS)
        return -1;
    osip->tp_error_callbacks[type] = cb;
    return 0;
}

// Runs the user agent's callback directly inside the handler, so the callback sees the state the
// transaction has at that moment. With no context or no callback set, nothing happens.
void __osip_message_callback(int type, osip_transaction_t *tr, osip_message_t *sip)
{
    if (tr == nullptr || tr->config == nullptr || type < 0 || type >= OSIP_MESSAGE_CALLBACK_COUNT)
        return;
    osip_message_cb_t cb = tr->config->msg_callbacks[type];
    if (cb != nullptr)
        cb(type, tr, sip);
}

void __osip_kill_transaction_callback(int type, osip_transaction_t *tr)
{
    if (tr == nullptr || tr->config == nullptr || type < 0 || type >= OSIP_TRANSACTION_KINDS)
        return;
    osip_kill_transaction_cb_t cb = tr->config->kill_callbacks[type];
    if (cb != nullptr)
        cb(type, tr);
}

void __osip_transport_error_callback(int type, osip_transaction_t *tr, int error)
{
    if (tr == nullptr || tr->config == nullptr || type < 0 || type >= OSIP_TRANSACTION_KINDS)
        return;
    osip_transport_error_cb_t cb = tr->config->tp_error_callbacks[type];
    if (cb != nullptr)
        cb(type, tr, error);
}

// ---------------------------------------------------------------- lists

} // extern "C"

osip_list_t *__osip_list_of_kind(osip_t *osip, int kind)
{
    if (osip == nullptr)
        return nullptr;
    switch (kind) {
    case ICT:
        return osip->osip_ict_transactions;
    case IST:
        return osip->osip_ist_transactions;
    case NICT:
        return osip->osip_nict_transactions;
    case NIST:
        return osip->osip_nist_transactions;
    default:
        return nullptr;
    }
}

extern "C" {

int __osip_add_ict(osip_t *osip, osip_transaction_t *tr) { return add_to(osip, ICT, tr); }
int __osip_add_ist(osip_t *osip, osip_transaction_t *tr) { return add_to(osip, IST, tr); }
int __osip_add_nict(osip_t *osip, osip_transaction_t *tr) { return add_to(osip, NICT, tr); }
int __osip_add_nist(osip_t *osip, osip_transaction_t *tr) { return add_to(osip, NIST, tr); }

int __osip_remove_ict_transaction(osip_t *osip, osip_transaction_t *tr) { return remove_from(osip, ICT, tr); }
int __osip_remove_ist_transaction(osip_t *osip, osip_transaction_t *tr) { return remove_from(osip, IST, tr); }
int __osip_remove_nict_transaction(osip_t *osip, osip_transaction_t *tr) { return remove_from(osip, NICT, tr); }
int __osip_remove_nist_transaction(osip_t *osip, osip_transaction_t *tr) { return remove_from(osip, NIST, tr); }

// Chooses the list from the transaction's own kind. The transaction is only unlinked, and freeing
// it remains the caller's task, to be done outside the callbacks.
int osip_remove_transaction(osip_t *osip, osip_transaction_t *tr)
{
    if (osip == nullptr || tr == nullptr)
        return -1;
    switch (tr->ctx_type) {
    case ICT:
        return __osip_remove_ict_transaction(osip, tr);
    case IST:
        return __osip_remove_ist_transaction(osip, tr);
    case NICT:
        return __osip_remove_nict_transaction(osip, tr);
    case NIST:
        return __osip_remove_nist_transaction(osip, tr);
    default:
        return -1;
    }
}

// ---------------------------------------------------------------- finding

} // extern "C"

namespace {

// Received requests and responses are matched by the SIP rules on their message; other events,
// such as timeouts, by transaction id. The range tests need the event constants of each group to
// stay in one unbroken run.
bool event_matches(osip_transaction_t *tr, osip_event_t *evt)
{
    if (evt->type >= RCV_REQINVITE && evt->type <= RCV_REQUEST)
        return __osip_transaction_matching_request_osip_to_xist_17_2_3(tr, evt->sip) == 0;
    if (evt->type >= RCV_STATUS_1XX && evt->type <= RCV_STATUS_3456XX)
        return __osip_transaction_matching_response_osip_to_xict_17_1_3(tr, evt->sip) == 0;
    return tr->transactionid == evt->transactionid;
}

} // namespace

extern "C" {

osip_transaction_t *osip_transaction_find(osip_list_t *transactions, osip_event_t *evt)
{
    if (transactions == nullptr || evt == nullptr)
        return nullptr;
    for (osip_transaction_t *tr : osip_list_items<osip_transaction_t>(transactions))
        if (event_matches(tr, evt))
            return tr;
    return nullptr;
}

osip_transaction_t *__osip_find_transaction(osip_t *osip, osip_event_t *evt, int consume)
{
    // Events without a message, such as timeouts, find nothing here, because the kind is worked
    // out from the CSeq method.
    if (osip == nullptr || evt == nullptr || evt->sip == nullptr || evt->sip->cseq == nullptr)
        return nullptr;
    const osip_message_t *sip = evt->sip;
    const char *m = sip->cseq->method;
    // ACK counts as INVITE because the ACK of a refused INVITE belongs to that INVITE's server
    // transaction.
    bool invite = m != nullptr && (strcmp(m, "INVITE") == 0 || strcmp(m, "ACK") == 0);
    bool response = sip->status_code != 0;
    int kind;
    // Direction and message type together give the side: a received 180 for an INVITE goes to ICT,
    // a received ACK to IST, and a 200 sent for OPTIONS to NIST.
    if (EVT_IS_RCV(evt->type))
        kind = response ? (invite ? ICT : NICT) : (invite ? IST : NIST);
    else if (EVT_IS_SND(evt->type))
        kind = response ? (invite ? IST : NIST) : (invite ? ICT : NICT);
    else
        return nullptr;
    osip_transaction_t *tr = nullptr;
    // The index names the few that could match; the rules decide, in list
    // order, as on a walk of the list.
    std::vector<osip_transaction_t *> few;
    // False means the index cannot answer and the whole list is searched. True with an empty
    // result is an answer: there is no match.
    if (osip_index::candidates(osip, kind, evt, few)) {
        for (osip_transaction_t *t : few) {
            if (event_matches(t, evt)) {
                tr = t;
                break;
            }
        }
    } else {
        tr = osip_transaction_find(__osip_list_of_kind(osip, kind), evt);
    }
    if (tr != nullptr && consume)
        osip_transaction_add_event(tr, evt);
    return tr;
}

osip_transaction_t *osip_find_transaction(osip_t *osip, osip_event_t *evt)
{
    return __osip_find_transaction(osip, evt, 0);
}

// On -1 the event has not been queued and still belongs to the caller, who may go on to create a
// transaction for it.
int osip_find_transaction_and_add_event(osip_t *osip, osip_event_t *evt)
{
    return __osip_find_transaction(osip, evt, 1) != nullptr ? 0 : -1;
}

osip_transaction_t *osip_create_transaction(osip_t *osip, osip_event_t *evt)
{
    if (osip == nullptr || evt == nullptr || evt->sip == nullptr)
        return nullptr;
    osip_message_t *sip = evt->sip;
    // A status of 0 marks a request. Its CSeq method must equal the method of its request line,
    // otherwise no transaction is made.
    if (sip->status_code == 0) {
        if (sip->cseq == nullptr || sip->cseq->method == nullptr || sip->sip_method == nullptr ||
            strcmp(sip->cseq->method, sip->sip_method) != 0)
            return nullptr;
        // An ACK opens no transaction of its own; it either matches an existing INVITE transaction
        // or has none.
        if (strncmp(sip->sip_method, "ACK", 3) == 0)
            return nullptr;
    }
    bool invite = sip->cseq != nullptr && sip->cseq->method != nullptr &&
                  strcmp(sip->cseq->method, "INVITE") == 0;
    osip_fsm_type_t kind;
    if (evt->type >= RCV_REQINVITE && evt->type <= RCV_REQUEST)
        kind = invite ? IST : NIST;
    else if (evt->type >= SND_REQINVITE && evt->type <= SND_REQUEST)
        kind = invite ? ICT : NICT;
    else
        return nullptr;
    osip_transaction_t *tr = nullptr;
    if (osip_transaction_init(&tr, kind, osip, sip) != 0)
        return nullptr;
    // The event is stamped with the new id but not queued; the caller still has to add it to the
    // transaction.
    evt->transactionid = tr->transactionid;
    return tr;
}

// ---------------------------------------------------------------- executing

int fsm_callmethod(int type, int state, osip_statemachine_t *fsm, void *event, void *transaction)
{
    if (fsm == nullptr)
        return -1;
    // The first fitting row wins. The method may change the transaction's state, so the search
    // stops right after it instead of comparing further rows.
    for (const osip_fsm_transition_t *row : osip_list_items<const osip_fsm_transition_t>(fsm->transitions)) {
        if (row->type == type && row->state == state) {
            row->method(static_cast<osip_transaction_t *>(transaction), static_cast<osip_event_t *>(event));
            return 0;
        }
    }
    return -1;
}

// Uses up the event on every path, so the caller must not touch evt afterwards. The result is 0
// only for KILL_TRANSACTION and 1 otherwise, whether or not a handler was found.
int osip_transaction_execute(osip_transaction_t *tr, osip_event_t *evt)
{
    if (evt == nullptr)
        return 1;
    if (evt->type == KILL_TRANSACTION) {
        // A kill carries nothing the transaction owns.
        free(evt);
        return 0;
    }
    // The state is read afresh for each event: a TIMEOUT_E queued behind a final response meets a
    // completed transaction, finds no row and is dropped.
    if (tr != nullptr &&
        fsm_callmethod(evt->type, tr->state, fsm_of_kind(tr->ctx_type), evt, tr) == 0) {
        // The handler kept or freed the message; only the record is ours.
        free(evt);
        return 1;
    }
    // No row: the event is dropped with its message.
    osip_event_free(evt);
    return 1;
}

int osip_ict_execute(osip_t *osip) { return kind_execute(osip, ICT); }
int osip_ist_execute(osip_t *osip) { return kind_execute(osip, IST); }
int osip_nict_execute(osip_t *osip) { return kind_execute(osip, NICT); }
int osip_nist_execute(osip_t *osip) { return kind_execute(osip, NIST); }

// The order matters for events queued by callbacks: one that a client callback puts on a server
// transaction runs in this same call, while one that a server callback puts on a client
// transaction waits for the next.
void osip_transaction_loop(osip_t *osip)
{
    osip_ict_execute(osip);
    osip_nict_execute(osip);
    osip_ist_execute(osip);
    osip_nist_execute(osip);
}

// The lock functions do nothing and report success, so they keep no other thread out; callers must
// arrange that themselves.
int osip_ict_lock(osip_t *) { return 0; }
int osip_ict_unlock(osip_t *) { return 0; }
int osip_ist_lock(osip_t *) { return 0; }
int osip_ist_unlock(osip_t *) { return 0; }
int osip_nict_lock(osip_t *) { return 0; }
int osip_nict_unlock(osip_t *) { return 0; }
int osip_nist_lock(osip_t *) { return 0; }
int osip_nist_unlock(osip_t *) { return 0; }

// ---------------------------------------------------------------- tables

osip_statemachine_t *__osip_fsm_build(const osip_fsm_transition_t *rows, int count)
{
    // Copies the rows to the heap in the given order, which is the order in which fsm_callmethod
    // searches them.
    osip_statemachine_t *fsm = static_cast<osip_statemachine_t *>(calloc(1, sizeof(osip_statemachine_t)));
    if (fsm == nullptr)
        return nullptr;
    fsm->transitions = new_list();
    if (fsm->transitions == nullptr) {
        free(fsm);
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        osip_fsm_transition_t *row = static_cast<osip_fsm_transition_t *>(malloc(sizeof(*row)));
        // The new row is not in the list on either failure, so it is freed apart from the table;
        // free accepts the null of a failed malloc.
        if (row == nullptr || osip_list_add(fsm->transitions, row, -1) < 0) {
            free(row);
            __osip_fsm_free(fsm);
            return nullptr;
        }
        *row = rows[i];
    }
    return fsm;
}

void __osip_fsm_free(osip_statemachine_t *fsm)
{
    if (fsm == nullptr)
        return;
    // Each row was allocated singly by __osip_fsm_build, so plain free is the right release for
    // it.
    osip_list_special_free(fsm->transitions, free);
    free(fsm);
}

} // extern "C"
