// The incoming side against SIPp: each case runs one scenario of
// tests/lines/sipp against the phone and checks SIPp's verdict, the
// messages it saw and the words the line's UI peer got.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "test_peers.h"
#include "syscfg.h"

#include "sip_fixture.h"

namespace {

bool has_word(const std::vector<std::string> &words, const std::string &w)
{
    return std::find(words.begin(), words.end(), w) != words.end();
}

} // namespace

class SippTest : public SipLineTest {
protected:
    void SetUp() override
    {
        SipLineTest::SetUp();
        if (!have_sipp())
            GW_SKIP_OR_FAIL("sipp (sip-tester) is not installed");
    }
};

TEST_F(SippTest, CancelWhileRingingEndsTheCallWith487InTheDialogOf180)
{
    ASSERT_EQ(sipp("invite_cancel.xml"), 0) << sipp_errors();
    const std::string trace = sipp_messages();
    const auto trying = sip_messages_starting(trace, "SIP/2.0 100");
    const auto ringing = sip_messages_starting(trace, "SIP/2.0 180");
    const auto terminated = sip_messages_starting(trace, "SIP/2.0 487");
    ASSERT_FALSE(trying.empty());
    ASSERT_FALSE(ringing.empty());
    ASSERT_FALSE(terminated.empty());
    EXPECT_FALSE(to_tag(trying[0]).empty());
    EXPECT_EQ(to_tag(ringing[0]), to_tag(trying[0]));
    EXPECT_EQ(to_tag(terminated[0]), to_tag(trying[0]));
    // The ringing call is gone with its gateway session.
    EXPECT_EQ(current(), nullptr);
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
}

TEST_F(SippTest, RequestsOutsideACall)
{
    ASSERT_EQ(sipp("outside_call.xml"), 0) << sipp_errors();
    const auto w = words();
    // The SMS relay word: sender, message id, then the body with its line end.
    EXPECT_TRUE(has_word(w, "MSG 2002 m77 123\nhello there\n")) << ::testing::PrintToString(w);
    EXPECT_TRUE(has_word(w, "MWI1")) << ::testing::PrintToString(w);
}

TEST_F(SippTest, StrangerCannotRingOrText)
{
    ASSERT_EQ(sipp("stranger.xml", {}, "127.0.0.2"), 0) << sipp_errors();
    EXPECT_EQ(current(), nullptr);
    EXPECT_TRUE(words().empty());
    EXPECT_EQ(sim_.channels(), 0);
}

// A "received" in the stranger's own Via names the server: the source is
// still the datagram's.
TEST_F(SippTest, StrangerCannotClaimTheServersAddressInItsVia)
{
    ASSERT_EQ(sipp("stranger_received.xml", {}, "127.0.0.2"), 0) << sipp_errors();
    EXPECT_EQ(current(), nullptr);
    EXPECT_TRUE(words().empty()) << ::testing::PrintToString(words());
    EXPECT_EQ(sim_.channels(), 0);
}

// The server passes on any request with a To tag as one in a dialog, from
// whoever sent it: a tag of no dialog of ours sends no SMS.
TEST_F(SippTest, TaggedRequestsOfNoDialogGet481)
{
    ASSERT_EQ(sipp("tagged_outside_call.xml"), 0) << sipp_errors();
    EXPECT_TRUE(words().empty()) << ::testing::PrintToString(words());
}

TEST_F(SippTest, CancelAndByeOfAnUnknownCallGet481)
{
    ASSERT_EQ(sipp("unknown_call.xml"), 0) << sipp_errors();
    EXPECT_TRUE(words().empty());
}

// The line's handlers are not part of these cases: the test answers for the
// line (phone_connect) once the call rings, as the ringing line does on "hd".
class SippCallTest : public SippTest {
protected:
    // Answers the ringing call once; true once it was answered.
    bool answer_when_ringing()
    {
        if (!answered_ && current() && current()->inv_trans && current()->dialog) {
            phone_connect(&ph_, l_);
            answered_ = true;
        }
        return answered_;
    }
    bool confirmed() const { return current() && current()->dialog && current()->dialog->state == DIALOG_CONFIRMED; }
    bool answered_ = false;
};

TEST_F(SippCallTest, AnsweredCallEndedByTheCaller)
{
    ASSERT_EQ(sipp("invite_bye_from_peer.xml", [&] { answer_when_ringing(); }), 0) << sipp_errors();
    const std::string trace = sipp_messages();
    const auto ringing = sip_messages_starting(trace, "SIP/2.0 180");
    const auto ok = sip_messages_starting(trace, "SIP/2.0 200");
    ASSERT_FALSE(ringing.empty());
    ASSERT_GE(ok.size(), 2u);
    // One dialog: the 180 and the 200 carry the same tag, the 200 our answer.
    EXPECT_EQ(to_tag(ok[0]), to_tag(ringing[0]));
    EXPECT_NE(ok[0].find("m=audio"), std::string::npos);
    EXPECT_NE(ok[0].find("PCMU"), std::string::npos);
    EXPECT_EQ(header_line(ok[1], "CSeq"), "2 BYE");
    EXPECT_TRUE(has_word(words(), "T_OB_DTMF 0"));
}

TEST_F(SippCallTest, AnsweredCallEndedByThePhone)
{
    bool ended = false;
    ASSERT_EQ(sipp("invite_bye_from_us.xml",
                   [&] {
                       if (answer_when_ringing() && confirmed() && !ended) {
                           ended = phone_bye(&ph_, current()) == 0;
                       }
                   }),
              0)
        << sipp_errors();
    EXPECT_TRUE(ended);
    EXPECT_EQ(current(), nullptr);
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
    const auto bye = sip_messages_starting(sipp_messages(), "BYE ");
    ASSERT_EQ(bye.size(), 1u);
}

TEST_F(SippCallTest, RemoteHoldAndResume)
{
    // Answered by "hd" as ata does; held and resumed by the caller, who
    // then hangs up.
    bool held = false, resumed = false;
    std::string resumed_addr;
    int resumed_channels = 0;
    ASSERT_EQ(sipp("remote_hold.xml",
                   [&] {
                       if (!answered_ && l_->state == LS_RINGING) {
                           ui_send("hd");
                           answered_ = true;
                       }
                       held = held || l_->state == LS_HELD;
                       if (held && !resumed && l_->state == LS_CONNECTED && current()) {
                           resumed = true;
                           const char *addr = sdp_message_c_addr_get(current()->remote_sdp, -1, 0);
                           resumed_addr = addr ? addr : "";
                           resumed_channels = sim_.channels();
                       }
                   }),
              0)
        << sipp_errors();
    const auto ok = sip_messages_starting(sipp_messages(), "SIP/2.0 200");
    ASSERT_GE(ok.size(), 3u);
    // Every answer in the one dialog.
    for (const std::string &m : ok)
        EXPECT_EQ(to_tag(m), to_tag(ok[0]));
    // The resumed call got the new SDP and its media again.
    EXPECT_TRUE(held);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed_addr, "127.0.0.1");
    EXPECT_EQ(resumed_channels, 1);
    // The caller's BYE ended it.
    EXPECT_EQ(current(), nullptr);
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
}

TEST_F(SippCallTest, InfoDtmfInBothBodies)
{
    bool sent = false, ended = false;
    UdpPeer raw;
    std::vector<std::string> got;
    ASSERT_EQ(sipp("info_dtmf.xml",
                   [&] {
                       if (!answer_when_ringing() || !confirmed())
                           return;
                       for (const std::string &w : words())
                           got.push_back(w);
                       const bool relay = has_word(got, "DTMF 5");
                       if (relay && !sent) {
                           // The RFC 2833 payload of key 5, as our own INFO carries it.
                           osip_dialog_t *d = current()->dialog;
                           std::string info =
                               "INFO sip:1001@127.0.0.1:" + std::to_string(sip_port_) +
                               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(raw.port()) +
                               ";branch=z9hG4bKrawinfo\r\nFrom: <sip:2002@127.0.0.1>;tag=" + d->remote_tag +
                               "\r\nTo: <sip:1001@127.0.0.1>;tag=" + d->local_tag + "\r\nCall-ID: " + d->call_id +
                               "\r\nCSeq: 3 INFO\r\nMax-Forwards: 70\r\nContent-Type: "
                               "audio/telephone-event\r\nContent-Length: 4\r\n\r\n";
                           info += std::string("\x05\x0a\x00\xa0", 4);
                           raw.send(info, sip_port_);
                           sent = true;
                       }
                       if (sent && !ended && std::count(got.begin(), got.end(), "DTMF 5") == 2)
                           ended = phone_bye(&ph_, current()) == 0;
                   }),
              0)
        << sipp_errors();
    EXPECT_TRUE(ended) << ::testing::PrintToString(got);
    EXPECT_EQ(std::count(got.begin(), got.end(), "DTMF 5"), 2) << ::testing::PrintToString(got);
    std::string answer = raw.recv(1000);
    EXPECT_EQ(answer.rfind("SIP/2.0 200", 0), 0u) << answer;
}

TEST_F(SippCallTest, TransferToTheReferTargetThenTheCallerHangsUp)
{
    const int target_port = free_port();
    const std::string target_trace = root_.dir() + "/target_messages.log";
    auto target = sipp_uas("transfer_target.xml", target_port, target_trace);
    ASSERT_TRUE(target);
    ASSERT_EQ(sipp("transfer_from_peer.xml", [&] { answer_when_ringing(); }, "127.0.0.1",
                   {"-key", "target_port", std::to_string(target_port)}),
              0)
        << sipp_errors();
    int status = -1;
    ASSERT_TRUE(run_until([&] { return target->exited(&status); }, 10000));
    EXPECT_EQ(status, 0);
    // The target was called and answered; the caller got its 202.
    EXPECT_FALSE(sip_messages_starting(read_file(target_trace), "INVITE sip:3003@").empty());
    EXPECT_FALSE(sip_messages_starting(sipp_messages(), "SIP/2.0 202").empty());
    const auto notify = sip_messages_starting(sipp_messages(), "NOTIFY ");
    ASSERT_FALSE(notify.empty());
    EXPECT_NE(notify[0].find("SIP/2.0 200 OK"), std::string::npos) << notify[0];
    // The REFER call went with the caller's BYE; the target's call is the
    // line's now.
    ASSERT_NE(current(), nullptr);
    EXPECT_EQ(header_line(sip_messages_starting(read_file(target_trace), "INVITE sip:3003@")[0], "Call-ID"),
              current()->dialog->call_id);
    ui_send("hu");
    for (int i = 0; i < 20; i++)
        pass();
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GW_HAVE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define GW_HAVE_ASAN 1
#endif
#ifdef GW_HAVE_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

// Unanswered INVITEs leave nothing behind once their transactions end
// (T1 is the shortest the timer keys allow).
class SippFloodTest : public SippCallTest {
protected:
    void SetUp() override
    {
        saved_t1_ = retransmit_t1;
        saved_unanswer_ = unanswer_exp;
        setsyscfg("RETRANSMIT_T1", "200");
        gi_syscfg_type = 2;
        set_osip_default_value();
        gi_syscfg_type = 0;
        SippCallTest::SetUp();
    }
    void TearDown() override
    {
        SippCallTest::TearDown();
        retransmit_t1 = saved_t1_;
        unanswer_exp = saved_unanswer_;
    }
    int transactions() const
    {
        return osip_list_size(ph_.osip->osip_ist_transactions) + osip_list_size(ph_.osip->osip_nist_transactions) +
               ph_.trans_list.count;
    }
    static size_t allocated()
    {
#ifdef GW_HAVE_ASAN
        return __sanitizer_get_current_allocated_bytes();
#else
        return 0;
#endif
    }
    int saved_t1_ = 0;
    int saved_unanswer_ = 0;
};

TEST_F(SippFloodTest, ThousandUnansweredInvitesLeaveNothingBehind)
{
    const size_t before = allocated();
    int refused = 0;
    // The line's ring limit refuses every call that rings (its handler would).
    auto ring_limit = [&] {
        if (current() && current()->inv_trans && current()->inv_trans->last_response &&
            current()->inv_trans->last_response->status_code == 180) {
            phone_unanswer(&ph_, l_, 480);
            ++refused;
        }
        // No call is made for an INVITE refused at once.
        EXPECT_LE(sim_.channels(), 1);
        EXPECT_EQ(l_->pending_calls.count, 0);
    };
    ASSERT_EQ(
        sipp("invite_flood.xml", ring_limit, "127.0.0.1", {"-m", "1000", "-r", "400", "-l", "1000", "-nd"}, 30000), 0)
        << sipp_errors();
    EXPECT_GE(refused, 1);
    // Each transaction ends after its ACK (timer I), or at timer H (32 s)
    // when every ACK of its refusal was lost; the end of the refused call's
    // transaction takes the call and its gateway session.
    EXPECT_TRUE(run_until([&] { return transactions() == 0 && !current(); }, 32000 + 10000))
        << transactions() << " transactions left";
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
    // The transport forgets what it kept once a later datagram finds it old.
    UdpPeer probe;
    probe.send("OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(probe.port()) +
                   ";branch=z9hG4bKprobe\r\nFrom: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:1001@127.0.0.1>\r\n"
                   "Call-ID: probe@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 5\r\nContent-Length: 0\r\n\r\n",
               sip_port_);
    EXPECT_TRUE(run_until([&] { return !probe.recv(10).empty(); }));
    EXPECT_EQ(ph_.resend_list.count, 0);
    EXPECT_EQ(ph_.rerecv_list.count, 0);
#ifdef GW_HAVE_ASAN
    // A thousand leaked calls or transactions would be megabytes.
    const size_t after = allocated();
    EXPECT_LT(after, before + 512 * 1024) << before << " -> " << after;
#else
    (void)before;
#endif
}
