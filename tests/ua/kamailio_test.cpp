// Registration against Kamailio as registrar on loopback: the first
// REGISTER is challenged with 401, answered with digest credentials and
// accepted; the refresh and the unregistration (Expires 0) go the same way.
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gw_clock.h"
#include "test_peers.h"
#include "ua_fixture.h"

namespace {

class Kamailio : public UaFixture {
protected:
    void SetUp() override
    {
        UaFixture::SetUp();
        if (!have_binary(KamailioPeer::kBinary))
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
        return wait_until(
            [&] {
                pass();
                return pred();
            },
            ms, 2);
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
    if (!have_binary(KamailioPeer::kBinary))
        GW_SKIP_OR_FAIL("kamailio not installed");
    reset_settings();
    g_line_record = LineRecord();
    GwRoot root;
    root.write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    root.write("/etc/hosts", "127.0.0.1 localhost\n");
    KamailioPeer kam(root);
    ASSERT_TRUE(kam.start("pw9")) << kam.log();

    const std::string server = "127.0.0.1:" + std::to_string(kam.port());
    const std::string lport = std::to_string(free_port());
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
