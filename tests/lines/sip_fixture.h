// A phone with one group, one idle line and one account (number 1001) on
// its real SIP socket and main loop; the line's gateway is mgsim and its UI
// peer a socket of the test. Peers: SIPp scenarios from tests/lines/sipp,
// or raw datagrams.
#ifndef TESTS_LINES_SIP_FIXTURE_H
#define TESTS_LINES_SIP_FIXTURE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgsim.h"
#include "sip_text.h"
#include "sipagent.h"
#include "test_net.h"
#include "test_support.h"

class PeerProcess;

class SipLineTest : public GwRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One pass of the main loop (it wakes at least every 10 ms).
    void pass();
    // Passes until done() or ms; done()'s last value.
    bool run_until(const std::function<bool()> &done, int ms = 5000);
    // The UI words received so far, in order (drained from the socket).
    std::vector<std::string> words();
    // Sends a word to the line as ata would.
    void ui_send(const std::string &word);

    // SIPp with the scenario (a file of tests/lines/sipp) against the phone,
    // from ip, with the SIPp port as the configured server's; each() runs
    // after every pass of the loop while SIPp runs. The exit status (-1
    // when it did not end in ms).
    int sipp(const std::string &scenario, const std::function<void()> &each = {}, const std::string &ip = "127.0.0.1",
             const std::vector<std::string> &extra = {}, int ms = 20000);
    // A second SIPp serving calls on port with the scenario, in the
    // background, its messages traced to trace (null when it cannot start).
    std::unique_ptr<PeerProcess> sipp_uas(const std::string &scenario, int port, const std::string &trace);
    // Every message SIPp sent and received in its last run.
    std::string sipp_messages() const;
    // What SIPp reported as errors in its last run.
    std::string sipp_errors() const;
    bool have_sipp() const;

    // The line's current call once the INVITE rang the line.
    call *current() const { return l_->current_call; }

    app app_{};
    phone ph_{};
    group *g_ = nullptr;
    line *l_ = nullptr;
    alias *a_ = nullptr;
    contact *c_ = nullptr;
    int sip_port_ = 0;    // the phone's
    int server_port_ = 0; // the configured server's (SIPp's)
    mgsim::Sim sim_;
    int ui_fd_ = -1;
    std::string ui_peer_;
    std::string trace_;
    int saved_[4] = {};
};

// The messages of a SIPp trace that begin with first_line_prefix, in order.
std::vector<std::string> sip_messages_starting(const std::string &trace, const std::string &first_line_prefix);
// The To tag of a message text, or "".
std::string to_tag(const std::string &message);

#endif
