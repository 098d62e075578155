// What the user agent's fuzz rigs build alike: the phone in its app, an
// account with one number, and the SIP socket with a peer on loopback.
// Header only: every .cpp here is a target of its own.
#ifndef FUZZ_FUZZ_PHONE_H
#define FUZZ_FUZZ_PHONE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "sipagent.h"

// The app's frame and the phone in it, bound to the stack; with lines, the
// lines module's table and stack handlers too.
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

#endif
