/*
 * Gives tests IPv4 sockets on loopback: ports to hand to other programs, a private network and a
 * simple UDP endpoint. addr4 makes the addresses for all of these, and local_port tells a UdpPeer
 * which port the kernel gave it. enter_private_netns has to run before the sockets and programs
 * that are to live in the new network, as existing sockets stay in the old one.
 */
#include "test_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <random>

sockaddr_in addr4(const std::string &ip, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int local_port(int fd)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    socklen_t l = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// A port below the kernel's ephemeral range (32768 up): a socket that binds
// port 0 in another test cannot take it between our check and the peer's
// bind. Ports are drawn at random so that tests side by side rarely meet.
int free_port(int type, const std::string &ip)
{
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> range(12000, 32000);
    for (int attempt = 0; attempt < 64; attempt++) {
        // Each try binds a fresh socket and closes it at once, so the port is free again for the
        // peer but not reserved. A taken port just leads to another draw; after 64 misses the
        // result is 0.
        int fd = socket(AF_INET, type, 0);
        if (fd < 0)
            return 0;
        const int port = range(pick);
        sockaddr_in a = addr4(ip, port);
        const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return port;
    }
    return 0;
}

int enter_private_netns(const std::vector<std::string> &extra_addrs)
{
    // Only the calling thread moves, and the kernel wants privilege for it, so a plain user may
    // get EPERM here. The new namespace starts with its loopback down.
    if (unshare(CLONE_NEWNET) != 0)
        return errno;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int err = 0;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        err = errno;
    // The flags read above are kept and only the two bits added, since SIOCSIFFLAGS sets the whole
    // set.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (!err && ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        err = errno;
    for (size_t i = 0; !err && i < extra_addrs.size(); ++i) {
        memset(&ifr, 0, sizeof ifr);
        // Each address gets a label of its own, the first "lo:1", the second "lo:2"; setting it on
        // plain "lo" would replace the address there.
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo:%u", static_cast<unsigned>(i + 1) % 1000u);
        sockaddr_in a = addr4(extra_addrs[i], 0);
        memcpy(&ifr.ifr_addr, &a, sizeof a);
        if (ioctl(fd, SIOCSIFADDR, &ifr) != 0)
            err = errno;
        // A host mask: the address is then its own source for itself.
        sockaddr_in mask = addr4("255.255.255.255", 0);
        // ifr_addr and ifr_netmask share one union, so the mask may be written only after the
        // address has been set. The name stays as it was.
        memcpy(&ifr.ifr_netmask, &mask, sizeof mask);
        if (!err && ioctl(fd, SIOCSIFNETMASK, &ifr) != 0)
            err = errno;
    }
    close(fd);
    return err;
}

UdpPeer::UdpPeer(const char *ip, int port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = addr4(ip ? ip : "127.0.0.1", port);
    // With port 0 the kernel chooses, so the real number is read back from the socket.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0)
        port_ = local_port(fd_);
}

UdpPeer::~UdpPeer()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string UdpPeer::recv(int ms)
{
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    // Larger than any UDP datagram over IPv4, so nothing is cut off. An empty datagram also gives
    // "", but it does update last_port_.
    char buf[65536];
    sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0)
        return "";
    last_port_ = ntohs(from.sin_port);
    return std::string(buf, static_cast<size_t>(n));
}

void UdpPeer::send(const std::string &data, int to_port, const char *to_ip)
{
    sockaddr_in sin = addr4(to_ip ? to_ip : "127.0.0.1", to_port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
}
