// A phone with its real lines, stack handlers and SIP socket on loopback:
// one group, one line whose gateway is mgsim and whose UI peer is a socket
// of the test, and one registered account whose server and proxy is a SIP
// peer on loopback (the test's UdpPeer, or SIPp). Line events are recorded.
#ifndef TESTS_LINES_CALL_FIXTURE_H
#define TESTS_LINES_CALL_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "mgsim.h"
#include "recorder.h"
#include "ua_fixture.h"

class CallFixture : public UaFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    // Builds everything with the account's server at 127.0.0.1:server_port
    // (the UdpPeer's when 0). Call once per test.
    void start(int server_port = 0, const std::vector<std::string> &formats = {"ulaw", "alaw"});

    // Passes of the loop (fake clock, +1 ms each) until pred holds or
    // real_ms of real time went by; pred's last value.
    bool run_until(const std::function<bool()> &pred, int real_ms = 3000);
    // The next datagram the peer receives while the loop runs; "" after
    // real_ms.
    std::string next_sip(int real_ms = 3000);
    // The UI words that reached the UI peer so far (without the greeting).
    std::vector<std::string> ui_words();
    // Reads the words waiting at the UI peer into ui_seen_ (with greeting:
    // also those that read as the greeting, such as a later "RSIP").
    void read_ui_words(bool greeting);
    // A message sent by the peer to the phone.
    void peer_send(const std::string &text) { peer_.send(text, phone_.sip_port); }
    // The mgsim records containing what.
    std::vector<std::string> mg_records(const std::string &what) { return sim_.records_with(what); }
    // The line events raised so far.
    std::vector<int> &events() { return rec_.events(); }

    call *cur() { return line_->current_call; }
    // A call on the line as if its INVITE had been sent and answered with a
    // To tag: it has a dialog with the peer (Contact at the peer's port) and
    // an open gateway session; it becomes the current call.
    call *connected_call(const std::string &call_id = "c1@127.0.0.1");
    // Such a call on hold by the user: last in the pending list, the line
    // without a current call.
    call *held_call(const std::string &call_id = "held1@127.0.0.1");
    // The call waits in a transfer session of role 0 for its REFER's answer,
    // as the line puts it for a blind transfer.
    ct_session *blind_transfer(call *c);

    RecorderScope rec_;
    UdpPeer peer_;
    mgsim::Sim sim_;
    line *line_ = nullptr;
    int ui_peer_fd_ = -1;
    std::string ui_buffered_;
    std::vector<std::string> ui_seen_;
};

#endif
