/*
 * Provides group mode's IPv4 datagram plumbing: a bound socket, a strict address parser and a send
 * to the interfaces' broadcast addresses. The broadcast takes its targets from get_ifi_infos on
 * the same socket, so the address that socket is bound to decides which interfaces are reached.
 */
#include "net_utils.h"

#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include "ifi.h"
#include "utils.h"

namespace {

// Decimal digits at *p up to max; at least one, at most digits of them.
bool take_number(const char **p, unsigned long max, int digits, unsigned long *out)
{
    const char *s = *p;
    unsigned long v = 0;
    int n = 0;
    while (isdigit((unsigned char)*s)) {
        // The digit limit is checked before the multiplication, so v cannot overflow. With max 255
        // and 3 digits, "255" passes, "256" fails on range and "0001" on length. On failure *p and
        // *out stay unchanged.
        if (++n > digits)
            return false;
        v = v * 10 + (unsigned long)(*s - '0');
        s++;
    }
    if (n == 0 || v > max)
        return false;
    *p = s;
    *out = v;
    return true;
}

} // namespace

int broadcast(int sock, const void *data, size_t length, int flags, int port)
{
    int on = 1;
    // Without this option the kernel refuses a send to a broadcast address.
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        ATA_SYSERR();
        return -1;
    }
    ifi_info *list = get_ifi_infos(sock, IFI_WANT_BRDADDR);
    if (!list) {
        ATA_FAILED();
        return -1;
    }
    int result = -1;
    for (ifi_info *ifi = list; ifi; ifi = ifi->ifi_next) {
        if (!ifi->has_brdaddr)
            continue;
        sockaddr_in to = ifi->ifi_brdaddr;
        to.sin_port = htons((uint16_t)port);
        result = (int)sendto(sock, data, length, flags, (sockaddr *)&to, sizeof(to));
        if (result < 0) {
            ATA_SYSERR();
            break;
        }
    }
    free_ifi_infos(list);
    return result;
}

int sock_aton(const char *text, sockaddr_in *address, socklen_t length)
{
    if (!text || !address || length < 16)
        return -1;
    const char *p = text;
    if (isspace((unsigned char)*p))
        p++;
    unsigned long part[4];
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != '.')
                return -1;
            p++;
        }
        if (!take_number(&p, 255, 3, &part[i]))
            return -1;
    }
    unsigned long port = 0;
    if (*p == ':') {
        p++;
        if (!take_number(&p, 65535, 5, &port))
            return -1;
    }
    // Text left over makes the whole input invalid. The caller's address is written only below
    // this point, so a refused text leaves it untouched.
    if (*p)
        return -1;
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_port = htons((uint16_t)port);
    address->sin_addr.s_addr = htonl((uint32_t)(part[0] << 24 | part[1] << 16 | part[2] << 8 | part[3]));
    return 0;
}

int socket_init(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ATA_SYSERR();
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        ATA_SYSERR();
        close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) < 0) {
        ATA_SYSERR();
        close(fd);
        return -1;
    }
    return fd;
}
