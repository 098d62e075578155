// Loopback sockets of the tests: addresses, free ports and a datagram peer.
#ifndef GW_TEST_NET_H
#define GW_TEST_NET_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

// An IPv4 socket address from a dotted address and a port.
sockaddr_in addr4(const std::string &ip, int port);
// The local port a socket is bound to, 0 when it has none.
int local_port(int fd);
// A port of the given type (SOCK_DGRAM, SOCK_STREAM) free on ip now, found
// by binding port 0; 0 when none could be had. Other tests run at the same
// time: take it just before the peer binds it.
int free_port(int type = SOCK_DGRAM, const std::string &ip = "127.0.0.1");

// Moves the calling process into a network namespace of its own whose
// loopback is up and also holds the given 127.x.y.z addresses, so that a
// test may use fixed ports (5060) and several local addresses as devices
// of one network do. The programs it starts afterwards live there too.
// 0, or the errno of what was refused.
int enter_private_netns(const std::vector<std::string> &extra_addrs);

// A UDP socket of the test on a loopback address (127.0.0.1 unless given),
// standing for a peer.
class UdpPeer {
public:
    explicit UdpPeer(const char *ip = "127.0.0.1", int port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    int fd() const { return fd_; }
    // The bound port; 0 when the one asked for could not be had.
    int port() const { return port_; }
    // Waits up to ms (real time) for one datagram; "" when none came.
    std::string recv(int ms = 2000);
    void send(const std::string &data, int to_port, const char *to_ip = "127.0.0.1");
    // The sender of the last datagram received.
    int last_port() const { return last_port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    int last_port_ = 0;
};

#endif
