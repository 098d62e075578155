// The line's link to its media gateway against mgsim: every address form
// brings the liveness connection and the client up at the same gateway, a
// refused registration is retried, and a gateway that is killed and started
// again gives a new client whose sessions the calls of the old one never
// touch.
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gw_clock.h"
#include "media_fixture.h"
#include "test_peers.h"

namespace {

// The media fixture's phone and line (its gateway thread left unused); the
// line's gateway timer and the liveness restart run in its app record.
class MgLink : public MediaTest {
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        mg_trans_set_timers(&app_.timers);
        gw_clock_fake(10000);
    }
    void TearDown() override
    {
        for (ksock *e = static_cast<ksock *>(klist_first(&app_.socks)); e;
             e = static_cast<ksock *>(klist_next(&app_.socks, e)))
            if (e->fd >= 0)
                close(e->fd);
        klist_destroy(&app_.socks);
        ktimer_destroy(&app_.timers);
        stop_mgsim();
        mg_trans_set_restart(nullptr);
        mg_trans_set_down(nullptr);
        mg_trans_set_timers(nullptr);
        gw_clock_real();
        MediaTest::TearDown();
    }

    // The line's gateway timer as the loop fires it.
    void fire_gateway_timer()
    {
        gw_clock_advance(MG_RESTART_DELAY_MS + 1);
        ktimer_run(&app_.timers);
    }

    // The mgsim program on the line's default path, logging to log_.
    bool start_mgsim()
    {
        const char *path = path_.c_str(); // line 0's
        log_ = root_.dir() + "/mgsim.log";
        unlink(log_.c_str());
        unlink(path);
        if (!mgsim_.start({MGSIM_BIN, "-l", "0", "-c", "alaw", "-o", log_}, ""))
            return false;
        return wait_until([&] { return access(path, F_OK) == 0; }, 5000);
    }
    // Stops the program by its PID: SIGKILL is the gateway dying.
    void stop_mgsim(int sig = SIGTERM) { mgsim_.stop(2000, sig); }
    std::string mgsim_log() const { return read_file(log_); }
    bool log_has(const std::string &text, int ms = 3000) const
    {
        for (int waited = 0; waited < ms; waited += 10) {
            if (mgsim_log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    PeerProcess mgsim_;
    std::string log_;
};

// A loopback address of its own for a gateway on the default port, so that
// tests running side by side do not meet there; its port is 6221, or -1.
std::string listen_default_port(mgsim::Sim &sim)
{
    unsigned seed = (unsigned)getpid() * 2654435761u + (unsigned)gw_now_ms();
    for (int i = 0; i < 32; i++, seed = seed * 1103515245u + 12345u) {
        char ip[32];
        snprintf(ip, sizeof ip, "127.%u.%u.%u", 1 + (seed >> 8) % 250, (seed >> 16) % 256, 1 + (seed >> 24) % 250);
        if (sim.listen_tcp(ip, MG_DEFAULT_PORT) == MG_DEFAULT_PORT)
            return ip;
    }
    return "";
}

TEST_F(MgLink, EveryAddressFormBringsTheClientUp)
{
    gw_clock_real(); // the gateway runs in a thread of its own
    std::string path = root_.dir() + "/tmp/mg7";
    enum Listen { Path, Tcp, DefaultPort };
    const struct {
        Listen listen;
        const char *prefix; // before the path or the IP
        bool port;          // ":PORT" after the IP
    } cases[] = {
        {Path, "", false}, {Path, "unix:", false},       {Tcp, "tcp:", true},
        {Tcp, "", true},   {DefaultPort, "tcp:", false}, {DefaultPort, "", false},
    };
    for (auto &c : cases) {
        mgsim::Sim sim;
        std::string addr = c.prefix;
        if (c.listen == Path) {
            ASSERT_EQ(sim.listen_unix(path), 0);
            addr += path;
        } else if (c.listen == Tcp) {
            int port = sim.listen_tcp("127.0.0.1", 0);
            ASSERT_GT(port, 0);
            addr += "127.0.0.1:" + std::to_string(port);
        } else {
            std::string ip = listen_default_port(sim);
            ASSERT_FALSE(ip.empty()) << "no loopback address free on port 6221";
            addr += ip;
        }
        sim.start();
        line_set_config(l_, 1, nullptr, nullptr, addr.c_str(), 0);
        EXPECT_EQ(line_connect_mg_timer(l_), 0) << addr;
        ASSERT_TRUE(l_->mgcli) << addr;
        EXPECT_TRUE(l_->mg_info) << addr;
        ASSERT_GE(l_->mg_fd, 0) << addr;
        ksock *e = ksock_find(&app_.socks, l_->mg_fd);
        ASSERT_TRUE(e) << addr;
        // Both reached this gateway: the liveness connection first, then the
        // client's control connection with its information request.
        EXPECT_TRUE(sim.wait_for("conn 1 open", 2000)) << addr;
        EXPECT_TRUE(sim.wait_for("conn 2 info", 2000)) << addr;
        EXPECT_EQ(sim.connections(), 2) << addr;
        l_->mgcli->ops->release(l_->mgcli);
        l_->mgcli = nullptr;
        l_->mg_info = nullptr;
        close(l_->mg_fd);
        ksock_unregister(&app_.socks, l_->mg_fd);
        l_->mg_fd = -1;
        sim.stop();
    }
}

// Texts that fit no form reach no gateway and leave the line retrying.
TEST_F(MgLink, AddressOfNoFormIsRetried)
{
    for (const char *addr : {"tcp:/tmp/mg0", "127.0.0", "256.0.0.1:6221", "mg0", "unix:", ""}) {
        line_set_config(l_, 1, nullptr, nullptr, addr, 0);
        EXPECT_EQ(line_connect_mg_timer(l_), 1) << addr;
        EXPECT_EQ(l_->mg_fd, -1) << addr;
        EXPECT_FALSE(l_->mgcli) << addr;
        EXPECT_EQ(app_.socks.count, 0) << addr;
    }
}

// A liveness connection the registry does not take is never watched: it is
// closed and tried again, and no client is made for it.
TEST_F(MgLink, RefusedRegistrationIsRetried)
{
    gw_clock_real();
    mgsim::Sim sim;
    std::string path = root_.dir() + "/tmp/mg0";
    ASSERT_EQ(sim.listen_unix(path), 0);
    sim.start();
    line_set_config(l_, 1, nullptr, nullptr, path.c_str(), 0);
    app_.socks.kind = KLIST_PLAIN; // takes no insert
    EXPECT_EQ(line_connect_mg_timer(l_), 1);
    EXPECT_EQ(l_->mg_fd, -1);
    EXPECT_FALSE(l_->mgcli);
    EXPECT_TRUE(sim.wait_for("conn 1 closed", 2000));
    app_.socks.kind = KLIST_ASCENDING;
    EXPECT_EQ(line_connect_mg_timer(l_), 0);
    EXPECT_GE(l_->mg_fd, 0);
    EXPECT_TRUE(l_->mgcli);
    sim.stop();
}

TEST_F(MgLink, CallsOfAKilledGatewayLeaveTheNewSessionsAlone)
{
    if (!start_mgsim()) {
        GW_SKIP_OR_FAIL("mgsim did not start");
    }
    line_set_config(l_, 1, nullptr, nullptr, path_.c_str(), 0);
    ASSERT_EQ(line_connect_mg(l_), 0);
    fire_gateway_timer();
    ASSERT_TRUE(l_->mgcli);
    int old_fd = l_->mg_fd;
    ASSERT_GE(old_fd, 0);

    // A call in each place a line keeps one: current, pending, and held by
    // a transfer session; each with a session on the first gateway.
    call *current = call_create(l_), *held = call_create(l_), *transferred = call_create(l_);
    ASSERT_TRUE(current && held && transferred);
    l_->current_call = current;
    held->pending_kind = CALL_PENDING_HELD;
    ASSERT_EQ(klist_push_back(&l_->pending_calls, held), 0);
    ct_session *ct = ct_session_create(l_);
    ASSERT_TRUE(ct);
    ct->first_call = transferred;
    ASSERT_EQ(klist_push_back(&l_->ct_sessions, ct), 0);
    for (call *c : {current, held, transferred})
        ASSERT_EQ(phone_open_media(&ph_, c), 0);
    EXPECT_EQ(current->session_id, 0);
    EXPECT_EQ(transferred->session_id, 2);

    // The gateway dies: the liveness connection ends and the line lets go of
    // its descriptor before the reconnect.
    stop_mgsim(SIGKILL);
    for (int i = 0; i < 100 && l_->mg_fd != -1; i++)
        ksock_run(&app_.socks, 50);
    EXPECT_EQ(l_->mg_fd, -1);
    ASSERT_TRUE(start_mgsim());
    fire_gateway_timer();
    ASSERT_TRUE(l_->mgcli);
    ASSERT_GE(l_->mg_fd, 0);
    for (call *c : {current, held, transferred})
        EXPECT_EQ(c->session_id, -1) << "a session of the old client";

    // A new call takes slot 0 of the new client; the old calls end as the
    // handlers end them, and the new call's session stays open.
    l_->current_call = nullptr;
    call *fresh = call_create(l_);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(phone_open_media(&ph_, fresh), 0);
    EXPECT_EQ(fresh->session_id, 0);
    ASSERT_TRUE(log_has("conn 3 open-channel"));
    for (call *c : {current, held, transferred})
        EXPECT_EQ(phone_close_media(&ph_, c), 0);
    EXPECT_TRUE(mgcli_get_session(l_->mgcli, fresh->session_id));
    EXPECT_EQ(phone_enable_media(&ph_, fresh), 0);
    EXPECT_TRUE(log_has("conn 3 enable id=1 mode=1"));
    EXPECT_EQ(mgsim_log().find("conn 3 closed"), std::string::npos) << mgsim_log();

    call_destroy(current);
    l_->current_call = fresh;
}

} // namespace
