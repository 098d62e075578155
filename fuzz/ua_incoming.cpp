// Requests to the phone as whole datagrams: the transport, the transaction
// layer and the handlers of incoming INVITEs, re-INVITEs, CANCEL, INFO, BYE,
// OPTIONS, NOTIFY, REFER and MESSAGE, with a line that rings, its gateway on
// mgsim and its UI words read back. An input is one or more datagrams
// separated by three NUL bytes; the first byte sets options (peer-to-peer,
// call waiting, early media, --mode 5, answering the ringing call, a line
// connected already, a gateway that refuses channels or their settings). The
// random generator starts from the same seed for every input, so the tags
// the phone gives are the same each time.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz_phone.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "gw_random.h"
#include "mgsim.h"

namespace {

struct Rig {
    app a;
    phone p;
    line *l = nullptr;
    mgsim::Sim sim;
    int mg_base = -1; // the gateway's connections between inputs
    int peer = -1;
    int ui[2] = {-1, -1};
    sockaddr_in to;
};

Rig *setup()
{
    auto *r = new Rig();
    const std::string mg = fuzz_root_with_gateway(r->sim, 500);
    fuzz_phone(&r->a, &r->p, true);
    r->p.registrar = strdup("127.0.0.1:9");
    r->p.proxy = strdup("127.0.0.1:9");
    group *g = group_create(&r->p);
    r->l = fuzz_line(&r->a, g, mg.c_str(), r->ui);
    alias *al = fuzz_account(g);
    al->proxy = strdup("127.0.0.1:9");
    al->forward_number = strdup("");
    klist_push(&r->p.groups, g);
    r->l->call_alias = al;
    r->peer = fuzz_sip_peer(&r->a, &r->p, &r->to);
    gw_clock_fake(1000000);
    return r;
}

void passes(Rig *r, int n)
{
    for (int i = 0; i < n; i++)
        fuzz_pass(&r->a, &r->p, 300);
}

// Every call and transaction of the input goes, so that inputs do not add up.
void reset(Rig *r)
{
    fuzz_drop_calls(&r->p, r->l);
    // A few retransmissions first.
    passes(r, 8);
    fuzz_drop_transactions(&r->a, &r->p);
    fuzz_drain(r->peer);
    fuzz_drain(r->ui[1]);
    r->sim.clear_records();
    r->sim.clear_faults();
    fuzz_check_sessions(r->mg_base, [r] { return r->sim.connections(); });
    r->l->state = LS_IDLE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reset of a rig without calls fixes what is open between inputs.
    static Rig *r = [] {
        Rig *n = setup();
        reset(n);
        return n;
    }();
    if (size < 1 || size > 65600)
        return 0;
    const uint8_t mode = data[0];
    gi_p2p = mode & 1;
    gi_is_waiting = (mode >> 1) & 1;
    gi_early_media = (mode >> 2) & 1;
    gi_omode = (mode & 8) ? 5 : 0;
    const bool answer = mode & 16;
    r->l->state = (mode & 32) ? LS_CONNECTED : LS_IDLE;
    // The gateway refuses new channels or their settings.
    if (mode & 64)
        r->sim.fault(MG_OP_OPEN_CHANNEL, mgsim::Fault::Refuse, "no");
    if (mode & 128)
        r->sim.fault(MG_OP_SET_CHANNEL, mgsim::Fault::Refuse, "no");
    gw_random_seed_for_test(7);
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string sep("\0\0\0", 3);
    size_t pos = 0;
    while (pos <= input.size()) {
        size_t end = input.find(sep, pos);
        if (end == std::string::npos)
            end = input.size();
        if (end > pos)
            sendto(r->peer, input.data() + pos, end - pos, 0, reinterpret_cast<sockaddr *>(&r->to), sizeof r->to);
        ksock *e = ksock_find(&r->a.socks, r->p.sip_sock);
        transport_recv(e);
        passes(r, 2);
        if (answer && r->l->current_call && r->l->current_call->inv_trans)
            phone_connect(&r->p, r->l);
        passes(r, 1);
        fuzz_check_calls(r->l);
        pos = end + sep.size();
    }
    reset(r);
    gi_p2p = gi_is_waiting = gi_early_media = gi_omode = 0;
    return 0;
}
