// A stack context on the fake clock with a recording send callback and a
// recorder for every message, kill and transport-error callback.
#ifndef TESTS_OSIP2_STACK_FIXTURE_H
#define TESTS_OSIP2_STACK_FIXTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gw_clock.h"
#include "osip2.h"

// Built once as it is and once on contexts without their index.
#ifndef STACK_WITHOUT_INDEX
#define STACK_WITHOUT_INDEX 0
#endif

namespace stk {

// One message as the tests write it: lines joined with CR LF, a blank line
// ending the headers.
struct Req {
    std::string method = "REGISTER";
    std::string branch = "z9hG4bK1a2b3c";
    std::string via_proto = "UDP";
    std::string sent_by = "10.0.0.1:5060";
    std::string via_params; // appended after the branch, e.g. ";rport"
    std::string cseq_method; // empty: the method
    std::string to_tag;      // empty: no tag
    std::string call_id = "c1@10.0.0.1";
    std::string extra; // more header lines, each ending in "\r\n"
    bool no_branch = false;
    bool no_via = false;

    Req &m(const std::string &v) { method = v; return *this; }
    Req &br(const std::string &v) { branch = v; return *this; }
    Req &proto(const std::string &v) { via_proto = v; return *this; }
    Req &by(const std::string &v) { sent_by = v; return *this; }
    Req &vp(const std::string &v) { via_params = v; return *this; }
    Req &cseq(const std::string &v) { cseq_method = v; return *this; }
    Req &tag(const std::string &v) { to_tag = v; return *this; }
    Req &cid(const std::string &v) { call_id = v; return *this; }
    Req &ext(const std::string &v) { extra = v; return *this; }
    Req &nobranch() { no_branch = true; return *this; }
    Req &novia() { no_via = true; return *this; }
};

std::string request_text(const Req &r);
// A response to a request built from r (same Via, Call-ID, From, To, CSeq).
std::string response_text(const Req &r, int status, const std::string &to_tag = "srv1");

osip_message_t *parse(const std::string &text);
osip_message_t *request(const Req &r);
osip_message_t *response(const Req &r, int status, const std::string &to_tag = "srv1");

struct Sent {
    int64_t at;
    std::string what; // method or status code
    std::string host; // "<null>" for a null host
    int port;
    int tid;
    std::string text; // the message as printed
};

struct Cb {
    int64_t at;
    std::string kind; // "msg", "kill", "tperr"
    int index;        // callback index, or transaction kind
    std::string what; // method or status of the message; error code for tperr
    int tid;
};

class StackTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // One pass of the main loop's stack steps as they would run on the fake
    // clock: events, then timers; a pass whose timers queued an event is
    // followed at once by another (the loop's wait is then 0).
    void pass();
    // Moves the clock forward 1 ms at a time to `until`, with a pass at each.
    void run_to(int64_t until);
    int64_t now() const { return gw_now_ms() - start_; }

    // A client transaction for the request, its request queued.
    osip_transaction_t *client(const Req &r);
    // A received datagram as the transport hands it over: to its transaction,
    // or to a new server transaction; null when it found or made none.
    osip_transaction_t *receive(const std::string &text);
    // A response to send on a server transaction.
    void answer(osip_transaction_t *tr, const Req &r, int status);

    std::vector<int64_t> send_times() const;
    std::vector<int> msg_indexes() const;
    int kills() const;

    osip_t *osip_ = nullptr;
    int64_t start_ = 0;
    int send_result_ = 0;       // result of the next sends
    int fail_send_after_ = -1;  // sends that succeed before send_result_ applies; -1: always

public:
    static StackTest *current;
    std::vector<Sent> sent_;
    std::vector<Cb> cbs_;
};

} // namespace stk

#endif
