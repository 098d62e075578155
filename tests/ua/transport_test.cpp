// The SIP socket's transport on loopback and the fake clock: scrambling,
// the receive pipeline's filters, STUN answers, keep-alives, and the
// transport's own repetition and recognition lists.
#include <arpa/inet.h>
#include <poll.h>
#include <regex.h>
#include <string.h>
#include <time.h>

#include <string>

#include "gw_clock.h"
#include "ua_fixture.h"

namespace {

// The method is filled in twice, for the start line and for CSeq, because a SIP request must carry
// the same method in both. The To header has no tag, so the request belongs to no dialog.
const char kRequest[] = "%s sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKopt%d\r\n"
                        "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: opt%d@127.0.0.1\r\n"
                        "CSeq: 1 %s\r\nUser-Agent: %s\r\nContent-Length: 0\r\n\r\n";

// The number n goes into both the Via branch and the Call-ID. A test must use a fresh n for a
// request that should count as new: with a repeated one the stack would see a retransmission and
// open no further transaction.
std::string options_text(int n, const char *agent = "peer", const char *method = "OPTIONS")
{
    char buf[1024];
    snprintf(buf, sizeof buf, kRequest, method, n, n, method, agent);
    return buf;
}

// Joins the phone's real UDP socket on loopback with a peer socket held by the test. The phone's
// timers follow the fake clock while datagrams travel in real time, so the helpers advance the
// former and wait briefly for the latter.
class Transport : public UaFixture {
protected:
    void SetUp() override
    {
        UaFixture::SetUp();
        AccountSetup acct;
        // The account's server is the test's own peer, so whatever the phone sends to its server
        // (REGISTER, keep-alives) arrives at peer_ and can be read there.
        acct.server = "127.0.0.1:" + std::to_string(peer_.port());
        make_account(acct);
        bound_port_ = open_phone_socket();
    }
    // Counts the stack's non-INVITE server transactions. Tests compare the count before and after
    // a delivery: a rise of one shows that the request passed the transport's filters and was
    // accepted as new.
    int nist_count() { return osip_list_size(phone_.osip->osip_nist_transactions); }
    // Delivers raw bytes to the phone and runs a pass.
    void deliver(const std::string &bytes)
    {
        peer_.send(bytes, bound_port_);
        struct pollfd p = {phone_.sip_sock, POLLIN, 0};
        // Waits up to 500 ms of real time until the datagram is readable; the fake clock has no
        // influence on the kernel's delivery, and a pass run too early would find nothing to
        // receive.
        poll(&p, 1, 500);
        gw_clock_advance(1);
        pass();
    }
    // Queues data on the SIP socket for the peer and lets the write handler run.
    std::string through_socket(const std::string &data)
    {
        sip_send_datagram(&app_, data.data(), static_cast<int>(data.size()), "127.0.0.1", peer_.port());
        pass();
        return peer_.recv(500);
    }
    UdpPeer peer_;
    int bound_port_ = 0; // the socket's port; the phone's SIP port may change by STUN
};

// A scrambled frame is spaces, the data and a NUL, filled up to a multiple of 8 bytes, with at
// least one space. "abc" plus NUL is 4 bytes, so 4 spaces make 8; "abcdefg" plus NUL is already 8
// and still gets 8 spaces, making 16. Data of two bytes goes out unchanged, and with both switches
// on the block cipher is used, not RC4.
TEST_F(Transport, SendScrambling)
{
    struct Row {
        int fast, rc4;
        std::string data;
        size_t wire;
    } rows[] = {
        {0, 0, "abc", 3}, {1, 0, "abc", 8}, {1, 0, "abcdefg", 16}, {1, 0, "ab", 2}, {1, 1, "abc", 8}, {0, 1, "abc", 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.fast) + "/" + std::to_string(r.rc4) + " " + r.data);
        gi_fast_crypt = r.fast;
        gi_rc4_crypt = r.rc4;
        std::string got = through_socket(r.data);
        ASSERT_EQ(got.size(), r.wire);
        std::string plain = got;
        if (r.fast && r.data.size() > 2) {
            ASSERT_EQ(fast_decrypt(reinterpret_cast<const unsigned char *>(got.data()), static_cast<int>(got.size()),
                                   reinterpret_cast<unsigned char *>(&plain[0])),
                      0);
            // What remains of the wire size after the data and its closing NUL is padding: 16 - 7
            // - 1 = 8 for "abcdefg".
            const size_t pad = r.wire - r.data.size() - 1;
            EXPECT_EQ(plain.substr(0, pad), std::string(pad, ' '));
            EXPECT_EQ(plain.substr(pad, r.data.size()), r.data);
            EXPECT_EQ(plain.back(), '\0');
        } else if (r.rc4) {
            // RC4 is its own inverse, so running the received bytes through a state freshly set up
            // with the same key gives the data back. It keeps the length, hence 3 bytes on the
            // wire for "abc".
            rc4_state s;
            rc4_setup(&s, reinterpret_cast<const unsigned char *>(gs_rc4_key), static_cast<int>(strlen(gs_rc4_key)));
            rc4_crypt(&s, reinterpret_cast<unsigned char *>(&plain[0]), static_cast<int>(plain.size()));
            EXPECT_EQ(plain, r.data);
        } else {
            EXPECT_EQ(plain, r.data);
        }
    }
}

// Sends one datagram per row through the socket and checks two separate results: whether a
// transaction appears in the stack, and whether the datagram counted as activity on the phone.
TEST_F(Transport, ReceivePipeline)
{
    regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB);
    auto fast_frame = [](const std::string &text) {
        // Gives 1 to 8 spaces, the same layout the sender makes. A text of 20 bytes gets 8 - 21 %
        // 8 = 3 spaces, and 3 + 20 + 1 = 24 is a multiple of 8.
        int pad = 8 - static_cast<int>((text.size() + 1) % 8);
        std::string f = std::string(static_cast<size_t>(pad), ' ') + text + std::string(1, '\0');
        fast_encrypt(reinterpret_cast<const unsigned char *>(f.data()), static_cast<int>(f.size()),
                     reinterpret_cast<unsigned char *>(&f[0]));
        return f;
    };
    auto rc4 = [](std::string t) {
        rc4_state s;
        rc4_setup(&s, reinterpret_cast<const unsigned char *>(gs_rc4_key), static_cast<int>(strlen(gs_rc4_key)));
        rc4_crypt(&s, reinterpret_cast<unsigned char *>(&t[0]), static_cast<int>(t.size()));
        return t;
    };
    // The 12-byte row cannot be a frame, as 12 is no multiple of 8. With both switches on,
    // reception takes RC4 although sending uses the block cipher. The last row passes its length
    // explicitly, since a plain literal would end at the NUL and lose "junk".
    struct Row {
        const char *name;
        int fast, rc4, spam;
        std::string bytes;
        bool reaches_stack;
    } rows[] = {
        {"plain", 0, 0, 0, options_text(1), true},
        {"xtea frame", 1, 0, 0, fast_frame(options_text(2)), true},
        {"xtea, 12 bytes", 1, 0, 0, std::string(12, 'x'), false},
        {"xtea and rc4 on: received with rc4", 1, 1, 0, rc4(options_text(3)), true},
        {"spam filter off", 0, 0, 0, options_text(4, "RTC/1.2", "BYE"), true},
        {"spam BYE", 0, 0, 1, options_text(5, "RTC/1.2", "BYE"), false},
        {"spam on, other agent", 0, 0, 1, options_text(6), true},
        {"not SIP", 0, 0, 0, "hello", false},
        {"NUL inside", 0, 0, 0, std::string("OPTIONS\0junk", 12), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        gi_fast_crypt = r.fast;
        gi_rc4_crypt = r.rc4;
        gi_spam_filter = r.spam;
        // Cleared before each delivery, so that a value other than zero afterwards must come from
        // this datagram.
        phone_.last_activity = 0;
        const int before = nist_count();
        deliver(r.bytes);
        EXPECT_EQ(nist_count() - before, r.reaches_stack ? 1 : 0);
        // Being dropped and being activity are different things: "hello" and the text with a NUL
        // never reach the stack but still set last_activity, while the datagram caught as spam and
        // the 12-byte one leave it at zero.
        EXPECT_EQ(phone_.last_activity != 0, !(r.spam && !r.reaches_stack) && strcmp(r.name, "xtea, 12 bytes") != 0);
    }
    regfree(&gt_regex);
}

// A peer's header values reach the operator's console: their control bytes
// are shown escaped (line ends stay).
TEST_F(Transport, ControlBytesOfReceivedMessagesAreLoggedEscaped)
{
    std::string text = options_text(7, "peer\x1b]0;owned\x07");
    // The extra header goes in ahead of Content-Length and so stays within the header section. C2
    // 9B is the UTF-8 form of a C1 control character; the log must escape both of its bytes.
    text.insert(text.find("Content-Length"), "Subject: \x1b[2J\x1b[31mred\x7f\xc2\x9b\r\n");
    testing::internal::CaptureStderr();
    deliver(text);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Receive a Message:"), std::string::npos) << log;
    EXPECT_NE(log.find("ubject: \\x1B[2J\\x1B[31mred\\x7F\\xC2\\x9B\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("peer\\x1B]0;owned\\x07"), std::string::npos) << log;
    for (const char *raw : {"\x1b[2J", "\x1b[31m", "\x1b]0", "\x07", "\x7f", "\xc2\x9b"})
        EXPECT_EQ(log.find(raw), std::string::npos) << "raw control bytes in the log";
}

// What the message log shows of digest credentials.
TEST_F(Transport, DigestAnswersAreLoggedMasked)
{
    const std::string msg = "REGISTER sip:h SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4\r\n"
                            "Authorization: Digest username=\"1001\", realm=\"gw\", nonce=\"n-1\", "
                            "uri=\"sip:h\", response=\"0123456789abcdef0123456789abcdef\", qop=auth, "
                            "cnonce=\"c0ffee01\", nc=00000001\r\n"
                            "proxy-authorization: Digest username=\"1001\",response=fedcba9876543210,"
                            "cnonce = \"beef\" ,nc=00000002\r\nSubject: response=\"keep\"\r\n\r\n"
                            "response=\"in the body\"";
    // Masking covers the values of response and cnonce in both authorization headers, whatever the
    // case of the header name, with or without quotes and with spaces around the equals sign.
    // Quotes, spacing and the other parameters stay. The same word in Subject or in the body is
    // left alone, so masking depends on the header it stands in.
    const std::string shown = transport_loggable(msg.c_str());
    EXPECT_EQ(shown, "REGISTER sip:h SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4\r\n"
                     "Authorization: Digest username=\"1001\", realm=\"gw\", nonce=\"n-1\", uri=\"sip:h\", "
                     "response=\"***\", qop=auth, cnonce=\"***\", nc=00000001\r\n"
                     "proxy-authorization: Digest username=\"1001\",response=***,cnonce = \"***\" ,nc=00000002\r\n"
                     "Subject: response=\"keep\"\r\n\r\nresponse=\"in the body\"");
}

// With --spam the expression sees the start line and headers, at most
// TRANSPORT_SPAM_SPAN bytes, however large and crafted the datagram.
TEST_F(Transport, SpamExpressionSeesABoundedHead)
{
    ASSERT_EQ(regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB), 0);
    gi_spam_filter = 1;
    // Repeated starts of the expression's alternatives make the matcher work
    // hardest: without a bound, about half a second per datagram.
    std::string worst;
    // The phrase is 52 bytes long, so the loop stops at exactly 65000 bytes, close to the largest
    // UDP payload. It holds no line end, which leaves the fixed limit as the one thing that can
    // cut the span short.
    while (worst.size() < 65000)
        worst += "CANCEL 486 Do Not Disturb User-Agent RTC/1.2 Server ";
    EXPECT_LE(transport_spam_span(worst.c_str()), static_cast<size_t>(TRANSPORT_SPAM_SPAN));
    timespec t0, t1;
    // Real time is measured here, since the fake clock would not show how long the matcher runs.
    // The mean of ten calls evens out a single slow one.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(transport_spam_filter(worst.c_str()), 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double per_datagram = ((t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9) / 10;
    EXPECT_LT(per_datagram, 0.1) << "well below the unbounded cost";

    // The head ends at the empty line: the body is not looked at.
    const std::string head = "BYE sip:1@h SIP/2.0\r\nUser-Agent: peer\r\n\r\n";
    // The span takes in the line end of the last header but not the empty line itself, hence two
    // bytes less than the head. Bare line feeds work alike: "BYE\n\nUser-Agent" gives 4, for "BYE"
    // and one line feed.
    EXPECT_EQ(transport_spam_span(head.c_str()), head.size() - 2);
    EXPECT_EQ(transport_spam_filter((head + "User-Agent: RTC/1.2").c_str()), 0);
    EXPECT_EQ(transport_spam_filter(options_text(8, "RTC/1.2", "BYE").c_str()), 1);
    EXPECT_EQ(transport_spam_span("BYE\n\nUser-Agent"), 4u);
    EXPECT_EQ(transport_spam_span(""), 0u);
    EXPECT_EQ(transport_spam_span(nullptr), 0u);
    regfree(&gt_regex);
}

// Follows the phone from its first Binding Request to a changed public address. With STUN on,
// registration is held back until an answer has been accepted, because the Via of the REGISTER has
// to carry the mapped address.
TEST_F(Transport, StunAnswerSetsThePublicAddressAndStartsRegistration)
{
    // The phone owns this string on the C heap, so the old one is freed and the new one comes from
    // strdup. It is set before phone_set_timer starts the traffic.
    free(phone_.stun_server);
    phone_.stun_server = strdup(("127.0.0.1:" + std::to_string(peer_.port())).c_str());
    gi_is_stun = 1;
    ASSERT_EQ(phone_set_timer(&phone_, &app_.timers), 0);
    advance(3001, 1000);
    pass();
    std::string req = peer_.recv(500);
    // 28 bytes are the 20-byte STUN header and one attribute of 8 bytes: 4 for its type and
    // length, 4 for its value.
    ASSERT_EQ(req.size(), 28u) << "a Binding Request with CHANGE-REQUEST";
    EXPECT_EQ(peer_.recv(0), "") << "no REGISTER before the first answer";

    auto answer = [&](const std::string &req_bytes, uint32_t addr, uint16_t port) {
        StunMessage m;
        memset(&m, 0, sizeof m);
        m.msgHdr.msgType = 0x0101;
        // The transaction id is the 16 bytes after the message type and length. An answer must
        // return it unchanged to be taken as the reply to that request.
        memcpy(m.msgHdr.id.octet, req_bytes.data() + 4, 16);
        m.hasMappedAddress = true;
        m.mappedAddress.family = 1;
        // The address is given in host byte order: 0x01020304 becomes 1.2.3.4.
        m.mappedAddress.ipv4.addr = addr;
        m.mappedAddress.ipv4.port = port;
        StunAtrString none;
        memset(&none, 0, sizeof none);
        char buf[512];
        unsigned n = stunEncodeMessage(&m, buf, sizeof buf, &none, false);
        return std::string(buf, n);
    };
    // An answer to no request of ours is not taken.
    std::string other = req;
    // Byte 10 lies within the id, which spans bytes 4 to 19, so this changes the id alone and the
    // answer stays well formed.
    other[10] ^= 0x55;
    deliver(answer(other, 0x01020304, 6000));
    EXPECT_STREQ(phone_.client_addr, ("127.0.0.1:" + std::to_string(phone_.sip_port)).c_str());

    deliver(answer(req, 0x01020304, 6000));
    EXPECT_STREQ(phone_.client_addr, "1.2.3.4:6000");
    EXPECT_EQ(phone_.sip_port, 6000);
    EXPECT_EQ(g_stun_ok, 1);
    advance(5, 1);
    std::string reg = peer_.recv(500);
    EXPECT_EQ(reg.rfind("REGISTER ", 0), 0u) << reg;
    EXPECT_NE(reg.find("Via: SIP/2.0/UDP 1.2.3.4:6000;"), std::string::npos);

    // Later answers only update the address; the STUN period is now 30 s.
    advance(29000, 1000);
    while (!peer_.recv(0).empty()) {
    }
    advance(1500, 500);
    pass();
    std::string req2 = peer_.recv(500);
    ASSERT_EQ(req2.size(), 28u);
    deliver(answer(req2, 0x05060708, 5060));
    EXPECT_STREQ(phone_.client_addr, "5.6.7.8");
}

TEST_F(Transport, KeepAliveAfterQuietPeriod)
{
    keepalive_exp = 10;
    gi_p2p = 2; // no registration traffic in the way
    phone_keepalive(&phone_);
    ASSERT_EQ(phone_set_timer(&phone_, &app_.timers), 0);
    advance(5, 1);
    while (!peer_.recv(50).empty()) {
    } // the REGISTER
    // Traffic 4 s before the check: nothing to send at 10 s.
    advance(6000, 1000);
    // Serves as the traffic at about 6 s. The next 4.1 s pass the check at 10 s, which finds just
    // 4 s of quiet, less than keepalive_exp.
    phone_keepalive(&phone_);
    advance(4100, 100);
    for (std::string s = peer_.recv(50); !s.empty(); s = peer_.recv(0))
        EXPECT_NE(s.size(), 3u) << "no keep-alive 4 s after traffic";
    // 10 s after the last activity: CR LF NUL to the account's server.
    advance(10000, 500);
    pass();
    std::string ka;
    // Other datagrams may arrive as well; the keep-alive is recognised by its length of 3 bytes.
    for (std::string s = peer_.recv(50); !s.empty(); s = peer_.recv(0))
        if (s.size() == 3)
            ka = s;
    EXPECT_EQ(ka, std::string("\r\n\0", 3));
}

// The caller owns the result and must release it with osip_message_free.
osip_message_t *parse(const std::string &text)
{
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text.c_str()), 0) << text;
    return m;
}

std::string invite_text(const char *branch)
{
    return std::string("INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=") + branch +
           "\r\nFrom: <sip:a@127.0.0.1>;tag=caller\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: inv1@127.0.0.1\r\n"
           "CSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";
}

std::string answer_text(int status, const char *to_tag)
{
    return "SIP/2.0 " + std::to_string(status) +
           " X\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKinv\r\nFrom: <sip:a@127.0.0.1>;tag=caller\r\n"
           "To: <sip:1001@127.0.0.1>;tag=" +
           to_tag + "\r\nCall-ID: inv1@127.0.0.1\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";
}

// The ACK of a 200 has a Via branch of its own, so it cannot be matched to the INVITE by branch.
// The To tag and the CSeq number are parameters so that tests can make each of them wrong in turn.
std::string ack_text(const char *to_tag, int cseq = 7)
{
    return std::string("ACK sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKack\r\n"
                       "From: <sip:a@127.0.0.1>;tag=caller\r\nTo: <sip:1001@127.0.0.1>;tag=") +
           to_tag + "\r\nCall-ID: inv1@127.0.0.1\r\nCSeq: " + std::to_string(cseq) +
           " ACK\r\nContent-Length: 0\r\n\r\n";
}

// Adds a remembered INVITE and helpers for the lists that repeat the phone's answers and recognise
// the peer's repeated messages. Its INVITE, answers and ACKs share Call-ID, From tag and CSeq 7,
// which puts them in one dialog unless a test changes a value.
class Resend : public Transport {
protected:
    // Sends an answer to an INVITE through the send callback, as the INVITE
    // server transaction would; the peer's port is in the answer's Via.
    void send_answer(int status)
    {
        osip_transaction_t tr;
        memset(&tr, 0, sizeof tr);
        tr.your_instance = &app_;
        tr.orig_request = invite_;
        osip_message_t *m = parse(answer_text(status, "callee"));
        ASSERT_EQ(sip_send_callback(&tr, m, const_cast<char *>("127.0.0.1"), peer_.port(), phone_.sip_sock), 0);
        // The message and the transaction on the stack are gone after this call while the answer
        // is still repeated later, so the resend list may not point into either of them.
        osip_message_free(m);
        pass();
    }
    // Counts every datagram the peer gets while the clock runs in steps of 100 ms. The time is
    // rounded up to whole steps: copies(1050) makes 11 of them, 1100 ms, and so sees the
    // repetitions at 500 and 1000 ms.
    int copies(int64_t ms)
    {
        int n = 0;
        for (int64_t t = 0; t < ms; t += 100) {
            advance(100, 100);
            pass();
            while (!peer_.recv(0).empty())
                ++n;
        }
        return n;
    }
    void SetUp() override
    {
        Transport::SetUp();
        invite_ = parse(invite_text("z9hG4bKinv"));
    }
    void TearDown() override
    {
        osip_message_free(invite_);
        Transport::TearDown();
    }
    osip_message_t *invite_ = nullptr;
};

TEST_F(Resend, OkRepeatsUntilTheMatchingAck)
{
    send_answer(200);
    EXPECT_FALSE(peer_.recv(200).empty()) << "sent at once";
    EXPECT_EQ(copies(1050), 2) << "every 500 ms";
    // An ACK with another To tag or CSeq stops nothing; the matching one
    // stops the repetition and, without SDP, goes on to the stack.
    osip_message_t *other = parse(ack_text("other"));
    EXPECT_EQ(transport_resend_filter(&app_, other), 0);
    osip_message_free(other);
    deliver(ack_text("callee", 8));
    EXPECT_EQ(phone_.resend_list.count, 1);
    deliver(ack_text("callee"));
    EXPECT_EQ(phone_.resend_list.count, 0);
    EXPECT_EQ(copies(2000), 0);
    deliver(ack_text("callee"));
    EXPECT_EQ(phone_.resend_list.count, 0);
}

TEST_F(Resend, UnacknowledgedOkEndsAfterTenSeconds)
{
    send_answer(200);
    peer_.recv(200);
    // About every 500 ms for 10 s (the timer's steps here are 100 ms).
    const int n = copies(10500);
    // Ten seconds hold 20 intervals of 500 ms. If every repetition came one 100 ms step late,
    // 10000 / 600 would still give 16, which is the lower limit.
    EXPECT_GE(n, 16);
    EXPECT_LE(n, 20);
    EXPECT_EQ(copies(2000), 0);
    EXPECT_EQ(phone_.resend_list.count, 1) << "removed by the next received message";
    deliver(options_text(9));
    EXPECT_EQ(phone_.resend_list.count, 0);
}

TEST_F(Resend, RingingRepeatsByTheRingLimit)
{
    struct {
        int unanswer;
        int copies;
    } rows[] = {{180000, 2}, {32000, 0}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.unanswer);
        unanswer_exp = r.unanswer;
        send_answer(180);
        peer_.recv(200);
        EXPECT_EQ(copies(180000), r.copies);
        // The ring limit doubles as the request's number, which differs between the rows.
        // Receiving it clears the finished entry, so the next row starts with an empty list.
        deliver(options_text(r.unanswer));
        EXPECT_EQ(phone_.resend_list.count, 0);
    }
}

TEST_F(Resend, CancelStopsTheRinging)
{
    unanswer_exp = 180000;
    send_answer(180);
    peer_.recv(200);
    const int before = nist_count();
    // The CANCEL has the branch, Call-ID, From tag and CSeq number of the INVITE but no To tag, so
    // the kept 180 has to be found without one.
    deliver("CANCEL sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKinv\r\n"
            "From: <sip:a@127.0.0.1>;tag=caller\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: inv1@127.0.0.1\r\n"
            "CSeq: 7 CANCEL\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(phone_.resend_list.count, 0);
    EXPECT_EQ(nist_count() - before, 1) << "the CANCEL still reaches the stack";
    EXPECT_EQ(copies(70000), 0);
}

TEST_F(Resend, RememberedInviteAndAck)
{
    // The list keeps its own copies: invite_ is still freed by TearDown, and the ACK is freed at
    // once yet sent again in the third row.
    ASSERT_EQ(transport_rerecv_add(&phone_, invite_, "127.0.0.1", peer_.port()), 0);
    osip_message_t *ack = parse(ack_text("callee"));
    ASSERT_EQ(transport_rerecv_add(&phone_, ack, "127.0.0.1", peer_.port()), 0);
    osip_message_free(ack);

    // A result of 1 means that the filter has dealt with the message and the stack must not see
    // it. A repeated INVITE is swallowed silently, whereas a repeated 200 is answered with the
    // remembered ACK. A new branch or another To tag makes the message a different one, which goes
    // on.
    struct Row {
        const char *name;
        std::string text;
        int consumed;
        bool ack_sent;
    } rows[] = {
        {"same INVITE", invite_text("z9hG4bKinv"), 1, false},
        {"INVITE with a new branch", invite_text("z9hG4bKnew"), 0, false},
        {"200 again", answer_text(200, "callee"), 1, true},
        {"200 of another dialog", answer_text(200, "elsewhere"), 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        osip_message_t *m = parse(r.text);
        EXPECT_EQ(transport_rerecv_filter(&app_, m), r.consumed);
        osip_message_free(m);
        pass();
        std::string got = peer_.recv(100);
        EXPECT_EQ(got.rfind("ACK ", 0) == 0, r.ack_sent) << got;
    }
    // Ten seconds on, both are forgotten.
    gw_clock_advance(10001);
    osip_message_t *m = parse(invite_text("z9hG4bKinv"));
    EXPECT_EQ(transport_rerecv_filter(&app_, m), 0);
    osip_message_free(m);
    // The expired entries are removed by the filter call itself, and the INVITE just checked is
    // not added by it.
    EXPECT_EQ(phone_.rerecv_list.count, 0);
}

// The ACK of a kept 200 goes to the lines' entry of the line table, which
// completes the call's media (tested with the calls); its result is the
// filter's. Without the entry the ACK goes on to the stack.
namespace {
int g_acks_seen;
int g_ack_result;
int record_ack(phone *, osip_message_t *)
{
    ++g_acks_seen;
    return g_ack_result;
}
} // namespace

TEST_F(Resend, AckOfAKeptOkGoesToTheLines)
{
    // A copy, so that the shared table stays unchanged. It lives on this test's stack, so
    // phone_.line_ops must point back to g_test_line_ops before the test returns.
    phone_line_ops ops = g_test_line_ops;
    ops.ack_received = record_ack;
    phone_.line_ops = &ops;
    g_acks_seen = 0;
    for (int result : {0, 1}) {
        SCOPED_TRACE(result);
        g_ack_result = result;
        send_answer(200);
        osip_message_t *m = parse(ack_text("callee"));
        EXPECT_EQ(transport_resend_filter(&app_, m), result);
        osip_message_free(m);
        EXPECT_EQ(phone_.resend_list.count, 0);
        // A later copy finds nothing kept and stays with the stack.
        m = parse(ack_text("callee"));
        EXPECT_EQ(transport_resend_filter(&app_, m), 0);
        osip_message_free(m);
    }
    EXPECT_EQ(g_acks_seen, 2);
    phone_.line_ops = &g_test_line_ops;
    send_answer(200);
    osip_message_t *m = parse(ack_text("callee"));
    EXPECT_EQ(transport_resend_filter(&app_, m), 0);
    osip_message_free(m);
}

TEST_F(Resend, TelephoneEventLength)
{
    osip_message_t *m = parse("INFO sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKi\r\n"
                              "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:1001@127.0.0.1>;tag=2\r\nCall-ID: i@x\r\n"
                              "CSeq: 2 INFO\r\n\r\n");
    osip_message_set_content_type(m, "audio/telephone-event");
    // The payload contains zero bytes, the first at its very start, so a length taken with strlen
    // would lose it. The text's length must be the headers plus 4.
    const char ev[4] = {0, 0x0a, 0, 0x50};
    ASSERT_EQ(osip_message_set_body2(m, ev, 4), 0);
    osip_content_length_free(m->content_length);
    // The pointer is cleared after the free so that the header is not released again, and the new
    // value of 4 then agrees with the body.
    m->content_length = nullptr;
    osip_message_set_content_length(m, "4");
    char *text = nullptr;
    int len = sip_message_text(m, &text);
    ASSERT_GT(len, 0) << (text ? text : "");
    const char *end = strstr(text, "\r\n\r\n");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(len, static_cast<int>(end + 4 - text) + 4);
    EXPECT_EQ(memcmp(end + 4, ev, 4), 0);
    osip_free(text);
    osip_message_free(m);
}

} // namespace

// SMS texts and keyed digits travel in MESSAGE and INFO bodies; the message
// log shows those requests without their body, everything else whole.
TEST(TransportLog, BodiesOfMessageAndInfoAreNotShown)
{
    // The start line decides, not CSeq: the 200 to a MESSAGE is shown whole. The note gives the
    // body's size, 9 for "meet at 5" and 10 for "Signal=1" with its line end, and is left out when
    // the body is empty.
    struct Case {
        const char *text;
        const char *shown;
    } cases[] = {
        {"MESSAGE sip:a@b SIP/2.0\r\nCSeq: 1 MESSAGE\r\n\r\nmeet at 5",
         "MESSAGE sip:a@b SIP/2.0\r\nCSeq: 1 MESSAGE\r\n\r\n[9 bytes of body not shown]"},
        {"INFO sip:a@b SIP/2.0\r\nCSeq: 2 INFO\r\n\r\nSignal=1\r\n",
         "INFO sip:a@b SIP/2.0\r\nCSeq: 2 INFO\r\n\r\n[10 bytes of body not shown]"},
        {"MESSAGE sip:a@b SIP/2.0\r\nCSeq: 1 MESSAGE\r\n\r\n", "MESSAGE sip:a@b SIP/2.0\r\nCSeq: 1 MESSAGE\r\n\r\n"},
        {"INVITE sip:a@b SIP/2.0\r\n\r\nv=0\r\n", "INVITE sip:a@b SIP/2.0\r\n\r\nv=0\r\n"},
        {"SIP/2.0 200 OK\r\nCSeq: 1 MESSAGE\r\n\r\n", "SIP/2.0 200 OK\r\nCSeq: 1 MESSAGE\r\n\r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(transport_loggable(c.text), c.shown) << c.text;
    EXPECT_EQ(transport_loggable(nullptr), "");
}
