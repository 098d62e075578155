/*
 * Runs a whole phone inside the test process, with its SIP socket on a local port, a simulated
 * media gateway and a datagram socket playing the UI. Nothing in the phone moves by itself: its
 * loop advances only while the test calls pass(), run_until() or sipp(), and words() runs just the
 * socket part. SetUp() builds the parts in dependency order, and TearDown() unbinds osip before it
 * destroys the phone that owns it. SIPp runs as a child process and leaves its messages in a trace
 * file, which the helpers at the end cut into single messages.
 */
#include "sip_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "test_peers.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "agent_support.h"
#include "phone_tree.h"

namespace {

const char *const kSipp = "/usr/bin/sipp";

int tick(void *) { return 1; }

// Adapts the hook, which is handed the app, to a function that wants the phone.
int hook_trans_remove(app *a) { return phone_trans_remove(app_get_phone(a)); }

} // namespace

void SipLineTest::SetUp()
{
    // These settings are process-wide, so they are saved before being zeroed. TearDown() restores
    // them by the same indexes, and the two lists must stay in step.
    saved_[0] = gi_is_waiting;
    saved_[1] = gi_p2p;
    saved_[2] = gi_early_media;
    saved_[3] = gi_omode;
    gi_is_waiting = 0;
    gi_p2p = 0;
    gi_early_media = 0;
    gi_omode = 0;
    if (!gs_buffer)
        gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE)); // app_init makes it in the program
    mg_map_clear();
    mgcli_set_timeout(2000);
    ASSERT_EQ(tree_phone_init(&app_, &ph_, &line_phone_ops), 0);
    ASSERT_EQ(lines_set_callback(&ph_), 0);
    // ph_.osip exists only after tree_phone_init(), so the binding has to follow it.
    app_bind_osip(&app_, ph_.osip);
    app_.hooks.trans_remove = hook_trans_remove;
    // The callback does no work; the timer is there to wake an otherwise idle loop, so that
    // run_until() gets to look at its deadline.
    ktimer_set(&app_.timers, 10, tick, nullptr);

    // Both ports are needed before the steps below: the server's goes into the registrar and proxy
    // strings, the phone's into sip_port before its socket is created. SIPp later takes the server
    // port.
    server_port_ = free_port();
    sip_port_ = free_port();
    const std::string server = "127.0.0.1:" + std::to_string(server_port_);
    ph_.registrar = strdup(server.c_str());
    ph_.proxy = strdup(server.c_str());
    ph_.sip_port = sip_port_;
    ASSERT_EQ(phone_set_addr(&ph_, nullptr), 0);
    ASSERT_EQ(phone_create_socket(&ph_, &app_.socks), 0);

    // The line's gateway and UI peer.
    char mg[256], ui[256], cli[256];
    gw_pathf(mg, sizeof mg, GW_PATH_MG_FMT, 0);
    gw_pathf(ui, sizeof ui, GW_PATH_UI_FMT, 0);
    gw_pathf(cli, sizeof cli, GW_PATH_UI_CLI_FMT, 0);
    ui_peer_ = ui;
    sim_.set_formats({"ulaw", "alaw"});
    // The simulator listens and runs before create_mgcli() and mg_getinfo() use the same path
    // further down.
    ASSERT_EQ(sim_.listen_unix(mg), 0);
    sim_.start();
    ui_fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminator, which the memcpy does not copy but the
    // zeroed structure supplies.
    ASSERT_LT(strlen(ui), sizeof un.sun_path);
    memcpy(un.sun_path, ui, strlen(ui));
    // bind() fails when the path already exists, so a socket file left behind is removed first.
    unlink(ui);
    ASSERT_EQ(bind(ui_fd_, reinterpret_cast<struct sockaddr *>(&un), sizeof un), 0);

    g_ = tree_group(&ph_);
    l_ = tree_line(g_);
    line_set_config(l_, 1, ui, cli, mg, 0);
    // The UI socket is bound by now, so the line has a peer to connect to.
    ASSERT_EQ(line_connect_ui(l_), 0);
    l_->mgcli = create_mgcli(mg);
    ASSERT_TRUE(l_->mgcli);
    l_->mg_info = mg_getinfo(l_->mgcli);
    line_media_init(l_);
    l_->state = LS_IDLE;

    AccountSpec acct;
    acct.server = acct.proxy = server.c_str();
    acct.home_domain = "127.0.0.1";
    acct.forward_number = "";
    acct.expires = 300;
    acct.sub_expires = 3600;
    a_ = tree_account(g_, acct);
    NumberSpec num;
    num.digits = num.login = "1001";
    num.password = "secret";
    num.display = "";
    num.current = true;
    c_ = tree_number(a_, num);
    l_->call_alias = a_;
    trace_ = root_.dir() + "/sipp_messages.log";
    // Drains what the setup itself caused, so that a test's first words() starts with its own.
    words(); // the greeting
}

void SipLineTest::TearDown()
{
    // The app lets go of osip before the phone goes, and the gateway simulator is stopped only
    // after that, so it is still there while the phone is taken down.
    app_bind_osip(&app_, nullptr);
    tree_phone_destroy(&app_, &ph_);
    sim_.stop();
    // TearDown() also runs when an ASSERT ended SetUp() early; the descriptor is then still -1 if
    // the socket was not reached.
    if (ui_fd_ >= 0)
        close(ui_fd_);
    mgcli_set_timeout(MG_DEFAULT_TIMEOUT_MS);
    gi_is_waiting = saved_[0];
    gi_p2p = saved_[1];
    gi_early_media = saved_[2];
    gi_omode = saved_[3];
}

void SipLineTest::pass() { app_run_once(&app_); }

bool SipLineTest::run_until(const std::function<bool()> &done, int ms)
{
    const int64_t end = gw_now_ms() + ms;
    // The condition is tested before the first pass, so one that already holds costs no pass. The
    // deadline is checked only between passes, and a long pass can overrun it.
    while (!done()) {
        if (gw_now_ms() > end)
            return false;
        pass();
    }
    return true;
}

std::vector<std::string> SipLineTest::words()
{
    // Queued words leave on the loop's write passes.
    for (int i = 0; i < 3; i++)
        ksock_run(&app_.socks, 0);
    std::vector<std::string> out;
    char buf[2048];
    for (;;) {
        // MSG_DONTWAIT turns an empty queue into an error return, which ends the loop. Each
        // datagram is one word.
        ssize_t n = recv(ui_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            break;
        std::string w(buf, static_cast<size_t>(n));
        // One trailing NUL is dropped, so the three bytes "ab\0" come back as "ab".
        if (!w.empty() && w.back() == '\0')
            w.pop_back();
        out.push_back(w);
    }
    return out;
}

void SipLineTest::ui_send(const std::string &word)
{
    struct sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, l_->ui_path, std::min(strlen(l_->ui_path), sizeof un.sun_path - 1));
    // The length is one more than the text, so the terminating NUL travels with the word. The
    // result is not checked: a failed send shows only as a word without effect.
    sendto(ui_fd_, word.c_str(), word.size() + 1, 0, reinterpret_cast<struct sockaddr *>(&un), sizeof un);
}

bool SipLineTest::have_sipp() const { return have_binary(kSipp); }

int SipLineTest::sipp(const std::string &scenario, const std::function<void()> &each, const std::string &ip,
                      const std::vector<std::string> &extra, int ms)
{
    // The old trace goes first, so that sipp_messages() cannot return an earlier run's messages.
    unlink(trace_.c_str());
    // SIPp sends from server_port_, which makes it look like the configured server. Its time limit
    // is in whole seconds: 20000 ms gives "20s", and anything under 1000 ms gives "0s".
    std::vector<std::string> argv = {kSipp,
                                     "127.0.0.1:" + std::to_string(sip_port_),
                                     "-sf",
                                     std::string(GW_SIPP_DIR) + "/" + scenario,
                                     "-i",
                                     ip,
                                     "-p",
                                     std::to_string(server_port_),
                                     "-s",
                                     "1001",
                                     "-m",
                                     "1",
                                     "-nostdin",
                                     "-timeout",
                                     std::to_string(ms / 1000) + "s",
                                     "-timeout_error",
                                     "-trace_msg",
                                     "-message_file",
                                     trace_,
                                     "-trace_err",
                                     "-error_file",
                                     root_.dir() + "/sipp_errors.log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    PeerProcess peer;
    if (!peer.start(argv, root_.dir() + "/sipp_screen.log"))
        return -1;
    // SIPp gets to reach its own limit first: with 20000 ms it gives up at 20 s, and the test
    // stops it at 22 s.
    const int64_t end = gw_now_ms() + ms + 2000;
    int status = -1;
    // The phone runs in this thread, so a blocking wait for SIPp would leave it with nobody to
    // talk to.
    while (!peer.exited(&status)) {
        if (gw_now_ms() > end) {
            peer.stop();
            return -1;
        }
        pass();
        // Calling an empty std::function throws, hence the test for the default argument.
        if (each)
            each();
    }
    // What the phone still has to send after SIPp's last message.
    for (int i = 0; i < 5; i++)
        pass();
    return status;
}

// Only starts the process. The caller owns it, must keep the phone's loop running for it, and has
// to pass a trace other than trace_, which sipp() deletes.
std::unique_ptr<PeerProcess> SipLineTest::sipp_uas(const std::string &scenario, int port, const std::string &trace)
{
    auto peer = std::make_unique<PeerProcess>();
    const std::vector<std::string> argv = {kSipp,
                                           "-sf",
                                           std::string(GW_SIPP_DIR) + "/" + scenario,
                                           "-i",
                                           "127.0.0.1",
                                           "-p",
                                           std::to_string(port),
                                           "-m",
                                           "1",
                                           "-nostdin",
                                           "-timeout",
                                           "20s",
                                           "-timeout_error",
                                           "-trace_msg",
                                           "-message_file",
                                           trace};
    if (!peer->start(argv, trace + ".screen"))
        return nullptr;
    return peer;
}

std::string SipLineTest::sipp_messages() const { return read_file(trace_); }

std::string SipLineTest::sipp_errors() const { return "SIPp errors:\n" + read_file(root_.dir() + "/sipp_errors.log"); }

std::vector<std::string> sip_messages_starting(const std::string &trace, const std::string &prefix)
{
    // SIPp writes each message after a dashed line and a short header.
    std::vector<std::string> out;
    size_t pos = 0;
    // The bare "\n\n" ends SIPp's own header. The blank line inside a SIP message is "\r\n\r\n",
    // which holds no "\n\n", so the search does not stop there.
    while ((pos = trace.find("\n\n", pos)) != std::string::npos) {
        pos += 2;
        size_t end = trace.find("\n----------------------------------------------- ", pos);
        std::string msg = trace.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (msg.compare(0, prefix.size(), prefix) == 0)
            out.push_back(msg);
        if (end == std::string::npos)
            break;
        // Continues at the dashes of the next entry, so the next "\n\n" found is the end of that
        // entry's header.
        pos = end + 1;
    }
    return out;
}

std::string to_tag(const std::string &message)
{
    const std::string to = header_line(message, "To");
    size_t t = to.find(";tag=");
    if (t == std::string::npos)
        return "";
    // ";tag=" is five characters long: ";tag=ab12;x=1" gives "ab12". When no delimiter follows,
    // the count becomes huge and substr cuts it at the end of the string.
    return to.substr(t + 5, to.find_first_of("; \r\n", t + 5) - (t + 5));
}
