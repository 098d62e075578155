// The network clients: the DNS resolver, the STUN codec and the SOCKS5
// relay client.
// May use: crypt and base.
#ifndef SRC_NET_NET_H
#define SRC_NET_NET_H

#include "relay.h"
#include "resolv.h"
#include "stun.h"

#endif
