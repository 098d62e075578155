/*
 * Drives the program's start-up, app_init, with the phone layer replaced by hooks that add their
 * names to one shared list. A test sets options and the results the hooks shall give, runs the
 * start, and compares the list, the captured log and the records built in the app object. The
 * fixture installs the hooks and resolver files beforehand and frees the records and restores the
 * globals afterwards. Relay tests connect to a small SOCKS5 server in a child process. Starts that
 * are expected to end or block the process run in a forked child.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gwbase.h"
#include "sipagent.h"
#include "test_support.h"

namespace {

// The hooks are plain function pointers and can't reach the fixture, so they share these globals.
// SetUp resets them; a test outside the fixture has to clear what it uses itself.
std::vector<std::string> g_calls;
// Results for successive h_set_addr calls, with g_set_addr_count as the next index. An entry left
// at 0 means success.
int g_set_addr_results[4];
int g_set_addr_count;
int g_config_result;
relay_sock *g_given_relay;

int h_phone_init(app *) { g_calls.push_back("phone_init"); return 0; }
int h_phone_init_fails(app *) { g_calls.push_back("phone_init"); return -1; }
void h_phone_destroy(app *) { g_calls.push_back("phone_destroy"); }
void h_set_relay(app *, relay_sock *rs) { g_calls.push_back("phone_set_relay"); g_given_relay = rs; }
int h_config_syscfg(app *) { g_calls.push_back("config_from_syscfg"); return g_config_result; }
int h_config(app *, cmd_options *) { g_calls.push_back("config"); return g_config_result; }
// With {-1, -3, 0, 0} the first two calls fail and the third succeeds. Past the fourth call the
// result is 0, so a retry loop comes to an end.
int h_set_addr(app *)
{
    g_calls.push_back("set_addr");
    return g_set_addr_count < 4 ? g_set_addr_results[g_set_addr_count++] : 0;
}
const char *h_registrar(app *) { g_calls.push_back("registrar"); return "reg.example"; }
const char *h_client(app *) { g_calls.push_back("client"); return "10.0.0.2:5060"; }
int h_create_socket(app *, klist *) { g_calls.push_back("create_socket"); return 0; }
int h_create_socket_fails(app *, klist *) { g_calls.push_back("create_socket"); return -1; }
int h_set_timer(app *, ktimer *) { g_calls.push_back("set_timer"); return 0; }
int h_ui_cmd(app *, const char *word) { g_calls.push_back(std::string("ui:") + word); return 0; }
// Records the wanted seconds and returns at once, so retries cost the test no real time. 0 means,
// as for sleep, that no time was left over.
unsigned h_sleep(unsigned s) { g_calls.push_back("sleep" + std::to_string(s)); return 0; }
int h_line_paths(app *, int which, char *buf, size_t size)
{
    return snprintf(buf, size, "%s", which == 0 ? "/r/tmp/.ippui1, /r/tmp/.ippui0" : "/r/tmp/mg1, /r/tmp/mg0");
}

// Filled by position, so the order here has to follow the member order of startup_hooks.
const startup_hooks kAllHooks = {
    h_phone_init, h_phone_destroy, h_set_relay, h_config_syscfg, h_config, h_set_addr,   h_registrar,
    h_client,     h_create_socket, h_set_timer, h_ui_cmd,        h_sleep,  h_line_paths,
};

// Gives a writable copy, needed because the relay list is cut in place. The pointer leads into the
// stored string and lasts until the vector reallocates: a short string keeps its text inside the
// object, which would then move. SetUp reserves 16 places for that reason.
char *dup_word(std::vector<std::string> &store, const char *s)
{
    store.emplace_back(s);
    return &store.back()[0];
}

class AppInit : public GwRootTest {
protected:
    void SetUp() override
    {
        root_.write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
        root_.write("/etc/hosts", "127.0.0.1 localhost\n");
        g_calls.clear();
        memset(g_set_addr_results, 0, sizeof g_set_addr_results);
        g_set_addr_count = 0;
        g_config_result = 0;
        g_given_relay = nullptr;
        g_startup_hooks = kAllHooks;
        memset(&opts_, 0, sizeof opts_);
        words_.reserve(16);
        // These settings outlive the fixture, so they are kept here and put back in TearDown.
        saved_p2p_ = gi_p2p;
        saved_syscfg_ = gi_syscfg_type;
        saved_spam_ = gi_spam_filter;
    }
    void TearDown() override
    {
        // A set resolver pointer shows that the start got far enough to have lists to free. The
        // socket list goes first, since its entry points to the resolver. The pointer is then
        // cleared, because some tests call TearDown by hand and it runs once more at the end.
        if (a_.resolver) {
            klist_destroy(&a_.socks);
            ktimer_destroy(&a_.timers);
            resolver_destroy(a_.resolver);
            a_.resolver = nullptr;
        }
        if (g_relay) {
            relay_close(g_relay);
            g_relay = nullptr;
        }
        memset(&g_startup_hooks, 0, sizeof g_startup_hooks);
        gi_p2p = saved_p2p_;
        gi_syscfg_type = saved_syscfg_;
        gi_spam_filter = saved_spam_;
    }
    // Fetches the captured text before returning, on failure too, so that callers can search log_
    // either way.
    int run()
    {
        testing::internal::CaptureStderr();
        int r = app_init(&a_, &opts_);
        log_ = testing::internal::GetCapturedStderr();
        return r;
    }
    app a_{};
    cmd_options opts_;
    std::vector<std::string> words_;
    std::string log_;
    int saved_p2p_ = 0, saved_syscfg_ = 0, saved_spam_ = 0;
};

TEST_F(AppInit, StepsRunInOrder)
{
    // This value makes the start send its last word, "ui:SVRD2", to the first line; the list below
    // ends with it.
    gi_p2p = 2;
    opts_.domain = "home.example";
    opts_.login_name[0] = "alice";
    opts_.password[0] = "pw-never-logged";
    ASSERT_EQ(run(), 0) << log_;
    const std::vector<std::string> want = {"phone_init", "config", "set_addr", "registrar", "client",
                                           "create_socket", "set_timer", "ui:SVRD2"};
    EXPECT_EQ(g_calls, want);

    EXPECT_STREQ(a_.hdr.type, "app");
    EXPECT_EQ(a_.hdr.parent, nullptr);
    ASSERT_NE(a_.resolver, nullptr);
    EXPECT_EQ(obj_find_parent(a_.resolver, "app"), &a_);
    ASSERT_GE(a_.resolver->socket, 0);
    // The resolver's socket must be in the socket list with its three handlers and the resolver
    // itself as context, which is how a handler finds its record.
    ksock *e = ksock_find(&a_.socks, a_.resolver->socket);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->read, resolv_recv);
    EXPECT_EQ(e->write, resolv_send);
    EXPECT_EQ(e->error, resolv_error);
    EXPECT_EQ(e->context, a_.resolver);
    EXPECT_EQ(a_.hooks.resolver_lookup, resolver_lookup);
    EXPECT_EQ(a_.hooks.resolver_go, resolver_go);
    EXPECT_NE(a_.hooks.resolver_run, nullptr);
    EXPECT_EQ(a_.timers.hdr.parent, &a_.hdr);

    // Settings that were not given are checked by their label alone, so they have to appear in the
    // log as well.
    for (const char *label : {"Server = reg.example", "Domain = home.example", "Client = 10.0.0.2:5060",
                              "User Name = alice", "Proxy Server =", "Stun Server =", "Dial Digits =",
                              "UI = /r/tmp/.ippui1, /r/tmp/.ippui0", "MG = /r/tmp/mg1, /r/tmp/mg0", "Display ="})
        EXPECT_NE(log_.find(label), std::string::npos) << label;
    EXPECT_EQ(log_.find("pw-never-logged"), std::string::npos);
}

TEST_F(AppInit, ConfigurationComesFromTheStoreWithSyscfg)
{
    // Moves the second step from the config hook to the one that reads the store.
    gi_syscfg_type = 2;
    ASSERT_EQ(run(), 0);
    ASSERT_GE(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1], "config_from_syscfg");
    // The settings log shows the command line's (absent) values.
    EXPECT_NE(log_.find("Dial Digits = (null)"), std::string::npos) << log_;
}

TEST_F(AppInit, FailuresEndTheStart)
{
    // arrange is a lambda without captures, so it converts to a plain function pointer; it changes
    // nothing but globals.
    struct Case { const char *name; void (*arrange)(); const char *message; std::vector<std::string> calls; };
    // The expected calls stop at the failing step, without a phone_destroy. -2 from set_addr ends
    // the start at once, unlike the -1 and -3 that are retried elsewhere. In the last row "client"
    // comes twice: the second call fetches the address for the message.
    const Case cases[] = {
        {"phone", [] { g_startup_hooks.phone_init = h_phone_init_fails; }, "phone init error!",
         {"phone_init"}},
        {"config", [] { g_config_result = -1; }, "app init error!", {"phone_init", "config"}},
        {"no server", [] { g_set_addr_results[0] = -2; }, "set addr error!",
         {"phone_init", "config", "set_addr"}},
        {"SIP port taken", [] { g_startup_hooks.phone_create_socket = h_create_socket_fails; },
         "sip socket error! (is 10.0.0.2:5060 in use by another program?)",
         {"phone_init", "config", "set_addr", "registrar", "client", "create_socket", "client"}},
    };
    for (const Case &c : cases) {
        // Called by hand so that each row starts with a fresh call list and the full hooks.
        // arrange has to come after it, or its change would be overwritten.
        SetUp();
        c.arrange();
        EXPECT_EQ(run(), -1) << c.name;
        EXPECT_NE(log_.find(c.message), std::string::npos) << c.name << ": " << log_;
        EXPECT_EQ(g_calls, c.calls) << c.name;
        TearDown();
    }
}

TEST_F(AppInit, MissingResolverConfigurationFailsTheStart)
{
    unlink((root_.dir() + "/etc/resolv.conf").c_str());
    EXPECT_EQ(run(), -1);
    EXPECT_NE(log_.find("resolver start error!"), std::string::npos) << log_;
    // The log says which files are needed.
    EXPECT_NE(log_.find(root_.dir() + "/etc/resolv.conf"), std::string::npos) << log_;
    EXPECT_NE(log_.find(root_.dir() + "/etc/hosts"), std::string::npos) << log_;
    // The resolver record exists; the fixture frees it.
}

TEST_F(AppInit, LocalAddressIsRetriedEveryTwoSeconds)
{
    // Both codes lead to a pause and a new attempt. The third call finds a 0 in the cleared table,
    // which gives three set_addr calls with two sleeps between them.
    g_set_addr_results[0] = -1;
    g_set_addr_results[1] = -3;
    ASSERT_EQ(run(), 0);
    const std::vector<std::string> want = {"phone_init", "config", "set_addr", "sleep2", "set_addr",
                                           "sleep2", "set_addr", "registrar", "client",
                                           "create_socket", "set_timer"};
    EXPECT_EQ(g_calls, want);
}

TEST_F(AppInit, WithoutPhoneOnlyTheFrameIsBuilt)
{
    // Has to come after SetUp, which installs the hooks. With all of them null, the start must
    // still build the resolver and register its socket.
    memset(&g_startup_hooks, 0, sizeof g_startup_hooks);
    gi_p2p = 2; // nothing to tell without lines
    ASSERT_EQ(run(), 0) << log_;
    EXPECT_TRUE(g_calls.empty());
    ASSERT_NE(a_.resolver, nullptr);
    EXPECT_NE(ksock_find(&a_.socks, a_.resolver->socket), nullptr);
}

TEST_F(AppInit, ScratchBufferIsMadeOnceAndZeroed)
{
    ASSERT_EQ(run(), 0);
    ASSERT_NE(gs_buffer, nullptr);
    char *first = gs_buffer;
    // Dirties the buffer, so zeros after the second start prove that it was cleared again and not
    // merely left untouched.
    memset(gs_buffer, 'x', GS_BUFFER_SIZE);
    TearDown();
    SetUp();
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(gs_buffer, first);
    // ASSERT stops at the first wrong byte instead of printing a message for each one.
    for (int i = 0; i < GS_BUFFER_SIZE; i++)
        ASSERT_EQ(gs_buffer[i], 0) << i;
}

TEST_F(AppInit, SpamExpressionMatchesAcrossHeaderLines)
{
    gi_spam_filter = 1;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(gi_spam_filter, 1);
    // The telling User-Agent line is not the first line, so the expression has to match across
    // line ends. The third text is a BYE as well but has another agent, which shows that the
    // method alone is not enough for a match.
    const char *spam = "BYE sip:100@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9\r\n"
                       "User-Agent: RTC/1.2.4949\r\n\r\n";
    const char *cancel = "CANCEL sip:1@h SIP/2.0\r\nUser-Agent: RTC/1.2\r\nServer: SJLabs-SJPhone/1.0\r\n";
    const char *fine = "BYE sip:100@10.0.0.2 SIP/2.0\r\nUser-Agent: TEV SIP\r\n\r\n";
    EXPECT_EQ(regexec(&gt_regex, spam, 0, nullptr, 0), 0);
    EXPECT_EQ(regexec(&gt_regex, cancel, 0, nullptr, 0), 0);
    EXPECT_EQ(regexec(&gt_regex, fine, 0, nullptr, 0), REG_NOMATCH);
}

// A SOCKS5 server on 127.0.0.1 that either grants every UDP association
// (no login) or closes each connection at once; counts connections.
// A scripted SOCKS5 server in a child process, so that the test process has
// no extra thread when it forks the start-up under test (a fork taken while
// another thread holds an allocator lock can deadlock the child).
class MiniSocks {
public:
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. The socket listens before the fork, so a client may connect before the child reaches
    // accept.
    explicit MiniSocks(bool grant) : grant_(grant)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        listen(fd_, 8);
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        int stop[2], count[2];
        if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(count, O_CLOEXEC) != 0)
            abort();
        pid_ = fork();
        if (pid_ == 0) {
            // Without this the child would hold the write end of its own stop pipe and would not
            // see the hang-up when the parent closes its end.
            close(stop[1]);
            close(count[0]);
            serve(stop[0], count[1]);
            _exit(0);
        }
        close(stop[0]);
        close(count[1]);
        stop_fd_ = stop[1];
        count_fd_ = count[0];
        // The child keeps the other end open, so a blocking read in accepted() would hang once the
        // pipe is empty.
        fcntl(count_fd_, F_SETFL, O_NONBLOCK);
    }
    ~MiniSocks()
    {
        // Closing the pipe is the stop signal and must come before waitpid, which would otherwise
        // wait for a server that keeps running.
        close(stop_fd_);
        waitpid(pid_, nullptr, 0);
        close(count_fd_);
        close(fd_);
    }
    int port() const { return port_; }
    // One byte arrives on the pipe per accepted connection.
    int accepted()
    {
        // Bytes are gone from the pipe once read, so the total is kept in accepted_ and a repeated
        // call still returns the full count.
        char buf[64];
        ssize_t n;
        while ((n = read(count_fd_, buf, sizeof buf)) > 0)
            accepted_ += (int)n;
        return accepted_;
    }

private:
    // Collects exactly n bytes, however the stream splits them. A wait of more than 3 seconds, an
    // error or a closed connection gives false.
    static bool read_n(int fd, unsigned char *p, size_t n)
    {
        while (n > 0) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 3000) <= 0)
                return false;
            ssize_t r = read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }
    void serve(int stop_fd, int count_fd)
    {
        std::vector<int> conns;
        for (;;) {
            pollfd pf[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(pf, 2, 1000) <= 0)
                continue;
            // Nothing is written to this pipe, so an event on it is the hang-up from the
            // destructor.
            if (pf[1].revents)
                break; // the test closed its end
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            (void)!write(count_fd, "a", 1);
            // The count byte is already written here, so a client that sees the close or the reply
            // finds its connection counted.
            if (!grant_) {
                close(c);
                continue;
            }
            // Kept open until the server stops, since a SOCKS5 UDP association ends with the TCP
            // connection that asked for it.
            conns.push_back(c);
            // The sizes fit a greeting that offers one method (3 bytes) and a request with an IPv4
            // address (4 + 4 + 2 bytes).
            unsigned char greet[3], req[10];
            if (!read_n(c, greet, 3))
                continue;
            // Version 5 and method 0, which means no login.
            const unsigned char method[2] = {5, 0};
            (void)!write(c, method, 2);
            if (!read_n(c, req, 10))
                continue;
            const unsigned char rep[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0x13, 0x88};
            (void)!write(c, rep, 10);
        }
        for (int c : conns)
            close(c);
    }
    bool grant_;
    int fd_ = -1;
    int port_ = 0;
    pid_t pid_ = -1;
    int stop_fd_ = -1;
    int count_fd_ = -1;
    int accepted_ = 0;
};

// A port on 127.0.0.1 where nothing listens. The socket stays bound (not
// listening) for the test's life, so connects are refused and no other test
// running in parallel can take the port.
class ClosedPort {
public:
    ClosedPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(AppInit, RelayIsTheFirstEntryThatCanBeReached)
{
    MiniSocks server(true);
    // The first name can't be resolved and must be passed over; the second entry is the server,
    // which counts a single connection.
    std::string list = "no-such-host!:1080,127.0.0.1:" + std::to_string(server.port());
    opts_.relay_servers = dup_word(words_, list.c_str());
    ASSERT_EQ(run(), 0) << log_;
    ASSERT_NE(g_relay, nullptr);
    EXPECT_EQ(g_given_relay, g_relay);
    EXPECT_EQ(relay_get_state(g_relay), RELAY_STATE_ESTABLISHED);
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_NE(log_.find("cannot relove relay server name"), std::string::npos);
    EXPECT_NE(log_.find("trying relay server: 127.0.0.1:" + std::to_string(server.port())),
              std::string::npos);
    // The relay comes after the timer list and before the configuration.
    const std::vector<std::string> head = {"phone_init", "phone_set_relay", "config"};
    ASSERT_GE(g_calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(g_calls.begin(), g_calls.begin() + 3), head);
}

TEST_F(AppInit, RelayPortOptionServesEntriesWithoutOne)
{
    MiniSocks server(true);
    opts_.relay_servers = dup_word(words_, "127.0.0.1");
    // The entry has no port of its own, so the server is reached through this option or not at
    // all.
    opts_.relay_port = server.port();
    ASSERT_EQ(run(), 0) << log_;
    ASSERT_NE(g_relay, nullptr);
    EXPECT_EQ(server.accepted(), 1);
}

// app_init in a child process; its exit status, or -1000 when it returned.
int app_init_in_child(cmd_options *o, std::string *err_path, const std::string &dir)
{
    *err_path = dir + "/child.err";
    pid_t pid = fork();
    if (pid == 0) {
        // Standard error goes to a file rather than a pipe, so the parent can wait first and read
        // later without the child blocking on a full pipe.
        int fd = open(err_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        memset(&g_startup_hooks, 0, sizeof g_startup_hooks);
        int r = app_init(&ast_app, o);
        // 100 and 101 show that app_init returned, apart from the status it gives when it ends the
        // process itself. The caller gets -1000 if a signal ended the child.
        _exit(r == 0 ? 100 : 101);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

TEST_F(AppInit, NoReachableRelayEndsTheProcessWithMinusOne)
{
    MiniSocks refusing(false);
    ClosedPort closed;
    // Three ways to fail, in order: a name that can't be resolved, a server that closes the
    // connection at once, and a port that refuses it.
    std::string list = "no-such-host!,127.0.0.1:" + std::to_string(refusing.port()) +
                       ",127.0.0.1:" + std::to_string(closed.port());
    std::string refusing_entry = "trying relay server: 127.0.0.1:" + std::to_string(refusing.port());
    opts_.relay_servers = dup_word(words_, list.c_str());
    std::string err_path;
    // An exit status keeps the low 8 bits, so exit(-1) arrives as 255.
    EXPECT_EQ(app_init_in_child(&opts_, &err_path, root_.dir()), 255);
    std::string err = read_file(err_path);
    EXPECT_NE(err.find("cannot bind relay socket!"), std::string::npos) << err;
    // Five attempts at a server that closes at once, then the next entry.
    EXPECT_EQ(refusing.accepted(), 5);
    EXPECT_NE(err.find(refusing_entry), std::string::npos) << err;
}

TEST(RelayList, EntriesAreCutInPlace)
{
    std::string text = "127.0.0.1:1081,,127.0.0.2,:9,127.0.0.3:99999,127.0.0.4:x";
    char *cursor = &text[0];
    struct Want { int result; const char *addr; int port; };
    // 1 is a usable entry, -1 a bad one that is stepped over, and 0 the end of the list. Six
    // entries thus take seven calls: the empty one, ":9", port 99999 and port "x" give -1, and the
    // entries after them are still reached.
    const Want want[] = {{1, "127.0.0.1", 1081}, {-1, nullptr, 0}, {1, "127.0.0.2", 7},
                         {-1, nullptr, 0},       {-1, nullptr, 0}, {-1, nullptr, 0}, {0, nullptr, 0}};
    testing::internal::CaptureStderr();
    for (const Want &w : want) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(7);
        int r = get_next_relay_server_addr(&cursor, &sin);
        EXPECT_EQ(r, w.result);
        if (r == 1) {
            char dotted[INET_ADDRSTRLEN];
            EXPECT_STREQ(inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted), w.addr);
            EXPECT_EQ(ntohs(sin.sin_port), w.port);
        }
    }
    testing::internal::GetCapturedStderr();
    // The colon of the first entry has become a NUL, so the text now ends before ":1081". A caller
    // that needs the list again has to keep a copy.
    EXPECT_STREQ(text.c_str(), "127.0.0.1");
    char *none = nullptr;
    sockaddr_in sin{};
    EXPECT_EQ(get_next_relay_server_addr(&none, &sin), 0);
}

TEST(P2pLoginState, OnlyWithoutServer)
{
    // This test runs without the fixture, so it saves the setting, clears the call list and
    // removes the hook itself.
    int saved = gi_p2p;
    g_calls.clear();
    g_startup_hooks.first_line_ui_cmd = h_ui_cmd;
    for (int p2p : {0, 1, 2}) {
        gi_p2p = p2p;
        p2p_send_dumy_login_state(&ast_app);
    }
    // Three rounds leave one call: of the values 0, 1 and 2 just the last sends the word.
    EXPECT_EQ(g_calls, std::vector<std::string>{"ui:SVRD2"});
    memset(&g_startup_hooks, 0, sizeof g_startup_hooks);
    gi_p2p = saved;
}

// A failed start idles for ever in a poll on nothing; it does not exit.
TEST_F(AppInit, FailedStartIdles)
{
    unlink((root_.dir() + "/etc/resolv.conf").c_str());
    std::string err_path = root_.dir() + "/main.err";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        memset(&g_startup_hooks, 0, sizeof g_startup_hooks);
        char prog[] = "sipagent", s[] = "-s", srv[] = "127.0.0.1";
        char *argv[] = {prog, s, srv, nullptr};
        sipagent_main(3, argv);
        // Reached if sipagent_main returns; the waitpid check below would then find an exited
        // child.
        _exit(99);
    }
    std::string err;
    // Looks for the message up to 100 times, 20 ms apart, so a slow machine gets about two seconds
    // and a fast one doesn't wait that long.
    for (int i = 0; i < 100 && err.find("App init error!") == std::string::npos; i++) {
        usleep(20000);
        err = read_file(err_path);
    }
    // Gives the child time to go from writing the message to its wait, or to exit if it is going
    // to.
    usleep(100000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the failed start exited";
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets. The
    // last ')' is therefore the sure mark, and the state letter stands two places after it.
    size_t paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos);
    // S is a sleep that waits for an event; a loop that kept the processor busy would show R.
    EXPECT_EQ(stat.substr(paren + 2, 1), "S") << stat;
    // The child doesn't end by itself, so it is killed and then collected, which leaves no process
    // behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_NE(err.find("resolver start error!"), std::string::npos) << err;
    EXPECT_NE(err.find("App init error!"), std::string::npos) << err;
}

} // namespace
