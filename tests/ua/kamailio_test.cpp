// Registration against Kamailio as registrar on loopback: the first
// REGISTER is challenged with 401, answered with digest credentials and
// accepted; the refresh and the unregistration (Expires 0) go the same way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gw_clock.h"
#include "ua_fixture.h"

namespace {

const char *const kKamailio = "/usr/sbin/kamailio";
const char *const kModules = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";

std::string config(int port, const std::string &password)
{
    std::ostringstream c;
    c << "#!KAMAILIO\n"
         "debug=2\nlog_stderror=yes\nchildren=1\ndisable_tcp=yes\nauto_aliases=no\n"
      << "listen=udp:127.0.0.1:" << port << "\n"
      << "mpath=\"" << kModules << "\"\n";
    for (const char *m : {"kex", "corex", "tm", "sl", "pv", "maxfwd", "textops", "siputils", "usrloc", "registrar",
                          "auth", "xlog"})
        c << "loadmodule \"" << m << ".so\"\n";
    c << "modparam(\"usrloc\", \"db_mode\", 0)\n"
         "modparam(\"registrar\", \"min_expires\", 2)\n"
         "request_route {\n"
         "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
         "  if (is_method(\"REGISTER\")) {\n"
         "    $avp(pass) = \""
      << password
      << "\";\n"
         "    if (!pv_auth_check(\"$fd\", \"$avp(pass)\", \"0\", \"0\")) {\n"
         "      xlog(\"L_NOTICE\", \"UA-TEST CHALLENGE $cs\\n\");\n"
         "      auth_challenge(\"$fd\", \"1\");\n"
         "      exit;\n"
         "    }\n"
         "    xlog(\"L_NOTICE\", \"UA-TEST AUTHORIZED $cs $hdr(Expires)\\n\");\n"
         "    if (!save(\"location\")) { sl_reply_error(); }\n"
         "    exit;\n"
         "  }\n"
         "  sl_send_reply(\"404\", \"Not here\");\n"
         "}\n";
    return c.str();
}

// Kamailio in the foreground with its files in a test folder; stopped by
// its process id.
class KamailioPeer {
public:
    explicit KamailioPeer(const GwRoot &root) : root_(root) {}
    ~KamailioPeer() { stop(); }
    // Starts it and waits until it answers; false when it does not.
    bool start(const std::string &password);
    void stop();
    std::string log() const;
    int port() const { return port_; }

private:
    const GwRoot &root_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};

bool KamailioPeer::start(const std::string &password)
{
    port_ = gw_free_udp_port();
    const std::string dir = root_.mkdir("/kam");
    const std::string cfg = root_.write("/kam/kamailio.cfg", config(port_, password));
    log_ = dir + "/kamailio.log";
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        setpgid(0, 0);
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        const std::string pidf = dir + "/kamailio.pid";
        execl(kKamailio, kKamailio, "-DD", "-E", "-f", cfg.c_str(), "-P", pidf.c_str(), "-Y", dir.c_str(), "-w",
              dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid_, pid_);
    // Ready once it answers an OPTIONS (404 from the route).
    UdpPeer probe;
    for (int i = 0; i < 50; ++i) {
        probe.send("OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(probe.port()) +
                       ";branch=z9hG4bKprobe" + std::to_string(i) +
                       "\r\nMax-Forwards: 5\r\nFrom: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:p@127.0.0.1>\r\n"
                       "Call-ID: probe@127.0.0.1\r\nCSeq: " +
                       std::to_string(i + 1) + " OPTIONS\r\nContent-Length: 0\r\n\r\n",
                   port_);
        if (!probe.recv(100).empty())
            return true;
    }
    return false;
}

void KamailioPeer::stop()
{
    if (pid_ <= 0)
        return;
    kill(-pid_, SIGTERM);
    int status;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::string KamailioPeer::log() const
{
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Kamailio : public UaFixture {
protected:
    void SetUp() override
    {
        UaFixture::SetUp();
        if (access(kKamailio, X_OK) != 0)
            GW_SKIP_OR_FAIL("kamailio not installed");
        ASSERT_TRUE(kam_.start("s3cret")) << "kamailio did not start: " << kam_.log();
        port_ = kam_.port();
        gw_clock_real();
    }

    void TearDown() override
    {
        kam_.stop();
        UaFixture::TearDown();
    }

    // Runs the loop (real clock) until pred holds or ms pass.
    template <class P> bool run_until(P pred, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pass();
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::string log() const { return kam_.log(); }

    KamailioPeer kam_{root_};
    int port_ = 0;
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST_F(Kamailio, ChallengedRegisterRefreshAndUnregister)
{
    AccountSetup acct;
    acct.server = "127.0.0.1:" + std::to_string(port_);
    acct.password = "s3cret";
    acct.expires = 4;
    make_account(acct);
    open_phone_socket();

    auto words = [&](size_t n) { return [n] { return g_line_record.words.size() >= n; }; };
    group_register(group_, &app_.timers);
    ASSERT_TRUE(run_until(words(1), 5000)) << log();
    EXPECT_EQ(g_line_record.words[0], "SVRD0");
    EXPECT_EQ(alias_->state, ALIAS_REGISTERED);
    EXPECT_EQ(alias_->expires, 4) << "granted by the registrar's Contact";
    EXPECT_EQ(contact_->cseq, 3) << "one challenged REGISTER and its answer";

    // The refresh comes after half the expiry, and is challenged again.
    ASSERT_TRUE(run_until(words(2), 6000)) << log();
    EXPECT_EQ(g_line_record.words[1], "SVRD0");
    EXPECT_EQ(contact_->cseq, 5);

    alias_unregister(alias_, &app_.timers);
    ASSERT_TRUE(run_until(words(3), 5000)) << log();
    EXPECT_EQ(g_line_record.words[2], "logout");
    EXPECT_EQ(alias_->state, ALIAS_UNREGISTERED);

    const std::string l = log();
    EXPECT_EQ(count(l, "UA-TEST CHALLENGE"), 3u) << l;
    EXPECT_NE(l.find("UA-TEST AUTHORIZED 3 4"), std::string::npos) << l;
    EXPECT_NE(l.find("UA-TEST AUTHORIZED 5 4"), std::string::npos) << l;
    EXPECT_NE(l.find("UA-TEST AUTHORIZED 7 0"), std::string::npos) << l;
}

TEST_F(Kamailio, WrongPasswordIsNeverAccepted)
{
    AccountSetup acct;
    acct.server = "127.0.0.1:" + std::to_string(port_);
    acct.password = "wrong";
    make_account(acct);
    open_phone_socket();
    group_register(group_, &app_.timers);
    // The answer is challenged again each time; retries back off (0, 4 s).
    run_until([] { return false; }, 1500);
    EXPECT_NE(alias_->state, ALIAS_REGISTERED);
    EXPECT_GE(contact_->auth_retries, 1);
    EXPECT_EQ(log().find("UA-TEST AUTHORIZED"), std::string::npos);
}

} // namespace

namespace {

// The whole start-up with the phone's steps: options, local address, SIP
// socket and timers, then the main loop registers the account.
TEST(KamailioStartUp, AppInitRegistersTheAccount)
{
    if (access(kKamailio, X_OK) != 0)
        GW_SKIP_OR_FAIL("kamailio not installed");
    reset_settings();
    g_line_record = LineRecord();
    GwRoot root;
    root.write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    root.write("/etc/hosts", "127.0.0.1 localhost\n");
    KamailioPeer kam(root);
    ASSERT_TRUE(kam.start("pw9")) << kam.log();

    const std::string server = "127.0.0.1:" + std::to_string(kam.port());
    const std::string lport = std::to_string(gw_free_udp_port());
    cmd_options o;
    memset(&o, 0, sizeof o);
    o.server = server.c_str();
    o.dial_digits[0] = "2001";
    o.login_name[0] = "2001";
    o.password[0] = "pw9";
    o.local_port = lport.c_str();
    o.expires = "60";
    o.mg = "/tmp/mg0";
    gi_no_ui = 1;
    startup_hooks_install();
    // The program's phone, with the test's lines in place of the real ones.
    static int (*program_phone_init)(app *) = g_startup_hooks.phone_init;
    g_startup_hooks.phone_init = [](app *ap) {
        int r = program_phone_init(ap);
        if (r == 0)
            app_get_phone(ap)->line_ops = &g_test_line_ops;
        return r;
    };
    static app a;
    ASSERT_EQ(app_init(&a, &o), 0);
    phone *p = app_get_phone(&a);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->client_addr), "127.0.0.1:" + lport);

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_line_record.words.empty() && std::chrono::steady_clock::now() < end) {
        // Bounded passes: the registration timer and the answers wake the poll.
        ktimer_set(&a.timers, 50, [](void *) { return 0; }, nullptr);
        app_run_once(&a);
    }
    ASSERT_FALSE(g_line_record.words.empty()) << kam.log();
    EXPECT_EQ(g_line_record.words[0], "SVRD0");
    alias *al = static_cast<alias *>(klist_first(&static_cast<group *>(klist_first(&p->groups))->aliases));
    EXPECT_EQ(al->state, ALIAS_REGISTERED);
    EXPECT_NE(kam.log().find("UA-TEST AUTHORIZED 3 60"), std::string::npos) << kam.log();

    gi_no_ui = 0;
    g_startup_hooks.phone_destroy(&a);
    resolver_destroy(a.resolver);
    klist_destroy(&a.socks);
    ktimer_destroy(&a.timers);
}

} // namespace
