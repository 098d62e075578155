// What the user agent's fuzz rigs build alike: the phone in its app, an
// account with one number, and the SIP socket with a peer on loopback.
// Header only: every .cpp here is a target of its own.
#ifndef FUZZ_FUZZ_PHONE_H
#define FUZZ_FUZZ_PHONE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "gw_clock.h"
#include "gw_paths.h"

#include "sipagent.h"

// The app's frame and the phone in it, bound to the stack; with lines, the
// lines module's table and stack handlers too.
// A private root for one fuzz process and the media gateway stand-in on its
// line 0 socket; gives that socket's path.
template <class Sim> std::string fuzz_root_with_gateway(Sim &sim, int timeout_ms)
{
    char dir[] = "/tmp/gwfuzz.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    setenv("GW_ROOT", dir, 1);
    gw_paths_reset();
    const std::string mg = std::string(dir) + "/mg0";
    sim.set_formats({"ulaw", "alaw"});
    sim.listen_unix(mg);
    sim.start();
    mgcli_set_timeout(timeout_ms);
    return mg;
}

inline void fuzz_phone(app *a, phone *p, bool lines)
{
    if (!gs_buffer)
        gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
    app_frame_init(a);
    phone_init(p, a);
    if (lines) {
        p->line_ops = &line_phone_ops;
        lines_set_callback(p);
    }
    app_bind_osip(a, p->osip);
}

// An account of the group at 127.0.0.1:9 whose one number, 1001, is its
// current one.
inline alias *fuzz_account(group *g)
{
    alias *al = alias_create(g);
    al->server = strdup("127.0.0.1:9");
    al->home_domain = strdup("127.0.0.1");
    contact *c = contact_create(al);
    c->dial_digits = strdup("1001");
    c->login = strdup("1001");
    c->password = strdup("pw");
    c->display_name = strdup("");
    klist_push_back(&al->contacts, c);
    al->cur_contact = c;
    klist_push_back(&g->aliases, al);
    return al;
}

// The phone's SIP socket on a free loopback port, its address in *to; the
// descriptor of a new peer socket on loopback.
inline int fuzz_sip_peer(app *a, phone *p, sockaddr_in *to)
{
    p->sip_port = 0;
    phone_set_addr(p, nullptr);
    phone_create_socket(p, &a->socks);
    socklen_t len = sizeof *to;
    getsockname(p->sip_sock, reinterpret_cast<sockaddr *>(to), &len);
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in self;
    memset(&self, 0, sizeof self);
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(peer, reinterpret_cast<sockaddr *>(&self), sizeof self);
    return peer;
}

// A line of the group with its gateway at the path mg; its UI socket is
// ui[0], the rig reads what the line tells the controller from ui[1].
inline line *fuzz_line(app *a, group *g, const char *mg, int ui[2])
{
    line *l = line_create(g);
    line_set_config(l, 1, "/nowhere/.ippui0", "/nowhere/.ippui_cli0", mg, 1);
    klist_push(&g->lines, l);
    socketpair(AF_UNIX, SOCK_DGRAM, 0, ui);
    l->ui_fd = ui[0];
    ksock_register(&a->socks, ui[0], ui_trans_send, ui_trans_recv, ui_trans_error, l);
    l->mgcli = create_mgcli(mg);
    l->mg_info = mg_getinfo(l->mgcli);
    line_media_init(l);
    return l;
}

// One pass of the main loop; the clock runs on by ms after the poll.
inline void fuzz_pass(app *a, phone *p, int ms)
{
    osip_ict_execute(p->osip);
    osip_nict_execute(p->osip);
    osip_ist_execute(p->osip);
    osip_nist_execute(p->osip);
    phone_trans_remove(p);
    ksock_run(&a->socks, 0);
    gw_clock_advance(ms);
    osip_timers_ict_execute(p->osip);
    osip_timers_ist_execute(p->osip);
    osip_timers_nict_execute(p->osip);
    osip_timers_nist_execute(p->osip);
    ktimer_run(&a->timers);
}

// What the socket fd has still to send goes.
inline void fuzz_drop_sends(app *a, int fd)
{
    if (ksock *e = ksock_find(&a->socks, fd))
        while (e->send_queue.count > 0)
            send_buf_destroy(klist_pop(&e->send_queue));
}

// What waits to be read on the descriptor goes.
inline void fuzz_drain(int fd)
{
    char sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

// Every call and transfer session of the line goes, with its gateway
// session.
inline void fuzz_drop_calls(phone *p, line *l)
{
    if (l->current_call) {
        phone_close_media(p, l->current_call);
        call_destroy(l->current_call);
        l->current_call = nullptr;
    }
    while (call *c = static_cast<call *>(klist_pop(&l->pending_calls))) {
        phone_close_media(p, c);
        call_destroy(c);
    }
    // A session destroys its calls but leaves their sessions open.
    for (klist_item *i = l->ct_sessions.head; i; i = i->next) {
        auto *s = static_cast<ct_session *>(i->item);
        for (call *c : {s->first_call, s->second_call})
            if (c)
                phone_close_media(p, c);
    }
    klist_destroy(&l->ct_sessions);
    klist_init(&l->ct_sessions, KLIST_PLAIN, ct_session_destroy, nullptr);
}

// Every transaction and timer goes at once, what the SIP socket has still
// to send: waiting for them to end would cost most of an input's time.
inline void fuzz_drop_transactions(app *a, phone *p)
{
    while (p->trans_list.count > 0)
        phone_trans_remove(p);
    osip_t *o = p->osip;
    for (osip_list_t *list :
         {o->osip_ict_transactions, o->osip_nict_transactions, o->osip_ist_transactions, o->osip_nist_transactions}) {
        while (!osip_list_eol(list, 0)) {
            auto *tr = static_cast<osip_transaction_t *>(osip_list_get(list, 0));
            phone_forget_transaction(p, tr);
            osip_remove_transaction(o, tr);
            osip_transaction_free2(tr);
        }
    }
    klist_destroy(&a->timers.items);
    klist_init(&a->timers.items, KLIST_ASCENDING, ktimer_item_destroy, ktimer_item_cmp);
    fuzz_drop_sends(a, p->sip_sock);
    // The transport's repeats and the messages it would know again: the
    // next input's INVITE is no repeat of this one's.
    klist_destroy(&p->resend_list);
    klist_init(&p->resend_list, KLIST_PLAIN, resend_msg_destroy, nullptr);
    klist_destroy(&p->rerecv_list);
    klist_init(&p->rerecv_list, KLIST_PLAIN, rerecv_msg_destroy, nullptr);
}

// A call stands in one place only: the line's current call, its pending
// list or a transfer session; and the line is its parent.
inline void fuzz_check_calls(line *l)
{
    std::vector<call *> seen;
    auto place = [&](call *c) {
        if (!c)
            return;
        if (std::find(seen.begin(), seen.end(), c) != seen.end() || c->hdr.parent != &l->hdr) {
            fprintf(stderr, "fuzz: call %p in two places or not the line's\n", static_cast<void *>(c));
            abort();
        }
        seen.push_back(c);
    };
    place(l->current_call);
    for (klist_item *i = l->pending_calls.head; i; i = i->next)
        place(static_cast<call *>(i->item));
    for (klist_item *i = l->ct_sessions.head; i; i = i->next) {
        auto *s = static_cast<ct_session *>(i->item);
        place(s->first_call);
        place(s->second_call);
    }
}

// Once an input's calls are gone, so are their gateway sessions: the
// gateway's count of connections comes back to what it was between inputs
// (its thread closes its ends a little later). base is that count, -1 until
// it is known.
template <class Count> void fuzz_check_sessions(int &base, Count count)
{
    if (base < 0) {
        base = count();
        return;
    }
    for (int waited = 0; count() > base; waited++) {
        if (waited == 5000) {
            fprintf(stderr, "fuzz: %d gateway connections open, %d between inputs\n", count(), base);
            abort();
        }
        usleep(1000);
    }
}

#endif
