// The incoming side with hand-made datagrams, for the cases SIPp does not
// reach: dialog matching of INVITEs, Replaces, the Via stamp, texts that
// reach the UI words, a CANCEL after the 200, telephone-event bodies.
#include <algorithm>
#include <set>

#include "agent_support.h"
#include "gw_clock.h"

#include "sip_fixture.h"

namespace {

const char kSdp[] = "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

struct Request {
    std::string method = "INVITE";
    std::string user = "1001";
    std::string call_id = "c1@127.0.0.1";
    std::string from_tag = "ft";
    std::string to_tag;
    std::string branch = "z9hG4bKa";
    int cseq = 1;
    std::string via_params;
    std::string extra;
    std::string body;
    std::string content_type = "application/sdp";
    std::string from_user = "2002";
};

std::string text(const Request &r, int port)
{
    std::string s = r.method + " sip:" + r.user +
                    "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + r.via_params +
                    ";branch=" + r.branch + "\r\nFrom: \"Peer\" <sip:" + r.from_user + "@127.0.0.1>;tag=" + r.from_tag +
                    "\r\nTo: <sip:" + r.user + "@127.0.0.1>" + (r.to_tag.empty() ? "" : ";tag=" + r.to_tag) +
                    "\r\nCall-ID: " + r.call_id + "\r\nCSeq: " + std::to_string(r.cseq) + " " +
                    (r.method == "ACK" ? "INVITE" : r.method) +
                    "\r\nContact: <sip:2002@127.0.0.1:" + std::to_string(port) + ">\r\nMax-Forwards: 70\r\n" + r.extra;
    if (r.method == "ACK")
        s.replace(s.find("INVITE\r\n"), 6, "ACK");
    if (r.body.empty())
        return s + "Content-Length: 0\r\n\r\n";
    return s + "Content-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
           r.body;
}

int status_of(const std::string &m) { return m.size() > 12 ? atoi(m.c_str() + 8) : 0; }

} // namespace

class IncomingTest : public SipLineTest {
protected:
    void send(const Request &r) { peer_.send(text(r, peer_.port()), sip_port_); }
    // The next answer from the phone with this status (others skipped);
    // "" when none comes.
    std::string answer(int status, int ms = 3000)
    {
        std::string got;
        run_until(
            [&] {
                std::string m = peer_.recv(0);
                if (!m.empty() && status_of(m) == status)
                    got = m;
                return !got.empty();
            },
            ms);
        return got;
    }
    // A ringing call for an INVITE with SDP: its 180.
    std::string ring(const Request &r)
    {
        send(r);
        return answer(180);
    }
    void TearDown() override
    {
        gi_dispatch = 0;
        SipLineTest::TearDown();
    }
    UdpPeer peer_;
};

TEST_F(IncomingTest, InviteOfAnExistingDialogWithoutToTagIsALoop)
{
    Request r;
    r.body = kSdp;
    ASSERT_FALSE(ring(r).empty());
    call *c = current();
    ASSERT_TRUE(c);
    // The same call's INVITE again, on a new branch and without To tag.
    r.branch = "z9hG4bKb";
    send(r);
    EXPECT_FALSE(answer(482).empty());
    EXPECT_EQ(current(), c);
    // With a To tag that is not the dialog's: no call has it.
    r.branch = "z9hG4bKc";
    r.to_tag = "other";
    send(r);
    EXPECT_FALSE(answer(400).empty());
    EXPECT_EQ(current(), c);
}

TEST_F(IncomingTest, ReplacesTakesOnlyAConfirmedDialogByExactTags)
{
    Request r;
    r.body = kSdp;
    std::string ringing = ring(r);
    ASSERT_FALSE(ringing.empty());
    call *old = current();
    phone_connect(&ph_, l_);
    ASSERT_FALSE(answer(200).empty());
    Request ack = r;
    ack.method = "ACK";
    ack.to_tag = old->dialog->local_tag;
    send(ack);
    ASSERT_TRUE(run_until([&] { return old->dialog->state == DIALOG_CONFIRMED; }));
    const std::string ours = old->dialog->local_tag;
    const std::string prefix = "c1";
    struct {
        const char *name;
        std::string value;
    } refused[] = {
        {"Call-ID prefix only", prefix + ";to-tag=" + ours + ";from-tag=ft"},
        {"wrong to-tag", "c1@127.0.0.1;to-tag=x" + ours + ";from-tag=ft"},
        {"wrong from-tag", "c1@127.0.0.1;to-tag=" + ours + ";from-tag=fx"},
        {"no tags", "c1@127.0.0.1"},
    };
    int n = 0;
    for (const auto &row : refused) {
        SCOPED_TRACE(row.name);
        Request x;
        x.call_id = "new" + std::to_string(n) + "@127.0.0.1";
        x.branch = "z9hG4bKr" + std::to_string(n++);
        x.body = kSdp;
        x.extra = "Replaces: " + row.value + "\r\n";
        send(x);
        EXPECT_FALSE(answer(481).empty());
        EXPECT_EQ(current(), old);
    }
    // The exact dialog: the old call ends by BYE and the new one is answered.
    Request x;
    x.call_id = "new@127.0.0.1";
    x.from_tag = "nt";
    x.branch = "z9hG4bKrok";
    x.body = kSdp;
    x.extra = "Replaces: c1@127.0.0.1;to-tag=" + ours + ";from-tag=ft\r\n";
    send(x);
    std::string bye;
    EXPECT_TRUE(run_until([&] {
        std::string m = peer_.recv(0);
        if (m.rfind("BYE ", 0) == 0)
            bye = m;
        return !bye.empty() && current() && current() != old;
    }));
    EXPECT_NE(header_line(bye, "Call-ID").find("c1@127.0.0.1"), std::string::npos);
    ASSERT_TRUE(current());
    EXPECT_STREQ(current()->dialog->call_id, "new@127.0.0.1");
    EXPECT_FALSE(answer(200).empty());
}

TEST_F(IncomingTest, AnswersGoBackToTheSourceOfTheRequest)
{
    // The Via names another host and asks for rport: the phone answers the
    // datagram's source, and says so in the Via.
    Request r;
    r.method = "OPTIONS";
    std::string t = text(r, peer_.port());
    const std::string sent_by = "127.0.0.1:" + std::to_string(peer_.port());
    t.replace(t.find(sent_by), sent_by.size(), "127.0.0.9:5999;rport");
    peer_.send(t, sip_port_);
    std::string ok = answer(200);
    ASSERT_FALSE(ok.empty());
    const std::string via = header_line(ok, "Via");
    EXPECT_NE(via.find("received=127.0.0.1"), std::string::npos) << via;
    EXPECT_NE(via.find("rport=" + std::to_string(peer_.port())), std::string::npos) << via;
    // Without rport: to the source address and the Via's port; a unicast
    // maddr is no destination.
    Request m;
    m.method = "OPTIONS";
    m.branch = "z9hG4bKm";
    t = text(m, peer_.port());
    t.replace(t.find(sent_by), sent_by.size(), "127.0.0.9:" + std::to_string(peer_.port()) + ";maddr=127.0.0.10");
    peer_.send(t, sip_port_);
    ok = answer(200);
    ASSERT_FALSE(ok.empty());
    EXPECT_NE(header_line(ok, "Via").find("received=127.0.0.1"), std::string::npos);
}

TEST_F(IncomingTest, EscapedLineEndsInTheCallerStayInOneWord)
{
    a_->call_waiting = 1;
    gi_dispatch = 1;
    Request r;
    r.body = kSdp;
    ASSERT_FALSE(ring(r).empty());
    // A second call waits: its caller's user reaches the UI word.
    Request w;
    w.call_id = "c2@127.0.0.1";
    w.from_tag = "f2";
    w.branch = "z9hG4bKw";
    w.body = kSdp;
    w.from_user = "77%0Ahu%0D%00x";
    send(w);
    ASSERT_FALSE(answer(180).empty());
    gi_dispatch = 0;
    std::vector<std::string> got = words();
    const auto pend =
        std::find_if(got.begin(), got.end(), [](const std::string &s) { return s.rfind("PEND", 0) == 0; });
    ASSERT_NE(pend, got.end());
    EXPECT_EQ(*pend, "PEND-177hu%00x");
    for (const std::string &s : got)
        EXPECT_EQ(s.find_first_of("\r\n"), std::string::npos) << s;
}

// A configured server whose name never resolves (a silent nameserver): a
// burst of strangers' INVITEs costs one lookup and its wait, not one each;
// all are refused. Once the hold is over the name is asked again.
TEST_F(IncomingTest, DeadServerNameIsAskedOnceForABurstOfStrangers)
{
    SilentNameserver ns(root_, &app_);
    ASSERT_TRUE(ns.resolver_of());
    ph_.resolver = ns.resolver_of();
    free(a_->proxy);
    a_->proxy = strdup("down.example.invalid");
    UdpPeer stranger("127.0.0.2");
    std::set<std::string> refused;
    // Whether the 403s of want requests have come.
    auto refused_all = [&](size_t want) {
        for (std::string m = stranger.recv(0); !m.empty(); m = stranger.recv(0))
            if (status_of(m) == 403)
                refused.insert(header_line(m, "Call-ID"));
        return refused.size() >= want;
    };
    const int kBurst = 20;
    for (int i = 0; i < kBurst; ++i) {
        Request r;
        r.call_id = "burst" + std::to_string(i) + "@127.0.0.2";
        r.branch = "z9hG4bKburst" + std::to_string(i);
        r.body = kSdp;
        stranger.send(text(r, stranger.port()), sip_port_);
    }
    EXPECT_TRUE(run_until([&] { return refused_all(kBurst); }, 15000)) << refused.size();
    EXPECT_EQ(ns.queries(), 1);
    EXPECT_EQ(current(), nullptr);

    // Past the hold: one new lookup for the next stranger. The loop's own
    // limit runs on this clock too, so the passes are counted instead.
    gw_clock_fake(gw_now_ms());
    gw_clock_advance(30001);
    Request late;
    late.call_id = "late@127.0.0.2";
    late.branch = "z9hG4bKlate";
    stranger.send(text(late, stranger.port()), sip_port_);
    for (int i = 0; i < 1000 && !refused_all(kBurst + 1); ++i)
        pass();
    gw_clock_real();
    EXPECT_EQ(refused.size(), kBurst + 1u);
    EXPECT_EQ(ns.queries(), 1);
    ph_.resolver = nullptr; // the nameserver's
}

TEST_F(IncomingTest, CancelAfterTheOkLeavesTheCall)
{
    Request r;
    r.body = kSdp;
    ASSERT_FALSE(ring(r).empty());
    call *c = current();
    phone_connect(&ph_, l_);
    ASSERT_FALSE(answer(200).empty());
    Request cancel = r;
    cancel.method = "CANCEL";
    send(cancel);
    EXPECT_FALSE(answer(200).empty());
    EXPECT_EQ(current(), c);
    // No 487, and the 200 is still repeated until its ACK.
    bool repeated = false, terminated = false;
    run_until(
        [&] {
            std::string m = peer_.recv(0);
            repeated |= status_of(m) == 200 && header_line(m, "CSeq") == "1 INVITE";
            terminated |= status_of(m) == 487;
            return repeated;
        },
        2000);
    EXPECT_TRUE(repeated);
    EXPECT_FALSE(terminated);
}

TEST_F(IncomingTest, NoCommonCodecIsRefusedBeforeRinging)
{
    Request r;
    r.body = "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 40000 RTP/AVP 18\r\n"
             "c=IN IP4 127.0.0.1\r\na=rtpmap:18 G729/8000\r\n";
    send(r);
    std::string refused;
    bool rang = false;
    run_until([&] {
        std::string m = peer_.recv(0);
        rang |= status_of(m) == 180;
        if (status_of(m) == 606)
            refused = m;
        return !refused.empty();
    });
    EXPECT_FALSE(refused.empty());
    EXPECT_FALSE(rang);
    EXPECT_EQ(current(), nullptr);
    // The session opened for the offer is closed again.
    EXPECT_TRUE(run_until([&] { return sim_.channels() == 0; }));
}

TEST_F(IncomingTest, InfoBodies)
{
    Request r;
    r.body = kSdp;
    ASSERT_FALSE(ring(r).empty());
    phone_connect(&ph_, l_);
    ASSERT_FALSE(answer(200).empty());
    const std::string tag = current()->dialog->local_tag;
    struct {
        const char *name;
        std::string content_type, body, word;
    } rows[] = {
        {"signal after a first line", "application/dtmf-relay", "x\r\n  Signal = 7\r\nDuration=160\r\n", "DTMF 7"},
        {"blank before the keyword on the first line", "application/dtmf-relay", " Signal=7\r\n", ""},
        {"calling number", "application/broadsoft", "calling-number: 0123%\r\n", "SCRI 0123 pending"},
        {"stop tone", "application/broadsoft", "stop CallWaitingTone\r\n", "SCRI"},
        {"telephone-event star", "audio/telephone-event", std::string("\x0a\x07\x00\xa0", 4), "DTMF *"},
        {"telephone-event 0", "audio/telephone-event", std::string("\x00\x07\x00\xa0", 4), "DTMF 0"},
    };
    int cseq = 2;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        words();
        Request info = r;
        info.method = "INFO";
        info.to_tag = tag;
        info.cseq = cseq++;
        info.branch = "z9hG4bKi" + std::to_string(cseq);
        info.content_type = row.content_type;
        info.body = row.body;
        send(info);
        EXPECT_FALSE(answer(200).empty());
        std::vector<std::string> w = words();
        w.erase(std::remove_if(w.begin(), w.end(), [](const std::string &s) { return s.rfind("T_OB", 0) == 0; }),
                w.end());
        if (row.word.empty())
            EXPECT_TRUE(w.empty()) << ::testing::PrintToString(w);
        else
            EXPECT_EQ(w, std::vector<std::string>{row.word});
    }
}
