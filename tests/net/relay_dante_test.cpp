// Relay client against a real SOCKS5 server (Dante) on loopback: user name
// and password login, UDP ASSOCIATE, a SIP-sized datagram to an echo peer
// and back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gw_random.h"
#include "relay.h"
#include "test_net.h"
#include "test_peers.h"
#include "test_support.h"

namespace {

// Echoes each datagram back to its sender with "echo:" in front, until
// stopped; bounded in count.
class EchoPeer {
public:
    // Port 0 lets the kernel pick a free port, which addr() reads back from the socket. The thread
    // starts in the constructor body, when stop_ and received_ already hold their initial values
    // although they are declared after th_.
    EchoPeer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = addr4("127.0.0.1", 0);
        bind(fd_, (sockaddr *)&a, sizeof a);
        th_ = std::thread([this] {
            for (int n = 0; n < 100 && !stop_; n++) {
                pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) {
                    // An idle wait gives its turn back, so the limit of 100 counts datagrams and
                    // not time. The 100 ms wait is also how often stop_ gets looked at.
                    n--;
                    continue;
                }
                char buf[4096];
                sockaddr_in from;
                socklen_t fl = sizeof from;
                // Received five bytes into the buffer, so the prefix fits in front without moving
                // the payload: a 900-byte request leaves as one 905-byte datagram.
                ssize_t r = recvfrom(fd_, buf + 5, sizeof buf - 5, 0, (sockaddr *)&from, &fl);
                if (r < 0)
                    continue;
                // Counted before the echo leaves: whoever gets the echo
                // sees the count.
                received_++;
                memcpy(buf, "echo:", 5);
                sendto(fd_, buf, (size_t)r + 5, 0, (sockaddr *)&from, fl);
            }
        });
    }
    ~EchoPeer()
    {
        // The order matters: the flag ends the loop within about one poll, the join waits for
        // that, and only then does the descriptor close, so the thread never polls a closed one.
        stop_ = true;
        th_.join();
        close(fd_);
    }
    sockaddr_in addr() const { return addr4("127.0.0.1", local_port(fd_)); }
    int received() const { return received_; }

private:
    int fd_;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
};

relay_sock *make_handle(const sockaddr_in &server, const char *pass)
{
    relay_sock *rs = relay_socket(AF_INET, SOCK_DGRAM, 17);
    if (!rs)
        return nullptr;
    // Encrypt 0 keeps the private login out of the greeting, since a stock server knows only the
    // standard methods.
    int timeout = 5, encrypt = 0;
    relay_setopt(rs, RELAY_OPT_TIMEOUT, &timeout);
    relay_setopt(rs, RELAY_OPT_SERVER, &server);
    relay_setopt(rs, RELAY_OPT_USER, DantePeer::kUser);
    relay_setopt(rs, RELAY_OPT_PASSWD, pass);
    relay_setopt(rs, RELAY_OPT_ENCRYPT, &encrypt);
    return rs;
}

class RelayDante : public GwRootTest {
protected:
    void SetUp() override
    {
        if (!have_binary(DantePeer::kBinary))
            GW_SKIP_OR_FAIL(DantePeer::kBinary << " not installed");
        ip_ = "127.0.0." + std::to_string(100 + gw_random_uniform(100));
        port_ = free_port(SOCK_STREAM, ip_);
        ASSERT_NE(port_, 0);
        int r = dante_.start(root_, ip_, port_);
        // Checked before the general assertion, so a machine that cannot make the namespace is
        // told apart from a server that failed to start.
        if (r == DantePeer::kNoNamespace)
            GW_SKIP_OR_FAIL("no private mount namespace for the relay server's user files");
        ASSERT_EQ(r, 0) << "danted did not start; see " << root_.dir();
    }
    // Google Test calls this after a skipped or failed SetUp too, so stop() also runs when no
    // server was started.
    void TearDown() override { dante_.stop(); }

    std::string ip_;
    int port_ = 0;
    DantePeer dante_;
};

TEST_F(RelayDante, AssociationCarriesSipDatagramBothWays)
{
    EchoPeer echo;
    sockaddr_in server = addr4(ip_, port_);
    relay_sock *rs = make_handle(server, DantePeer::kPassword);
    ASSERT_NE(rs, nullptr);
    sockaddr_in any = addr4("0.0.0.0", 0);
    ASSERT_EQ(relay_bind(rs, (sockaddr *)&any, sizeof any), 0) << relay_get_last_error(rs);

    // The announced address: the relay server's with our local port; the
    // relay endpoint comes from the server's reply.
    sockaddr_in pub;
    socklen_t pl = sizeof pub;
    ASSERT_EQ(relay_getsockname(rs, (sockaddr *)&pub, &pl), 0);
    EXPECT_EQ(pub.sin_addr.s_addr, server.sin_addr.s_addr);
    EXPECT_EQ(ntohs(pub.sin_port), local_port(relay_socket_no(rs)));
    // relay_bind wrote the port it chose into any, which went in with port 0.
    EXPECT_EQ(ntohs(pub.sin_port), ntohs(any.sin_port));
    EXPECT_NE(rs->udp_addr.sin_port, 0);

    std::string sip = "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP " +
                      ip_ + ":" + std::to_string(ntohs(pub.sin_port)) +
                      ";branch=z9hG4bK1\r\n"
                      "Max-Forwards: 30\r\n"
                      "Content-Length: 0\r\n";
    // Each line adds 69 bytes, so the loop ends between 900 and 968 and the blank line brings the
    // message to 970 at most, small enough for one Ethernet frame.
    while (sip.size() < 900)
        sip += "X-Pad: " + std::string(60, 'p') + "\r\n";
    sip += "\r\n";

    sockaddr_in dst = echo.addr();
    // The count returned is the payload alone; the ten header bytes put in front are not included.
    ASSERT_EQ(relay_sendto(rs, sip.data(), sip.size(), 0, (sockaddr *)&dst, sizeof dst), (ssize_t)sip.size());

    // Skip what is not data (keep-alive traffic) for at most 5 s.
    std::string got;
    sockaddr_in src;
    memset(&src, 0, sizeof src);
    for (int i = 0; i < 50 && got.empty(); i++) {
        pollfd p = {relay_socket_no(rs), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        socklen_t sl = sizeof src;
        ssize_t r = relay_recvfrom(rs, buf, sizeof buf, 0, (sockaddr *)&src, &sl);
        // The client also returns -1 for datagrams it handles itself, with code 11. The loop then
        // polls again; another code is recorded as a failure without ending the loop.
        if (r >= 0)
            got.assign(buf, (size_t)r);
        else
            EXPECT_EQ(relay_get_last_error(rs), 11);
    }
    EXPECT_EQ(got, "echo:" + sip);
    // The source is the echo peer, taken from the relay header, and not the relay that sent the
    // datagram to this socket.
    EXPECT_EQ(src.sin_addr.s_addr, dst.sin_addr.s_addr);
    EXPECT_EQ(src.sin_port, dst.sin_port);
    EXPECT_EQ(echo.received(), 1);

    // A keep-alive round with the server does not break the association.
    EXPECT_EQ(relay_keepalive(rs), 0);
    relay_close(rs);
}

TEST_F(RelayDante, WrongPasswordIsRefused)
{
    relay_sock *rs = make_handle(addr4(ip_, port_), "not-it");
    ASSERT_NE(rs, nullptr);
    sockaddr_in any = addr4("0.0.0.0", 0);
    // The login runs inside relay_bind, so the refusal shows up here. The handle falls back to its
    // new state and still has to be closed.
    EXPECT_EQ(relay_bind(rs, (sockaddr *)&any, sizeof any), -1);
    EXPECT_EQ(relay_get_last_error(rs), 13);
    EXPECT_EQ(relay_get_state(rs), RELAY_STATE_NEW);
    relay_close(rs);
}

} // namespace
