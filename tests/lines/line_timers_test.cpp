// The time limits of the line's calls on the fake clock: each case brings
// the line to the state whose limit runs, checks that nothing happens just
// before it, and what the line and its SIP peer see once it passed.
#include <gtest/gtest.h>

#include <functional>

#include "flow_fixture.h"

namespace {

std::string tag_of(const std::string &header)
{
    size_t t = header.find("tag=");
    return t == std::string::npos ? "" : header.substr(t + 4, header.find_first_of(";>\r", t + 4) - t - 4);
}

// An outgoing call that rings at the peer.
void ringing_out(LineFlow &f)
{
    std::string invite = f.dial("2000");
    ASSERT_FALSE(invite.empty());
    f.answer(invite, 180, "Ringing");
    ASSERT_TRUE(f.run_to_state(LS_REMOTE_RINGING));
}

struct TimerCase {
    const char *name;
    std::function<void(LineFlow &)> setup; // brings the line to the state whose limit runs
    int64_t limit_ms;
    uint32_t before;                // the state until the limit
    uint32_t after;                 // the state once it passed
    std::vector<std::string> words; // among the words after the limit, in this order
    const char *sip;                // the message the peer gets at the limit, or ""
};

const TimerCase kCases[] = {
    {"RingLimitOfAnOutgoingCall",
     [](LineFlow &f) {
         gi_caller_drop_call_exp = 20000;
         ringing_out(f);
     },
     20000,
     LS_REMOTE_RINGING,
     LS_CALL_END,
     {"display CALL END", "bz", "CDR O 2000 \"\" 0 0"},
     "CANCEL "},
    {"NoFinalAnswerToTheInvite",
     [](LineFlow &f) { ASSERT_FALSE(f.dial("2000").empty()); },
     32000,
     LS_DIALING,
     LS_CALL_END,
     {"display CALL END", "bz", "CDR O 2000 \"\" 0 0"},
     "CANCEL "},
    {"CallEndGoesIdleAfter30s",
     [](LineFlow &f) {
         f.answer(f.dial("2000"), 486, "Busy Here");
         ASSERT_TRUE(f.run_to_state(LS_REMOTE_BUSY));
     },
     30000,
     LS_REMOTE_BUSY,
     LS_IDLE,
     {"idle"},
     ""},
    {"IncomingCallNobodyAnswersIn180s",
     [](LineFlow &f) { ASSERT_TRUE(f.call_in("nr1")); },
     180000,
     LS_RINGING,
     LS_IDLE,
     {"ss", "idle", "CDR I 2002 \"Peer\" 0 0"},
     "SIP/2.0 408"},
    {"IncomingCallForwardedOnNoAnswer",
     [](LineFlow &f) {
         f.alias_->forward_mode = 3;
         free(f.alias_->forward_number);
         f.alias_->forward_number = strdup("3000");
         ASSERT_TRUE(f.call_in("fw1"));
     },
     30000,
     LS_RINGING,
     LS_IDLE,
     {"ss", "idle", "CDR I 2002 \"Peer\" 0 0"},
     "SIP/2.0 302"},
    {"AutoIdleAfterTheFarEndHungUp",
     [](LineFlow &f) {
         gi_auto_idle = 3000;
         std::string invite = f.dial("2000");
         f.answer(invite, 200, "OK", LineFlow::sdp_offer());
         ASSERT_TRUE(f.run_to_state(LS_CONNECTED));
         f.peer_request("BYE", header_line(invite, "Call-ID"), "far1", tag_of(header_line(invite, "From")), 2);
         ASSERT_TRUE(f.run_to_state(LS_CALL_END));
     },
     3000,
     LS_CALL_END,
     LS_IDLE,
     {"idle"},
     ""},
};

class LineTimers : public ::testing::TestWithParam<TimerCase> {};

TEST_P(LineTimers, FiresAtItsLimitOnly)
{
    const TimerCase &k = GetParam();
    LineFlow f;
    f.SetUp();
    f.begin();
    k.setup(f);
    if (::testing::Test::HasFatalFailure()) {
        f.TearDown();
        return;
    }
    f.fresh();
    f.advance(k.limit_ms - 200, 100);
    EXPECT_EQ(f.state(), k.before);
    EXPECT_TRUE(f.fresh().empty());
    f.advance(400, 100);
    EXPECT_EQ(f.state(), k.after);
    const auto words = f.fresh();
    EXPECT_TRUE(in_order(words, k.words)) << ::testing::PrintToString(words);
    if (k.sip[0]) {
        std::string got = f.sip_from_phone(k.sip);
        EXPECT_FALSE(got.empty()) << "no " << k.sip;
        if (std::string(k.sip) == "SIP/2.0 302") {
            EXPECT_NE(header_line(got, "Contact").find("3000"), std::string::npos) << got;
        }
    }
    EXPECT_EQ(f.line_->current_call, nullptr);
    f.TearDown();
}

INSTANTIATE_TEST_SUITE_P(Rows, LineTimers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimerCase> &i) { return std::string(i.param.name); });

class LineTimerFlow : public LineFlow {};

// The 30 s call-end timer of a refused call does not outlive the line's
// leaving the call-end state (here by a lost registration): it would end
// the next call that rings.
TEST_F(LineTimerFlow, CallEndTimerDoesNotEndTheNextCall)
{
    begin();
    answer(dial("2000"), 486, "Busy Here");
    ASSERT_TRUE(run_to_state(LS_REMOTE_BUSY));
    line_change_state(line_, LNE_DISCONNECT);
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_DIAL_ERROR));
    ui("hu");
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE_ERROR));
    line_change_state(line_, LNE_CONNECT);
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE));
    ASSERT_TRUE(call_in("next1"));
    advance(31000, 100);
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_RINGING));
}

} // namespace
