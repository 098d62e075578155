// Transactions, events and the transaction layer context.
//
// Ownership: an osip_event owns its message until a state-table handler
// keeps it in the transaction (initial request, last response, ACK) or frees
// it. A transaction stays in the list of its kind until the user agent takes
// it out with osip_remove_transaction and frees it with osip_transaction_free2.
//
// Callbacks run inside the passes; they may create, queue or remove
// transactions, but never free one (the user agent frees them later).
//
// The four lists change only through the stack (osip_transaction_init,
// osip_remove_transaction and the __osip_add/remove functions), and a
// transaction's state only through the handlers or
// __osip_transaction_set_state: the context's index of its transactions
// follows those, not edits made to the records behind its back.
//
// Timer expiries are milliseconds on the monotonic clock (gw_now_ms), held in
// 64 bits; OSIP_TIMER_OFF marks a timer that is not running.
#ifndef OSIP2_OSIP_TRANSACTION_H
#define OSIP2_OSIP_TRANSACTION_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "osip_message.h"

// ---------------------------------------------------------------- numbers

typedef enum osip_transaction_kind {
    ICT = 0,  // INVITE client
    IST = 1,  // INVITE server
    NICT = 2, // non-INVITE client
    NIST = 3, // non-INVITE server
} osip_fsm_type_t;
typedef osip_fsm_type_t osip_transaction_kind_t;
#define OSIP_TRANSACTION_KINDS 4

typedef enum osip_transaction_state {
    ICT_PRE_CALLING = 0,
    ICT_CALLING = 1,
    ICT_PROCEEDING = 2,
    ICT_COMPLETED = 3,
    ICT_TERMINATED = 4,

    IST_PRE_PROCEEDING = 5,
    IST_PROCEEDING = 6,
    IST_COMPLETED = 7,
    IST_CONFIRMED = 8,
    IST_TERMINATED = 9,

    NICT_PRE_TRYING = 10,
    NICT_TRYING = 11,
    NICT_PROCEEDING = 12,
    NICT_COMPLETED = 13,
    NICT_TERMINATED = 14,

    NIST_PRE_TRYING = 15,
    NIST_TRYING = 16,
    NIST_PROCEEDING = 17,
    NIST_COMPLETED = 18,
    NIST_TERMINATED = 19,

    DIALOG_EARLY = 20,
    DIALOG_CONFIRMED = 21,
} osip_transaction_state_t;

typedef enum osip_event_type {
    TIMEOUT_A = 0, // INVITE client
    TIMEOUT_B = 1,
    TIMEOUT_D = 2,
    TIMEOUT_E = 3, // non-INVITE client
    TIMEOUT_F = 4,
    TIMEOUT_K = 5,
    TIMEOUT_G = 6, // INVITE server
    TIMEOUT_H = 7,
    TIMEOUT_I = 8,
    TIMEOUT_J = 9, // non-INVITE server (also its lifetime without a final response)

    RCV_REQINVITE = 10,
    RCV_REQACK = 11,
    RCV_REQUEST = 12,
    RCV_STATUS_1XX = 13,
    RCV_STATUS_2XX = 14,
    RCV_STATUS_3456XX = 15, // and any status outside 100-299

    SND_REQINVITE = 16,
    SND_REQACK = 17,
    SND_REQUEST = 18,
    SND_STATUS_1XX = 19,
    SND_STATUS_2XX = 20,
    SND_STATUS_3456XX = 21,

    KILL_TRANSACTION = 22,
    UNKNOWN_EVT = 23,
} osip_event_type_t;

#define EVT_IS_RCV(type) ((type) >= RCV_REQINVITE && (type) <= RCV_STATUS_3456XX)
#define EVT_IS_SND(type) ((type) >= SND_REQINVITE && (type) <= SND_STATUS_3456XX)
#define EVT_IS_MSG(type) ((type) >= RCV_REQINVITE && (type) <= SND_STATUS_3456XX)

typedef enum osip_message_callback_index {
    // INVITE client
    OSIP_ICT_INVITE_SENT = 0,
    OSIP_ICT_INVITE_SENT_AGAIN = 1,
    OSIP_ICT_ACK_SENT = 2,
    OSIP_ICT_ACK_SENT_AGAIN = 3,
    OSIP_ICT_STATUS_1XX_RECEIVED = 4,
    OSIP_ICT_STATUS_2XX_RECEIVED = 5,
    OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN = 6, // never raised
    OSIP_ICT_STATUS_3XX_RECEIVED = 7,
    OSIP_ICT_STATUS_4XX_RECEIVED = 8,
    OSIP_ICT_STATUS_5XX_RECEIVED = 9,
    OSIP_ICT_STATUS_6XX_RECEIVED = 10,
    OSIP_ICT_STATUS_3456XX_RECEIVED_AGAIN = 11,

    // INVITE server
    OSIP_IST_INVITE_RECEIVED = 12,
    OSIP_IST_INVITE_RECEIVED_AGAIN = 13,
    OSIP_IST_ACK_RECEIVED = 14,
    OSIP_IST_ACK_RECEIVED_AGAIN = 15,
    OSIP_IST_STATUS_1XX_SENT = 16,
    OSIP_IST_STATUS_2XX_SENT = 17,
    OSIP_IST_STATUS_2XX_SENT_AGAIN = 18, // never raised
    OSIP_IST_STATUS_3XX_SENT = 19,
    OSIP_IST_STATUS_4XX_SENT = 20,
    OSIP_IST_STATUS_5XX_SENT = 21,
    OSIP_IST_STATUS_6XX_SENT = 22,
    OSIP_IST_STATUS_3456XX_SENT_AGAIN = 23,

    // non-INVITE client
    OSIP_NICT_REGISTER_SENT = 24,
    OSIP_NICT_BYE_SENT = 25,
    OSIP_NICT_OPTIONS_SENT = 26,
    OSIP_NICT_INFO_SENT = 27,
    OSIP_NICT_CANCEL_SENT = 28,
    OSIP_NICT_NOTIFY_SENT = 29,
    OSIP_NICT_SUBSCRIBE_SENT = 30,
    OSIP_NICT_UNKNOWN_REQUEST_SENT = 31,
    OSIP_NICT_REQUEST_SENT_AGAIN = 32,
    OSIP_NICT_STATUS_1XX_RECEIVED = 33,
    OSIP_NICT_STATUS_2XX_RECEIVED = 34,
    OSIP_NICT_STATUS_2XX_RECEIVED_AGAIN = 35, // never raised
    OSIP_NICT_STATUS_3XX_RECEIVED = 36,
    OSIP_NICT_STATUS_4XX_RECEIVED = 37,
    OSIP_NICT_STATUS_5XX_RECEIVED = 38,
    OSIP_NICT_STATUS_6XX_RECEIVED = 39,
    OSIP_NICT_STATUS_3456XX_RECEIVED_AGAIN = 40, // never raised

    // non-INVITE server
    OSIP_NIST_REGISTER_RECEIVED = 41,
    OSIP_NIST_BYE_RECEIVED = 42,
    OSIP_NIST_OPTIONS_RECEIVED = 43,
    OSIP_NIST_INFO_RECEIVED = 44,
    OSIP_NIST_CANCEL_RECEIVED = 45,
    OSIP_NIST_NOTIFY_RECEIVED = 46,
    OSIP_NIST_SUBSCRIBE_RECEIVED = 47,
    OSIP_NIST_UNKNOWN_REQUEST_RECEIVED = 48,
    OSIP_NIST_REQUEST_RECEIVED_AGAIN = 49,
    OSIP_NIST_STATUS_1XX_SENT = 50,
    OSIP_NIST_STATUS_2XX_SENT = 51,
    OSIP_NIST_STATUS_2XX_SENT_AGAIN = 52,
    OSIP_NIST_STATUS_3XX_SENT = 53,
    OSIP_NIST_STATUS_4XX_SENT = 54,
    OSIP_NIST_STATUS_5XX_SENT = 55,
    OSIP_NIST_STATUS_6XX_SENT = 56,
    OSIP_NIST_STATUS_3456XX_SENT_AGAIN = 57,

    OSIP_MESSAGE_CALLBACK_COUNT = 58,
} osip_message_callback_type_t;

// ---------------------------------------------------------------- records

struct osip;
struct osip_transaction;

// One event: a message received or to send, a timeout, or a kill.
typedef struct osip_event {
    int type;          // osip_event_type_t
    int transactionid; // 0 until queued on a transaction or one is made for it
    osip_message_t *sip;
} osip_event_t;

// The event queue of one transaction.
typedef enum osip_fifo_state {
    osip_ok = 0,
    osip_plenty = 1, // full: further events are refused
    osip_empty = 2,
} osip_fifo_state_t;
#define OSIP_MAX_FIFO 1000

typedef struct osip_fifo {
    osip_list_t *queue; // of osip_event_t
    int nb_elt;         // never maintained; use osip_fifo_size
    int state;          // osip_fifo_state_t
    struct osip_transaction *owner; // told of each event queued; null for none
} osip_fifo_t;

// Timers: a length in ms (-1: not used or stopped for good) and an expiry on
// the monotonic clock (OSIP_TIMER_OFF: not running).
#define OSIP_TIMER_OFF ((int64_t)-1)

// INVITE client context.
typedef struct osip_ict {
    int timer_a_length; // -1 on a reliable transport
    int64_t timer_a_expiry;
    int timer_b_length;
    int64_t timer_b_expiry;
    int timer_d_length;
    int64_t timer_d_expiry;
    char *destination; // owned, or null: the send callback picks the hop
    int port;
} osip_ict_t;

// INVITE server context. The lifetime bounds an INVITE to which nothing
// has been sent, not even a 1xx: it runs from creation and stops with the
// first response; after a 1xx the call may ring until its final response.
//
// Once a 3xx-6xx is sent (completed, then confirmed), the transaction waits
// out timer H or I only to repeat that response and absorb the ACKs: it
// keeps its header copies (what matching reads, the ACK's too) and the
// response as the text sent, as the non-INVITE server does below; a
// received ACK goes to its callback and is not kept (ack stays null).
typedef struct osip_ist {
    int timer_g_length; // -1 on a reliable transport
    int64_t timer_g_expiry;
    int timer_h_length;
    int64_t timer_h_expiry;
    int timer_i_length;
    int64_t timer_i_expiry;
    int lifetime_length; // 64 x T1
    int64_t lifetime_expiry;
    char *final_text; // owned, or null while the records are kept
} osip_ist_t;

// non-INVITE client context.
typedef struct osip_nict {
    int timer_e_length; // -1 on a reliable transport
    int64_t timer_e_expiry;
    int timer_f_length;
    int64_t timer_f_expiry;
    int timer_k_length;
    int64_t timer_k_expiry;
    char *destination; // owned, or null
    int port;
} osip_nict_t;

// non-INVITE server context. The lifetime bounds a transaction that the user
// agent never answers with a final response: it runs from creation and ends
// the transaction while it is still pre-trying, trying or proceeding.
//
// Once completed, the transaction waits out timer J only to answer
// repetitions: it keeps its header copies (what matching reads) and its
// final response as the text that was sent, in place of the request and
// the response records (initial request and last response are then null).
// A repetition reads the text back into a message for the send callback
// and the callbacks, and frees it after.
typedef struct osip_nist {
    int timer_j_length;
    int64_t timer_j_expiry;
    int lifetime_length; // 64 x T1
    int64_t lifetime_expiry;
    char *final_text; // owned, or null while the records are kept
} osip_nist_t;

typedef struct osip_transaction {
    void *your_instance;
    int transactionid;
    osip_fifo_t *transactionff;

    osip_via_t *topvia;
    osip_from_t *from;
    osip_to_t *to;
    osip_call_id_t *callid;
    osip_cseq_t *cseq;

    osip_message_t *orig_request;
    osip_message_t *last_response;
    osip_message_t *ack;

    int state; // osip_transaction_state_t

    time_t birth_time;     // wall clock, for texts only
    time_t completed_time; // never set

    int in_socket;
    int out_socket;

    struct osip *config; // the owning context
    int ctx_type;        // osip_fsm_type_t

    osip_ict_t *ict_context;
    osip_ist_t *ist_context;
    osip_nict_t *nict_context;
    osip_nist_t *nist_context;
} osip_transaction_t;

typedef void (*osip_message_cb_t)(int type, osip_transaction_t *tr, osip_message_t *sip);
typedef void (*osip_kill_transaction_cb_t)(int type, osip_transaction_t *tr);
typedef void (*osip_transport_error_cb_t)(int type, osip_transaction_t *tr, int error);
// (transaction, message, host or null, port, out socket): 0 when sent.
typedef int (*osip_send_message_cb_t)(osip_transaction_t *tr, osip_message_t *sip, char *host, int port,
                                      int out_socket);

// Where one executor pass stands in its list (internal to the stack).
typedef struct osip_exec_walk {
    int kind;
    osip_list_node_t *at;     // node being run; null once a callback removed it
    osip_list_node_t *before; // node before it; null at the head
    struct osip_exec_walk *outer;
} osip_exec_walk_t;

// The transaction layer's context.
typedef struct osip {
    void *application_context;
    osip_list_t *osip_ict_transactions;
    osip_list_t *osip_ist_transactions;
    osip_list_t *osip_nict_transactions;
    osip_list_t *osip_nist_transactions;
    osip_list_t *reserved; // always null

    osip_message_cb_t msg_callbacks[OSIP_MESSAGE_CALLBACK_COUNT];
    osip_kill_transaction_cb_t kill_callbacks[OSIP_TRANSACTION_KINDS];
    osip_transport_error_cb_t tp_error_callbacks[OSIP_TRANSACTION_KINDS];
    osip_send_message_cb_t cb_send_message;

    // Internal. The index of the transactions (osip_index.h); null when
    // there is none and the lists are walked.
    void *index;
    // The list walks under way, innermost first: removing a transaction
    // moves them off its node.
    osip_exec_walk_t *exec_walks;
    // Changes of the INVITE server list, and the last one the wait reported.
    unsigned ist_changes;
    unsigned ist_changes_logged;
} osip_t;

// State tables.
typedef void (*osip_fsm_handler_t)(osip_transaction_t *tr, osip_event_t *evt);
typedef struct osip_fsm_transition {
    int state;
    int type;
    osip_fsm_handler_t method;
} osip_fsm_transition_t;

typedef struct osip_statemachine {
    osip_list_t *transitions; // of osip_fsm_transition_t, searched in order
} osip_statemachine_t;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- context

int osip_init(osip_t **osip);
void osip_release(osip_t *osip);
void osip_set_application_context(osip_t *osip, void *pointer);
void *osip_get_application_context(osip_t *osip);

void osip_set_cb_send_message(osip_t *osip, osip_send_message_cb_t cb);
int osip_set_message_callback(osip_t *osip, int type, osip_message_cb_t cb);
int osip_set_kill_transaction_callback(osip_t *osip, int type, osip_kill_transaction_cb_t cb);
int osip_set_transport_error_callback(osip_t *osip, int type, osip_transport_error_cb_t cb);

// Raised by the handlers; the context is the transaction's owner. An index
// out of range or an unset callback does nothing.
void __osip_message_callback(int type, osip_transaction_t *tr, osip_message_t *sip);
void __osip_kill_transaction_callback(int type, osip_transaction_t *tr);
void __osip_transport_error_callback(int type, osip_transaction_t *tr, int error);

// ---------------------------------------------------------------- events

osip_event_t *__osip_event_new(int type, int transactionid);
// Parses a received NUL-terminated datagram; null when it is no message.
osip_event_t *osip_parse(const char *buf);
// Wraps a message to send; null for no message, an incomplete request or no
// memory. The event owns the message.
osip_event_t *osip_new_outgoing_sipmessage(osip_message_t *sip);
int evt_set_type_incoming_sipmessage(const osip_message_t *sip);
int evt_set_type_outgoing_sipmessage(const osip_message_t *sip);
// Frees the message and the event; null allowed.
void osip_event_free(osip_event_t *event);

// ---------------------------------------------------------------- event queue

int osip_fifo_init(osip_fifo_t **ff);
// -1 (nothing queued, the event stays the caller's) when full.
int osip_fifo_add(osip_fifo_t *ff, void *element);
int osip_fifo_insert(osip_fifo_t *ff, void *element);
int osip_fifo_size(osip_fifo_t *ff);
// The first event, removed, or null.
void *osip_fifo_tryget(osip_fifo_t *ff);
// Frees the queue, not the events in it.
void osip_fifo_free(osip_fifo_t *ff);

// ---------------------------------------------------------------- transactions of the context

// 0 when a transaction was found and the event queued on it; -1 otherwise,
// the event then still belongs to the caller.
int osip_find_transaction_and_add_event(osip_t *osip, osip_event_t *evt);
osip_transaction_t *osip_find_transaction(osip_t *osip, osip_event_t *evt);
osip_transaction_t *__osip_find_transaction(osip_t *osip, osip_event_t *evt, int consume);
osip_transaction_t *osip_transaction_find(osip_list_t *transactions, osip_event_t *evt);
// A new server or client transaction for a request event (not queued).
osip_transaction_t *osip_create_transaction(osip_t *osip, osip_event_t *evt);
int osip_remove_transaction(osip_t *osip, osip_transaction_t *tr);

int __osip_add_ict(osip_t *osip, osip_transaction_t *tr);
int __osip_add_ist(osip_t *osip, osip_transaction_t *tr);
int __osip_add_nict(osip_t *osip, osip_transaction_t *tr);
int __osip_add_nist(osip_t *osip, osip_transaction_t *tr);
int __osip_remove_ict_transaction(osip_t *osip, osip_transaction_t *tr);
int __osip_remove_ist_transaction(osip_t *osip, osip_transaction_t *tr);
int __osip_remove_nict_transaction(osip_t *osip, osip_transaction_t *tr);
int __osip_remove_nist_transaction(osip_t *osip, osip_transaction_t *tr);

// Run the queued events of every transaction of one kind; 0.
int osip_ict_execute(osip_t *osip);
int osip_ist_execute(osip_t *osip);
int osip_nict_execute(osip_t *osip);
int osip_nist_execute(osip_t *osip);
// All four, in the main loop's order: ICT, NICT, IST, NIST.
void osip_transaction_loop(osip_t *osip);
// Runs one event and frees its record; 0 for a kill event, 1 otherwise.
int osip_transaction_execute(osip_transaction_t *tr, osip_event_t *evt);
int fsm_callmethod(int type, int state, osip_statemachine_t *fsm, void *event, void *transaction);

// Locks: one thread, nothing to lock.
int osip_ict_lock(osip_t *osip);
int osip_ict_unlock(osip_t *osip);
int osip_ist_lock(osip_t *osip);
int osip_ist_unlock(osip_t *osip);
int osip_nict_lock(osip_t *osip);
int osip_nict_unlock(osip_t *osip);
int osip_nist_lock(osip_t *osip);
int osip_nist_unlock(osip_t *osip);

// ---------------------------------------------------------------- transaction record

int osip_transaction_init(osip_transaction_t **transaction, osip_fsm_type_t ctx_type, osip_t *osip,
                          osip_message_t *request);
int osip_transaction_free(osip_transaction_t *transaction);
int osip_transaction_free2(osip_transaction_t *transaction);
// Stamps and queues the event; 0 also when the full queue refused it (the
// event is then freed with its message). -1 when either is null.
int osip_transaction_add_event(osip_transaction_t *transaction, osip_event_t *evt);
int osip_transaction_set_your_instance(osip_transaction_t *transaction, void *instance);
void *osip_transaction_get_your_instance(osip_transaction_t *transaction);
int __osip_transaction_set_state(osip_transaction_t *transaction, int state);
int osip_transaction_set_in_socket(osip_transaction_t *transaction, int sock);
int osip_transaction_set_out_socket(osip_transaction_t *transaction, int sock);
// Borrowed host and port of a client transaction; -1 with null and 0 otherwise.
int osip_transaction_get_destination(osip_transaction_t *transaction, char **ip, int *port);

// The status of the last response the transaction received or sent, also
// when a server transaction keeps it only as text; 0 before any.
int osip_transaction_last_status(const osip_transaction_t *transaction);

int __osip_transaction_matching_response_osip_to_xict_17_1_3(osip_transaction_t *tr,
                                                             osip_message_t *response);
int __osip_transaction_matching_request_osip_to_xist_17_2_3(osip_transaction_t *tr,
                                                            osip_message_t *request);

// ---------------------------------------------------------------- helpers of the handlers

// The response address from the response's first Via: maddr (multicast only),
// else received, else the sent-by host; rport's value, else the Via port,
// else 5060. host is borrowed from the message. -1 without Via or for a port
// outside 1-65535.
int __osip_response_destination(const osip_message_t *response, char **host, int *port);
// A client transaction's destination from the request's first Route: a new
// copy of the Route URI's host and its port (5060 without one); without a
// Route, null and 5060. -1 when memory runs out.
int __osip_route_destination(const osip_message_t *request, char **host, int *port);
// Status classes: index for 300-399, +1 for 400-499, +2 for 500-599, +3 else.
int __osip_status_class_offset(int status_code);
// Hands the message to the send callback with a client transaction's
// destination (ICT or NICT); the send callback's result, -1 without one.
int __osip_transaction_snd_request(osip_transaction_t *tr, osip_message_t *sip);
// Hands a response to the send callback with its response address; -1
// without a usable address or send callback.
int __osip_transaction_snd_response(osip_transaction_t *tr, osip_message_t *response);
// The transport-error path: transport-error callback, the kind's terminated
// state, terminated callback.
void __osip_transaction_transport_error(osip_transaction_t *tr, int error);
// Non-zero when the first Via of the message names a reliable transport (TCP...).
int __osip_message_is_reliable(const osip_message_t *sip);
// A completed server transaction's final response as the text it was sent
// in, in place of the request and response records, which are freed: the
// text (owned by the caller), or null with the records kept when the text
// would not read back or memory runs out.
char *__osip_transaction_final_as_text(osip_transaction_t *tr);
// A message read back from a text this side printed, with that text as its
// printed form, so that it goes out again byte for byte; null when the text
// does not parse or memory runs out.
osip_message_t *__osip_message_read_back(const char *text);
// Sends the final response again, from its record or read back from the
// kept text (then freed after), and raises callback_of(status) once sent;
// a refused send takes the transport-error path. Nothing without either.
void __osip_transaction_resend_final(osip_transaction_t *tr, const char *text, int (*callback_of)(int status));
// Index 24-31 (client) or 41-48 (server) by the request's method.
int __osip_nict_sent_callback_of(const osip_message_t *request);
int __osip_nist_received_callback_of(const osip_message_t *request);

// ---------------------------------------------------------------- timers

extern int retransmit_t1;     // T1, ms
extern int retransmit_t2;     // T2, ms
extern int invite_ts_exp;     // timer B
extern int non_invite_ts_exp; // timer F

void set_osip_timer_value(int t1, int t2, int non_invite_exp, int invite_exp);
// *expiry = now + ms on the monotonic clock.
void add_gettimeofday(int64_t *expiry, int ms);
// Takes the candidate into *lower when it runs and is earlier.
void min_timercmp(int64_t *lower, int64_t candidate);
// Due when running and now is strictly later than the expiry.
int osip_timer_is_due(int64_t expiry, int64_t now);
// Stops a lifetime that is due and gives 1; 0 while it is not (a timeout
// queued before the transaction was answered).
int __osip_lifetime_ends(int64_t *expiry);
// Time until the next timer is due; 0 while any transaction has a queued event.
void osip_timers_gettimeout(osip_t *osip, struct timeval *lower);
void osip_timers_ict_execute(osip_t *osip);
void osip_timers_ist_execute(osip_t *osip);
void osip_timers_nict_execute(osip_t *osip);
void osip_timers_nist_execute(osip_t *osip);

osip_event_t *__osip_ict_need_timer_a_event(osip_ict_t *ict, int state, int transactionid);
osip_event_t *__osip_ict_need_timer_b_event(osip_ict_t *ict, int state, int transactionid);
osip_event_t *__osip_ict_need_timer_d_event(osip_ict_t *ict, int state, int transactionid);
osip_event_t *__osip_nict_need_timer_e_event(osip_nict_t *nict, int state, int transactionid);
osip_event_t *__osip_nict_need_timer_f_event(osip_nict_t *nict, int state, int transactionid);
osip_event_t *__osip_nict_need_timer_k_event(osip_nict_t *nict, int state, int transactionid);
osip_event_t *__osip_ist_need_timer_g_event(osip_ist_t *ist, int state, int transactionid);
osip_event_t *__osip_ist_need_timer_h_event(osip_ist_t *ist, int state, int transactionid);
osip_event_t *__osip_ist_need_timer_i_event(osip_ist_t *ist, int state, int transactionid);
osip_event_t *__osip_nist_need_timer_j_event(osip_nist_t *nist, int state, int transactionid);
// The lifetime of an unanswered server transaction (event TIMEOUT_J).
osip_event_t *__osip_nist_need_lifetime_event(osip_nist_t *nist, int state, int transactionid);
// The lifetime of an INVITE to which nothing has been sent (event TIMEOUT_H).
osip_event_t *__osip_ist_need_lifetime_event(osip_ist_t *ist, int state, int transactionid);

// ---------------------------------------------------------------- contexts and tables

int __osip_ict_init(osip_ict_t **ict, osip_t *osip, osip_message_t *invite);
int __osip_ict_free(osip_ict_t *ict);
int osip_ict_set_destination(osip_ict_t *ict, char *destination, int port);
int __osip_ist_init(osip_ist_t **ist, osip_t *osip, osip_message_t *invite);
int __osip_ist_free(osip_ist_t *ist);
int __osip_nict_init(osip_nict_t **nict, osip_t *osip, osip_message_t *request);
int __osip_nict_free(osip_nict_t *nict);
int osip_nict_set_destination(osip_nict_t *nict, char *destination, int port);
int __osip_nist_init(osip_nist_t **nist, osip_t *osip, osip_message_t *request);
int __osip_nist_free(osip_nist_t *nist);

// Builds a table from rows; null when memory runs out.
osip_statemachine_t *__osip_fsm_build(const osip_fsm_transition_t *rows, int count);
void __osip_fsm_free(osip_statemachine_t *fsm);

int __ict_load_fsm(void);
int __ict_unload_fsm(void);
osip_statemachine_t *__ict_get_fsm(void);
int __ist_load_fsm(void);
int __ist_unload_fsm(void);
osip_statemachine_t *__ist_get_fsm(void);
int __nict_load_fsm(void);
int __nict_unload_fsm(void);
osip_statemachine_t *__nict_get_fsm(void);
int __nist_load_fsm(void);
int __nist_unload_fsm(void);
osip_statemachine_t *__nist_get_fsm(void);

// non-INVITE client handlers.
void nict_snd_request(osip_transaction_t *nict, osip_event_t *evt);
void nict_rcv_1xx(osip_transaction_t *nict, osip_event_t *evt);
void nict_rcv_23456xx(osip_transaction_t *nict, osip_event_t *evt);
void osip_nict_timeout_e_event(osip_transaction_t *nict, osip_event_t *evt);
void osip_nict_timeout_f_event(osip_transaction_t *nict, osip_event_t *evt);
void osip_nict_timeout_k_event(osip_transaction_t *nict, osip_event_t *evt);

// non-INVITE server handlers.
void nist_rcv_request(osip_transaction_t *nist, osip_event_t *evt);
void nist_snd_1xx(osip_transaction_t *nist, osip_event_t *evt);
void nist_snd_23456xx(osip_transaction_t *nist, osip_event_t *evt);
void osip_nist_timeout_j_event(osip_transaction_t *nist, osip_event_t *evt);
void osip_nist_timeout_lifetime_event(osip_transaction_t *nist, osip_event_t *evt);

#ifdef __cplusplus
}
#endif

#endif
