// Requests to the phone as whole datagrams: the transport, the transaction
// layer and the handlers of incoming INVITEs, re-INVITEs, CANCEL, INFO, BYE,
// OPTIONS, NOTIFY, REFER and MESSAGE, with a line that rings, its gateway on
// mgsim and its UI words read back. An input is one or more datagrams
// separated by three NUL bytes; the first byte sets options (peer-to-peer,
// call waiting, early media, --mode 5, answering the ringing call). The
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
    int peer = -1;
    int ui[2] = {-1, -1};
    sockaddr_in to;
};

Rig *setup()
{
    auto *r = new Rig();
    char dir[] = "/tmp/gwfuzz.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    setenv("GW_ROOT", dir, 1);
    gw_paths_reset();
    const std::string mg = std::string(dir) + "/mg0";
    r->sim.set_formats({"ulaw", "alaw"});
    r->sim.listen_unix(mg);
    r->sim.start();
    mgcli_set_timeout(500);
    fuzz_phone(&r->a, &r->p, true);
    r->p.registrar = strdup("127.0.0.1:9");
    r->p.proxy = strdup("127.0.0.1:9");
    group *g = group_create(&r->p);
    r->l = line_create(g);
    line_set_config(r->l, 1, "/nowhere/.ippui0", "/nowhere/.ippui_cli0", mg.c_str(), 1);
    klist_push(&g->lines, r->l);
    socketpair(AF_UNIX, SOCK_DGRAM, 0, r->ui);
    r->l->ui_fd = r->ui[0];
    ksock_register(&r->a.socks, r->ui[0], ui_trans_send, ui_trans_recv, ui_trans_error, r->l);
    r->l->mgcli = create_mgcli(mg.c_str());
    r->l->mg_info = mg_getinfo(r->l->mgcli);
    line_media_init(r->l);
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
    for (int i = 0; i < n; i++) {
        osip_ict_execute(r->p.osip);
        osip_nict_execute(r->p.osip);
        osip_ist_execute(r->p.osip);
        osip_nist_execute(r->p.osip);
        phone_trans_remove(&r->p);
        ksock_run(&r->a.socks, 0);
        gw_clock_advance(300);
        osip_timers_ict_execute(r->p.osip);
        osip_timers_ist_execute(r->p.osip);
        osip_timers_nict_execute(r->p.osip);
        osip_timers_nist_execute(r->p.osip);
        ktimer_run(&r->a.timers);
    }
}

// Every call and transaction of the input goes, so that inputs do not add up.
void reset(Rig *r)
{
    line *l = r->l;
    if (l->current_call) {
        phone_close_media(&r->p, l->current_call);
        call_destroy(l->current_call);
        l->current_call = nullptr;
    }
    while (call *c = static_cast<call *>(klist_pop(&l->pending_calls))) {
        phone_close_media(&r->p, c);
        call_destroy(c);
    }
    klist_destroy(&l->ct_sessions);
    klist_init(&l->ct_sessions, KLIST_PLAIN, ct_session_destroy, nullptr);
    // Long enough for every transaction to end.
    passes(r, 200);
    char sink[4096];
    while (recv(r->peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    while (recv(r->ui[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    l->state = LS_IDLE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig *r = setup();
    if (size < 1 || size > 65600)
        return 0;
    const uint8_t mode = data[0];
    gi_p2p = mode & 1;
    gi_is_waiting = (mode >> 1) & 1;
    gi_early_media = (mode >> 2) & 1;
    gi_omode = (mode & 8) ? 5 : 0;
    const bool answer = mode & 16;
    r->l->state = (mode & 32) ? LS_CONNECTED : LS_IDLE;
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
        pos = end + sep.size();
    }
    reset(r);
    gi_p2p = gi_is_waiting = gi_early_media = gi_omode = 0;
    return 0;
}
