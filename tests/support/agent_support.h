// Helpers of the tests of sipagent's layers: digests and messages.
#ifndef GW_AGENT_SUPPORT_H
#define GW_AGENT_SUPPORT_H

#include <string>

#include "mgrec.h"
#include "osipparser2.h"
#include "resolv.h"
#include "test_support.h"

// The MD5 of a text as lower-case hexadecimal, as a digest carries it.
std::string md5_hex(const std::string &text);
// The printed message, "" when there is none; one that cannot be printed
// is a test failure.
std::string sip_print(osip_message_t *m);
// The text parsed into a new message the caller frees; a failed parse is
// a test failure (the message is returned all the same).
osip_message_t *sip_parse(const std::string &text);
// Forgets the gateway's exact format names in the process-wide codec map
// (and what was offered, unless offers is false), as before any gateway.
void mg_map_clear(bool offers = true);

// A nameserver that never answers, on a loopback address of its own (port
// 53), and a resolver of the app's started against it alone (resolv.conf and
// an empty hosts file under root). Destroyed with it.
class SilentNameserver {
public:
    SilentNameserver(const GwRoot &root, void *app);
    ~SilentNameserver();
    SilentNameserver(const SilentNameserver &) = delete;
    SilentNameserver &operator=(const SilentNameserver &) = delete;
    // Null when no address or resolver could be had.
    resolver *resolver_of() const { return resolver_; }
    // The queries that reached it since the last call.
    int queries();

private:
    int fd_ = -1;
    resolver *resolver_ = nullptr;
};

#endif
