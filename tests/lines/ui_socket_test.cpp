// The UI socket against a fake ata on real datagram sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gw_paths.h"
#include "recorder.h"
#include "test_support.h"

namespace {

// Gives a datagram socket bound at path, for the caller to close, or -1. The unlink comes first
// because bind refuses a path that already exists, even one left by a closed socket.
int bind_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends data as one datagram from fd. The assertion leaves only this helper, so after a failed
// send the calling test goes on to its own checks.
void send_to(int fd, const std::string &path, const std::string &data)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
}

// One datagram, or "<none>" when nothing arrives within a short real-time
// bound (the other end has already sent when this is called).
std::string recv_one(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return "<none>";
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

// Looks without waiting. That is enough for local sockets, where a finished send has already
// queued its datagram at the receiver.
bool nothing_waiting(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// One line with its own socket registry and timers, and ata_ as the other end. The recorder
// collects the line's events over the whole test, so each expected list repeats the earlier ones.
class UiSocket : public GwRootTest {
protected:
    // The peer's socket is bound here, before a test connects the line, so that the greeting sent
    // on connecting has somewhere to arrive.
    void SetUp() override
    {
        root_.mkdir("/tmp");
        app_frame_init(&app_);
        ASSERT_EQ(line_init(&line_, &app_), 0);
        line_.state = LS_IDLE;
        char peer[108], own[108];
        ASSERT_EQ(gw_pathf(peer, sizeof peer, GW_PATH_UI_FMT, 0), 0);
        ASSERT_EQ(gw_pathf(own, sizeof own, GW_PATH_UI_CLI_FMT, 0), 0);
        peer_path_ = peer;
        own_path_ = own;
        ata_ = bind_unix(peer_path_);
        ASSERT_GE(ata_, 0);
    }
    void TearDown() override
    {
        // Tests that end without a UI socket have ui_fd at -1, and then there is nothing to close.
        if (line_.ui_fd >= 0)
            close(line_.ui_fd);
        line_destroy(&line_);
        klist_destroy(&app_.socks);
        ktimer_destroy(&app_.timers);
        close(ata_);
    }
    // The peer is a socket path or a network address with its port; own_path_ is passed in both
    // cases.
    void connect_line(const char *peer)
    {
        line_set_config(&line_, 1, peer, own_path_.c_str(), nullptr, 0);
        ASSERT_EQ(line_connect_ui(&line_), 0);
    }
    // Passes of the registry until nothing more is to be done (bounded).
    void run()
    {
        // A pass with timeout 0 does not wait, so the 20 passes end quickly even when the line is
        // idle.
        for (int i = 0; i < 20; ++i)
            ksock_run(&app_.socks, 0);
    }
    app app_;
    line line_;
    int ata_ = -1;
    std::string peer_path_, own_path_;
    RecorderScope rec_;
};

// One line is connected again for each dialect, and Keep puts gi_old_ui back at the end of each
// round.
TEST_F(UiSocket, GreetingPerDialect)
{
    const struct {
        int dialect;
        std::string greeting;
    } cases[] = {
        {UI_DIALECT_DEFAULT, "RSIP"},
        {UI_DIALECT_CCP, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"},
        {UI_DIALECT_OLD, "<none-fast>"},
    };
    for (auto &c : cases) {
        Keep<int> k(gi_old_ui, c.dialect);
        // The former socket leaves the registry, with a pass in between, before it is closed: the
        // next connect may get the same descriptor number.
        if (line_.ui_fd >= 0) {
            ksock_unregister(&app_.socks, line_.ui_fd);
            ksock_run(&app_.socks, 0);
            close(line_.ui_fd);
        }
        connect_line(peer_path_.c_str());
        if (c.dialect == UI_DIALECT_OLD) {
            EXPECT_TRUE(nothing_waiting(ata_));
            continue;
        }
        std::string g = recv_one(ata_);
        EXPECT_EQ(g, c.greeting) << c.dialect;
    }
    // 14 bytes for the first line and 31 for the second, line ends included. Greetings go out
    // without the NUL that ends a word.
    EXPECT_EQ(std::string(CCP_GREETING).size(), 45u);
}

TEST_F(UiSocket, ExchangeWithTheLinePeer)
{
    Keep<int> k(gi_old_ui, UI_DIALECT_DEFAULT);
    connect_line(peer_path_.c_str());
    // The greeting has to be taken off the queue first, or the next recv_one would return it
    // instead of a word.
    EXPECT_EQ(recv_one(ata_), "RSIP");

    struct stat st;
    ASSERT_EQ(stat(own_path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Words leave one per writable pass, in order, each with its NUL.
    line_ui_cmd(&line_, "idle");
    line_ui_cmd(&line_, "rg1");
    // A single pass on purpose: run() would send both words before the first could be checked
    // alone.
    ksock_run(&app_.socks, 0);
    EXPECT_EQ(recv_one(ata_), std::string("idle") + '\0');
    EXPECT_TRUE(nothing_waiting(ata_));
    ksock_run(&app_.socks, 0);
    EXPECT_EQ(recv_one(ata_), std::string("rg1") + '\0');

    // ata's words, with its line end.
    send_to(ata_, own_path_, "hd\n");
    run();
    EXPECT_EQ(rec_.events(), std::vector<int>{LUE_HOOK_ON});
    send_to(ata_, own_path_, "0123\n");
    run();
    EXPECT_EQ(rec_.events(), (std::vector<int>{LUE_HOOK_ON, LUE_INPUT}));
    // The line end arrives as a space: "0123\n" is kept as "0123 ".
    EXPECT_STREQ(line_.ui_input, "0123 ");
}

// The old dialect is used since it leaves no greeting to read. Only datagrams from the peer's own
// path may raise an event.
TEST_F(UiSocket, ForeignSendersAreIgnored)
{
    Keep<int> k(gi_old_ui, UI_DIALECT_OLD);
    connect_line(peer_path_.c_str());
    int other = bind_unix(root_.dir() + "/tmp/.other");
    ASSERT_GE(other, 0);
    send_to(other, own_path_, "hd\n");
    // A socket that was never bound sends without an address, so there is no path to match with
    // the peer's.
    int unnamed = socket(AF_UNIX, SOCK_DGRAM, 0);
    send_to(unnamed, own_path_, "hu\n");
    run();
    EXPECT_TRUE(rec_.events().empty());
    // The same word from the real peer shows that the socket is still read after the ignored ones,
    // and the single event must be this one.
    send_to(ata_, own_path_, "hu\n");
    run();
    EXPECT_EQ(rec_.events(), std::vector<int>{LUE_HOOK_OFF});
    close(other);
    close(unnamed);
}

// Of 65535 bytes sent, 65534 are kept, as the last place goes to the terminating NUL.
TEST_F(UiSocket, LongDatagramIsCutAndTerminated)
{
    Keep<int> k(gi_old_ui, UI_DIALECT_OLD);
    connect_line(peer_path_.c_str());
    // Default buffers may be too small for one datagram of this size. The system may also cap what
    // is asked for here, hence the skip when the send is refused.
    int big = 65535;
    setsockopt(ata_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    int rcv = 200000;
    setsockopt(line_.ui_fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    std::string data(65535, '7');
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", own_path_.c_str());
    if (sendto(ata_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
        GTEST_SKIP() << "datagram too large for this system";
    run();
    // The data has no line end, so no space is added and the length counts sevens only.
    EXPECT_EQ(rec_.events(), std::vector<int>{LUE_INPUT});
    ASSERT_NE(line_.ui_input, nullptr);
    EXPECT_EQ(strlen(line_.ui_input), 65534u);
}

TEST_F(UiSocket, NetworkPeerIsAConnectedUdpSocket)
{
    Keep<int> k(gi_old_ui, UI_DIALECT_DEFAULT);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one at bind and getsockname tells which, for
    // the peer string below.
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    getsockname(udp, reinterpret_cast<sockaddr *>(&in), &len);
    std::string peer = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
    connect_line(peer.c_str());
    EXPECT_EQ(recv_one(udp), "RSIP");
    line_ui_cmd(&line_, "bz");
    run();
    // The line's own port is known only from the datagram it sends, so its address is kept for the
    // reply. The reply leaves from udp, since a connected socket takes datagrams from its peer
    // alone.
    sockaddr_in from{};
    len = sizeof from;
    char buf[64];
    ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    // Two letters and the NUL.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(buf, 3), std::string("bz") + '\0');
    ASSERT_EQ(sendto(udp, "hu\n", 3, 0, reinterpret_cast<sockaddr *>(&from), len), 3);
    run();
    EXPECT_EQ(rec_.events(), std::vector<int>{LUE_HOOK_OFF});
    close(udp);
}

// An address without a port gets 5060. getpeername answers only for a connected socket, so this
// checks the connection as well.
TEST_F(UiSocket, DefaultPortOfANetworkPeer)
{
    int fd = create_ui_socket("127.0.0.1", SOCK_DGRAM, nullptr);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), 5060);
    close(fd);
}

TEST_F(UiSocket, UnusablePathsLeaveTheLineWithoutUi)
{
    // With its slash this makes 201 characters, more than sun_path holds. The second path is short
    // enough, but its directory does not exist, so the bind fails.
    std::string too_long(200, 'a');
    EXPECT_EQ(create_ui_socket(peer_path_.c_str(), SOCK_DGRAM, ("/" + too_long).c_str()), -1);
    EXPECT_EQ(create_ui_socket(peer_path_.c_str(), SOCK_DGRAM, (root_.dir() + "/no/such/dir/x").c_str()), -1);
    // The same failure seen from the line: connecting reports -1 and leaves no descriptor behind.
    line_set_config(&line_, 1, peer_path_.c_str(), (root_.dir() + "/no/such/dir/x").c_str(), nullptr, 0);
    EXPECT_EQ(line_connect_ui(&line_), -1);
    EXPECT_EQ(line_.ui_fd, -1);
    // Words for a line without UI go nowhere.
    EXPECT_EQ(line_ui_cmd(&line_, "idle"), 0);
}

// The words carry callers' names and numbers: their control bytes reach
// the console escaped, only the colour is the program's own.
TEST_F(UiSocket, ConsoleModePrintsInCyan)
{
    // Without a peer the words go to standard output. The pipe only gives the registry entry a
    // descriptor; what is printed is caught through a second pipe below.
    line_.ui_peer = nullptr;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ksock_register(&app_.socks, pipefd[1], ui_trans_send, ui_trans_recv, ui_trans_error, &line_);
    line_.ui_fd = pipefd[1];
    ksock *e = ksock_find(&app_.socks, pipefd[1]);
    ASSERT_NE(e, nullptr);
    // Each control byte becomes a backslash, x and two hex digits: 0x1b turns into \x1B. The pair
    // C2 9B, a control character in UTF-8, is escaped byte by byte.
    const struct {
        std::string word, shown;
    } cases[] = {
        {"idle", "\033[1;36midle\n\033[m"},
        {"ci 12\x1b[2J Peer\a\xc2\x9b", "\033[1;36mci 12\\x1B[2J Peer\\x07\\xC2\\x9B\n\033[m"},
    };
    for (const auto &c : cases) {
        int saved = dup(STDOUT_FILENO);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        // Flushed before the switch so that earlier test output stays out of the pipe, and again
        // before switching back so that the word does not miss it.
        fflush(stdout);
        dup2(out[1], STDOUT_FILENO);
        line_ui_cmd(&line_, c.word.c_str());
        EXPECT_EQ(ui_trans_send(e), 0);
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        // With standard output restored this was the last write end, so the read below returns
        // even if nothing was printed.
        close(out[1]);
        char buf[128] = {};
        ssize_t n = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.shown);
        EXPECT_EQ(e->send_queue.count, 0);
    }
    ksock_unregister(&app_.socks, pipefd[1]);
    ksock_run(&app_.socks, 0);
    close(pipefd[0]);
    close(pipefd[1]);
    // The test has closed the descriptor itself; -1 keeps TearDown from closing it again.
    line_.ui_fd = -1;
}

// Console mode reads words from standard input, here a pipe.
TEST_F(UiSocket, ConsoleTakesEveryLineAndLetsGoAtTheEnd)
{
    line_.ui_peer = nullptr;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(ksock_register(&app_.socks, in[0], ui_trans_send, ui_trans_recv, ui_trans_error, &line_), 0);
    line_.ui_fd = in[0];
    auto put = [&](const std::string &t) { ASSERT_EQ(write(in[1], t.data(), t.size()), (ssize_t)t.size()); };

    put("hd\n123\n"); // two words in one read
    run();
    EXPECT_EQ(rec_.events(), (std::vector<int>{LUE_HOOK_ON, LUE_INPUT}));
    EXPECT_STREQ(line_.ui_input, "123 ");
    put("45"); // a line comes in pieces
    run();
    // "45" has no line end yet, so it is held without an event. The next write completes it to
    // "456 " and leaves "78" waiting.
    EXPECT_EQ(rec_.events().size(), 2u);
    put("6\n78");
    run();
    EXPECT_STREQ(line_.ui_input, "456 ");
    EXPECT_EQ(rec_.events().size(), 3u);

    // The end of the input takes the last line and leaves the loop.
    close(in[1]);
    // The read now finds the end of the input. "78" never got a line end, so it is delivered
    // without the trailing space.
    run();
    EXPECT_STREQ(line_.ui_input, "78");
    EXPECT_EQ(rec_.events().size(), 4u);
    EXPECT_EQ(ksock_find(&app_.socks, in[0]), nullptr);
    EXPECT_EQ(line_.ui_fd, -1);
    EXPECT_EQ(line_ui_cmd(&line_, "idle"), 0);
    close(in[0]);
}

// Real time in milliseconds from a clock that setting the date does not move: 2 s and 500000000 ns
// give 2500.
int64_t real_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Globals, as the callbacks carry no state of their own. They are counted up in the forked child
// only.
int g_sip_reads, g_timer_fires;

int count_read(ksock *e)
{
    char buf[64];
    if (recv(e->fd, buf, sizeof buf, 0) > 0)
        ++g_sip_reads;
    return 0;
}

int count_fire(void *)
{
    ++g_timer_fires;
    return 0;
}

// What the loop of a process whose UI peer never reads still does; the
// exit status names the first thing that failed.
int stalled_peer_scenario(app *a, line *l, int ata)
{
    int sip = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (bind(sip, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 ||
        getsockname(sip, reinterpret_cast<sockaddr *>(&in), &len) != 0)
        return 10;
    ksock_register(&a->socks, sip, nullptr, count_read, nullptr, nullptr);
    // The registry makes every socket non-blocking and close-on-exec.
    for (int fd : {sip, l->ui_fd}) {
        // Both sockets are checked, the plain one registered here and the line's: 11 for one that
        // can block, 12 for one a new program would inherit.
        if (!(fcntl(fd, F_GETFL) & O_NONBLOCK))
            return 11;
        if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            return 12;
    }
    // Nobody reads ata until the last part, so the words its socket queue cannot take have to wait
    // in the line's send queue.
    for (int i = 0; i < 40; ++i)
        line_ui_cmd(l, ("w" + std::to_string(i)).c_str());
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(other, "x", 1, 0, reinterpret_cast<sockaddr *>(&in), sizeof in);
    ktimer_set(&a->timers, 0, count_fire, nullptr);

    // The datagram is read and the timer fires at once.
    const int64_t start = real_ms();
    // Ends as soon as both have happened, and after three seconds at the latest. The counts must
    // then be exactly one.
    while ((g_sip_reads == 0 || g_timer_fires == 0) && real_ms() - start < 3000) {
        ksock_run(&a->socks, 100);
        ktimer_run(&a->timers);
    }
    if (g_sip_reads != 1)
        return 20;
    if (g_timer_fires != 1)
        return 21;
    // Meanwhile the loop sleeps instead of trying the full peer on every
    // pass (unbounded on a loaded machine only downwards).
    int passes = 0;
    // A pass may sleep up to a second, so a waiting loop makes few in 400 ms. More than 100 would
    // mean under 4 ms each, a loop that spins.
    for (const int64_t t = real_ms(); real_ms() - t < 400; ++passes)
        ksock_run(&a->socks, 1000);
    if (passes > 100)
        return 30;
    // Once the peer reads, every word arrives, in order.
    char buf[64];
    // The index moves only when its word arrives, so a lost or swapped word ends in 41. The ten
    // seconds run from start and are looked at only while nothing is waiting.
    for (int i = 0; i < 40;) {
        ksock_run(&a->socks, 50);
        pollfd p{ata, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) {
            if (real_ms() - start > 10000)
                return 40;
            continue;
        }
        ssize_t n = recv(ata, buf, sizeof buf, 0);
        std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
        // The greeting from connecting is still first in the queue.
        if (got == "RSIP")
            continue;
        if (got != "w" + std::to_string(i) + std::string(1, '\0'))
            return 41;
        ++i;
    }
    close(other);
    return 0;
}

} // namespace

TEST_F(UiSocket, PeerThatNeverReadsStopsNothingElse)
{
    Keep<int> k(gi_old_ui, UI_DIALECT_DEFAULT);
    connect_line(peer_path_.c_str());
    // In a child, so that a loop stuck in a send fails the test instead of
    // hanging it.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so neither the fixture's teardown nor the rest of the test
    // program runs twice.
    if (pid == 0)
        _exit(stalled_peer_scenario(&app_, &line_, ata_));
    int status = 0;
    pid_t done = 0;
    // Looks every 10 ms for up to 20 s, longer than the child's own ten-second limit, so a slow
    // delivery reports its number before it counts as stuck.
    for (int64_t t = real_ms(); (done = waitpid(pid, &status, WNOHANG)) == 0 && real_ms() - t < 20000;)
        usleep(10000);
    if (done == 0) {
        // The second waitpid collects the killed child, so no zombie is left.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the loop is stuck";
    }
    // A child ended by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see stalled_peer_scenario";
}
