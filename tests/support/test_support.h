// Helpers shared by the tests.
#ifndef GW_TEST_SUPPORT_H
#define GW_TEST_SUPPORT_H

#include <string>

#include <gtest/gtest.h>

// A private directory tree used as $GW_ROOT for one test: every fixed path
// of the programs then lands below it. Kept short so that AF_UNIX paths fit.
class GwRoot {
public:
    GwRoot();
    ~GwRoot();
    const std::string &dir() const { return dir_; }
    // Creates dir() + rel (and its parents).
    std::string mkdir(const std::string &rel) const;
    // Writes a file below the root, creating its folders.
    std::string write(const std::string &rel, const std::string &content) const;
    std::string read(const std::string &rel) const;

private:
    std::string dir_;
    std::string old_;
    bool had_old_ = false;
};

class GwRootTest : public ::testing::Test {
protected:
    GwRoot root_;
};

// 1 when the environment has GW_REQUIRE_PEERS=1 (scripts/test.sh, CI): a
// peer program or a network namespace that is missing is then a failure.
bool gw_require_peers();

// A UDP port on 127.0.0.1 that nobody holds right now (other tests run
// beside us), for a peer to bind.
int gw_free_udp_port();

// For a case that cannot run without a peer program or a namespace: skips
// it, or fails it under GW_REQUIRE_PEERS=1, so that a green run means every
// case ran. reason may chain with <<. Returns from the calling function.
#define GW_SKIP_OR_FAIL(reason)                                                          \
    do {                                                                                 \
        if (gw_require_peers()) {                                                        \
            GTEST_FAIL() << "required by GW_REQUIRE_PEERS=1 but missing: " << reason;    \
        } else {                                                                         \
            GTEST_SKIP() << reason;                                                      \
        }                                                                                \
    } while (0)

// A UDP socket of the test on a loopback address (127.0.0.1 unless given),
// standing for a peer.
class UdpPeer {
public:
    explicit UdpPeer(const char *ip = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    int port() const { return port_; }
    // Waits up to ms (real time) for one datagram; "" when none came.
    std::string recv(int ms = 2000);
    // To 127.0.0.1 and the port.
    void send(const std::string &data, int to_port);
    int last_port() const { return last_port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    int last_port_ = 0;
};


#endif
