// The machine's IPv4 interfaces, as the group discovery broadcasts on them.
#ifndef ATA_IFI_H
#define ATA_IFI_H

#include <net/if.h>
#include <netinet/in.h>

// get_ifi_infos: ask for the broadcast address of each interface.
#define IFI_WANT_BRDADDR 1

struct ifi_info {
    char ifi_name[IFNAMSIZ];  // terminated
    short ifi_flags;          // IFF_ flags
    sockaddr_in ifi_addr;
    sockaddr_in ifi_brdaddr;  // valid when has_brdaddr
    int has_brdaddr;
    ifi_info *ifi_next;
};

// The interfaces that are up, not the loopback and not aliases ("eth0:1"),
// whose address is the socket's bound address (all of them when it is bound
// to the wildcard address). Null when there are none or on failure.
ifi_info *get_ifi_infos(int sock, int what);
void free_ifi_infos(ifi_info *list);

#endif
