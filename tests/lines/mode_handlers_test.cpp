// The operating modes' own handlers with their table sets: what each mode
// does differently, and the ends of its calls.
#include <gtest/gtest.h>

#include "flow_fixture.h"

namespace {

class ModeHandlers : public LineFlow {
protected:
    // A call held by the user, first in the pending list, from an answered
    // dialog with the peer (Call-ID held1@127.0.0.1).
    call *held_call()
    {
        call *c = LineFlow::held_call();
        call_mark_start(c);
        return c;
    }
};

// Mode 2: the number keyed with a call on hold is a transfer target. Hung
// up within 2 s: the held call is referred and nothing is called; after
// 2 s the target is called, and hanging up then refers the held call and
// ends the consultation call.
TEST_F(ModeHandlers, Mode2HangUpReferTheHeldCall)
{
    for (bool waited : {false, true}) {
        SCOPED_TRACE(waited);
        LineFlow f;
        f.SetUp();
        f.begin(&mode2_line_state_handle, 2);
        f.held_call();
        f.line_->state = LS_DIAL;
        f.ui("3000#");
        EXPECT_EQ(f.state(), static_cast<uint32_t>(LS_DIALING));
        EXPECT_TRUE(in_order(f.fresh(), {"ss", "display HANGUP FOR BLNDXFR"}));
        if (waited) {
            f.advance(2100, 100);
            EXPECT_FALSE(f.sip_from_phone("INVITE sip:3000@").empty());
            EXPECT_NE(f.line_->current_call, nullptr);
        }
        f.ui("hu");
        EXPECT_EQ(f.state(), static_cast<uint32_t>(LS_IDLE));
        std::string refer = f.sip_from_phone("REFER ");
        EXPECT_EQ(header_line(refer, "Call-ID"), "held1@127.0.0.1") << refer;
        EXPECT_EQ(f.line_->current_call, nullptr);
        EXPECT_EQ(f.line_->pending_calls.count, 0);
        if (waited) {
            EXPECT_FALSE(f.sip_from_phone("CANCEL ").empty());
        }
        if (!waited) {
            // The target is not called later on, also not into the next
            // call placed at once.
            f.ui("hd");
            f.ui("2000");
            EXPECT_FALSE(f.sip_from_phone("INVITE sip:2000@").empty());
            f.fresh();
            f.advance(3000, 100);
            EXPECT_EQ(f.sip_from_phone("INVITE sip:3000@", 200), "");
            EXPECT_FALSE(contains(f.fresh(), "bz"));
            EXPECT_EQ(f.state(), static_cast<uint32_t>(LS_DIALING));
        }
        f.TearDown();
    }
}

// Modes 2 and 5 place the call at once; a call that cannot be placed keeps
// the line dialling with the refusal shown, as the default set does.
TEST_F(ModeHandlers, RefusedNumberKeepsTheLineDialling)
{
    for (int mode : {2, 5}) {
        SCOPED_TRACE(mode);
        LineFlow f;
        f.SetUp();
        f.begin(mode == 2 ? &mode2_line_state_handle : &mode5_line_state_handle, mode);
        f.line_->state = LS_DIAL;
        f.ui("#12");
        EXPECT_EQ(f.state(), static_cast<uint32_t>(LS_DIAL));
        EXPECT_TRUE(in_order(f.fresh(), {"ss", "display LINE ERROR", "bz"}));
        f.TearDown();
    }
}

TEST_F(ModeHandlers, Mode3TransferWithAHeldCallRefersItReplacingTheCurrentCall)
{
    begin(&mode3_line_state_handle, 3);
    call *held = held_call();
    connected_call("cons1@127.0.0.1");
    line_->state = LS_CONNECTED;
    line_->dial_number = strdup("3000");
    ui(":transfer");
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE));
    std::string refer = sip_from_phone("REFER ");
    EXPECT_EQ(header_line(refer, "Call-ID"), "held1@127.0.0.1");
    EXPECT_NE(header_line(refer, "Refer-To").find("sip:3000@"), std::string::npos) << refer;
    EXPECT_NE(header_line(refer, "Refer-To").find("Replaces=cons1%40127.0.0.1"), std::string::npos) << refer;
    ct_session *s = static_cast<ct_session *>(klist_first(&line_->ct_sessions));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->first_call, held);
    EXPECT_EQ(line_->current_call, nullptr);
}

// Mode 2's conference REFER has no transfer session and no state that
// waits for its outcome: refused or never answered, the line stays in the
// call with the held call kept, and goes on.
TEST_F(ModeHandlers, Mode2ConferenceReferWithoutAnswerLeavesTheLineInTheCall)
{
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused);
        LineFlow f;
        f.SetUp();
        f.begin(&mode2_line_state_handle, 2);
        call *held = f.held_call();
        call *cons = f.connected_call("cons1@127.0.0.1");
        f.line_->state = LS_CONNECTED;
        f.ui(":conf");
        const std::string refer = f.sip_from_phone("REFER ");
        ASSERT_FALSE(refer.empty());
        EXPECT_EQ(header_line(refer, "Call-ID"), "cons1@127.0.0.1");
        f.fresh();
        if (refused)
            f.answer(refer, 603, "Declined");
        else
            f.advance(33000, 100); // the REFER's transaction gives up
        EXPECT_EQ(f.fresh(), std::vector<std::string>{});
        EXPECT_EQ(f.state(), static_cast<uint32_t>(LS_CONNECTED));
        EXPECT_EQ(f.line_->current_call, cons);
        EXPECT_EQ(klist_first(&f.line_->pending_calls), held);
        f.ui("hu");
        EXPECT_EQ(header_line(f.sip_from_phone("BYE "), "Call-ID"), "cons1@127.0.0.1");
        f.TearDown();
    }
}

// Mode 4: the far end resuming our call ends it and the line answers the
// next incoming call at once.
TEST_F(ModeHandlers, Mode4RetrieveEndsTheCallAndTheNextOneIsAnsweredAtOnce)
{
    begin(&mode4_line_state_handle, 4);
    connected_call();
    line_->state = LS_CONNECTED;
    line_change_state(line_, LNE_RETRIEVE);
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE_IN_HELD));
    EXPECT_FALSE(sip_from_phone("BYE ").empty());
    EXPECT_EQ(line_->current_call, nullptr);
    ASSERT_TRUE(call_in("in1", LS_CONNECTED));
    EXPECT_FALSE(sip_from_phone("SIP/2.0 200").empty());
    EXPECT_NE(line_->current_call->start_time, 0);
}

// Mode 5 keeps one call on hold; a second hold is refused.
TEST_F(ModeHandlers, Mode5HoldsOneCallOnly)
{
    begin(&mode5_line_state_handle, 5);
    held_call();
    connected_call("second@127.0.0.1");
    line_->state = LS_CONNECTED;
    for (const char *word : {":hold", "hf"}) {
        ui(word);
        EXPECT_EQ(state(), static_cast<uint32_t>(LS_CONNECTED)) << word;
        EXPECT_EQ(line_->pending_calls.count, 1);
        EXPECT_NE(line_->current_call, nullptr);
    }
    EXPECT_EQ(sip_from_phone("INVITE ", 200), "");
}

// Mode 5: the held call ended by the far end is taken out of the pending
// list before it is ended; the CCP dialect says so in plain texts.
TEST_F(ModeHandlers, Mode5HeldCallEndedByTheFarEnd)
{
    begin(&mode5_line_state_handle, 5);
    gi_old_ui = UI_DIALECT_CCP;
    call *held = held_call();
    line_->state = LS_HOLDING;
    fresh();
    const int sessions = open_sessions();
    peer_request("BYE", "held1@127.0.0.1", "remote1", "local1", 5);
    ASSERT_TRUE(run_to_state(LS_CALL_END));
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(line_->current_call, nullptr);
    EXPECT_EQ(klist_search_ex(&line_->pending_calls, held, call_simple_cmp), nullptr);
    EXPECT_EQ(open_sessions(), sessions - 1);
    const auto words = fresh();
    ASSERT_EQ(words.size(), 3u) << ::testing::PrintToString(words);
    EXPECT_EQ(words[0], "CALLEND\n");
    EXPECT_EQ(words[1].rfind("CDR\ndirection: OUT\nnumber: 2000\nname: \nstart: ", 0), 0u) << words[1];
    EXPECT_EQ(words[2].rfind("STATE CCP/1.0\nphone-state: CALL-END\n", 0), 0u);
    // 30 s later the line is idle.
    advance(30100, 100);
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE));
}

// Mode 5's transfer keys while a call is placed end both calls when one is
// held, else cancel the call placed with its record in the default text.
TEST_F(ModeHandlers, Mode5BlindTransferKey)
{
    begin(&mode5_line_state_handle, 5);
    held_call();
    line_->state = LS_DIAL;
    ui("3000");
    ASSERT_EQ(state(), static_cast<uint32_t>(LS_DIALING));
    EXPECT_TRUE(in_order(fresh(), {"ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER"}));
    ui(":btransfer");
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE));
    EXPECT_FALSE(sip_from_phone("BYE ").empty());
    EXPECT_FALSE(sip_from_phone("CANCEL ").empty());
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(line_->current_call, nullptr);

    ui("hd");
    ui("3001");
    ASSERT_EQ(state(), static_cast<uint32_t>(LS_DIALING));
    fresh();
    ui(":btransfer");
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE));
    EXPECT_TRUE(in_order(fresh(), {"ss", "idle", "CDR O 3001 \"\" 0 0"}));
    EXPECT_FALSE(sip_from_phone("CANCEL ").empty());
}

} // namespace
