// Datagrams from the relay: header codec on an exact-size copy, then the
// whole receive path over loopback with a receive buffer of varying size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay.h"

namespace {

// rs is the relay socket under test, peer a plain UDP socket that plays the relay, and client the
// loopback address at which rs receives.
struct Loop {
    relay_sock rs;
    int peer = -1;
    sockaddr_in client;
};

Loop *setup()
{
    auto *l = new Loop();
    memset(&l->rs, 0, sizeof l->rs);
    l->rs.family = AF_INET;
    l->rs.type = SOCK_DGRAM;
    l->rs.ctrl_sock = -1;
    l->rs.state = RELAY_STATE_ESTABLISHED;
    l->rs.encrypt = 1;
    l->rs.session_key = 0x5a;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l->rs.sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // Port 0 makes the kernel pick a free port, so getsockname has to read it back before anyone
    // can send there.
    bind(l->rs.sock, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof l->client;
    getsockname(l->rs.sock, (sockaddr *)&l->client, &len);
    l->peer = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    bind(l->peer, (sockaddr *)&a, sizeof a);
    len = sizeof l->rs.udp_addr;
    getsockname(l->peer, (sockaddr *)&l->rs.udp_addr, &len);
    // Both relay addresses name the peer, so what it sends comes from the address rs holds for its
    // relay.
    l->rs.server_addr = l->rs.udp_addr;
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Loop *l = setup();

    unsigned char *copy = static_cast<unsigned char *>(malloc(size ? size : 1));
    if (size)
        memcpy(copy, data, size);
    sockaddr_in src;
    relay_udp_header_parse(copy, size, &src);
    free(copy);

    if (size > 60000)
        return 0;
    // The first byte sizes the buffer and also stays in the datagram: 10 at the head of a 50-byte
    // input gives a 10-byte buffer for 50 bytes. Zero passes a null buffer.
    size_t room = size ? data[0] : 0;
    unsigned char *buf = static_cast<unsigned char *>(malloc(room ? room : 1));
    sendto(l->peer, data, size, 0, (sockaddr *)&l->client, sizeof l->client);
    socklen_t sl = sizeof src;
    relay_recvfrom(&l->rs, room ? buf : nullptr, room, 0, (sockaddr *)&src, &sl);
    free(buf);
    // Drop any keep-alive answer.
    unsigned char sink[16];
    // The sockets outlive the input, so an answer left queued would pile up over later runs.
    while (recv(l->peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return 0;
}
