// Datagrams on the SIP socket: the whole receive path (unscrambling, spam
// filter, STUN answers, parsing, the repetition filters, the transaction
// layer and the user agent's handlers) over loopback. The first byte picks
// the scrambler the datagram is read with.
#include <regex.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_phone.h"
#include "gw_clock.h"

namespace {

struct Rig {
    app a;
    phone p;
    alias *al = nullptr;
    int peer = -1;
    sockaddr_in to;
};

Rig *setup()
{
    gw_clock_fake(1000000);
    auto *r = new Rig();
    regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB);
    fuzz_phone(&r->a, &r->p, false);
    r->p.registrar = strdup("127.0.0.1:9");
    group *g = group_create(&r->p);
    r->al = fuzz_account(g);
    r->al->expires = 60;
    klist_push(&r->p.groups, g);
    r->peer = fuzz_sip_peer(&r->a, &r->p, &r->to);
    phone_stun(&r->p); // a Binding Request, so that answers can match
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig *r = setup();
    if (size < 1 || size > 65600)
        return 0;
    const uint8_t mode = data[0];
    gi_fast_crypt = mode == 1;
    gi_rc4_crypt = mode == 2;
    gi_et263_crypt = 0;
    gi_avs_crypt = mode == 3;
    gi_n2c_crypt = mode == 4;
    gi_spam_filter = (mode & 0x80) != 0;
    // Keep an account's REGISTER in flight so that answers find it.
    if (!static_cast<contact *>(klist_first(&r->al->contacts))->reg_trans)
        alias_register_send(r->al, nullptr, static_cast<contact *>(klist_first(&r->al->contacts)));
    sendto(r->peer, data + 1, size - 1, 0, reinterpret_cast<sockaddr *>(&r->to), sizeof r->to);
    ksock *e = ksock_find(&r->a.socks, r->p.sip_sock);
    transport_recv(e);
    osip_nict_execute(r->p.osip);
    osip_nist_execute(r->p.osip);
    phone_trans_remove(&r->p);
    gw_clock_advance(600);
    osip_timers_nict_execute(r->p.osip);
    osip_timers_nist_execute(r->p.osip);
    ktimer_run(&r->a.timers);
    // Drop what the phone queued.
    while (ksock_send_one(e) == 0 && e->send_queue.count > 0) {
    }
    fuzz_drain(r->peer);
    return 0;
}
