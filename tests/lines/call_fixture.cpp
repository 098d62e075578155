/*
 * Gives call tests a phone with an account and a line, and puts that line into the states the
 * tests start from. After SetUp, start must run before the call and UI helpers, because it sets
 * line_, its mgcli and the socket that stands for the UI. run_until drives the fake clock and the
 * phone together, and next_sip waits through it. connected_call supplies the established call that
 * held_call then parks.
 */
#include "call_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "gw_clock.h"
#include "gw_paths.h"

void CallFixture::SetUp()
{
    UaFixture::SetUp();
    mgcli_set_timeout(2000);
    phone_.line_ops = &line_phone_ops;
    lines_set_callback(&phone_);
}

void CallFixture::start(int server_port, const std::vector<std::string> &formats)
{
    char path[256];
    ASSERT_EQ(gw_pathf(path, sizeof path, GW_PATH_MG_FMT, 0), 0);
    sim_.set_formats(formats);
    ASSERT_EQ(sim_.listen_unix(path), 0);
    sim_.start();

    AccountSetup acct;
    acct.server = "127.0.0.1:" + std::to_string(server_port ? server_port : peer_.port());
    acct.home_domain = "127.0.0.1";
    make_account(acct);
    alias_->state = ALIAS_REGISTERED;
    open_phone_socket();
    line_ = static_cast<line *>(klist_first(&group_->lines));
    ASSERT_NE(line_, nullptr);

    line_->mgcli = create_mgcli(path);
    ASSERT_NE(line_->mgcli, nullptr);
    line_->mg_info = mg_getinfo(line_->mgcli);
    ASSERT_EQ(line_media_init(line_), 0);

    // The UI peer: a datagram socket of the test at the line's ui_peer.
    std::string peer_path = root_.dir() + "/tmp/uipeer";
    std::string own_path = root_.dir() + "/tmp/.ippui_cli0";
    ui_peer_fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    ASSERT_EQ(line_unix_addr(peer_path.c_str(), &a), 0);
    // The peer is bound before line_connect_ui, as a Unix datagram socket can connect only to an
    // address that exists.
    ASSERT_EQ(bind(ui_peer_fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(line_set_config(line_, 1, peer_path.c_str(), own_path.c_str(), path, 1), 0);
    ASSERT_EQ(line_connect_ui(line_), 0);
    line_->state = LS_IDLE;
}

void CallFixture::TearDown()
{
    UaFixture::TearDown();
    sim_.stop();
    if (ui_peer_fd_ >= 0)
        close(ui_peer_fd_);
    mgcli_set_timeout(MG_DEFAULT_TIMEOUT_MS);
}

// real_ms bounds the wait by the steady clock, while each round moves the fake clock one step,
// runs the phone once and sleeps 1 ms. The condition is tried once more after the deadline.
bool CallFixture::run_until(const std::function<bool()> &pred, int real_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        gw_clock_advance(1);
        pass();
        struct pollfd p = {-1, 0, 0};
        poll(&p, 0, 1);
    }
    return true;
}

std::string CallFixture::next_sip(int real_ms)
{
    std::string got;
    run_until(
        [&] {
            // The condition itself takes the message off the socket. That loses nothing, since
            // run_until stops at the first non-empty result; got stays empty on a timeout.
            got = peer_.recv(0);
            return !got.empty();
        },
        real_ms);
    return got;
}

std::vector<std::string> CallFixture::ui_words()
{
    // Let queued words go out first.
    for (int i = 0; i < 5; ++i)
        pass();
    read_ui_words(false);
    // ui_seen_ is not cleared here, so a later call returns the earlier words too.
    return ui_seen_;
}

void CallFixture::read_ui_words(bool greeting)
{
    char buf[4096];
    for (;;) {
        // Each datagram is one word. With nothing left, recv returns -1 at once instead of
        // blocking, which ends the loop.
        ssize_t n = recv(ui_peer_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        std::string w(buf, static_cast<size_t>(n));
        if (!w.empty() && w.back() == '\0')
            w.pop_back();
        if (greeting || w != UI_GREETING)
            ui_seen_.push_back(w);
    }
}

call *CallFixture::held_call(const std::string &call_id)
{
    call *c = connected_call(call_id);
    // The call leaves current_call before it joins pending_calls, so the line does not hold it in
    // both places.
    line_->current_call = nullptr;
    c->pending_kind = CALL_PENDING_HELD;
    klist_push_back(&line_->pending_calls, c);
    return c;
}

call *CallFixture::connected_call(const std::string &call_id)
{
    call *c = call_create(line_);
    c->call_alias = alias_;
    c->call_contact = contact_;
    contact_->i_call++;
    // The dialog as the answer to our INVITE makes it.
    std::string port = std::to_string(peer_.port());
    // From carries our tag and To the peer's, as in an answer to our own request. Contact names
    // the peer's port, so later requests in the dialog are addressed to the test's own socket.
    std::string answer = "SIP/2.0 200 OK\r\n"
                         "Via: SIP/2.0/UDP " +
                         std::string(phone_.client_addr) +
                         ";branch=z9hG4bK1\r\n"
                         "From: <sip:1001@127.0.0.1>;tag=local1\r\n"
                         "To: <sip:2000@127.0.0.1:" +
                         port +
                         ">;tag=remote1\r\n"
                         "Call-ID: " +
                         call_id +
                         "\r\n"
                         "CSeq: 2 INVITE\r\n"
                         "Contact: <sip:2000@127.0.0.1:" +
                         port + ">\r\nContent-Length: 0\r\n\r\n";
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, answer.c_str()), 0);
    EXPECT_EQ(osip_dialog_init_as_uac(&c->dialog, m), 0);
    osip_message_free(m);
    EXPECT_EQ(phone_open_media(&phone_, c), 0);
    c->local_sdp = line_create_sdp_with_call(line_, c);
    line_->current_call = c;
    line_->call_alias = alias_;
    return c;
}

ct_session *CallFixture::blind_transfer(call *c)
{
    // No REFER is sent here; the session only stands as if one were awaiting its answer.
    ct_session *s = ct_session_create(line_);
    s->role = 0;
    s->first_call = c;
    s->state = CTS_WAITING_REFER_RESPONSE;
    klist_push_back(&line_->ct_sessions, s);
    // A held call is already out of current_call, and another call found there must stay.
    if (line_->current_call == c)
        line_->current_call = nullptr;
    return s;
}
