// Small UDP helpers of group mode.
#ifndef ATA_NET_UTILS_H
#define ATA_NET_UTILS_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

// Sends the datagram to the broadcast address of every interface that has
// one (get_ifi_infos), at the port. The last send's result; -1 when
// broadcasting cannot be enabled, no interface has a broadcast address or
// a send fails (which ends the walk).
int broadcast(int sock, const void *data, size_t length, int flags, int port);
// "a.b.c.d" with an optional ":port", after at most one white space
// character, to an IPv4 address (port 0 when none). length must be at
// least 16. 0, or -1 for any other text.
int sock_aton(const char *text, sockaddr_in *address, socklen_t length);
// A non-blocking UDP socket with address reuse bound to the wildcard
// address and port. The descriptor, or -1.
int socket_init(int port);

#endif
