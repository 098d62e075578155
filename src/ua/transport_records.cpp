// The transport's records: answers kept for repetition and messages
// remembered to be recognised again.
#include "transport.h"
#include "transport_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "avscrypt.h"
#include "et263_encrypt.h"
#include "fastcrypt.h"
#include "gw_clock.h"
#include "log.h"
#include "n2c_crypt.h"
#include "phone.h"
#include "rc4.h"
#include "relay.h"
#include <string>

#include "resolv.h"
#include "sipmsg.h"
#include "stun.h"
#include "voscrypt.h"
#include "options.h"

namespace {

// Splits the deadline into whole seconds and leftover microseconds so that each half fits its
// int32_t field; expiry_us joins them again. With the clock at 5250000 us and seconds = 10, t is
// 15250000, which gives exp_sec 15 and exp_usec 250000.
void set_expiry(resend_msg *m, int seconds)
{
    // Widening seconds first keeps the product in 64 bits; as a 32-bit int it would overflow from
    // 2148 seconds on.
    int64_t t = gw_now_us() + static_cast<int64_t>(seconds) * 1000000;
    m->exp_sec = static_cast<int32_t>(t / 1000000);
    m->exp_usec = static_cast<int32_t>(t % 1000000);
}

// The rest of both creates: m marked created, keeping a copy of msg for
// host:port until seconds from now; null (m freed) when msg is not copied.
resend_msg *keep(resend_msg *m, osip_message_t *msg, const char *host, int port, app *a, int seconds)
{
    m->hdr.magic = OBJ_MAGIC_CREATED;
    // A null msg is accepted and leaves the record without a message; the comparators that look at
    // m->msg then report no match. When the copy fails, the record holds no host yet, so freeing m
    // alone is enough.
    if (msg && osip_message_clone(msg, &m->msg) != 0) {
        free(m);
        return nullptr;
    }
    m->host = host ? strdup(host) : nullptr;
    m->port = port;
    m->app = a;
    set_expiry(m, seconds);
    return m;
}

// The rest of both destroys.
int release(resend_msg *m)
{
    // The copy and the host belong to the record. Both go before obj_release, because m must not
    // be touched after that call.
    osip_message_free(m->msg);
    free(m->host);
    m->msg = nullptr;
    m->host = nullptr;
    return obj_release(m);
}

} // namespace

// ---------------------------------------------------------------- records

extern "C" int resend_msg_init(resend_msg *m, void *parent)
{
    if (!m)
        return -1;
    obj_header_init(m, "resend_msg", parent, resend_msg_destroy);
    return 0;
}

extern "C" resend_msg *resend_msg_create(void *parent, osip_message_t *msg, const char *host, int port, app *a,
                                         int seconds)
{
    // Zeroed memory matters here: keep leaves m->msg alone when msg is null, and release later
    // frees whatever the field holds.
    resend_msg *m = static_cast<resend_msg *>(calloc(1, sizeof *m));
    if (!m)
        return nullptr;
    resend_msg_init(m, parent);
    return keep(m, msg, host, port, a, seconds);
}

extern "C" int resend_msg_destroy(void *v)
{
    resend_msg *m = static_cast<resend_msg *>(v);
    if (!m)
        return -1;
    klog_red("Destroy resend msg");
    CHECKPOINT();
    return release(m);
}

extern "C" int rerecv_msg_init(rerecv_msg *m, void *parent)
{
    return obj_clear(m, "rerecv_msg", parent, rerecv_msg_destroy) ? 0 : -1;
}

extern "C" rerecv_msg *rerecv_msg_create(void *parent, osip_message_t *msg, const char *host, int port, app *a,
                                         int seconds)
{
    // malloc leaves the fields undefined, so rerecv_msg_init has to run before keep.
    rerecv_msg *m = static_cast<rerecv_msg *>(malloc(sizeof *m));
    if (!m)
        return nullptr;
    rerecv_msg_init(m, parent);
    return keep(m, msg, host, port, a, seconds);
}

extern "C" int rerecv_msg_destroy(void *v) { return v ? release(static_cast<rerecv_msg *>(v)) : -1; }

// The caller keeps its own msg, since the record holds a clone. When the push fails the record is
// on no list, so it is destroyed here.
extern "C" int transport_rerecv_add(phone *p, osip_message_t *msg, const char *host, int port)
{
    if (!p || !msg)
        return -1;
    // The record needs the app later: rerecv_send passes it on to reach the SIP socket.
    app *a = static_cast<app *>(obj_find_parent(p, "app"));
    rerecv_msg *m = rerecv_msg_create(p, msg, host, port, a, 10);
    if (!m)
        return -1;
    if (klist_push(&p->rerecv_list, m) != 0) {
        rerecv_msg_destroy(m);
        return -1;
    }
    return 0;
}
