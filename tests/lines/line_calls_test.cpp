// The line's calls on the default table set, driven by UI words and by a
// SIP peer on loopback, with mgsim as the gateway and the fake clock:
// ringing, hold, flash and call waiting, the conference, and the transfer
// sessions in both roles.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "gw_clock.h"
#include "harness.h"
#include "invite_in.h"
#include "line_calls_fixture.h"
#include "line_steps.h"

namespace {

using Words = std::vector<std::string>;

ct_session *session_of(line *l) { return static_cast<ct_session *>(klist_first(&l->ct_sessions)); }

// ---------------------------------------------------------------- ringing

class Ringing : public LineCalls {
protected:
    call *ring(const std::string &id = "r1")
    {
        begin();
        call *c = incoming(id);
        EXPECT_NE(c, nullptr);
        // As the idle line does when it takes the call.
        line_->state = LS_RINGING;
        line_timer_arm(line_, 180000, line_incoming_call_noresponse_timeout);
        said();
        return c;
    }
};

TEST_F(Ringing, AnsweredByHd)
{
    ring();
    ui("hd");
    EXPECT_EQ(line_->state, LS_CONNECTED);
    EXPECT_EQ(said(), (Words{"ss", "CONNECTED", "callstate 2002,Peer,0", "SCRI", "LED:OFF"}));
    std::string ok = next_starting("SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    EXPECT_NE(body_of(ok).find("m=audio"), std::string::npos) << ok;
    EXPECT_NE(cur()->start_time, 0);
    EXPECT_FALSE(mg_since("enable id=1 mode=1").empty());
    // The ring limit went with the answer.
    EXPECT_FALSE(armed(line_incoming_call_noresponse_timeout));
}

// A caller whose ACK never comes (gone, or its ACKs lost) leaves no call
// up on the GSM side: once the 200 is no longer repeated, the call ends
// with a BYE, as when the far end hangs up.
TEST_F(Ringing, AnswerNeverAcknowledgedEndsTheCallWithABye)
{
    ring();
    ui("hd");
    ASSERT_FALSE(next_starting("SIP/2.0 200").empty());
    said();
    EXPECT_TRUE(none_starting("BYE ", 9000));
    EXPECT_EQ(line_->state, LS_CONNECTED);
    advance(2000, 10);
    const std::string bye = next_starting("BYE ");
    ASSERT_FALSE(bye.empty());
    EXPECT_NE(bye.find("Call-ID: r1"), std::string::npos) << bye;
    respond(bye, 200);
    EXPECT_EQ(line_->state, LS_CALL_END);
    EXPECT_EQ(cur(), nullptr);
    const Words w = said();
    EXPECT_TRUE(contains(w, "bz")) << ::testing::PrintToString(w);
    EXPECT_TRUE(contains(w, "display CALL END")) << ::testing::PrintToString(w);
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
}

// Any message that comes after the last repetition is due but before it
// is sent clears the kept 200 first: the call ends all the same.
TEST_F(Ringing, AnswerNeverAcknowledgedEndsTheCallWhenAMessageClearsItFirst)
{
    ring();
    ui("hd");
    ASSERT_FALSE(next_starting("SIP/2.0 200").empty());
    peer_send("OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:" +
              std::to_string(peer_.port()) +
              ";branch=z9hG4bKopt1\r\n"
              "From: <sip:2002@127.0.0.1>;tag=o1\r\n"
              "To: <sip:1001@127.0.0.1>\r\n"
              "Call-ID: opt1\r\n"
              "CSeq: 1 OPTIONS\r\n"
              "Max-Forwards: 70\r\n"
              "Content-Length: 0\r\n\r\n");
    // The OPTIONS waits on the socket; the next pass reads it before the
    // timers run.
    gw_clock_advance(11000);
    ASSERT_FALSE(next_starting("BYE ").empty());
    EXPECT_EQ(line_->state, LS_CALL_END);
    EXPECT_EQ(cur(), nullptr);
}

// The ACK confirms the call: it stays up after the repetitions, and a
// re-INVITE's 200 left without ACK does not end the confirmed call.
class Acknowledged : public Ringing, public ::testing::WithParamInterface<bool> {};

TEST_P(Acknowledged, AnswerKeepsTheCall)
{
    call *c = ring();
    ui("hd");
    ASSERT_FALSE(next_starting("SIP/2.0 200").empty());
    in_dialog(c, "ACK", 1);
    if (GetParam()) {
        in_dialog(c, "INVITE", 2, "", "application/sdp", LineCalls::offer());
        ASSERT_FALSE(next_starting("SIP/2.0 200").empty());
    }
    EXPECT_TRUE(none_starting("BYE ", 12000));
    EXPECT_EQ(line_->state, LS_CONNECTED);
    EXPECT_EQ(cur(), c);
}

INSTANTIATE_TEST_SUITE_P(ReInviteLeftUnacknowledged, Acknowledged, ::testing::Bool());

struct RefusalCase {
    const char *what;
    int dialect;
    std::string word; // "" for the caller's CANCEL
    std::string status;
    Words words;
};

class RingingRefused : public Ringing, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RingingRefused, CallGoesWithItsTimers)
{
    const RefusalCase &k = GetParam();
    call *c = ring();
    ASSERT_NE(c, nullptr);
    Keep<int> ui_dialect(gi_old_ui, k.dialect);
    if (k.word.empty()) {
        const std::string p = std::to_string(peer_.port());
        const std::string s = std::to_string(phone_.sip_port);
        peer_send("CANCEL sip:1001@127.0.0.1:" + s + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
                  ";branch=z9hG4bKr1\r\nFrom: \"Peer\" <sip:2002@127.0.0.1:" + p +
                  ">;tag=fr1\r\nTo: <sip:1001@127.0.0.1:" + s +
                  ">\r\nCall-ID: r1\r\nCSeq: 1 CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    } else {
        ui(k.word);
    }
    EXPECT_FALSE(next_starting(k.status).empty());
    EXPECT_TRUE(run_until([&] { return line_->state == LS_IDLE; }));
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(said(), k.words);
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
    // No ring limit is left to fire into a later call.
    EXPECT_FALSE(armed(line_incoming_call_noresponse_timeout));
    EXPECT_FALSE(armed(line_incoming_call_noanswer_forward));
}

const Words kRefusedWords = {"ss", "idle", "SCRI", "LED:OFF", "CDR I 2002 \"Peer\" 0 0"};

INSTANTIATE_TEST_SUITE_P(Table, RingingRefused,
                         ::testing::Values(RefusalCase{"hu_486", 0, "hu", "SIP/2.0 486", kRefusedWords},
                                           RefusalCase{"DND_480", 0, "DND", "SIP/2.0 480", kRefusedWords},
                                           RefusalCase{"old_dialect_hu", 1, "hu", "SIP/2.0 486", {"hu"}},
                                           RefusalCase{"caller_cancels", 0, "", "SIP/2.0 487", kRefusedWords}),
                         [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.what); });

// A long caller name is cut in the CCP body; the STATE message stays within
// its 511 characters.
TEST_F(Ringing, LongNamesAreCutInTheCcpBody)
{
    Keep<int> ccp(gi_old_ui, 2);
    begin();
    call *c = incoming("r1", std::string(300, 'N'));
    ASSERT_NE(c, nullptr);
    line_->state = LS_RINGING;
    said();
    ui("hd");
    Words w = said();
    ASSERT_FALSE(w.empty());
    const std::string state = w.back();
    EXPECT_EQ(state.rfind("STATE CCP/1.0\nphone-state: CONNECTED\nnumber: 2002\nname: NNN", 0), 0u) << state;
    EXPECT_LE(state.size(), 511u);
    EXPECT_EQ(line_->ccp_body[0], '\0');
}

// ---------------------------------------------------------------- hold and flash

class Hold : public LineCalls {};

TEST_F(Hold, HoldKeyHoldsTheCall)
{
    begin(LS_CONNECTED);
    call *c = up();
    ui(":hold");
    EXPECT_EQ(line_->state, LS_HOLDING);
    EXPECT_EQ(said(), (Words{"LED:ON", "display HOLDING", "ss"}));
    std::string hold = next_starting("INVITE");
    EXPECT_NE(body_of(hold).find("a=sendonly"), std::string::npos) << hold;
    EXPECT_EQ(cur(), nullptr);
    ASSERT_EQ(klist_first(&line_->pending_calls), c);
    EXPECT_EQ(c->pending_kind, CALL_PENDING_HELD);
    EXPECT_FALSE(mg_since("enable id=1 mode=0").empty());
}

// The user hangs up while a re-INVITE is unanswered: the BYE goes at once,
// and the 2xx that still comes for the re-INVITE is acknowledged in the
// dialog the re-INVITE went in, each repeat of it too.
TEST_F(Hold, ReinviteAnsweredAfterTheHangUpIsAcknowledged)
{
    begin(LS_CONNECTED);
    up();
    ui(":hold");
    respond(next_starting("INVITE"), 200, "sdp");
    ASSERT_FALSE(next_starting("ACK").empty());
    ui(":hold");
    ASSERT_EQ(line_->state, LS_CONNECTED);
    const std::string resume = next_starting("INVITE");
    ASSERT_FALSE(resume.empty());
    ui("hu");
    EXPECT_EQ(line_->state, LS_IDLE);
    EXPECT_EQ(cur(), nullptr);
    ASSERT_FALSE(next_starting("BYE").empty());

    respond(resume, 200, "sdp");
    const std::string ack = next_starting("ACK");
    ASSERT_FALSE(ack.empty());
    const std::string invite_cseq = header_line(resume, "CSeq");
    EXPECT_EQ(header_line(ack, "CSeq"), invite_cseq.substr(0, invite_cseq.find(' ')) + " ACK");
    const std::string ruri = first_line(resume).substr(7);
    EXPECT_EQ(first_line(ack), "ACK " + ruri);
    for (const char *h : {"Call-ID", "From", "To"})
        EXPECT_EQ(header_line(ack, h), header_line(resume, h)) << h;
    EXPECT_EQ(header_line(ack, "Content-Length"), "0");
    EXPECT_EQ(body_of(ack), "");
    respond(resume, 200, "sdp");
    EXPECT_EQ(header_line(next_starting("ACK"), "CSeq"), header_line(ack, "CSeq"));
}

TEST_F(Hold, HoldThatCannotBeSentKeepsTheCall)
{
    begin(LS_CONNECTED);
    call *c = up();
    osip_dialog_free(c->dialog);
    c->dialog = nullptr;
    for (const char *w : {":hold", "hf", ":transfer"}) {
        ui(w);
        EXPECT_EQ(line_->state, LS_CONNECTED) << w;
        EXPECT_EQ(cur(), c) << w;
        EXPECT_EQ(line_->pending_calls.count, 0) << w;
    }
    EXPECT_TRUE(said().empty());
}

TEST_F(Hold, FlashHoldsAndTakesBack)
{
    begin(LS_CONNECTED);
    call *c = up();
    ui("hf");
    EXPECT_EQ(line_->state, LS_DIAL);
    EXPECT_EQ(said(), (Words{"LED:ON", "dial", "dl"}));
    EXPECT_EQ(line_->held_by_flash, 1);
    std::string hold = next_starting("INVITE");
    EXPECT_NE(body_of(hold).find("c=IN IP4 0.0.0.0"), std::string::npos) << hold;
    respond(hold, 200, "sdp");
    EXPECT_FALSE(next_starting("ACK").empty());

    ui("hf");
    EXPECT_EQ(line_->state, LS_CONNECTED);
    EXPECT_EQ(cur(), c);
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(said(), (Words{"ss", "callstate 2000,,0", "SCRI", "LED:OFF"}));
    std::string resume = next_starting("INVITE");
    EXPECT_EQ(body_of(resume).find("0.0.0.0"), std::string::npos) << resume;
    EXPECT_EQ(body_of(resume).find("sendonly"), std::string::npos) << resume;
    EXPECT_FALSE(mg_since("enable id=1 mode=1").empty());

    // Nothing pending: the flash in LS_DIAL is refused.
    line_->state = LS_DIAL;
    line_->current_call = nullptr;
    klist_push_back(&line_->pending_calls, c);
    Keep<int> old(gi_old_ui, 1);
    ui("hf");
    EXPECT_EQ(line_->state, LS_DIAL);
    EXPECT_EQ(cur(), nullptr);
}

TEST_F(Hold, CallWaitingAnsweredAndSwappedByFlash)
{
    begin(LS_CONNECTED);
    call *first = up();
    call *waiting = incoming("w1");
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(cur(), first);
    EXPECT_EQ(waiting->pending_kind, CALL_PENDING_WAITING);
    said();

    // The flash holds the first call; with two pending calls it is replayed
    // in LS_DIAL, where it answers the waiting call.
    ui("hf");
    EXPECT_EQ(line_->state, LS_DIAL);
    EXPECT_TRUE(armed(line_hook_flash_timer));
    std::string hold = next_starting("INVITE");
    EXPECT_NE(body_of(hold).find("a=sendonly"), std::string::npos);
    respond(hold, 200, "sdp");
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED; }));
    EXPECT_EQ(cur(), waiting);
    std::string ok = next_starting("SIP/2.0 200");
    EXPECT_EQ(header_line(ok, "Call-ID"), "w1");
    EXPECT_NE(waiting->start_time, 0);
    ASSERT_EQ(klist_first(&line_->pending_calls), first);
    EXPECT_EQ(line_->pending_calls.count, 1);

    // Again: the answered call is held and the first one comes back.
    ui("hf");
    hold = next_starting("INVITE");
    EXPECT_EQ(header_line(hold, "Call-ID"), "w1");
    std::string resume = next_starting("INVITE");
    EXPECT_EQ(header_line(resume, "Call-ID"), "c1@127.0.0.1");
    EXPECT_EQ(body_of(resume).find("sendonly"), std::string::npos);
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED; }));
    EXPECT_EQ(cur(), first);
    ASSERT_EQ(klist_first(&line_->pending_calls), waiting);
    EXPECT_EQ(waiting->pending_kind, CALL_PENDING_HELD);
}

// A waiting call has the ring limit of an incoming call: left alone (its
// caller gone without CANCEL), it is refused with 408 in its dialog and
// ends as a cancelled waiting call does, so that the line can take the next
// one. Answered, rejected or cancelled before the limit, nothing of it
// fires later.
enum class Waiting {
    left,
    left_ccp,
    left_after_hang_up,
    answered_by_flash,
    answered_and_held_by_dispatch,
    rejected_by_dispatch,
    cancelled
};

class WaitingLimit : public Hold, public ::testing::WithParamInterface<Waiting> {
protected:
    void cancel(const std::string &id)
    {
        const std::string p = std::to_string(peer_.port());
        const std::string s = std::to_string(phone_.sip_port);
        peer_send("CANCEL sip:1001@127.0.0.1:" + s + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK" +
                  id + "\r\nFrom: \"Peer\" <sip:2002@127.0.0.1:" + p + ">;tag=f" + id + "\r\nTo: <sip:1001@127.0.0.1:" +
                  s + ">\r\nCall-ID: " + id + "\r\nCSeq: 1 CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    }
    // The final answers (and their repetitions) that the peer got for the
    // INVITE of Call-ID id so far.
    std::vector<std::string> finals_of(const std::string &id)
    {
        for (std::string m = peer_.recv(0); !m.empty(); m = peer_.recv(0))
            backlog_.push_back(m);
        std::vector<std::string> out;
        for (const std::string &m : backlog_)
            if (m.rfind("SIP/2.0 ", 0) == 0 && m.compare(8, 1, "1") != 0 && header_line(m, "Call-ID") == id &&
                header_line(m, "CSeq").find("INVITE") != std::string::npos)
                out.push_back(m);
        return out;
    }
};

TEST_P(WaitingLimit, RefusedOnlyWhileStillWaiting)
{
    const Waiting what = GetParam();
    const int limit = 5000;
    Keep<int> ring_limit(unanswer_exp, limit);
    Keep<int> dialect(gi_old_ui, what == Waiting::left_ccp ? UI_DIALECT_CCP : UI_DIALECT_DEFAULT);
    Keep<int> dispatch(gi_dispatch,
                       what == Waiting::rejected_by_dispatch || what == Waiting::answered_and_held_by_dispatch);
    begin(LS_CONNECTED);
    call *first = up();
    const int channels = sim_.channels();
    call *w = incoming("w1");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->pending_kind, CALL_PENDING_WAITING);
    ASSERT_NE(w->dialog, nullptr);
    const std::string tag = w->dialog->local_tag;
    said();

    std::string ended_by; // the final answer the action itself gives
    switch (what) {
    case Waiting::left:
    case Waiting::left_ccp:
        break;
    case Waiting::left_after_hang_up:
        ui("hu");
        EXPECT_EQ(header_line(next_starting("BYE"), "Call-ID"), "c1@127.0.0.1");
        ASSERT_EQ(line_->state, LS_IDLE);
        first = nullptr;
        break;
    case Waiting::answered_by_flash:
        ui("hf");
        respond(next_starting("INVITE"), 200, "sdp");
        ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED && cur() == w; }));
        ended_by = "SIP/2.0 200";
        break;
    case Waiting::answered_and_held_by_dispatch:
        // Answered, then held: it stays in the pending list, no longer waiting.
        ui("DISPATCH 1");
        respond(next_starting("INVITE"), 200, "sdp");
        ASSERT_TRUE(run_until([&] { return w->pending_kind == CALL_PENDING_HELD; }));
        ended_by = "SIP/2.0 200";
        break;
    case Waiting::rejected_by_dispatch:
        ui("DISPATCH 2");
        ended_by = "SIP/2.0 486";
        break;
    case Waiting::cancelled:
        cancel("w1");
        ended_by = "SIP/2.0 487";
        break;
    }
    const bool left = ended_by.empty();
    // Short of the limit nothing is refused.
    EXPECT_TRUE(none_starting("SIP/2.0 408", limit - 200));
    if (!left) {
        advance(400, 10);
        const std::vector<std::string> finals = finals_of("w1");
        EXPECT_FALSE(finals.empty());
        for (const std::string &f : finals)
            EXPECT_EQ(f.rfind(ended_by, 0), 0u) << f;
        EXPECT_FALSE(armed(line_waiting_call_noresponse_timeout));
        if (what == Waiting::answered_by_flash)
            EXPECT_EQ(cur(), w);
        else if (what == Waiting::answered_and_held_by_dispatch)
            EXPECT_EQ(klist_first(&line_->pending_calls), w);
        else
            EXPECT_EQ(line_->pending_calls.count, 0);
        return;
    }
    said();
    const std::string refused = next_starting("SIP/2.0 408", 0);
    EXPECT_TRUE(refused.empty()) << refused;
    advance(400, 10);
    const std::vector<std::string> finals = finals_of("w1");
    ASSERT_FALSE(finals.empty());
    for (const std::string &f : finals)
        EXPECT_EQ(f.rfind("SIP/2.0 408", 0), 0u) << f;
    EXPECT_NE(header_line(finals[0], "To").find(";tag=" + tag), std::string::npos) << finals[0];
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(cur(), first);
    EXPECT_EQ(line_->state, first ? LS_CONNECTED : LS_IDLE);
    EXPECT_TRUE(run_until([&] { return sim_.channels() == channels - (first ? 0 : 1); }));
    const Words words = said();
    ASSERT_FALSE(words.empty());
    if (what == Waiting::left_ccp) {
        EXPECT_EQ(words[0].rfind("INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 2002\n", 0), 0u) << words[0];
        EXPECT_EQ(words.back().rfind("STATE CCP/1.0\nphone-state: CONNECTED\n", 0), 0u) << words.back();
    } else {
        EXPECT_EQ(words[0], "CDR I 2002 \"Peer\" 0 0");
        EXPECT_TRUE(contains(words, "LED:OFF")) << ::testing::PrintToString(words);
    }
    EXPECT_FALSE(armed(line_waiting_call_noresponse_timeout));

    // The place is free again: the next caller waits instead of hearing 486.
    if (first) {
        call *next = incoming("w2");
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->pending_kind, CALL_PENDING_WAITING);
        EXPECT_TRUE(finals_of("w2").empty());
    }
}

std::string waiting_case_name(const ::testing::TestParamInfo<Waiting> &i)
{
    static const char *const names[] = {"left_alone",
                                        "left_alone_ccp",
                                        "left_after_the_hang_up",
                                        "answered_by_flash",
                                        "answered_and_held_by_dispatch",
                                        "rejected_by_dispatch",
                                        "cancelled"};
    return names[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, WaitingLimit,
                         ::testing::Values(Waiting::left, Waiting::left_ccp, Waiting::left_after_hang_up,
                                           Waiting::answered_by_flash, Waiting::answered_and_held_by_dispatch,
                                           Waiting::rejected_by_dispatch, Waiting::cancelled),
                         waiting_case_name);

// A waiting call that left makes way for the next one, which keeps a limit
// of its own: the first call's limit refuses nothing.
TEST_F(WaitingLimit, NextWaitingCallHasItsOwnLimit)
{
    const int limit = 5000;
    Keep<int> ring_limit(unanswer_exp, limit);
    begin(LS_CONNECTED);
    up();
    ASSERT_NE(incoming("w1"), nullptr);
    advance(limit / 2, 10);
    cancel("w1");
    ASSERT_TRUE(run_until([&] { return line_->pending_calls.count == 0; }));
    call *next = incoming("w2");
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->pending_kind, CALL_PENDING_WAITING);
    // Past the first call's limit: the second one still waits.
    EXPECT_TRUE(none_starting("SIP/2.0 408", limit / 2 + 500));
    EXPECT_EQ(klist_first(&line_->pending_calls), next);
    advance(limit / 2, 10);
    const std::vector<std::string> finals = finals_of("w2");
    ASSERT_FALSE(finals.empty());
    for (const std::string &f : finals)
        EXPECT_EQ(f.rfind("SIP/2.0 408", 0), 0u) << f;
    EXPECT_EQ(line_->pending_calls.count, 0);
}

// A call held by the user, who then hung up, is resumed by its far end: the
// idle line offers it (LS_RETRIEVING). "hd" takes it with its channel on
// and the indication tone 500 ms later; "hu", or nobody taking it before
// the ring limit, ends it with BYE (its re-INVITE was answered already).
enum class Offer { taken, refused, left };

class Retrieving : public Hold, public ::testing::WithParamInterface<Offer> {};

TEST_P(Retrieving, TakenRefusedOrLeft)
{
    const Offer what = GetParam();
    Keep<int> limit(unanswer_exp, 5000);
    begin(LS_CONNECTED);
    call *c = up();
    ui(":hold");
    respond(next_starting("INVITE"), 200, "sdp");
    ui("hu");
    ASSERT_EQ(line_->state, LS_IDLE);
    said();
    in_dialog(c, "INVITE", 5, "", "application/sdp", LineCalls::offer());
    ASSERT_TRUE(run_until([&] { return line_->state == LS_RETRIEVING; }));
    EXPECT_EQ(cur(), c);
    EXPECT_EQ(said(), (Words{"SCRI PICK UP TO RECONNECT 2000", "lchold"}));
    mg_since("");
    switch (what) {
    case Offer::taken:
        ui("hd");
        EXPECT_EQ(line_->state, LS_CONNECTED);
        EXPECT_EQ(said(), (Words{"dial", "ss", "callstate 2000,,0", "SCRI", "LED:OFF"}));
        EXPECT_FALSE(mg_since("enable id=1 mode=1").empty());
        EXPECT_FALSE(armed(line_incoming_call_noresponse_timeout));
        advance(490, 10);
        EXPECT_TRUE(said().empty());
        advance(20, 10);
        EXPECT_EQ(said(), (Words{"tonef5"}));
        return;
    case Offer::refused:
        ui("hu");
        EXPECT_EQ(from(said(), "ss"), (Words{"ss", "idle", "SCRI", "LED:OFF", "CDR I 2000 \"\" 0 0"}));
        EXPECT_FALSE(armed(line_incoming_call_noresponse_timeout));
        break;
    case Offer::left:
        advance(4990, 10);
        EXPECT_EQ(line_->state, LS_RETRIEVING);
        advance(20, 10);
        EXPECT_EQ(from(said(), "ss"), (Words{"ss", "idle", "SCRI", "LED:OFF"}));
        break;
    }
    EXPECT_EQ(line_->state, LS_IDLE);
    EXPECT_EQ(header_line(next_starting("BYE"), "Call-ID"), "c1@127.0.0.1");
    EXPECT_TRUE(none_starting("SIP/2.0 486", 100));
    EXPECT_EQ(cur(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, Retrieving, ::testing::Values(Offer::taken, Offer::refused, Offer::left),
                         [](const ::testing::TestParamInfo<Offer> &i) {
                             return std::string(i.param == Offer::taken     ? "taken_by_hd"
                                                : i.param == Offer::refused ? "refused_by_hu"
                                                                            : "left_past_the_ring_limit");
                         });

// ---------------------------------------------------------------- conference

class Conference : public LineCalls {
protected:
    // A held call and a second call up: the line as ":conf" finds it.
    void two_calls()
    {
        begin(LS_CONNECTED);
        held_ = up("c1@127.0.0.1");
        line_->current_call = nullptr;
        held_->pending_kind = CALL_PENDING_HELD;
        klist_push_back(&line_->pending_calls, held_);
        up_ = up("c2@127.0.0.1");
        up_->start_time = time(nullptr);
        mg_since("");
    }
    call *held_ = nullptr;
    call *up_ = nullptr;
};

TEST_F(Conference, JoinsTheHeldCallAndGoesOnWithTheOneLeft)
{
    two_calls();
    ui(":conf");
    EXPECT_EQ(line_->state, LS_LOCAL_CONF);
    EXPECT_EQ(said(), (Words{"CONF(2000,2000)"}));
    EXPECT_EQ(held_->pending_kind, CALL_PENDING_CONFERENCE);
    EXPECT_EQ(up_->pending_kind, CALL_PENDING_CONFERENCE);
    EXPECT_EQ(cur(), up_);
    std::string conf = next_starting("INVITE");
    EXPECT_EQ(header_line(conf, "Call-ID"), "c1@127.0.0.1");
    EXPECT_EQ(body_of(conf).find("sendonly"), std::string::npos) << conf;
    EXPECT_FALSE(mg_since("mode=2").empty());
    // A second ":conf" is refused: the call is a member already.
    ui(":conf");
    EXPECT_EQ(line_->state, LS_LOCAL_CONF);

    // The party of the current call hangs up: the line goes on with the other.
    in_dialog(up_, "BYE", 7);
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED; }));
    EXPECT_EQ(cur(), held_);
    EXPECT_EQ(held_->pending_kind, 0);
    EXPECT_EQ(line_->pending_calls.count, 0);
    Words w = said();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), "callstate 2000,,0");
    EXPECT_EQ(w.front().rfind("CDR O 2000", 0), 0u) << ::testing::PrintToString(w);
}

// Whichever party leaves, the call that remains leaves the gateway's
// conference and is an ordinary call again.
class ConferenceReduced : public Conference, public ::testing::WithParamInterface<bool> {};

TEST_P(ConferenceReduced, RemainingCallBackToPlainMedia)
{
    const bool member_leaves = GetParam();
    two_calls();
    ui(":conf");
    ASSERT_EQ(line_->state, LS_LOCAL_CONF);
    next_starting("INVITE");
    call *leaving = member_leaves ? held_ : up_;
    call *staying = member_leaves ? up_ : held_;
    mg_since("");
    said();
    in_dialog(leaving, "BYE", 7);
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED && staying->pending_kind == 0; }));
    EXPECT_EQ(cur(), staying);
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(said().back(), "callstate 2000,,0");
    const Words enabled = mg_since("enable");
    ASSERT_EQ(enabled.size(), 1u) << ::testing::PrintToString(enabled);
    EXPECT_NE(enabled[0].find("enable id=1 mode=1"), std::string::npos) << enabled[0];
}

INSTANTIATE_TEST_SUITE_P(Table, ConferenceReduced, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &i) {
    return std::string(i.param ? "member_leaves" : "current_party_leaves");
});

TEST_F(Conference, HangUpEndsBothCalls)
{
    two_calls();
    ui(":conf");
    said();
    ui("hu");
    EXPECT_EQ(line_->state, LS_IDLE);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(line_->pending_calls.count, 0);
    Words w = said();
    EXPECT_TRUE(contains(w, "idle")) << ::testing::PrintToString(w);
    EXPECT_FALSE(next_starting("BYE").empty());
    EXPECT_FALSE(next_starting("BYE").empty());
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
}

TEST_F(Conference, RefusedWithoutAHeldCall)
{
    begin(LS_CONNECTED);
    up();
    ui(":conf");
    EXPECT_EQ(line_->state, LS_CONNECTED);
    // A waiting call first in the list is no party to join.
    call *waiting = incoming("w1");
    ASSERT_NE(waiting, nullptr);
    said();
    ui(":conf");
    EXPECT_EQ(line_->state, LS_CONNECTED);
    EXPECT_EQ(waiting->pending_kind, CALL_PENDING_WAITING);
    EXPECT_TRUE(said().empty());
}

// ---------------------------------------------------------------- transfer from the line

class Transfer : public LineCalls {
protected:
    // A call up, the transfer key, the target keyed as ata sends it.
    call *keyed(const std::string &target = "3000")
    {
        begin(LS_CONNECTED);
        call *c = up();
        ui(":transfer");
        EXPECT_EQ(line_->state, LS_CT_DIAL);
        EXPECT_EQ(line_->transfer_flag, 1);
        EXPECT_EQ(said(), (Words{"LED:ON", "dial", "dl"}));
        std::string hold = next_starting("INVITE");
        EXPECT_NE(body_of(hold).find("a=sendonly"), std::string::npos);
        respond(hold, 200, "sdp");
        next_starting("ACK");
        ui(target);
        EXPECT_EQ(line_->state, LS_CT_WAITING);
        EXPECT_EQ(said(), (Words{"ss", "display HANGUP FOR BLNDXFR"}));
        return c;
    }
    // The transferee's NOTIFY in the first call's dialog.
    void notify(call *c, const std::string &frag, int cseq = 20)
    {
        in_dialog(c, "NOTIFY", cseq, "Event: refer\r\nSubscription-State: terminated\r\n", "message/sipfrag", frag);
    }
};

// Hanging up within 2 s refers the held call; after 2 s the target is
// called instead. The fake clock decides, to the millisecond.
class TransferTimer : public Transfer, public ::testing::WithParamInterface<int> {};

TEST_P(TransferTimer, HangUpOrConsultationCall)
{
    const int hang_up_after = GetParam(); // ms after the target was keyed; -1 never
    keyed();
    if (hang_up_after >= 0) {
        advance(hang_up_after, 1);
        EXPECT_EQ(line_->state, LS_CT_WAITING);
        ui("hu");
        EXPECT_EQ(line_->state, LS_IDLE);
        EXPECT_FALSE(armed(line_ct_waiting_timeout));
        EXPECT_FALSE(next_starting("REFER").empty());
        EXPECT_TRUE(none_starting("INVITE", 3000));
        return;
    }
    EXPECT_TRUE(none_starting("INVITE", 1990));
    advance(9, 1);
    EXPECT_EQ(line_->state, LS_CT_WAITING);
    // Due once 2000 ms are past.
    advance(2, 1);
    EXPECT_EQ(line_->state, LS_DIALING);
    EXPECT_EQ(from(said(), "ss"), (Words{"ss", "display CONNECTING 3000"}));
    std::string inv = next_starting("INVITE");
    EXPECT_EQ(first_line(inv).rfind("INVITE sip:3000@", 0), 0u) << inv;
    // The held call stays pending, the transfer armed for the hang-up.
    EXPECT_EQ(line_->transfer_flag, 1);
    EXPECT_EQ(line_->pending_calls.count, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, TransferTimer, ::testing::Values(0, 1999, -1),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param < 0 ? std::string("no_hang_up")
                                                : "hang_up_after_" + std::to_string(i.param);
                         });

TEST_F(Transfer, BlindTransferSucceeds)
{
    call *c = keyed("3000");
    // The blank that ends ata's word is no part of the target.
    EXPECT_STREQ(line_->dial_number, "3000");
    EXPECT_STREQ(line_->transfer_target, "3000");
    ui("hu");
    EXPECT_EQ(said(), (Words{"idle", "SCRI", "LED:OFF"}));
    EXPECT_EQ(line_->transfer_flag, 0);
    std::string refer = next_starting("REFER");
    EXPECT_EQ(header_line(refer, "Refer-to"), "<sip:3000@127.0.0.1:" + std::to_string(peer_.port()) + ">") << refer;
    EXPECT_EQ(header_line(refer, "Call-ID"), "c1@127.0.0.1");
    ct_session *s = session_of(line_);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->role, 0);
    EXPECT_EQ(s->first_call, c);
    EXPECT_EQ(s->second_call, nullptr);
    EXPECT_EQ(s->state, CTS_WAITING_REFER_RESPONSE);
    EXPECT_EQ(line_->pending_calls.count, 0);

    respond(refer, 202);
    ASSERT_TRUE(run_until([&] { return s->state == CTS_WAITING_NOTIFY; }));
    // Progress first: nothing changes.
    notify(c, "SIP/2.0 180 Ringing\r\n", 20);
    EXPECT_FALSE(next_starting("SIP/2.0 200").empty());
    EXPECT_EQ(s->state, CTS_WAITING_NOTIFY);
    notify(c, "SIP/2.0 200 OK\r\n", 21);
    EXPECT_FALSE(next_starting("SIP/2.0 200").empty());
    std::string bye = next_starting("BYE");
    EXPECT_EQ(header_line(bye, "Call-ID"), "c1@127.0.0.1");
    EXPECT_EQ(s->state, CTS_FINISHED);
    EXPECT_EQ(s->first_call, nullptr);
    // Released 2 s later.
    EXPECT_TRUE(armed(ct_session_release_timer, s));
    advance(1990, 10);
    EXPECT_EQ(line_->ct_sessions.count, 1);
    advance(20, 10);
    EXPECT_EQ(line_->ct_sessions.count, 0);
}

// The transfer fails while the line is idle: the held call rings back and
// "hd" takes it, its channel on again.
TEST_F(Transfer, FailedBlindTransferRingsTheCallBack)
{
    call *c = keyed();
    ui("hu");
    std::string refer = next_starting("REFER");
    respond(refer, 202);
    ct_session *s = session_of(line_);
    ASSERT_TRUE(run_until([&] { return s->state == CTS_WAITING_NOTIFY; }));
    said();
    notify(c, "SIP/2.0 486 Busy Here\r\n");
    ASSERT_TRUE(run_until([&] { return line_->state == LS_LOCAL_RINGING; }));
    EXPECT_EQ(cur(), c);
    EXPECT_EQ(said(), (Words{"rg1", "display TRANSFER FAILED"}));
    mg_since("");
    ui("hd");
    EXPECT_EQ(line_->state, LS_CONNECTED);
    EXPECT_EQ(from(said(), "ss"), (Words{"ss", "dial", "callstate 2000,,0", "SCRI", "LED:OFF"}));
    std::string resume = next_starting("INVITE");
    EXPECT_EQ(header_line(resume, "Call-ID"), "c1@127.0.0.1");
    EXPECT_EQ(body_of(resume).find("sendonly"), std::string::npos) << resume;
    EXPECT_FALSE(mg_since("enable id=1 mode=1").empty());
}

// Attended: the target is called after the 2 s, answers, and the hang-up
// refers the held call to it with the consultation call's Replaces. The
// transferee reports failure: the consultation call ends and the held call
// rings back.
TEST_F(Transfer, AttendedTransferFromTheLine)
{
    call *held = keyed("3000");
    advance(2001, 1);
    ASSERT_EQ(line_->state, LS_DIALING);
    std::string inv = next_starting("INVITE");
    ASSERT_EQ(first_line(inv).rfind("INVITE sip:3000@", 0), 0u) << inv;
    respond(inv, 200, "sdp");
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED; }));
    call *consult = cur();
    ASSERT_NE(consult, nullptr);
    ASSERT_NE(consult->dialog, nullptr);
    const std::string consult_id = consult->dialog->call_id;
    EXPECT_FALSE(next_starting("ACK").empty());

    ui("hu");
    EXPECT_EQ(line_->state, LS_IDLE);
    std::string refer = next_starting("REFER");
    EXPECT_EQ(header_line(refer, "Call-ID"), "c1@127.0.0.1");
    const std::string refer_to = header_line(refer, "Refer-to");
    EXPECT_NE(refer_to.find("sip:3000@"), std::string::npos) << refer;
    EXPECT_NE(refer_to.find("Replaces="), std::string::npos) << refer;
    ct_session *s = session_of(line_);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->first_call, held);
    EXPECT_EQ(s->second_call, consult);

    respond(refer, 202);
    ASSERT_TRUE(run_until([&] { return s->state == CTS_WAITING_NOTIFY; }));
    notify(held, "SIP/2.0 603 Declined\r\n");
    advance(50, 10);
    EXPECT_EQ(s->state, CTS_WAITING_NOTIFY) << "a 6xx NOTIFY reports nothing";
    notify(held, "SIP/2.0 408 Request Timeout\r\n", 21);
    ASSERT_TRUE(run_until([&] { return line_->state == LS_LOCAL_RINGING; }));
    EXPECT_EQ(header_line(next_starting("BYE"), "Call-ID"), consult_id);
    EXPECT_EQ(cur(), held);
    ui("hd");
    EXPECT_EQ(line_->state, LS_CONNECTED);
    EXPECT_EQ(body_of(next_starting("INVITE")).find("sendonly"), std::string::npos);
}

// The transfer fails while the line is busy with another call: the held
// call comes back as a pending call, not over the current one.
struct ParkCase {
    const char *what;
    int refer_status; // the answer to the REFER
    const char *frag; // then the NOTIFY, or null
};

class TransferParked : public Transfer, public ::testing::WithParamInterface<ParkCase> {};

TEST_P(TransferParked, OnABusyLine)
{
    const ParkCase &k = GetParam();
    call *c = keyed();
    ui("hu");
    std::string refer = next_starting("REFER");
    ct_session *s = session_of(line_);
    ASSERT_NE(s, nullptr);
    // Meanwhile the user took the line for a new call.
    call *other = up("x@127.0.0.1");
    line_->state = LS_CONNECTED;
    said();
    respond(refer, k.refer_status);
    if (k.frag) {
        ASSERT_TRUE(run_until([&] { return s->state == CTS_WAITING_NOTIFY; }));
        notify(c, k.frag);
    }
    ASSERT_TRUE(run_until([&] { return s->state == CTS_FINISHED; }));
    EXPECT_EQ(cur(), other);
    ASSERT_EQ(klist_first(&line_->pending_calls), c);
    EXPECT_EQ(c->pending_kind, CALL_PENDING_HELD);
    EXPECT_EQ(s->first_call, nullptr);
    // Taken back later like any held call, with its channel on again.
    ASSERT_EQ(phone_bye(&phone_, other), 0);
    line_->state = LS_DIAL;
    mg_since("");
    ui("hf");
    EXPECT_EQ(cur(), c);
    EXPECT_EQ(line_->state, LS_CONNECTED);
    EXPECT_FALSE(mg_since("enable id=1 mode=1").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, TransferParked,
                         ::testing::Values(ParkCase{"refer_refused", 603, nullptr},
                                           ParkCase{"notify_busy_target", 202, "SIP/2.0 486 Busy Here\r\n"}),
                         [](const ::testing::TestParamInfo<ParkCase> &i) { return std::string(i.param.what); });

// An attended transfer's session (the line made it on hang-up): a failure
// ends the consultation call and gives the held call back; the end of the
// consultation call alone changes nothing.
TEST_F(Transfer, AttendedTransferSession)
{
    begin(LS_DIAL);
    call *held = up("c1@127.0.0.1");
    line_->current_call = nullptr;
    held->pending_kind = CALL_PENDING_HELD;
    call *consult = up("c2@127.0.0.1");
    line_->current_call = nullptr;
    ct_session *s = line_new_refer_session(line_, held, consult);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, CTS_WAITING_REFER_RESPONSE);
    ct_session_change_state(s, CTE_REFER_SUCCESS);
    EXPECT_EQ(s->state, CTS_WAITING_NOTIFY);

    in_dialog(consult, "BYE", 9);
    ASSERT_TRUE(run_until([&] { return s->second_call == nullptr; }));
    EXPECT_EQ(s->state, CTS_WAITING_NOTIFY);
    EXPECT_EQ(line_->ct_sessions.count, 1);

    s->second_call = up("c3@127.0.0.1");
    line_->current_call = nullptr;
    notify(held, "SIP/2.0 503 Unavailable\r\n");
    advance(100, 10);
    EXPECT_EQ(s->state, CTS_WAITING_NOTIFY) << "a 5xx NOTIFY reports nothing";
    notify(held, "SIP/2.0 480 Unavailable\r\n", 21);
    ASSERT_TRUE(run_until([&] { return s->state == CTS_FINISHED; }));
    EXPECT_EQ(header_line(next_starting("BYE"), "Call-ID"), "c3@127.0.0.1");
    EXPECT_EQ(s->second_call, nullptr);
    // The line is off-hook (not idle): the held call waits on it.
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(klist_first(&line_->pending_calls), held);
}

// A transferee that never answers the REFER fails the transfer when the
// REFER's transaction ends (64 T1): the held call rings back.
TEST_F(Transfer, UnansweredReferRingsTheCallBack)
{
    call *c = keyed();
    ui("hu");
    ASSERT_FALSE(next_starting("REFER").empty());
    ct_session *s = session_of(line_);
    ASSERT_NE(s, nullptr);
    said();
    advance(31000, 100);
    EXPECT_EQ(s->state, CTS_WAITING_REFER_RESPONSE);
    advance(1500, 100);
    EXPECT_EQ(s->state, CTS_FINISHED);
    EXPECT_EQ(line_->state, LS_LOCAL_RINGING);
    EXPECT_EQ(cur(), c);
    EXPECT_EQ(said(), (Words{"rg1", "display TRANSFER FAILED"}));
    advance(2100, 100);
    EXPECT_EQ(line_->ct_sessions.count, 0);
    EXPECT_EQ(cur(), c);
}

// A REFER accepted but never reported on: the session waits as long as a
// call may ring, then ends the referred call and goes.
TEST_F(Transfer, AcceptedReferWithoutNotifyEnds)
{
    Keep<int> ring_limit(unanswer_exp, 40000);
    keyed();
    ui("hu");
    std::string refer = next_starting("REFER");
    respond(refer, 202);
    ct_session *s = session_of(line_);
    ASSERT_TRUE(run_until([&] { return s->state == CTS_WAITING_NOTIFY; }));
    EXPECT_TRUE(none_starting("BYE", 39800));
    EXPECT_EQ(line_->ct_sessions.count, 1);
    advance(300, 100);
    EXPECT_EQ(header_line(next_starting("BYE"), "Call-ID"), "c1@127.0.0.1");
    EXPECT_EQ(line_->ct_sessions.count, 0);
    EXPECT_EQ(line_->state, LS_IDLE);
}

// ---------------------------------------------------------------- REFER received

class Referred : public LineCalls {
protected:
    // A call up; its far end refers it to 3000 (the same peer).
    call *referred()
    {
        begin(LS_CONNECTED);
        call *c = up();
        mg_since("");
        in_dialog(c, "REFER", 3,
                  "Refer-To: <sip:3000@127.0.0.1:" + std::to_string(peer_.port()) +
                      ">\r\nReferred-By: <sip:2000@127.0.0.1>\r\n");
        target_ = next_starting("INVITE");
        EXPECT_EQ(first_line(target_).rfind("INVITE sip:3000@", 0), 0u) << target_;
        EXPECT_FALSE(next_starting("SIP/2.0 202").empty());
        session_ = session_of(line_);
        EXPECT_NE(session_, nullptr);
        if (session_) {
            EXPECT_EQ(session_->role, 1);
            EXPECT_EQ(session_->first_call, c);
            EXPECT_EQ(session_->state, CTS_CONNECTING);
        }
        EXPECT_EQ(cur(), nullptr);
        // The first call is silent while the target is called.
        EXPECT_FALSE(mg_since("enable id=1 mode=0").empty());
        return c;
    }
    // The NOTIFY the phone sends in the first call's dialog.
    std::string notify_sent()
    {
        std::string n = next_starting("NOTIFY");
        EXPECT_EQ(header_line(n, "Call-ID"), "c1@127.0.0.1");
        EXPECT_EQ(header_line(n, "Event"), "refer");
        EXPECT_EQ(header_line(n, "Content-Type"), "message/sipfrag");
        EXPECT_NE(header_line(n, "Subscription-State").find("terminated"), std::string::npos) << n;
        return body_of(n);
    }
    std::string target_;
    ct_session *session_ = nullptr;
};

struct FailCase {
    const char *what;
    bool rings_first;
    int status;
};

class ReferredFails : public Referred, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ReferredFails, FirstCallComesBackAudible)
{
    const FailCase &k = GetParam();
    call *c = referred();
    if (k.rings_first) {
        respond(target_, 180);
        ASSERT_TRUE(run_until([&] { return session_->state == CTS_REMOTE_RINGING; }));
    }
    respond(target_, k.status);
    EXPECT_EQ(notify_sent(), "SIP/2.0 480 Remote Busy\r\n");
    EXPECT_EQ(session_->state, CTS_FINISHED);
    EXPECT_EQ(cur(), c);
    EXPECT_EQ(session_->first_call, nullptr);
    EXPECT_FALSE(mg_since("enable id=1 mode=1").empty());
    // The session goes 2 s later; the call stays.
    advance(2010, 10);
    EXPECT_EQ(line_->ct_sessions.count, 0);
    EXPECT_EQ(cur(), c);
    EXPECT_TRUE(none_starting("BYE", 100));
}

INSTANTIATE_TEST_SUITE_P(Table, ReferredFails,
                         ::testing::Values(FailCase{"busy_at_once", false, 486},
                                           FailCase{"rings_then_refuses", true, 480},
                                           FailCase{"server_error", false, 503}),
                         [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.what); });

// A target that never answers fails the transfer when its INVITE times out.
TEST_F(Referred, SilentTargetBringsTheFirstCallBack)
{
    call *c = referred();
    advance(31000, 100);
    EXPECT_EQ(session_->state, CTS_CONNECTING);
    advance(2000, 100);
    EXPECT_EQ(notify_sent(), "SIP/2.0 480 Remote Busy\r\n");
    EXPECT_EQ(cur(), c);
    EXPECT_FALSE(mg_since("enable id=1 mode=1").empty());
}

// A session that goes before its release (the line's list emptied) takes
// the armed release with it.
TEST_F(Referred, SessionDestroyedBeforeItsRelease)
{
    referred();
    respond(target_, 486);
    notify_sent();
    ASSERT_TRUE(armed(ct_session_release_timer, session_));
    klist_empty(&line_->ct_sessions);
    EXPECT_FALSE(armed(ct_session_release_timer, session_));
    advance(2100, 100);
}

TEST_F(Referred, ReturningCallWaitsBehindACurrentCall)
{
    call *c = referred();
    call *other = up("x@127.0.0.1");
    respond(target_, 486);
    notify_sent();
    EXPECT_EQ(cur(), other);
    ASSERT_EQ(klist_first(&line_->pending_calls), c);
    EXPECT_EQ(c->pending_kind, CALL_PENDING_HELD);
}

TEST_F(Referred, TargetAnswersAndTakesTheLine)
{
    call *c = referred();
    respond(target_, 180);
    respond(target_, 200, "sdp");
    EXPECT_EQ(notify_sent(), "SIP/2.0 200 OK\r\n");
    std::string ack = next_starting("ACK");
    EXPECT_EQ(header_line(ack, "Call-ID"), header_line(target_, "Call-ID"));
    ASSERT_NE(cur(), nullptr);
    EXPECT_NE(cur(), c);
    EXPECT_EQ(header_line(target_, "Call-ID"), cur()->dialog->call_id);
    EXPECT_NE(cur()->start_time, 0);
    EXPECT_EQ(session_->state, CTS_FINISHED);
    EXPECT_EQ(session_->second_call, nullptr);
    EXPECT_FALSE(mg_since("enable").empty());
    // The first call is ended at the release.
    advance(2010, 10);
    std::string bye = next_starting("BYE");
    EXPECT_EQ(header_line(bye, "Call-ID"), "c1@127.0.0.1");
    EXPECT_EQ(line_->ct_sessions.count, 0);
}

TEST_F(Referred, TransferorHangsUpBeforeTheTargetAnswers)
{
    call *c = referred();
    respond(target_, 180);
    ASSERT_TRUE(run_until([&] { return session_->state == CTS_REMOTE_RINGING; }));
    in_dialog(c, "BYE", 4);
    std::string cancel = next_starting("CANCEL");
    EXPECT_EQ(header_line(cancel, "Call-ID"), header_line(target_, "Call-ID"));
    EXPECT_EQ(session_->state, CTS_FINISHED);
    EXPECT_EQ(session_->first_call, nullptr);
    EXPECT_EQ(session_->second_call, nullptr);
    advance(2010, 10);
    EXPECT_EQ(line_->ct_sessions.count, 0);
}

// A target that never gives a final answer is given up at the ring limit
// of an outgoing call (the line's own ring limit when that is off): it is
// cancelled and the transfer fails as a refusal does.
struct RingCase {
    const char *what;
    int provisional; // the target's only answer
    int caller_drop; // gi_caller_drop_call_exp
    int limit;       // when the target is given up
};

class TargetNeverAnswers : public Referred, public ::testing::WithParamInterface<RingCase> {};

TEST_P(TargetNeverAnswers, GivenUpAtTheRingLimit)
{
    const RingCase &k = GetParam();
    Keep<int> drop(gi_caller_drop_call_exp, k.caller_drop), ring(unanswer_exp, 40000);
    call *c = referred();
    respond(target_, k.provisional);
    EXPECT_TRUE(none_starting("CANCEL", k.limit - 200));
    EXPECT_EQ(cur(), nullptr);
    advance(300, 100);
    EXPECT_EQ(header_line(next_starting("CANCEL"), "Call-ID"), header_line(target_, "Call-ID"));
    EXPECT_EQ(notify_sent(), "SIP/2.0 480 Remote Busy\r\n");
    EXPECT_EQ(session_->state, CTS_FINISHED);
    EXPECT_EQ(session_->second_call, nullptr);
    EXPECT_EQ(cur(), c);
    EXPECT_FALSE(mg_since("enable id=1 mode=1").empty());
    advance(2010, 10);
    EXPECT_EQ(line_->ct_sessions.count, 0);
    EXPECT_EQ(cur(), c);
    EXPECT_TRUE(none_starting("BYE", 100));
}

INSTANTIATE_TEST_SUITE_P(Table, TargetNeverAnswers,
                         ::testing::Values(RingCase{"rings_past_the_line_ring_limit", 180, 0, 40000},
                                           RingCase{"rings_past_the_outgoing_ring_limit", 180, 20000, 20000},
                                           RingCase{"trying_past_the_outgoing_ring_limit", 100, 20000, 20000}),
                         [](const ::testing::TestParamInfo<RingCase> &i) { return std::string(i.param.what); });

// The transferor hangs up while the target is called: the line, which gave
// its call to the session, ends that call as the far end's hang-up does
// and waits for ata's "hu".
struct GoneCase {
    const char *what;
    bool rings_first;
    uint32_t line_state; // where the referred call left the line
};

class TransferorGone : public Referred, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(TransferorGone, LineEndsTheCall)
{
    const GoneCase &k = GetParam();
    call *c = referred();
    line_->state = k.line_state;
    if (k.rings_first) {
        respond(target_, 180);
        ASSERT_TRUE(run_until([&] { return session_->state == CTS_REMOTE_RINGING; }));
    }
    said();
    in_dialog(c, "BYE", 4);
    EXPECT_FALSE(next_starting("CANCEL").empty());
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CALL_END; }));
    Words w = from(said(), "bz");
    ASSERT_EQ(w.size(), 3u) << ::testing::PrintToString(w);
    EXPECT_EQ(w[1], "display CALL END");
    EXPECT_EQ(w[2].rfind("CDR O 2000", 0), 0u) << w[2];
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(session_->first_call, nullptr);
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
    ui("hu");
    EXPECT_EQ(line_->state, LS_IDLE);
    EXPECT_TRUE(contains(said(), "idle"));
    advance(2010, 10);
    EXPECT_EQ(line_->ct_sessions.count, 0);
    EXPECT_TRUE(none_starting("BYE", 100));
}

INSTANTIATE_TEST_SUITE_P(Table, TransferorGone,
                         ::testing::Values(GoneCase{"target_called", false, LS_CONNECTED},
                                           GoneCase{"target_rings", true, LS_CONNECTED},
                                           GoneCase{"held_by_the_transferor", true, LS_HELD}),
                         [](const ::testing::TestParamInfo<GoneCase> &i) { return std::string(i.param.what); });

// ---------------------------------------------------------------- answers that come too late

// The far end answers a call that the line gave up at the same moment
// (its CANCEL and the 200 cross), or a forking proxy passes on a 200 after
// a refusal: the 200, each repeat of it too, gets an ACK and the dialog it
// made one BYE (its To tag, its Contact as target, its Record-Route
// backwards as route), and the line hears nothing of it.
enum class GiveUp { hang_up, ring_limit, none };

struct LateCase {
    const char *what;
    int provisional; // the far end's answer before the 200
    GiveUp give_up;  // how the line gives the call up
    int refusal;     // a final refusal before the 200, or 0
    bool next_call;  // the user dials again before the 200 comes
};

class LateAnswer : public LineCalls {
protected:
    std::string dial(const std::string &number)
    {
        ui("hd");
        ui(number);
        return next_starting("INVITE");
    }
    // Every word the line sent so far reaches ata (the UI socket takes a
    // few at a time).
    void settle()
    {
        for (int quiet = 0, i = 0; quiet < 3 && i < 100; ++i) {
            advance(20, 10);
            quiet = said().empty() ? quiet + 1 : 0;
        }
    }
};

class LateAnswers : public LateAnswer, public ::testing::WithParamInterface<LateCase> {};

std::string cseq_number(const std::string &msg)
{
    const std::string c = header_line(msg, "CSeq");
    return c.substr(0, c.find(' '));
}

TEST_P(LateAnswers, IsAcknowledgedAndEndedWithBye)
{
    const LateCase &k = GetParam();
    Keep<int> drop(gi_caller_drop_call_exp, k.give_up == GiveUp::ring_limit ? 5000 : 0);
    begin();
    const std::string invite = dial("2000");
    ASSERT_FALSE(invite.empty());
    respond(invite, k.provisional, k.provisional == 183 ? "sdp" : "", "", "far1");
    ASSERT_TRUE(run_until([&] { return line_->state != LS_DIALING; }));
    if (k.give_up == GiveUp::ring_limit)
        advance(5010, 10);
    else if (k.give_up == GiveUp::hang_up)
        ui("hu");
    if (k.give_up != GiveUp::none) {
        const std::string cancel = next_starting("CANCEL");
        ASSERT_FALSE(cancel.empty());
        respond(cancel, 200);
    }
    if (k.refusal) {
        respond(invite, k.refusal, "", "", "far2");
        ASSERT_NE(header_line(next_starting("ACK"), "CSeq").find("ACK"), std::string::npos);
    }
    EXPECT_TRUE(run_until([&] { return cur() == nullptr; }));
    ASSERT_TRUE(run_until([&] { return sim_.channels() == 0; }));
    std::string next_invite;
    if (k.next_call) {
        next_invite = dial("3000");
        ASSERT_FALSE(next_invite.empty());
        respond(next_invite, 180);
        ASSERT_TRUE(run_until([&] { return line_->state == LS_REMOTE_RINGING; }));
    }
    call *now = cur();
    const uint32_t state = line_->state;
    // Every word the line sent so far reaches ata (one a pass).
    settle();
    mg_since("");
    const size_t events_before = events().size();

    const std::string port = std::to_string(peer_.port());
    const std::string record_route =
        "Record-Route: <sip:127.0.0.2:5070;lr>\r\nRecord-Route: <sip:127.0.0.1:" + port + ";lr>\r\n";
    respond(invite, 200, "sdp", record_route, "far1");
    const std::string ack = next_starting("ACK");
    ASSERT_FALSE(ack.empty());
    const std::string bye = next_starting("BYE");
    ASSERT_FALSE(bye.empty());
    const std::vector<std::string> route = {"<sip:127.0.0.1:" + port + ";lr>", "<sip:127.0.0.2:5070;lr>"};
    const std::string target = "sip:3000@127.0.0.1:" + port;
    for (const std::string *m : {&ack, &bye}) {
        const std::string method = m == &ack ? "ACK" : "BYE";
        EXPECT_EQ(first_line(*m), method + " " + target + " SIP/2.0") << *m;
        EXPECT_EQ(header_values(*m, "Route"), route) << *m;
        EXPECT_EQ(header_line(*m, "Call-ID"), header_line(invite, "Call-ID")) << method;
        EXPECT_EQ(header_line(*m, "From"), header_line(invite, "From")) << method;
        EXPECT_EQ(header_line(*m, "To"), header_line(invite, "To") + ";tag=far1") << method;
    }
    EXPECT_EQ(header_line(ack, "CSeq"), cseq_number(invite) + " ACK");
    EXPECT_EQ(header_line(bye, "CSeq"), std::to_string(std::stoi(cseq_number(invite)) + 1) + " BYE");
    respond(bye, 200);

    // Its repeat gets the same ACK, and no second BYE.
    respond(invite, 200, "sdp", record_route, "far1");
    EXPECT_EQ(next_starting("ACK"), ack);
    EXPECT_TRUE(none_starting("BYE", 600));

    EXPECT_EQ(line_->state, state);
    EXPECT_EQ(cur(), now);
    EXPECT_EQ(said(), Words{});
    EXPECT_EQ(mg_since(""), Words{});
    EXPECT_EQ(events().size(), events_before);

    // The line goes on with its calls.
    if (!k.next_call) {
        if (line_->state != LS_IDLE)
            ui("hu");
        ASSERT_EQ(line_->state, LS_IDLE);
        next_invite = dial("3000");
        ASSERT_FALSE(next_invite.empty());
    }
    respond(next_invite, 200, "sdp");
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED; }));
    EXPECT_EQ(header_line(next_starting("ACK"), "Call-ID"), header_line(next_invite, "Call-ID"));
    EXPECT_TRUE(none_starting("BYE", 100));
}

INSTANTIATE_TEST_SUITE_P(Table, LateAnswers,
                         ::testing::Values(LateCase{"hung_up_while_ringing", 180, GiveUp::hang_up, 0, false},
                                           LateCase{"hung_up_in_early_media", 183, GiveUp::hang_up, 0, false},
                                           LateCase{"given_up_at_the_ring_limit", 180, GiveUp::ring_limit, 0, false},
                                           LateCase{"line_on_its_next_call", 180, GiveUp::hang_up, 0, true},
                                           LateCase{"after_the_487_to_the_cancel", 180, GiveUp::hang_up, 487, false},
                                           LateCase{"after_a_fork_declined", 180, GiveUp::none, 603, false}),
                         [](const ::testing::TestParamInfo<LateCase> &i) { return std::string(i.param.what); });

// A forking proxy passes on the 200 of a second fork after the first one
// answered: that dialog alone gets its ACK and BYE, the call stays up in
// the first.
TEST_F(LateAnswer, SecondForkIsEndedAndTheCallStaysUp)
{
    begin();
    const std::string invite = dial("2000");
    ASSERT_FALSE(invite.empty());
    respond(invite, 180, "", "", "forkA");
    respond(invite, 200, "sdp", "", "forkA");
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED; }));
    ASSERT_NE(header_line(next_starting("ACK"), "To").find(";tag=forkA"), std::string::npos);
    call *c = cur();
    settle();
    mg_since("");

    respond(invite, 200, "sdp", "", "forkB");
    const std::string ack = next_starting("ACK");
    const std::string bye = next_starting("BYE");
    for (const std::string *m : {&ack, &bye}) {
        EXPECT_EQ(header_line(*m, "To"), header_line(invite, "To") + ";tag=forkB") << *m;
        EXPECT_EQ(header_line(*m, "Call-ID"), header_line(invite, "Call-ID"));
    }
    EXPECT_EQ(header_line(ack, "CSeq"), cseq_number(invite) + " ACK");
    respond(bye, 200);
    respond(invite, 200, "sdp", "", "forkB");
    EXPECT_EQ(next_starting("ACK"), ack);
    EXPECT_TRUE(none_starting("BYE", 600));

    EXPECT_EQ(line_->state, LS_CONNECTED);
    EXPECT_EQ(cur(), c);
    EXPECT_STREQ(c->dialog->remote_tag, "forkA");
    EXPECT_EQ(said(), Words{});
    EXPECT_EQ(mg_since(""), Words{});
    ui("hu");
    EXPECT_NE(header_line(next_starting("BYE"), "To").find(";tag=forkA"), std::string::npos);
}

// The other fork's 200 that comes first is the answer: the call is up in
// its dialog, nothing is ended.
TEST_F(LateAnswer, OtherForkAnsweringFirstIsTheCall)
{
    begin();
    const std::string invite = dial("2000");
    respond(invite, 180, "", "", "forkA");
    ASSERT_TRUE(run_until([&] { return line_->state == LS_REMOTE_RINGING; }));
    respond(invite, 200, "sdp", "", "forkB");
    ASSERT_TRUE(run_until([&] { return line_->state == LS_CONNECTED; }));
    EXPECT_NE(header_line(next_starting("ACK"), "To").find(";tag=forkB"), std::string::npos);
    EXPECT_STREQ(cur()->dialog->remote_tag, "forkB");
    EXPECT_TRUE(none_starting("BYE", 600));
}

// ---------------------------------------------------------------- the transfer target

// The target keyed in LS_CT_DIAL is called and referred as ata keyed it,
// without the blank that ends ata's word and the dial-end key; a lone "#"
// stays a target.
TEST(TransferTarget, WithoutTheClosingBlankAndTheDialEndKey)
{
    struct Case {
        const char *input;
        int pound_digit;
        const char *target;
    } cases[] = {
        {"3000 ", 0, "3000"}, {"12# ", 0, "12"},  {"# ", 0, "#"},  {"#", 0, "#"},
        {"12#34 ", 0, "12"},  {"12# ", 1, "12#"}, {"*# ", 0, "*"},
    };
    for (const Case &k : cases) {
        Keep<int> pound(gi_pound_key_as_digit, k.pound_digit);
        LineHarness h;
        h.line_.state = LS_CT_DIAL;
        h.line_.ui_input = strdup(k.input);
        ASSERT_EQ(on_ct_dial_lue_input(&h.line_), 0) << k.input;
        EXPECT_STREQ(h.line_.dial_number, k.target) << "'" << k.input << "'";
        EXPECT_STREQ(h.line_.transfer_target, k.target) << "'" << k.input << "'";
        EXPECT_EQ(h.words(), (Words{"ss", "display HANGUP FOR BLNDXFR"}));
    }
}

} // namespace
