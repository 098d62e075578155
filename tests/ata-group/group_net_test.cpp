// Group server and client over UDP, in a network namespace of the test's
// own (so the fixed ports and the broadcasts stay inside it), with the
// framework's timers on the fake clock.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ata.h"
#include "gw_clock.h"
#include "syscfg.h"
#include "test_support.h"

namespace {

// Runs the real server and client in one process, against each other or against plain sockets that
// play the missing side. Datagrams pass through the kernel in real time, while timers move only
// when a test advances the clock, so a test sends or advances first and then runs loop passes
// until the expected state shows. Results are read from the client and member records, from the
// log lines and from the GSM command queue, which is emptied by reading it. The network script has
// to run before a server, client or socket is made, because each test starts with bare interfaces.
const char *kVethSetup =
    "ip link set lo up && ip link add gv0 type veth peer name gv1 && "
    "ip addr add 10.201.0.1/24 brd + dev gv0 && ip addr add 10.201.0.2/24 brd + dev gv1 && "
    "ip link set gv0 up && ip link set gv1 up";

class GroupNetTest : public GwRootTest {
protected:
    void SetUp() override
    {
        // The new namespace has nothing but a loopback interface that is down. Commands started
        // through system() inherit it, which is how the scripts reach it. Creating one needs
        // privileges, hence the skip.
        if (unshare(CLONE_NEWNET) != 0)
            GW_SKIP_OR_FAIL("no network namespace: " << strerror(errno));
        appfw_reset();
        gw_clock_fake(7000000);
        // The sink is a plain function with a context pointer, so the lambda captures nothing and
        // gets the fixture through that pointer.
        appfw_set_log_sink([](void *c, int, const char *line) { static_cast<GroupNetTest *>(c)->logs.push_back(line); },
                           this);
        root_.mkdir("/etc/syscfg");
        syscfg_forget();
        // A bare module record with only a command queue; no serial port is opened for it here,
        // and commands stay queued until queued() takes them.
        gsm = static_cast<gsm_module *>(calloc(1, sizeof(gsm_module)));
        gsm->cmd_queue = create_datalist();
        // The module has to count as registered: without that the server sends the forwarding
        // command but does not flag the member as having it.
        gsm_login = 1;
        channel = static_cast<fxo_channel *>(calloc(1, sizeof(fxo_channel)));
        channel->line = 0;
    }

    void TearDown() override
    {
        // Tests that destroy the client themselves set gc to null, so it isn't destroyed twice.
        // The channel is freed only afterwards, as the client was created on it.
        if (gc)
            cli_destroy(gc);
        gc = nullptr;
        // Also runs after tests that made no server.
        svr_destroy();
        gsm_reset();
        free(channel);
        for (int fd : socks)
            close(fd);
        appfw_reset();
        gw_clock_real();
        syscfg_forget();
    }

    void net(const char *script) { ASSERT_EQ(0, system(script)) << script; }

    void make_server()
    {
        setsyscfg("GROUP_MODE", "SVR");
        ASSERT_NE(nullptr, svr_create());
    }

    void make_client(const char *server)
    {
        // Overwrites the mode set by make_server, so in a test with both the server has to be
        // created first.
        setsyscfg("GROUP_MODE", "CLI");
        setsyscfg("GSM_NUMBER", "1001");
        // Without an address GROUP_SVR stays unset and the client has to find its server by
        // broadcast.
        if (server)
            setsyscfg("GROUP_SVR", server);
        gc = cli_create(channel);
        ASSERT_NE(nullptr, gc);
    }

    // A plain UDP socket bound to address:port.
    int udp(const char *address, int port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(0, bind(fd, (sockaddr *)&a, sizeof a)) << address << ":" << port << " " << strerror(errno);
        // The fixture owns the descriptor and closes it in TearDown; callers don't.
        socks.push_back(fd);
        return fd;
    }

    static void send_to(int fd, const std::string &data, const char *address, int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, address, &a.sin_addr);
        ASSERT_EQ((ssize_t)data.size(), sendto(fd, data.data(), data.size(), 0, (sockaddr *)&a, sizeof a));
    }

    // The next datagram on fd within a second of real time, "" when none.
    static std::string recv_one(int fd, sockaddr_in *from = nullptr)
    {
        pollfd p{fd, POLLIN, 0};
        // Waits in real time, whatever the fake clock says, so expecting silence costs a full
        // second.
        if (poll(&p, 1, 1000) != 1)
            return "";
        char buf[2048];
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&a, &len);
        if (from)
            *from = a;
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }

    // Loop passes until pred holds: at most passes of them.
    template <class P> bool run_until(P pred, int passes = 100)
    {
        // pred is tried before each pass, so one that already holds runs none, and once more after
        // the last pass, so the effect of that pass counts.
        for (int i = 0; i < passes && !pred(); i++)
            appfw_run_once(10);
        return pred();
    }

    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        while (datalist_node *n = datalist_first(gsm->cmd_queue)) {
            auto *c = static_cast<cmd *>(datalist_itdata(n));
            // The text is copied before the command is destroyed. Since commands are removed as
            // they are read, a second call returns only what was queued in between.
            out.push_back(c->text);
            datalist_remove_data(gsm->cmd_queue, c);
            cmd_destory(c);
        }
        return out;
    }

    int logged(const std::string &needle) const
    {
        int n = 0;
        for (auto &l : logs)
            n += l.find(needle) != std::string::npos;
        return n;
    }

    ::client *member(const char *num) { return svr ? search_exist_num(svr->clients, num) : nullptr; }

    fxo_channel *channel = nullptr;
    cli *gc = nullptr;
    std::vector<int> socks;
    std::vector<std::string> logs;
};

using V = std::vector<std::string>;

TEST_F(GroupNetTest, DiscoveryKeepAliveAndForwarding)
{
    net(kVethSetup);
    make_server();
    make_client(nullptr);
    // The broadcast reaches the server, which answers; the client then
    // knows the server and sends its keep-alive.
    ASSERT_TRUE(run_until([&] { return gc->svr_addr_len != 0 && member("1001"); }));
    EXPECT_EQ(GROUP_SVR_PORT, ntohs(gc->svr_addr.sin_port));
    // -1 means the timer is not running: once a server is known, discovery stops.
    EXPECT_EQ(-1, appfw_timer_due_in(gc->discovery_timer));
    EXPECT_EQ(GROUP_CLI_PORT, ntohs(svr->from.sin_port));
    // In AT+CCFC the 3 registers the forwarding to the number and a 4 erases it.
    EXPECT_EQ((V{"AT+CCFC=0,3,\"1001\""}), queued());
    EXPECT_EQ(1, member("1001")->forward);

    // Keep-alives every 30 s hold the membership past the 65 s expiry.
    for (int i = 0; i < 3; i++) {
        gw_clock_advance(30000);
        // The advance leaves 35000 ms on the expiry timer, so 65000 can only be seen again once a
        // new keep-alive has restarted it.
        ASSERT_TRUE(run_until([&] { return appfw_timer_due_in(member("1001")->timer) == 65000; }));
    }
    // Hook changes of the line are told at once: a hot-line call (2) keeps
    // the forwarding, off hook (1) ends it, on hook (0) brings it back.
    channel->group_client = gc;
    setsyscfg("L1_FW_NUM_TO_VOIP", "800");
    EXPECT_EQ(1, fxo_mode_predefined_dial(channel));
    ASSERT_TRUE(run_until([&] { return member("1001")->state == 2; }));
    // With another idle member the forwarding would move there; 1001 is alone, so it keeps it and
    // no command is queued.
    EXPECT_TRUE(queued().empty());
    fxo_hook_up(channel, 1);
    ASSERT_TRUE(run_until([&] { return member("1001")->state == 1; }));
    EXPECT_EQ((V{"AT+CCFC=0,4,\"1001\""}), queued());
    fxo_hook_down(channel);
    ASSERT_TRUE(run_until([&] { return member("1001")->state == 0; }));
    EXPECT_EQ((V{"AT+CCFC=0,3,\"1001\""}), queued());
    // The channel must drop its pointer before the client it refers to is destroyed.
    channel->group_client = nullptr;
    // The client stops answering: the member expires.
    cli_destroy(gc);
    gc = nullptr;
    // The last keep-alive arrived at this same fake time, so exactly 65000 ms brings the expiry
    // due.
    gw_clock_advance(65000);
    appfw_run_once(0);
    EXPECT_EQ(nullptr, member("1001"));
}

TEST_F(GroupNetTest, NoBroadcastInterfaceRetriesEverySixSeconds)
{
    net("ip link set lo up");
    make_client(nullptr);
    // Only loopback is up, so the attempt made during creation already fails. The failure must
    // leave the timer armed, or there would be no retry.
    EXPECT_EQ(1, logged("Send discovery error."));
    EXPECT_EQ(GROUP_DISCOVERY_MS, appfw_timer_due_in(gc->discovery_timer));
    gw_clock_advance(GROUP_DISCOVERY_MS);
    appfw_run_once(0);
    EXPECT_EQ(2, logged("Send discovery error."));
    EXPECT_EQ(0u, gc->svr_addr_len);
}

TEST_F(GroupNetTest, ConfiguredServerGetsKeepAlivesAtOnceAndEvery30Seconds)
{
    struct {
        const char *text;
        int port;
    } cases[] = {{"127.0.0.1", GROUP_SVR_PORT}, {"127.0.0.1:45077", 45077}};
    net("ip link set lo up");
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        int server = udp("127.0.0.1", c.port);
        make_client(c.text);
        // No loop pass has run yet: the first keep-alive is sent from within cli_create. The
        // socket must therefore be bound before the client is made.
        std::string first = recv_one(server);
        EXPECT_EQ("KeepAlive KeepAlive ui/1.0\nnum: 1001\nstate: 0\n\n\n", first);
        EXPECT_EQ(-1, appfw_timer_due_in(gc->discovery_timer));
        // Stops one millisecond short of 30000 to show that nothing is sent early; the next single
        // millisecond triggers the second keep-alive.
        gw_clock_advance(29999);
        appfw_run_once(0);
        EXPECT_EQ("", recv_one(server));
        gw_clock_advance(1);
        appfw_run_once(0);
        EXPECT_EQ(first, recv_one(server));
        // TearDown destroys only the client that gc holds at the end, so each round has to clean
        // up its own.
        cli_destroy(gc);
        gc = nullptr;
    }
}

TEST_F(GroupNetTest, ServerAddressChangesOnlyOnAcceptedDiscovery)
{
    net(kVethSetup);
    int server = udp("10.201.0.1", GROUP_SVR_PORT);
    // Uses the same port as the configured server, so only the host address tells the two apart.
    int stranger = udp("10.201.0.2", GROUP_SVR_PORT);
    make_client("10.201.0.1");
    ASSERT_NE("", recv_one(server));
    const std::string ack = "Discovery Discovery ui/1.0\naction:Ack\n\n";
    // Another host: neither another message nor a discovery answer moves a
    // configured server.
    send_to(stranger, "KeepAlive KeepAlive ui/1.0\nnum: 9\nstate: 0\n\n", "127.0.0.1", GROUP_CLI_PORT);
    send_to(stranger, ack, "127.0.0.1", GROUP_CLI_PORT);
    // The answer was sent after the KeepAlive on the same socket, so once it is logged as ignored
    // both datagrams have been handled.
    ASSERT_TRUE(run_until([&] { return logged("discovery answer from another host ignored") == 1; }));
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ("10.201.0.1", inet_ntop(AF_INET, &gc->svr_addr.sin_addr, text, sizeof text));
    // The configured server itself may move its port.
    int server2 = udp("10.201.0.1", 45099);
    send_to(server2, ack, "127.0.0.1", GROUP_CLI_PORT);
    ASSERT_TRUE(run_until([&] { return ntohs(gc->svr_addr.sin_port) == 45099; }));
    // Accepting the new port triggers a keep-alive to it at once, without any advance of the
    // clock.
    EXPECT_NE("", recv_one(server2));
}

TEST_F(GroupNetTest, UnparsedServerWaitsForAnyDiscovery)
{
    net(kVethSetup);
    make_client("groupserver.lan");
    // A host name is set but can't be parsed as an address. The client then neither knows a server
    // nor broadcasts; it waits for an answer to come in.
    EXPECT_EQ(-1, appfw_timer_due_in(gc->discovery_timer));
    int other = udp("10.201.0.2", 45010);
    send_to(other, "KeepAlive KeepAlive ui/1.0\nnum: 9\nstate: 0\n\n", "127.0.0.1", GROUP_CLI_PORT);
    // Nothing is expected to change, so there is no condition to wait for, only a fixed number of
    // passes.
    for (int i = 0; i < 10; i++)
        appfw_run_once(10);
    EXPECT_EQ(0u, gc->svr_addr_len);
    // The lower-case name must be recognised as well. With no server known, an answer from any
    // host is taken.
    send_to(other, "discovery discovery ui/1.0\naction:Ack\n\n", "127.0.0.1", GROUP_CLI_PORT);
    ASSERT_TRUE(run_until([&] { return gc->svr_addr_len != 0; }));
    EXPECT_EQ(45010, ntohs(gc->svr_addr.sin_port));
    EXPECT_EQ("KeepAlive KeepAlive ui/1.0\nnum: 1001\nstate: 0\n\n\n", recv_one(other));
}

TEST_F(GroupNetTest, ServerDropsBadDatagramsAndAnswersDiscovery)
{
    net("ip link set lo up");
    make_server();
    int member_sock = udp("127.0.0.1", 45020);
    // Each entry carries number 2001 and means to be idle, so a single one let through would show
    // as a member and a queued command. The oversized one has complete, valid headers and must
    // fall by its length alone; the unknown message parses well and must fall by its name.
    struct {
        const char *what;
        std::string data;
    } dropped[] = {
        {"oversized", "KeepAlive KeepAlive ui/1.0\nnum: 2001\nstate: 0\n\n" + std::string(600, 'x')},
        {"truncated", "KeepAlive KeepAlive ui/1.0\nnum: 2001\nstate: 0\n"},
        {"no colon", "KeepAlive KeepAlive ui/1.0\nnum 2001\nstate: 0\n\n"},
        {"body past the end", "KeepAlive KeepAlive ui/1.0\nnum: 2001\nstate: 0\nContent-Length: 9\n\nab"},
        {"unknown message", "Hello Hello ui/1.0\nnum: 2001\nstate: 0\n\n"},
    };
    for (auto &d : dropped)
        send_to(member_sock, d.data, "127.0.0.1", GROUP_SVR_PORT);
    for (int i = 0; i < 20; i++)
        appfw_run_once(10);
    EXPECT_EQ(nullptr, member("2001"));
    EXPECT_TRUE(queued().empty());
    // A discovery is answered to its sender and counts as a keep-alive.
    send_to(member_sock, "Discovery Discovery ui/1.0\nnum: 2001\nstate: 0\n\n", "127.0.0.1", GROUP_SVR_PORT);
    // The same socket and number now succeed, so the earlier datagrams were dropped for their
    // form, not for their sender.
    ASSERT_TRUE(run_until([&] { return member("2001") != nullptr; }));
    EXPECT_EQ("Discovery Discovery ui/1.0\naction:Ack\n\n", recv_one(member_sock));
    EXPECT_EQ((V{"AT+CCFC=0,3,\"2001\""}), queued());
}

} // namespace

namespace {

TEST_F(GroupNetTest, InterfaceListLeavesOutDownLoopbackAndAliases)
{
    net(kVethSetup);
    // Sets up the two exclusions: gv0:1 is an alias with a broadcast address of its own, and gv2
    // has an address but is never brought up.
    net("ip addr add 10.201.1.1/24 brd + dev gv0 label gv0:1 && "
        "ip link add gv2 type veth peer name gv3 && ip addr add 10.202.0.1/24 brd + dev gv2");
    struct {
        const char *bind;
        std::vector<std::string> expected;  // name=broadcast
    } cases[] = {
        {"0.0.0.0", {"gv0=10.201.0.255", "gv1=10.201.0.255"}},
        {"10.201.0.2", {"gv1=10.201.0.255"}},
        {"127.0.0.1", {}},
    };
    for (auto &c : cases) {
        // Port 0 lets the kernel choose a free port.
        int fd = udp(c.bind, 0);
        ifi_info *list = get_ifi_infos(fd, IFI_WANT_BRDADDR);
        std::vector<std::string> got;
        for (ifi_info *i = list; i; i = i->ifi_next) {
            char b[INET_ADDRSTRLEN] = "";
            if (i->has_brdaddr)
                inet_ntop(AF_INET, &i->ifi_brdaddr.sin_addr, b, sizeof b);
            got.push_back(std::string(i->ifi_name) + "=" + b);
        }
        // The caller owns the list. The names and addresses were copied into strings, so it can go
        // before the comparison.
        free_ifi_infos(list);
        // Sorted so that the test doesn't depend on the order in which interfaces are reported.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.expected, got) << c.bind;
    }
}

} // namespace
