// The SIP datagram transport: the SIP socket's handlers with scrambling,
// spam, STUN and repetition filters; the stack's send callback; and the
// lists of answers the transport repeats and messages it recognises again.
#ifndef SRC_TRANSPORT_H
#define SRC_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include "app.h"
#include "ksock.h"
#include "obj.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

struct phone;

// An answer kept for repetition (resend_msg) or a message remembered to be
// recognised again (rerecv_msg). Expiry: monotonic clock.
typedef struct resend_msg {
    obj_header hdr;
    osip_message_t *msg; // owned
    char *host;          // owned, or null
    int32_t port;
    app *app;
    int32_t exp_sec;
    int32_t exp_usec;
} resend_msg;
typedef resend_msg rerecv_msg;

extern int g_stun_ok;

int resend_msg_init(resend_msg *m, void *parent);
resend_msg *resend_msg_create(void *parent, osip_message_t *msg, const char *host, int port, app *a, int seconds);
int resend_msg_destroy(void *m);
int rerecv_msg_init(rerecv_msg *m, void *parent);
rerecv_msg *rerecv_msg_create(void *parent, osip_message_t *msg, const char *host, int port, app *a, int seconds);
int rerecv_msg_destroy(void *m);
// Remembers a copy of msg for 10 s on the phone's rerecv list (answered
// INVITEs, ACKs sent for 2xx answers). 0 or -1.
int transport_rerecv_add(struct phone *p, osip_message_t *msg, const char *host, int port);

// The stack's send callback: the message as text to host:port (through the
// relay when there is one), answers kept for repetition.
int sip_send_callback(osip_transaction_t *tr, osip_message_t *sip, char *host, int port, int out_socket);
// The text of a message to send (new, the caller frees it) and the number of
// bytes to send of it; -1 when it cannot be printed.
int sip_message_text(osip_message_t *sip, char **text);
// Queues length bytes of data for host:port on the SIP socket; a host that
// is not dotted is looked up first. 0 or -1.
int sip_send_datagram(app *a, const char *data, int length, const char *host, int port);
int transport_resend(void *entry);
int rerecv_send(void *entry);
int transport_resend_filter(app *a, osip_message_t *sip);
int transport_process_ack(app *a, osip_message_t *ack);
int resend_msg_ack_cmp(void *entry, const void *ack);
int resend_msg_cancel_cmp(void *entry, const void *cancel);
int resend_msg_timeout_cmp(void *entry, const void *app);

// The SIP socket's handlers (context: the app).
int transport_send(ksock *entry);
int transport_recv(ksock *entry);
int transport_error(ksock *entry);
// 1 when the spam expression matches the datagram's start line and
// headers (at most TRANSPORT_SPAM_SPAN bytes of them), else 0.
int transport_spam_filter(const char *text);
#define TRANSPORT_SPAM_SPAN 2048
// How many bytes of the text the spam expression sees.
size_t transport_spam_span(const char *text);
int transport_stun_filter(app *a, const char *data, int length);
int transport_rerecv_filter(app *a, osip_message_t *sip);
// The parser reads a datagram as text, so a telephone-event body (4 binary
// bytes, NUL among them) is taken again from the datagram's bytes after the
// header block, at most Content-Length of them. 0.
int transport_binary_body(osip_message_t *sip, const char *data, int length);
int rerecv_msg_timeout_cmp(void *entry, const void *key);
int rerecv_msg_inv_resp_cmp(void *entry, const void *sip);
int rerecv_msg_inv_cmp(void *entry, const void *sip);

#ifdef __cplusplus
}

#include <string>

// A message text as it may be logged: MESSAGE and INFO requests without
// their body (SMS texts, keyed digits), the response and cnonce of digest
// credentials masked.
std::string transport_loggable(const char *text);
#endif

#endif
