// The call fixture with the line on a real table set (the default one
// unless a test picks another), a SIP peer that plays caller, callee,
// transferee and transfer target, and the words the line sends.
#ifndef TESTS_LINES_LINE_CALLS_FIXTURE_H
#define TESTS_LINES_LINE_CALLS_FIXTURE_H

#include <deque>
#include <string>
#include <vector>

#include "call_fixture.h"

class LineCalls : public CallFixture {
protected:
    void SetUp() override;

    // start() with the line in state on the table set.
    void begin(uint32_t state = LS_IDLE, const state_proc_handle *set = &default_line_state_handle);

    // A word as ata sends it ("\n" at its end), through the receive path.
    void ui(const std::string &word);
    // The words the line sent since the last call.
    std::vector<std::string> said();

    // An INVITE from the peer (caller 2002) with an SDP offer; the call the
    // line got for it (current or pending), or null.
    call *incoming(const std::string &call_id, const std::string &display = "Peer");
    // A request from the peer in the dialog of c (its Call-ID and tags, the
    // peer's CSeq n), with an optional body.
    void in_dialog(call *c, const std::string &method, int cseq, const std::string &extra_headers = "",
                   const std::string &content_type = "", const std::string &body = "");
    // The peer's SDP offer.
    static std::string offer();
    // An answer of the peer to a request the phone sent; the To tag is the
    // request's, else to_tag, else one made of the Call-ID; extra_headers
    // (each ending in CRLF) go before the body.
    void respond(const std::string &request, int status, const std::string &body = "",
                 const std::string &extra_headers = "", const std::string &to_tag = "");

    // The first message the peer received whose start line begins with
    // prefix (the others are kept for later searches). "" after real_ms.
    std::string next_starting(const std::string &prefix, int real_ms = 3000);
    // Nothing received so far, nor while ms of fake time pass, begins with
    // prefix.
    bool none_starting(const std::string &prefix, int64_t ms);

    // A timer of the line is armed with this callback.
    bool armed(ktimer_cb callback, void *arg = nullptr);
    // The gateway records since the last call that contain what.
    std::vector<std::string> mg_since(const std::string &what);

    // A call up on the line (see connected_call), its words drained.
    call *up(const std::string &call_id = "c1@127.0.0.1");

    std::deque<std::string> backlog_;
    size_t said_seen_ = 0;
    size_t mg_seen_ = 0;
};

bool contains(const std::vector<std::string> &v, const std::string &w);
// The words in v from the first w on.
std::vector<std::string> from(const std::vector<std::string> &v, const std::string &w);

#endif
