/*
 * Checks the SDP a call builds as its answer to an offer, and the opening and closing of its media
 * session. A fake gateway client supplies the local RTP endpoint through a table of callbacks, so
 * the address and port in an answer can be known in advance. The line's codec list is filled by
 * hand with payloads 0, 8 and 101, and answer() parses an offer, lets the call answer it and
 * returns the text. The packet time and DTMF settings are process-wide, so the fixture sets them
 * for each test and puts the old values back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sipagent.h"
#include "call.h"
#include "line.h"

namespace {

// A gateway client whose one channel has a fixed local RTP endpoint.
struct FakeGateway {
    mgcli cli{};
    mgcli_ops ops{};
    channel_info ch{};
    struct sockaddr_in rtp{};
    int sessions_closed = 0;
    int last_closed = 0;
    // What opening a channel returns; a test sets it to -1 to play a gateway that refuses.
    int open_result = 0;
    channel_info opened{};
    struct sockaddr_in opened_rtcp{};
};
// The callbacks are plain functions and reach the fake of the running test through this pointer,
// which is set in SetUp and cleared in TearDown.
FakeGateway *g_gw = nullptr;

channel_info *fake_get_channel(mgcli *, int session, uint32_t channel)
{
    // Only the pair given out by the fake has a channel, so a test can make the channel disappear
    // by changing the call's session id.
    return (session == 3 && channel == 1) ? &g_gw->ch : nullptr;
}
int fake_create(mgcli *, int) { return 3; }
int fake_close(mgcli *, int s)
{
    g_gw->sessions_closed++;
    g_gw->last_closed = s;
    return 0;
}
int fake_open(mgcli *, int, const channel_info *info, int)
{
    // The address behind remote_rtcp belongs to the caller and may be gone after this call. It is
    // copied by value, and the pointer in the kept record is cleared so that no test follows it.
    g_gw->opened = *info;
    if (info->remote_rtcp)
        g_gw->opened_rtcp = *info->remote_rtcp;
    g_gw->opened.remote_rtcp = nullptr;
    return g_gw->open_result;
}

sdp_media *codec(const char *pt, const char *name)
{
    // Builds an audio media with one payload and its rtpmap, for example "0 PCMU/8000". The
    // strings are heap copies because the osip structures free them, and position -1 appends to a
    // list.
    sdp_media *m = nullptr;
    sdp_media_init(&m);
    m->m_media = strdup("audio");
    m->m_proto = strdup("RTP/AVP");
    osip_list_add(m->m_payloads, strdup(pt), -1);
    sdp_attribute *a = nullptr;
    sdp_attribute_init(&a);
    a->a_att_field = strdup("rtpmap");
    a->a_att_value = strdup((std::string(pt) + " " + name).c_str());
    osip_list_add(m->a_attributes, a, -1);
    return m;
}

std::string print(sdp_message *s)
{
    char *text = nullptr;
    // A missing answer becomes a text of its own, so tests can compare it like any other result.
    if (!s || sdp_message_to_str(s, &text) != 0)
        return "<none>";
    std::string out(text);
    free(text);
    return out;
}

sdp_message *parse(const std::string &text)
{
    // The caller frees the result; null means the text could not be parsed.
    sdp_message *s = nullptr;
    sdp_message_init(&s);
    if (sdp_message_parse(s, text.c_str()) != 0) {
        sdp_message_free(s);
        return nullptr;
    }
    return s;
}

const char kHead[] = "v=0\r\no=peer 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n";

struct CallSdp : ::testing::Test {
    app a;
    phone ph;
    line *l = nullptr;
    call *c = nullptr;
    FakeGateway gw;
    int saved_ptime = 0, saved_dtmf = 0, saved_pt = 0;

    void SetUp() override
    {
        saved_ptime = gi_set_ptime;
        saved_dtmf = gi_outband_dtmf_type;
        saved_pt = gi_dtmf_pt;
        // An offer with a packet time overwrites this global, so each test has to start from 0.
        gi_set_ptime = 0;
        gi_outband_dtmf_type = 0;
        gi_dtmf_pt = 101;
        g_gw = &gw;
        app_frame_init(&a);
        memset(&ph, 0, sizeof ph);
        obj_header_init(&ph, "phone", &a, nullptr);
        ph.server_addr.sin_family = AF_INET;
        ph.server_addr.sin_addr.s_addr = htonl(0x0a000001);
        ph.server_addr.sin_port = htons(5060);
        l = line_create(&ph);
        ASSERT_EQ(line_app(l), &a);
        gw.ops.get_channel_info = fake_get_channel;
        gw.ops.create_session = fake_create;
        gw.ops.close_session = fake_close;
        gw.ops.open_channel = fake_open;
        gw.cli.ops = &gw.ops;
        gw.rtp.sin_family = AF_INET;
        gw.rtp.sin_addr.s_addr = htonl(0xc0a80102); // 192.168.1.2
        gw.rtp.sin_port = htons(16000);
        gw.ch.channel_id = 1;
        gw.ch.local_rtp = &gw.rtp;
        l->mgcli = &gw.cli;
        // These are the codecs an offer is matched against; 18 is left out on purpose, and tests
        // use it as the payload that nobody shares.
        osip_rfc3264_add_audio_media(l->rfc3264, codec("0", "PCMU/8000"), -1);
        osip_rfc3264_add_audio_media(l->rfc3264, codec("8", "PCMA/8000"), -1);
        osip_rfc3264_add_audio_media(l->rfc3264, codec("101", "telephone-event/8000"), -1);
        c = call_create(l);
        // These ids are the ones fake_get_channel answers to, so the call has a local endpoint
        // from the start.
        c->session_id = 3;
        c->channel_id = 1;
    }
    void TearDown() override
    {
        // The call goes before the line it belongs to. The client is a member of the fixture, so
        // it is taken off the line before the line is destroyed.
        call_destroy(c);
        l->mgcli = nullptr;
        line_destroy(l);
        free(ph.user_agent);
        g_gw = nullptr;
        gi_set_ptime = saved_ptime;
        gi_outband_dtmf_type = saved_dtmf;
        gi_dtmf_pt = saved_pt;
    }
    std::string answer(const std::string &media)
    {
        sdp_message *offer = parse(std::string(kHead) + media);
        EXPECT_NE(offer, nullptr);
        sdp_message *ans = call_create_local_sdp(c, offer);
        std::string out = print(ans);
        sdp_message_free(ans);
        sdp_message_free(offer);
        return out;
    }
};

// Drops the o= line, whose session id and version are the current time.
std::string without_origin(std::string s)
{
    // Erases from "o=" through the line end; the 2 covers the CR and LF.
    size_t o = s.find("o=");
    if (o != std::string::npos)
        s.erase(o, s.find("\r\n", o) + 2 - o);
    return s;
}

TEST_F(CallSdp, AnswerCarriesCommonCodecsLocalEndpointAndEventFmtp)
{
    ph.user_agent = strdup("GW-1");
    // Payload 18 is unknown to the line and drops out, while 8 and 101 stay in the order of the
    // offer. The rtpmap for 8 appears in the answer although the offer had none.
    std::string s = answer("m=audio 5000 RTP/AVP 8 18 101\r\na=rtpmap:101 telephone-event/8000\r\n");
    EXPECT_NE(s.find("o=GW-1 "), std::string::npos) << s;
    EXPECT_NE(s.find(" IN IP4 192.168.1.2\r\n"), std::string::npos) << s;
    EXPECT_EQ(without_origin(s), "v=0\r\ns=GW-1\r\nc=IN IP4 192.168.1.2\r\nt=0 0\r\n"
                                 "m=audio 16000 RTP/AVP 8 101\r\n"
                                 "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                                 "a=fmtp:101 0-15\r\n");
}

TEST_F(CallSdp, WithoutAgentTextOriginAndSessionNameAreTev)
{
    std::string s = answer("m=audio 5000 RTP/AVP 0\r\n");
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix.
    EXPECT_EQ(s.rfind("v=0\r\no=TEV ", 0), 0u) << s;
    EXPECT_NE(s.find("s=TEV Session\r\n"), std::string::npos) << s;
}

TEST_F(CallSdp, OnlyTelephoneEventInCommonGivesNoAnswer)
{
    // Events alone cannot carry a call, so sharing just payload 101 counts as having no codec in
    // common.
    EXPECT_EQ(answer("m=audio 5000 RTP/AVP 18 101\r\na=rtpmap:101 telephone-event/8000\r\n"), "<none>");
}

TEST_F(CallSdp, NoCommonCodecGivesNoAnswer)
{
    EXPECT_EQ(answer("m=audio 5000 RTP/AVP 18\r\n"), "<none>");
}

// The codecs sit on the second audio line: that line carries the local
// port, the first one is declined.
TEST_F(CallSdp, MatchOnSecondMediaLineGetsTheLocalPort)
{
    std::string s = answer("m=audio 5000 RTP/AVP 18\r\nm=audio 5002 RTP/AVP 0\r\n");
    EXPECT_NE(s.find("m=audio 0 RTP/AVP"), std::string::npos) << s;
    EXPECT_NE(s.find("m=audio 16000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"), std::string::npos) << s;
    // The answer must keep the order of the offer's media lines, with the declined one, port 0,
    // still first.
    EXPECT_LT(s.find("m=audio 0 "), s.find("m=audio 16000 "));
}

TEST_F(CallSdp, VideoLinesAreDroppedFromTheAnswer)
{
    std::string s = answer("m=video 6000 RTP/AVP 34\r\nm=audio 5000 RTP/AVP 0\r\n");
    EXPECT_EQ(s.find("m=video"), std::string::npos) << s;
    EXPECT_NE(s.find("m=audio 16000 RTP/AVP 0\r\n"), std::string::npos) << s;
}

TEST_F(CallSdp, PacketTimeOfTheOfferIsTakenEvenWhenTheAnswerFails)
{
    // The offer's 30 ms goes into the global setting before the codecs turn out not to match. The
    // second offer names no packet time, so the 30 in its answer can only come from there.
    EXPECT_EQ(answer("m=audio 5000 RTP/AVP 18\r\na=ptime:30\r\n"), "<none>");
    EXPECT_EQ(gi_set_ptime, 30);
    std::string s = answer("m=audio 5000 RTP/AVP 0\r\n");
    EXPECT_NE(s.find("a=ptime:30\r\n"), std::string::npos) << s;
}

TEST_F(CallSdp, Rfc2833AddsTelephoneEventMapWhenTheAnswerHasNone)
{
    gi_outband_dtmf_type = 1;
    // The call's own payload type is used for the added map, 97 here, and not the 101 of the
    // line's codec list.
    c->rfc2833_pt = 97;
    std::string s = answer("m=audio 5000 RTP/AVP 0\r\n");
    EXPECT_NE(s.find("a=rtpmap:97 telephone-event/8000\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("a=fmtp:97 0-15\r\n"), std::string::npos) << s;
}

TEST_F(CallSdp, ImageOfferOnT38LineGetsT38Sdp)
{
    const std::string image = "m=image 7000 udptl t38\r\n";
    EXPECT_EQ(answer(image), "<none>"); // line without T.38: no audio to answer
    EXPECT_EQ(c->t38_flag, 0);
    // The same offer gives a different answer once the line allows T.38. The call's flag is raised
    // only when the T.38 SDP is really made.
    l->t38 = 1;
    std::string s = answer(image);
    EXPECT_EQ(without_origin(s),
              "v=0\r\ns=TEV Session\r\nc=IN IP4 192.168.1.2\r\nt=0 0\r\nm=image 16000 udptl t38\r\n");
    EXPECT_EQ(c->t38_flag, 1);
}

TEST_F(CallSdp, NoChannelGivesNoSdp)
{
    // The fake knows no session 9, so the call finds no local endpoint. Both kinds of SDP fail
    // then, and the T.38 flag must stay down.
    c->session_id = 9;
    EXPECT_EQ(answer("m=audio 5000 RTP/AVP 0\r\n"), "<none>");
    EXPECT_EQ(call_create_t38_sdp(c), nullptr);
    EXPECT_EQ(c->t38_flag, 0);
}

TEST_F(CallSdp, OpenMediaMakesSessionAndChannelCloseMediaEndsIt)
{
    call *in = call_create(l);
    EXPECT_EQ(call_open_media(in), 0);
    EXPECT_EQ(in->session_id, 3);
    EXPECT_EQ(in->channel_id, 1);
    EXPECT_EQ(gw.opened.channel_id, 1u);
    EXPECT_EQ(gw.opened.kind, 1u);
    EXPECT_EQ(gw.opened.mode, 3);
    // No RTP endpoint is known when the channel is opened; the request carries only the server's
    // address as remote RTCP.
    EXPECT_EQ(gw.opened.local_rtp, nullptr);
    EXPECT_EQ(gw.opened.remote_rtp, nullptr);
    EXPECT_EQ(gw.opened_rtcp.sin_addr.s_addr, ph.server_addr.sin_addr.s_addr);
    EXPECT_EQ(call_get_channel_info(in), &gw.ch);

    // The session is created before the channel, so a refused channel still leaves the call with a
    // session id.
    gw.open_result = -1;
    EXPECT_EQ(call_open_media(in), -1);
    EXPECT_EQ(in->session_id, 3); // stays for the caller to close

    EXPECT_EQ(call_close_media(in), 0);
    EXPECT_EQ(gw.last_closed, 3);
    EXPECT_EQ(in->session_id, -1);
    call_destroy(in);
    EXPECT_EQ(gw.sessions_closed, 1); // destroying never closes the session
}

} // namespace
