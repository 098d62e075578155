// The line with its real table set on the fake clock: a phone with its SIP
// peer on loopback (the account's server and proxy) and mgsim as the
// gateway, driven by UI words as ata sends them and by SIP messages of the
// peer.
#ifndef TESTS_LINES_FLOW_FIXTURE_H
#define TESTS_LINES_FLOW_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "call_fixture.h"

class LineFlow : public CallFixture {
public:
    void SetUp() override;
    void TearDown() override;
    void TestBody() override {}
    using CallFixture::connected_call;
    using CallFixture::held_call;
    using CallFixture::line_;
    using UaFixture::alias_;
    using UaFixture::phone_;

    // start() with a table set (--mode N sets gi_omode too) and the line
    // idle, registered.
    void begin(const state_proc_handle *set = &default_line_state_handle, int mode = 0);
    // A word from ata (its line end included).
    void ui(const std::string &word);
    // The words that reached ata since the last call.
    std::vector<std::string> fresh();
    uint32_t state() const { return line_->state; }
    // Passes of the loop as the fixture's, with ata reading its words all
    // the while: the line's UI socket blocks once ten wait unread.
    void step();
    void step_read();
    bool run_until(const std::function<bool()> &pred, int real_ms = 3000);
    void advance(int64_t ms, int64_t step_ms = 10);
    bool run_to_state(uint32_t s)
    {
        return run_until([&] { return line_->state == s; });
    }
    // The next message from the phone whose first line begins with prefix,
    // the others skipped; "" when none came within real_ms.
    std::string sip_from_phone(const std::string &prefix, int real_ms = 3000);
    // A response of the peer to a request text, with a To tag.
    std::string reply(const std::string &request, int status, const std::string &reason, const std::string &body = "");
    void answer(const std::string &request, int status, const std::string &reason, const std::string &body = "")
    {
        peer_send(reply(request, status, reason, body));
    }
    // Off hook and the number keyed; the INVITE the peer got.
    std::string dial(const std::string &number);
    // The peer calls user (Call-ID id@127.0.0.1); true once the line is in
    // ringing_state.
    bool call_in(const std::string &id, uint32_t ringing_state = LS_RINGING, const std::string &user = "1001");
    // A request of the peer in the dialog of the line's call (the peer is
    // the callee of an outgoing call, the caller of an incoming one).
    void peer_request(const std::string &method, const std::string &call_id, const std::string &from_tag,
                      const std::string &to_tag, int cseq);
    // The gateway sessions open on the line's client.
    int open_sessions() const;

    static std::string sdp_offer();

private:
    size_t mark_ = 0;
    int saved_[11] = {};
    const state_proc_handle *saved_handle_ = nullptr;
};

bool contains(const std::vector<std::string> &words, const std::string &w);
// True when every one of want appears in words, in this order.
bool in_order(const std::vector<std::string> &words, const std::vector<std::string> &want);

#endif
