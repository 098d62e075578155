/*
 * Converts between texts, digests and SIP messages for the tests, resets the process-wide codec
 * map, and runs a resolver against a UDP socket that collects queries without answering them.
 * Message conversion failures are recorded as non-fatal test failures, so the caller still gets a
 * value back. The resolver reads files written under the test's root, and is destroyed before the
 * socket it sends to is closed.
 */
#include "agent_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digest.h"
#include "md5.h"

std::string md5_hex(const std::string &text)
{
    unsigned char h[16];
    MD5(text.data(), text.size(), h);
    HASHHEX hex;
    CvtHex(h, hex);
    return hex;
}

std::string sip_print(osip_message_t *m)
{
    if (!m)
        return "";
    char *text = nullptr;
    EXPECT_EQ(osip_message_to_str(m, &text), 0);
    if (!text)
        return "";
    std::string out(text);
    osip_free(text);
    return out;
}

osip_message_t *sip_parse(const std::string &text)
{
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text.c_str()), 0) << text;
    return m;
}

void mg_map_clear(bool offers)
{
    // The table ends at the entry whose sdp_name is null. Nulling exact_name after the free lets
    // this run again without freeing twice.
    for (mg_item *m = mg_map; m->sdp_name; m++) {
        free(m->exact_name);
        m->exact_name = nullptr;
        if (offers)
            m->offered = 0;
    }
}

SilentNameserver::SilentNameserver(const GwRoot &root, void *app)
{
    std::string addr;
    for (int i = 1; i < 250 && fd_ < 0; ++i) { // loopback addresses other tests do not use
        addr = "127.0.57." + std::to_string(i);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        // A failed bind closes the socket and resets fd_ to -1, which is also what keeps the loop
        // going to the next address.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ < 0)
        return;
    const std::string conf = root.write("/etc/resolv.conf", "nameserver " + addr + "\n");
    const std::string hosts = root.write("/etc/hosts", "");
    resolver_ = resolver_create(app);
    if (resolver_ && resolver_start(resolver_, conf.c_str(), hosts.c_str()) != 0) {
        resolver_destroy(resolver_);
        resolver_ = nullptr;
    }
}

SilentNameserver::~SilentNameserver()
{
    if (resolver_)
        resolver_destroy(resolver_); // frees it
    if (fd_ >= 0)
        close(fd_);
}

int SilentNameserver::queries()
{
    int n = 0;
    // The zero timeout drains what is queued and returns at once; with no socket the result is 0.
    for (pollfd p{fd_, POLLIN, 0}; fd_ >= 0 && poll(&p, 1, 0) == 1; ++n) {
        char buf[512];
        if (recv(fd_, buf, sizeof buf, 0) < 0)
            break;
    }
    return n;
}
