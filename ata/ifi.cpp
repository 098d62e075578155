/*
 * Asks the kernel for its IPv4 interface configuration through the caller's socket and filters the
 * answer into a linked list on the heap. The raw answer is fetched first, into a buffer that grows
 * until the result is stable; its records are then checked one at a time against the socket's
 * bound address and the interface's flags. The caller owns the list and releases it with
 * free_ifi_infos.
 */
#include "ifi.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <vector>

#include "utils.h"

namespace {

constexpr size_t kFirstSize = 3200;
constexpr size_t kGrowth = 320;
// The buffer stops growing here; a machine with more interfaces than fit is
// served with those that did.
constexpr size_t kMaxSize = 1 << 20;

// The interface configuration, in a buffer that is surely big enough (the
// kernel gives no sign of a cut answer other than an unchanged length).
bool read_ifconf(int sock, std::vector<char> &buf, size_t *used)
{
    size_t size = kFirstSize;
    int last = -1;
    for (;;) {
        buf.assign(size, 0);
        ifconf ifc{};
        ifc.ifc_len = (int)size;
        ifc.ifc_buf = buf.data();
        if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
            // Before the first answer, EINVAL can mean that the buffer is too small, so the loop
            // goes on to a larger one. Once a length is known, an error is final.
            if (errno != EINVAL || last >= 0) {
                ATA_FAILED();
                return false;
            }
        } else {
            // The same length from a larger buffer proves that nothing was cut: 200 bytes at size
            // 3200 and again at 3520 end the loop on the second pass.
            if (ifc.ifc_len == last) {
                *used = (size_t)ifc.ifc_len;
                return true;
            }
            last = ifc.ifc_len;
        }
        if (size + kGrowth > kMaxSize) {
            if (last < 0) {
                ATA_FAILED();
                return false;
            }
            *used = (size_t)last;
            return true;
        }
        size += kGrowth;
    }
}

} // namespace

ifi_info *get_ifi_infos(int sock, int what)
{
    sockaddr_in bound{};
    socklen_t blen = sizeof(bound);
    if (getsockname(sock, (sockaddr *)&bound, &blen) < 0 || bound.sin_family != AF_INET) {
        ATA_FAILED();
        return nullptr;
    }
    std::vector<char> buf;
    size_t used = 0;
    if (!read_ifconf(sock, buf, &used))
        return nullptr;

    ifi_info *head = nullptr;
    // Points at the link to fill next, so the list keeps the kernel's order and the first entry
    // needs no special case.
    ifi_info **tail = &head;
    for (size_t off = 0; off + sizeof(ifreq) <= used; off += sizeof(ifreq)) {
        ifreq ifr;
        memcpy(&ifr, buf.data() + off, sizeof(ifr));
        if (ifr.ifr_addr.sa_family != AF_INET)
            continue;
        sockaddr_in addr;
        memcpy(&addr, &ifr.ifr_addr, sizeof(addr));
        if (bound.sin_addr.s_addr != htonl(INADDR_ANY) && addr.sin_addr.s_addr != bound.sin_addr.s_addr)
            continue;
        char name[IFNAMSIZ];
        size_t nlen = strnlen(ifr.ifr_name, IFNAMSIZ - 1);
        memcpy(name, ifr.ifr_name, nlen);
        name[nlen] = 0;
        if (strchr(name, ':'))
            continue;
        // The kernel answers in the union that also holds the address, so each query gets a fresh
        // request with only the name filled in.
        ifreq q{};
        memcpy(q.ifr_name, name, nlen + 1);
        if (ioctl(sock, SIOCGIFFLAGS, &q) < 0)
            continue;
        short flags = q.ifr_flags;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK))
            continue;
        auto *ifi = static_cast<ifi_info *>(calloc(1, sizeof(ifi_info)));
        if (!ifi) {
            ATA_SYSERR();
            break;
        }
        memcpy(ifi->ifi_name, name, nlen + 1);
        ifi->ifi_flags = flags;
        ifi->ifi_addr = addr;
        if ((what & IFI_WANT_BRDADDR) && (flags & IFF_BROADCAST)) {
            ifreq b{};
            memcpy(b.ifr_name, name, nlen + 1);
            // A failure here keeps the interface in the list with has_brdaddr still 0 from calloc.
            if (ioctl(sock, SIOCGIFBRDADDR, &b) == 0 && b.ifr_broadaddr.sa_family == AF_INET) {
                memcpy(&ifi->ifi_brdaddr, &b.ifr_broadaddr, sizeof(sockaddr_in));
                ifi->has_brdaddr = 1;
            }
        }
        *tail = ifi;
        tail = &ifi->ifi_next;
    }
    return head;
}

void free_ifi_infos(ifi_info *list)
{
    while (list) {
        ifi_info *next = list->ifi_next;
        free(list);
        list = next;
    }
}
