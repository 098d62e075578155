// The line handlers of idle, dialling, outgoing progress and connected,
// held and ended calls with the real table set: what the line says to ata,
// what its SIP peer and its gateway see, and where its calls stand.
#include <gtest/gtest.h>

#include <regex>

#include "flow_fixture.h"

namespace {

// ---------------------------------------------------------------- the dialled number

TEST(DialText, BlankOfTheWordAndPound)
{
    // With all three options at 0 a '#' can end the number; the loop further down shows that any
    // one of them at 1 turns the cut off.
    Keep<int> pkey(gi_pound_key_as_digit, 0), svr(gi_mul_svr, 0), num(gi_mul_num, 0);
    const struct {
        const char *input;
        int cut;
        const char *number;
    } cases[] = {
        {"12345 ", 1, "12345"}, // ata's line end became a blank
        {"123# ", 1, "123"},    // '#' ends the number
        {"12#34 ", 1, "12"},    // and what follows it goes
        {"# ", 1, "#"},         // a lone '#' is dialled
        {"#", 1, "#"},          //
        {"#12 ", 1, ""},        // as the '#' cut says
        {"123# ", 0, "123#"},   // a transfer target keeps its '#'
        {"  ", 1, ""},          //
        {"", 1, ""},            //
    };
    for (const auto &k : cases) {
        // The result is a heap string the caller frees, also when nothing is left of the input and
        // it is "".
        char *n = line_dial_text(k.input, k.cut);
        EXPECT_STREQ(n, k.number) << '"' << k.input << '"';
        free(n);
    }
    // '#' as a digit, or picking an account: kept.
    for (int *opt : {&gi_pound_key_as_digit, &gi_mul_svr, &gi_mul_num}) {
        Keep<int> on(*opt, 1);
        // The cut is asked for, yet only the trailing blank goes: both the leading and the closing
        // '#' stay.
        char *n = line_dial_text("#2123# ", 1);
        EXPECT_STREQ(n, "#2123#");
        free(n);
    }
}

// Adds nothing to LineFlow but a suite name; the tests work on its line_, alias_ and peer_
// directly.
class LineHandlers : public LineFlow {};

// ---------------------------------------------------------------- dialling

TEST_F(LineHandlers, HookOnAndDialByDialect)
{
    begin();
    ui("hd");
    // fresh() gives the words sent to ata since it was last called, so comparing the whole vector
    // also shows that nothing else was said in this step. A bare fresh() throws earlier words
    // away.
    EXPECT_EQ(fresh(), (std::vector<std::string>{"dial", "dl"}));
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_DIAL));
    // A number that cannot be called (no host) keeps the line dialling.
    ui("#12");
    EXPECT_TRUE(in_order(fresh(), {"ss", "display LINE ERROR", "bz"}));
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_DIAL));
    ui("hu");
    EXPECT_TRUE(in_order(fresh(), {"ss", "idle", "SCRI", "LED:OFF"}));
    // The refused number does not outlive the hang-up, so the next off-hook starts with none.
    EXPECT_EQ(line_->dial_number, nullptr);

    // Not registered: the line reports it and off-hook gets the busy tone.
    alias_->state = ALIAS_UNREGISTERED;
    // The alias state is written before the event is raised, because the handler chooses its words
    // from what it finds there.
    line_change_state(line_, LNE_DISCONNECT);
    EXPECT_EQ(fresh(), (std::vector<std::string>{"RSIP"}));
    ui("hd");
    EXPECT_EQ(fresh(), (std::vector<std::string>{"idle", "bz"}));
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_DIAL_ERROR));
    ui("2000");
    EXPECT_EQ(fresh(), (std::vector<std::string>{"ss", "display NOT REGISTERED", "bz"}));
    // In LS_DIAL_ERROR a number is turned down before any call object is made for it.
    EXPECT_EQ(line_->current_call, nullptr);
    // Registered meanwhile: dial tone.
    alias_->state = ALIAS_REGISTERED;
    line_change_state(line_, LNE_CONNECT);
    // The handset was never put down: the connect event alone takes the line from LS_DIAL_ERROR
    // back to dialling.
    EXPECT_EQ(fresh(), (std::vector<std::string>{"SVRD", "dial", "dl"}));
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_DIAL));
}

// A plain TEST that builds the fixture itself, so each dialect gets a new line. The dialect has to
// be set between SetUp() and begin().
TEST(LineHandlerTexts, LongNumberIsCutInWordsAndCcpBody)
{
    for (int dialect : {UI_DIALECT_DEFAULT, UI_DIALECT_CCP}) {
        SCOPED_TRACE(dialect);
        LineFlow f;
        f.SetUp();
        gi_old_ui = dialect;
        f.begin();
        // Long enough to overrun the text buffer of either dialect.
        const std::string number(600, '7');
        f.ui("hd");
        f.ui(number);
        EXPECT_EQ(f.state(), static_cast<uint32_t>(LS_DIALING));
        const auto words = f.fresh();
        for (const std::string &w : words)
            EXPECT_LT(w.size(), static_cast<size_t>(CCP_MESSAGE_SIZE));
        if (dialect == UI_DIALECT_DEFAULT) {
            // A buffer of LINE_SHORT_WORD_SIZE holds one character less than its size, the last
            // byte being the NUL. "display CONNECTING " takes 19 characters, which leaves
            // LINE_SHORT_WORD_SIZE - 20 sevens.
            const std::string want = ("display CONNECTING " + number).substr(0, LINE_SHORT_WORD_SIZE - 1);
            EXPECT_TRUE(contains(words, want)) << ::testing::PrintToString(words);
        } else {
            ASSERT_FALSE(words.empty());
            // rfind with position 0 can match only at the very start, so this is a prefix test;
            // the same idiom is used below.
            EXPECT_EQ(words.back().rfind("STATE CCP/1.0\nphone-state: DIALING\nnumber: 777", 0), 0u);
            // The body fills its buffer up to the byte kept for the NUL, which shows it was cut
            // and not dropped.
            EXPECT_EQ(words.back().size(), static_cast<size_t>(CCP_MESSAGE_SIZE - 1));
        }
        f.TearDown();
    }
}

TEST_F(LineHandlers, IncomingCallerWordsAreBounded)
{
    begin();
    const std::string name(300, 'N');
    const std::string port = std::to_string(peer_.port());
    const std::string sdp = sdp_offer();
    // Written out by hand to carry the 300 character display name. Content-Length is taken from
    // the body itself, and To has no tag because the request opens a new dialog.
    peer_send("INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
              ";branch=z9hG4bKlong\r\nFrom: \"" + name +
              "\" <sip:2002@127.0.0.1>;tag=p1\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: long@127.0.0.1\r\n"
              "CSeq: 1 INVITE\r\nContact: <sip:2002@127.0.0.1:" +
              port + ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
              "\r\n\r\n" + sdp);
    ASSERT_TRUE(run_to_state(LS_RINGING));
    const auto words = fresh();
    ASSERT_GE(words.size(), 2u);
    // The caller's number and name go out directly before the ring word, so they are the last but
    // one.
    EXPECT_EQ(words[words.size() - 2].rfind("ci(2002,NNN", 0), 0u);
    // A ceiling, not an exact length: where in the name the cut falls is left open.
    EXPECT_LT(words[words.size() - 2].size(), static_cast<size_t>(LINE_NAME_BUFFER_SIZE + LINE_SHORT_WORD_SIZE + 4));
    EXPECT_EQ(words.back(), "rg1");
}

// ---------------------------------------------------------------- outgoing progress

TEST_F(LineHandlers, EarlyMediaThenAnswer)
{
    begin();
    // dial() returns the INVITE as the peer received it; the answers below are built from it, so
    // they belong to this call.
    std::string invite = dial("2000");
    fresh();
    // Counted before the 183, so that the wait below sees a new record and not one left from
    // dialling.
    const size_t enabled = mg_records("enable").size();
    answer(invite, 183, "Session Progress", sdp_offer());
    ASSERT_TRUE(run_to_state(LS_REMOTE_IN_PROG));
    EXPECT_EQ(fresh(), (std::vector<std::string>{"ss"}));
    EXPECT_EQ(line_->current_call->early_media, 1);
    EXPECT_TRUE(run_until([&] { return mg_records("enable").size() > enabled; }));
    answer(invite, 200, "OK", sdp_offer());
    ASSERT_TRUE(run_to_state(LS_CONNECTED));
    EXPECT_TRUE(in_order(fresh(), {"callstate 2000,,0", "CONNECTED"}));
    // The flag covers just the time between the 183 and the 200; the start time is set once the
    // call is answered.
    EXPECT_EQ(line_->current_call->early_media, 0);
    EXPECT_NE(line_->current_call->start_time, 0);
    EXPECT_FALSE(sip_from_phone("ACK ").empty());
}

TEST_F(LineHandlers, VirtualRingBackKeepsTonesThroughEarlyMedia)
{
    gi_virtual_rb_tone = 1;
    begin();
    std::string invite = dial("2000");
    EXPECT_TRUE(in_order(fresh(), {"ss", "display CONNECTING 2000", "wt"}));
    answer(invite, 183, "Session Progress", sdp_offer());
    ASSERT_TRUE(run_to_state(LS_REMOTE_IN_PROG));
    // The state moves on as without the option, but no "ss" is sent and the session description
    // does not count as early media.
    EXPECT_TRUE(fresh().empty());
    EXPECT_EQ(line_->current_call->early_media, 0);
}

// A consultation call hung up while the transfer is armed refers the held
// call to the number dialled.
TEST_F(LineHandlers, HangingUpTheConsultationCallRefersTheHeldCall)
{
    begin();
    // The held call waits in pending_calls, which leaves current_call free for the one dialled
    // next.
    call *held = held_call();
    line_->transfer_flag = 1;
    ASSERT_FALSE(dial("3000").empty());
    ASSERT_EQ(state(), static_cast<uint32_t>(LS_DIALING));
    ui("hu");
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE));
    // The second call was never answered, so it is ended by CANCEL rather than BYE.
    EXPECT_FALSE(sip_from_phone("CANCEL ").empty());
    std::string refer = sip_from_phone("REFER ");
    ASSERT_FALSE(refer.empty());
    // The REFER travels in the held call's dialog, since it is that far end which has to call
    // 3000.
    EXPECT_EQ(header_line(refer, "Call-ID"), "held1@127.0.0.1");
    EXPECT_NE(header_line(refer, "Refer-To").find("sip:3000@"), std::string::npos) << refer;
    EXPECT_EQ(line_->transfer_flag, 0);
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(line_->current_call, nullptr);
    // The held call has moved from pending_calls to a transfer session. That session has no second
    // call, because the consultation call was cancelled.
    ct_session *s = static_cast<ct_session *>(klist_first(&line_->ct_sessions));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->role, 0);
    EXPECT_EQ(s->first_call, held);
    EXPECT_EQ(s->second_call, nullptr);
    EXPECT_EQ(s->state, static_cast<uint32_t>(CTS_WAITING_REFER_RESPONSE));
}

TEST_F(LineHandlers, TransferKeyWithoutATransferArmedIsRefused)
{
    begin();
    ASSERT_FALSE(dial("2000").empty());
    fresh();
    // transfer_flag was not set here, so the key changes nothing: same state, same call, no word
    // to ata.
    ui(":transfer");
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_DIALING));
    EXPECT_NE(line_->current_call, nullptr);
    EXPECT_TRUE(fresh().empty());
}

// ---------------------------------------------------------------- connected, held, ended

TEST_F(LineHandlers, HangUpWithATransferArmedMakesTheAttendedTransfer)
{
    begin();
    call *held = held_call();
    call *consult = connected_call("cons1@127.0.0.1");
    // State, flag and target are written directly, which puts the line where an answered
    // consultation call would have it without playing the dialling through.
    line_->state = LS_CONNECTED;
    line_->transfer_flag = 1;
    line_->transfer_target = strdup("3000");
    ui("hu");
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE));
    EXPECT_TRUE(contains(fresh(), "idle"));
    std::string refer = sip_from_phone("REFER ");
    ASSERT_FALSE(refer.empty());
    EXPECT_EQ(header_line(refer, "Call-ID"), "held1@127.0.0.1");
    // The Replaces value names the consultation call's dialog, its far end's
    // tag as to-tag.
    EXPECT_NE(header_line(refer, "Refer-To").find("Replaces=cons1%40127.0.0.1%3Bto-tag%3Dremote1%3Bfrom-tag%3Dlocal1"),
              std::string::npos)
        << refer;
    ct_session *s = static_cast<ct_session *>(klist_first(&line_->ct_sessions));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->first_call, held);
    // Unlike after a cancelled consultation, the session holds both calls.
    EXPECT_EQ(s->second_call, consult);
    EXPECT_EQ(line_->current_call, nullptr);
    EXPECT_EQ(line_->transfer_flag, 0);
    // Hanging up must not end the consultation call, as its dialog is the one the transfer
    // replaces. The check also holds when nothing arrives.
    EXPECT_EQ(peer_.recv(50).rfind("BYE ", 0), std::string::npos);
}

TEST_F(LineHandlers, FarEndHangsUpAHeldCallInTheCcpDialect)
{
    gi_old_ui = UI_DIALECT_CCP;
    begin();
    connected_call();
    call_mark_start(line_->current_call);
    line_->state = LS_HELD;
    fresh();
    // The hang-up comes from the line's own side, and so the BYE goes out from the phone.
    ui("hu");
    const auto words = fresh();
    ASSERT_EQ(words.size(), 2u) << ::testing::PrintToString(words);
    // The call record comes before the new state. Only its beginning is compared, while the state
    // message is compared whole.
    EXPECT_EQ(words[0].rfind("INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: 2000\n", 0), 0u) << words[0];
    EXPECT_EQ(words[1], "STATE CCP/1.0\nphone-state: IDLE\npending: \n\n\n");
    EXPECT_FALSE(sip_from_phone("BYE ").empty());
}

// A call waiting (to the account's second number, --pending-lbc) that
// arrives while the user holds a call leaves the held call alone; the held
// call's own end is what ends it.
TEST_F(LineHandlers, HoldingLineTellsAWaitingCallFromAnEndedHeldCall)
{
    gi_pending_lbc = 1;
    begin();
    alias_->call_waiting = 1;
    // A second contact on the same account, so that a call to 1002 finds a number of its own.
    contact *second = contact_create(alias_);
    second->dial_digits = strdup("1002");
    second->login = strdup("1002");
    second->password = strdup("x");
    second->display_name = strdup("");
    second->id = 1;
    klist_push_back(&alias_->contacts, second);
    call *held = held_call();
    line_->state = LS_HOLDING;
    call_in("w1", LS_HOLDING, "1002");
    // Two pending calls: the held one, still first, and the waiting one behind it.
    ASSERT_TRUE(run_until([&] { return line_->pending_calls.count == 2; }));
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_HOLDING));
    EXPECT_EQ(klist_first(&line_->pending_calls), held);
    fresh();

    // The far end is the sender, so its own tag comes first and the phone's second.
    peer_request("BYE", "held1@127.0.0.1", "remote1", "local1", 5);
    ASSERT_TRUE(run_to_state(LS_CALL_END));
    EXPECT_TRUE(in_order(fresh(), {"bz", "display CALL END"}));
    EXPECT_EQ(line_->pending_calls.count, 1);
    // What is left is the waiting call, which the end of the held one does not touch.
    EXPECT_NE(klist_first(&line_->pending_calls), held);
}

TEST_F(LineHandlers, DispatchRejectEndsTheWaitingCall)
{
    gi_dispatch = 1;
    begin();
    alias_->call_waiting = 1;
    std::string invite = dial("2000");
    answer(invite, 200, "OK", sdp_offer());
    ASSERT_TRUE(run_to_state(LS_CONNECTED));
    // Taken once the first call is up, so the waiting call shows as exactly one more and its
    // release as a return to this number.
    const int sessions = open_sessions();
    call_in("w1", LS_CONNECTED);
    ASSERT_TRUE(run_until([&] { return line_->pending_calls.count == 1; }));
    EXPECT_EQ(open_sessions(), sessions + 1);
    ui("DISPATCH 2");
    std::string refused = sip_from_phone("SIP/2.0 486");
    ASSERT_FALSE(refused.empty());
    // The Call-ID tells that the busy answer went to the waiting call and not to the connected
    // one.
    EXPECT_EQ(header_line(refused, "Call-ID"), "w1@127.0.0.1");
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(open_sessions(), sessions);
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_CONNECTED));
    EXPECT_NE(line_->current_call, nullptr);
}

TEST_F(LineHandlers, LogoutAndLogin)
{
    begin();
    // Takes a message already sent off the socket, so that the REGISTER read below is the
    // logout's.
    peer_.recv(50);
    ui(":logout");
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_LOGOUT));
    std::string reg = sip_from_phone("REGISTER ");
    ASSERT_FALSE(reg.empty());
    // Without its first letter the header matches in either case. An expiry of 0 is how SIP
    // removes a registration.
    EXPECT_NE(reg.find("xpires: 0"), std::string::npos) << reg;
    ui(":login");
    // Logging in does not make the line ready at once: it stays in the error state while the new
    // REGISTER is unanswered.
    EXPECT_EQ(state(), static_cast<uint32_t>(LS_IDLE_ERROR));
    EXPECT_TRUE(contains(fresh(), "login"));
    EXPECT_FALSE(sip_from_phone("REGISTER ").empty());
}

} // namespace
