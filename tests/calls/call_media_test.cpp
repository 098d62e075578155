// Call media control against mgsim: what the gateway is told for a
// negotiated SDP (codec, packet size, endpoints, RFC 2833, T.38) and the
// switching and closing of the call's channel.
#include "media_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "agent_support.h"
#include "gw_paths.h"
#include "resolv.h"

namespace {

using CallMedia = MediaTest;

// The last record of the gateway containing what, or "".
std::string last(const std::vector<std::string> &records, const std::string &what)
{
    // Walking from the newest record back lets a test that repeats an operation see its latest
    // effect. The empty string doubles as proof that nothing was sent, so several tests compare
    // with "".
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->find(what) != std::string::npos)
            return *it;
    return "";
}

// Text after "key=" up to the next blank.
std::string field(const std::string &rec, const std::string &key)
{
    // The blank in front keeps a key from matching the tail of a longer word. The 2 added below
    // covers that blank and the equals sign. For the last field of a record the second find gives
    // npos, and substr then simply runs to the end of the text.
    size_t at = rec.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return rec.substr(at, rec.find(' ', at) - at);
}

// The opening request carries no codec and no RTP endpoints yet, shown as "-"; only the server's
// address goes along as remote RTCP. The second half goes through the refusals, where each
// function must return -1 instead of following a null line or client.
TEST_F(CallMedia, OpenAsksForChannelOneWithTheServerAsRtcp)
{
    start({"ulaw"});
    std::string rec = last(sim_.records(), "open-channel");
    EXPECT_NE(rec.find("id=1 kind=1 mode=3 fmt=- lrtp=- lrtcp=- rrtp=- rrtcp=198.51.100.7:5060"), std::string::npos)
        << rec;
    EXPECT_EQ(c_.channel_id, 1);
    // Session ids start at 0, so 0 is a real session and only a negative id means none.
    EXPECT_GE(c_.session_id, 0);

    // Without a line, or a line without a client, nothing opens.
    call lone;
    call_init(&lone, nullptr);
    EXPECT_EQ(phone_open_media(&ph_, &lone), -1);
    EXPECT_EQ(phone_set_channel_info(&ph_, &lone), -1);
    EXPECT_EQ(phone_init_media(&ph_, &lone, 1, 0), -1);
    EXPECT_EQ(phone_enable_media(&ph_, &lone), -1);
    EXPECT_EQ(phone_close_media(&ph_, &lone), -1);
    EXPECT_EQ(phone_open_media(&ph_, nullptr), -1);
    call_destroy(&lone);
    // The client is taken off the line only for these two checks. The saved pointer puts it back,
    // so that the fixture ends with the line it had set up.
    mgcli *mg = l_->mgcli;
    l_->mgcli = nullptr;
    call other;
    call_init(&other, l_);
    EXPECT_EQ(phone_open_media(&ph_, &other), -1);
    EXPECT_EQ(phone_enable_media(&ph_, &other), -1);
    call_destroy(&other);
    l_->mgcli = mg;
}

// The open call holds session 0, so a fresh record whose id was merely zeroed would close that
// session. call_init sets -1 to prevent this, and the last check looks the session up again after
// the close.
TEST_F(CallMedia, ClosingACallThatNeverOpenedLeavesOtherSessionsAlone)
{
    start({"ulaw"});
    ASSERT_EQ(c_.session_id, 0);
    call fresh;
    call_init(&fresh, l_);
    EXPECT_EQ(fresh.session_id, -1);
    phone_close_media(&ph_, &fresh);
    call_destroy(&fresh);
    EXPECT_NE(mgcli_get_session(l_->mgcli, c_.session_id), nullptr);
}

TEST_F(CallMedia, CodecAndPacketSizeFromTheRemoteSdp)
{
    // The last two numbers of an expected fmt are the frames per packet and the frame length in
    // ms. The packet time is divided by the frame length and rounded up: 25 ms of G.729 gives
    // 25/10, so 3 frames, and 20 ms of G.723 gives 20/30, so 1 frame. The huge value ends as 6554
    // frames of 10 ms, which fits a limit of 65535 ms. Without a usable packet time the frame
    // count is 0.
    struct Case {
        const char *name;
        std::vector<std::string> formats;
        const char *media;
        const char *fmt; // as the gateway recorded it, or null: the set fails
    } cases[] = {
        {"static payloads, first the gateway knows", {"g729a", "ulaw"},
         "m=audio 5000 RTP/AVP 18 0\r\na=ptime:20\r\n", "g729a/18/0/8000/10/0/2/10"},
        {"dynamic payload mapped by rtpmap", {"ulaw"}, "m=audio 5000 RTP/AVP 97\r\na=rtpmap:97 PCMU/8000\r\n",
         "ulaw/0/0/8000/8/0/0/1"},
        {"rtpmap in lower case with channels", {"alaw"},
         "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 pcma/8000/1\r\na=ptime:20\r\n", "alaw/8/0/8000/8/0/20/1"},
        {"G.729 rounds 25 ms up to 3 frames", {"g729"}, "m=audio 5000 RTP/AVP 18\r\na=ptime:25\r\n",
         "g729/18/0/8000/10/0/3/10"},
        {"G.723 with 20 ms gets one frame", {"g7231"}, "m=audio 5000 RTP/AVP 4\r\na=ptime:20\r\n",
         "g7231/4/0/8000/24/0/1/30"},
        {"huge packet time kept at the largest", {"g729"},
         "m=audio 5000 RTP/AVP 18\r\na=ptime:99999999999999999999\r\n", "g729/18/0/8000/10/0/6554/10"},
        {"negative packet time reads none", {"ulaw"}, "m=audio 5000 RTP/AVP 0\r\na=ptime:-20\r\n",
         "ulaw/0/0/8000/8/0/0/1"},
        {"video first, then audio", {"ulaw"}, "m=video 6000 RTP/AVP 0\r\nm=audio 5000 RTP/AVP 0\r\n",
         "ulaw/0/0/8000/8/0/0/1"},
        {"text payloads are no payload type", {"ulaw"}, "m=audio 5000 RTP/AVP abc 0\r\n",
         "ulaw/0/0/8000/8/0/0/1"},
        {"known to the map but not announced by the gateway", {"ulaw"}, "m=audio 5000 RTP/AVP 18\r\n", nullptr},
        {"nothing the map knows", {"ulaw"}, "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n", nullptr},
    };
    start({"ulaw"});
    for (const Case &k : cases) {
        // The line's codec list as if the gateway had announced these.
        mg_map_clear(false);
        // The vector gets its full size here, before addresses of its elements go into
        // dev.formats; growing it later would move the elements and leave those pointers dangling.
        // The names point into the strings of the case table, which outlives the loop.
        std::vector<media_fmt> fmts(k.formats.size());
        device_info dev{};
        dev.kind = "audio";
        for (size_t i = 0; i < fmts.size(); i++) {
            fmts[i].name = const_cast<char *>(k.formats[i].c_str());
            dev.formats[i] = &fmts[i];
        }
        dev.format_count = static_cast<int>(fmts.size());
        const device_info *devs[1] = {&dev};
        ASSERT_EQ(media_codec_list_build(l_->rfc3264, devs, 1), 0);
        // The call holds both descriptions by pointer, so the ones of the previous round are freed
        // before new ones take their place.
        sdp_message_free(c_.local_sdp);
        sdp_message_free(c_.remote_sdp);
        c_.local_sdp = line_create_sdp(l_);
        c_.remote_sdp = parse(offer(k.media));
        ASSERT_TRUE(c_.remote_sdp) << k.name;
        // The mark is set just before the request, so since(from) holds only this round's records.
        // Without it a case that must send nothing would find the setting of an earlier case.
        size_t from = mark();
        int r = phone_set_channel_info(&ph_, &c_);
        // mode=3 picks the codec setting; an RFC 2833 update is also a set-channel request, but
        // with mode=0.
        std::string rec = last(since(from), "set-channel 1 id=1 kind=1 mode=3");
        if (!k.fmt) {
            EXPECT_EQ(r, -1) << k.name;
            EXPECT_EQ(rec, "") << k.name;
            continue;
        }
        EXPECT_EQ(r, 0) << k.name;
        EXPECT_EQ(field(rec, "fmt"), k.fmt) << k.name << ": " << rec;
    }
}

TEST_F(CallMedia, EndpointsFromSessionAndMediaLevel)
{
    start({"ulaw"});
    c_.local_sdp = line_create_sdp(l_);
    // The remote RTCP port is the RTP port plus one in 16 bits, so 65535 + 1 becomes 0. A c= line
    // within the media replaces the session's address, and with neither the address is 0.0.0.0.
    // The request still succeeds in each row, even for the declined stream with port 0.
    struct Case {
        const char *name;
        std::string sdp;
        const char *rrtp, *rrtcp;
    } cases[] = {
        {"session level", offer("m=audio 5000 RTP/AVP 0\r\n"), "192.0.2.1:5000", "192.0.2.1:5001"},
        {"media level wins", offer("m=audio 5002 RTP/AVP 0\r\nc=IN IP4 192.0.2.9\r\n"), "192.0.2.9:5002",
         "192.0.2.9:5003"},
        {"the first audio media", offer("m=audio 7000 RTP/AVP 0\r\nm=audio 8000 RTP/AVP 0\r\n"), "192.0.2.1:7000",
         "192.0.2.1:7001"},
        {"RTCP port wraps", offer("m=audio 65535 RTP/AVP 0\r\n"), "192.0.2.1:65535", "192.0.2.1:0"},
        {"no c= at all", offer("m=audio 5000 RTP/AVP 0\r\n", ""), "0.0.0.0:5000", "0.0.0.0:5001"},
        {"declined stream keeps port 0", offer("m=audio 0 RTP/AVP 0\r\n"), "192.0.2.1:0", "192.0.2.1:1"},
    };
    for (const Case &k : cases) {
        // Only the remote side changes between rounds. The local endpoints come from the local SDP
        // built once above, which is why the same two are expected for each case.
        sdp_message_free(c_.remote_sdp);
        c_.remote_sdp = parse(k.sdp);
        ASSERT_TRUE(c_.remote_sdp) << k.name;
        size_t from = mark();
        ASSERT_EQ(phone_set_channel_info(&ph_, &c_), 0) << k.name;
        std::string rec = last(since(from), "mode=3");
        EXPECT_EQ(field(rec, "rrtp"), k.rrtp) << k.name;
        EXPECT_EQ(field(rec, "rrtcp"), k.rrtcp) << k.name;
        EXPECT_EQ(field(rec, "lrtp"), "127.0.0.1:10000") << k.name;
        EXPECT_EQ(field(rec, "lrtcp"), "127.0.0.1:10001") << k.name;
    }
    // Without a local SDP the local endpoints are unknown: nothing is sent.
    sdp_message_free(c_.local_sdp);
    // Clearing the pointer after the free matters twice: the next request must see a missing SDP,
    // and later cleanup must not free the old one again.
    c_.local_sdp = nullptr;
    size_t from = mark();
    EXPECT_EQ(phone_set_channel_info(&ph_, &c_), -1);
    EXPECT_EQ(last(since(from), "set-channel"), "");
    sdp_message_free(c_.remote_sdp);
    c_.remote_sdp = nullptr;
    EXPECT_EQ(phone_set_channel_info(&ph_, &c_), -1);
}

TEST_F(CallMedia, HostNamesFallBackToTheAccountsProxy)
{
    // An address in dotted form is taken as it is, so this works without an account to fall back
    // to.
    sockaddr_in sin{};
    sdp_c_addr_resolver(&ph_, "192.0.2.4", &sin, nullptr);
    EXPECT_EQ(sin.sin_addr.s_addr, inet_addr("192.0.2.4"));
    // The proxy's address stands in for a host name that cannot be resolved, with the port after
    // the colon left out. sin is zeroed before each of the two name lookups, so an address from
    // the previous step cannot pass for a result.
    alias *a = alias_create(nullptr);
    a->proxy = strdup("203.0.113.5:5060");
    sin = sockaddr_in{};
    // No resolver in this phone: the name cannot be answered.
    sdp_c_addr_resolver(&ph_, "media.example.invalid", &sin, a);
    EXPECT_EQ(sin.sin_addr.s_addr, inet_addr("203.0.113.5"));
    free(a->proxy);
    a->proxy = strdup("proxy.example.invalid");
    sin = sockaddr_in{};
    // Neither the overlong host nor the proxy, itself a name here, can be resolved, so the address
    // stays 0.
    sdp_c_addr_resolver(&ph_, std::string(5000, 'x').c_str(), &sin, a);
    EXPECT_EQ(sin.sin_addr.s_addr, 0u);
    // A null host has no expected result; the call only has to return.
    sdp_c_addr_resolver(&ph_, nullptr, &sin, a);
    alias_destroy(a);
}

// A far end's SDP names a host that no nameserver answers: the media
// operation asks once and waits the lookup limit once.
TEST_F(CallMedia, SilentNameserverCostsOneLookupPerOperation)
{
    SilentNameserver ns(root_, &app_);
    app_.resolver = ns.resolver_of();
    ASSERT_TRUE(app_.resolver);

    start({"ulaw"});
    c_.local_sdp = line_create_sdp(l_);
    // The only c= line is at session level and names a host, so the RTP and the RTCP endpoint both
    // depend on the same lookup.
    c_.remote_sdp = parse(offer("m=audio 5000 RTP/AVP 0\r\n", "c=IN IP4 media.far.invalid\r\n"));
    size_t from = mark();
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(phone_init_media(&ph_, &c_, 1, 1), 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double seconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    // A lookup waits 5 s, so two of them would take 10 s and break the limit of 8 s, while a
    // single one leaves 3 s for a slow machine.
    EXPECT_LT(seconds, 8.0) << "one 5 s lookup, not one per address";
    EXPECT_EQ(ns.queries(), 1);
    // Unresolved, the endpoints stay unknown but are still sent.
    std::string rec = last(since(from), "set-channel");
    EXPECT_EQ(field(rec, "rrtp"), "0.0.0.0:5000") << rec;
    EXPECT_EQ(field(rec, "rrtcp"), "0.0.0.0:5001") << rec;
    // ns is local to this test and goes away before the fixture's app does, which would otherwise
    // keep a pointer to a resolver that no longer exists.
    app_.resolver = nullptr; // the nameserver's
}

TEST_F(CallMedia, Rfc2833PayloadOfTheFarEnd)
{
    start({"ulaw"});
    c_.local_sdp = line_create_sdp(l_);
    c_.remote_sdp = parse(offer("m=audio 5000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n"));
    size_t from = mark();
    // One call leads to two requests: the codec setting with mode=3, and a separate one with
    // mode=0 that carries just the payload type of telephone-event, 96 in this offer.
    ASSERT_EQ(phone_set_channel_info(&ph_, &c_), 0);
    std::string rec = last(since(from), "mode=0");
    EXPECT_NE(rec.find("id=1 kind=1 mode=0 fmt=rfc2833/96/0/0/0/0/0/0 lrtp=- lrtcp=- rrtp=- rrtcp=-"),
              std::string::npos)
        << rec;

    // Without telephone-event the update fails and the codec setting stands.
    sdp_message_free(c_.remote_sdp);
    c_.remote_sdp = parse(offer("m=audio 5000 RTP/AVP 0\r\n"));
    from = mark();
    EXPECT_EQ(phone_set_channel_info(&ph_, &c_), 0);
    // Called directly, the update reports the missing payload type, while phone_set_channel_info
    // above hides the same failure and returns 0.
    EXPECT_EQ(phone_set_rfc2833_channel_info(&ph_, &c_), -1);
    EXPECT_EQ(last(since(from), "mode=0"), "");
    EXPECT_NE(last(since(from), "mode=3"), "");
}

TEST_F(CallMedia, FirstSetUpEnablesUnlessTold)
{
    // The far end's order decides the codec: its SDP lists 18 before 0, so g729 is chosen although
    // ulaw is announced first here. With 20 ms and frames of 10 ms that makes 2 frames.
    start({"ulaw", "g729"});
    c_.remote_sdp = parse(offer("m=audio 5000 RTP/AVP 18 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                                "a=ptime:20\r\n"));
    // From an answer built now: no local endpoints.
    size_t from = mark();
    // The third argument tells whether the local endpoints are taken from the call's local SDP;
    // with 0 they go out as "-". A fourth argument of 1 leaves the channel without an enable
    // request.
    ASSERT_EQ(phone_init_media(&ph_, &c_, 0, 1), 0);
    std::vector<std::string> recs = since(from);
    std::string set = last(recs, "mode=3");
    EXPECT_EQ(field(set, "fmt"), "g729/18/0/8000/10/0/2/10") << set;
    EXPECT_EQ(field(set, "lrtp"), "-");
    EXPECT_EQ(field(set, "rrtp"), "192.0.2.1:5000");
    EXPECT_EQ(last(recs, "enable"), "");
    EXPECT_NE(last(recs, "rfc2833/101"), "");

    // From the local SDP, enabled.
    c_.local_sdp = line_create_local_sdp(l_, c_.remote_sdp);
    from = mark();
    ASSERT_EQ(phone_init_media(&ph_, &c_, 1, 0), 0);
    EXPECT_NE(last(since(from), "enable id=1 mode=1"), "");

    // A refused enable fails the set-up, without the RFC 2833 update.
    sim_.fault(MG_OP_ENABLE_CHANNEL, mgsim::Fault::Refuse, "no");
    from = mark();
    EXPECT_EQ(phone_init_media(&ph_, &c_, 1, 0), -1);
    EXPECT_EQ(last(since(from), "rfc2833"), "");
    sim_.clear_faults();
    sdp_message_free(c_.local_sdp);
    c_.local_sdp = nullptr;
    // With the third argument 1 the local SDP is required, so the set-up fails once it is gone.
    EXPECT_EQ(phone_init_media(&ph_, &c_, 1, 0), -1);
}

TEST_F(CallMedia, T38FromTheImageMedia)
{
    start({"ulaw"});
    c_.local_sdp = line_create_t38_sdp(l_);
    ASSERT_EQ(c_.t38_flag, 1);
    // The audio media and its port must be ignored: the endpoint comes from the image media and
    // its own c= line. Attribute names match in either case, and a leading zero makes a value
    // octal, so 072 is read as 7 * 8 + 2 = 58.
    c_.remote_sdp = parse(offer("m=audio 5000 RTP/AVP 0\r\n"
                                "m=image 5004 udptl t38\r\nc=IN IP4 192.0.2.8\r\n"
                                "a=T38FaxVersion:0x1\r\na=T38FaxMaxBuffer:200\r\na=t38faxmaxdatagram:072\r\n"
                                "a=T38FaxUdpEC:t38UDPFEC\r\na=T38FaxFillBitRemoval\r\n"
                                "a=T38FaxMaxBuffer:70000\r\n"));
    size_t from = mark();
    ASSERT_EQ(phone_set_t38_channel_info(&ph_, &c_, 1, 0), 0);
    std::string rec = last(since(from), "mode=3");
    // Later attributes win and keep their low 16 bits (70000 -> 4464).
    EXPECT_EQ(field(rec, "fmt"), "t38fax/1/1/1/4464/58/1/0") << rec;
    EXPECT_EQ(field(rec, "rrtp"), "192.0.2.8:5004");
    EXPECT_EQ(field(rec, "lrtp"), "127.0.0.1:10000");
    // Building the T.38 SDP raised the flag, and sending the setting clears it again.
    EXPECT_EQ(c_.t38_flag, 0);
    EXPECT_EQ(last(since(from), "enable"), "");

    // The set-up variant leaves out the local endpoints when its third argument is 0 and, with 0
    // as the fourth, also enables the channel, which the plain setting above did not do.
    from = mark();
    ASSERT_EQ(phone_init_t38_media(&ph_, &c_, 0, 0), 0);
    std::vector<std::string> recs = since(from);
    EXPECT_EQ(field(last(recs, "mode=3"), "fmt"), "t38fax/1/0/1/4464/58/1/0");
    EXPECT_EQ(field(last(recs, "mode=3"), "lrtp"), "-");
    EXPECT_NE(last(recs, "enable id=1 mode=1"), "");

    // No image media on the far side: no T.38.
    sdp_message_free(c_.remote_sdp);
    c_.remote_sdp = parse(offer("m=audio 5000 RTP/AVP 0\r\n"));
    EXPECT_EQ(phone_set_t38_channel_info(&ph_, &c_, 1, 0), -1);
    EXPECT_EQ(phone_init_t38_media(&ph_, &c_, 0, 1), -1);

    // Reading the format directly from an SDP without image media gives payload type 0 and no
    // name.
    t38_fmt f;
    get_t38_fmt_from_sdp(c_.remote_sdp, &f);
    EXPECT_EQ(f.payload_type, 0);
    EXPECT_EQ(f.name, nullptr);
}

TEST_F(CallMedia, SwitchingAndClosing)
{
    start({"ulaw"});
    // Four calls make five requests, because entering conference mode first switches the channel
    // off with mode=0 and then on with mode=2.
    size_t from = mark();
    EXPECT_EQ(phone_disable_media(&ph_, &c_), 0);
    EXPECT_EQ(phone_enable_media(&ph_, &c_), 0);
    EXPECT_EQ(phone_enable_media_conf(&ph_, &c_), 0);
    EXPECT_EQ(phone_close_channel(&ph_, &c_), 0);
    std::vector<std::string> recs = since(from);
    std::vector<std::string> ops;
    // Each record is cut after its second blank, so that what is left begins with the name of the
    // operation and can be compared as a whole.
    for (const std::string &r : recs)
        if (r.find("enable") != std::string::npos || r.find("close-channel") != std::string::npos)
            ops.push_back(r.substr(r.find(' ', r.find(' ') + 1) + 1));
    EXPECT_EQ(ops, (std::vector<std::string>{"enable id=1 mode=0", "enable id=1 mode=1", "enable id=1 mode=0",
                                             "enable id=1 mode=2", "close-channel id=1"}));
    EXPECT_EQ(phone_close_media(&ph_, &c_), 0);
    // Closing resets the id to -1, and that is what makes the three requests below fail instead of
    // reaching a session that no longer exists.
    EXPECT_EQ(c_.session_id, -1);
    // The session is gone: further requests fail.
    EXPECT_EQ(phone_enable_media(&ph_, &c_), -1);
    EXPECT_EQ(phone_disable_media(&ph_, &c_), -1);
    EXPECT_EQ(phone_close_channel(&ph_, &c_), -1);
}

} // namespace

namespace {

// The crypt setters run before the gateway is told a channel's settings.
TEST_F(CallMedia, CryptAttributesGoBeforeTheChannelRequest)
{
    start({"ulaw"});
    // The switch is global to the process, so its old value is put back below. The checks in
    // between are EXPECTs, which do not leave the test early and skip that step.
    int saved = gi_n2c_crypt;
    gi_n2c_crypt = 1;
    c_.local_sdp = line_create_sdp(l_);
    c_.remote_sdp = parse(offer("m=audio 5000 RTP/AVP 0\r\n"));
    size_t from = mark();
    EXPECT_EQ(phone_set_channel_info(&ph_, &c_), 0);
    EXPECT_EQ(phone_enable_media(&ph_, &c_), 0);
    EXPECT_EQ(phone_disable_media(&ph_, &c_), 0); // switching off needs no crypt
    gi_n2c_crypt = saved;
    // The outer loop runs over the records, so kinds keeps the order in which the gateway got
    // them. The offer has no telephone-event, so no RFC 2833 update adds a second set-channel.
    std::vector<std::string> kinds;
    for (const std::string &r : since(from))
        for (const char *k : {"attr crypt=N2C", "set-channel", "enable id=1 mode=1", "enable id=1 mode=0"})
            if (r.find(k) != std::string::npos)
                kinds.push_back(k);
    EXPECT_EQ(kinds, (std::vector<std::string>{"attr crypt=N2C", "set-channel", "attr crypt=N2C",
                                               "enable id=1 mode=1", "enable id=1 mode=0"}));
}

// A channel the gateway refuses leaves the session for the caller to
// close; destroying a call never closes it.
TEST_F(CallMedia, RefusedChannelLeavesTheSessionOpen)
{
    start({"ulaw"});
    // Only opening the channel is refused. The session is made before that, which is why the call
    // has a valid id although the open fails.
    sim_.fault(MG_OP_OPEN_CHANNEL, mgsim::Fault::Refuse, "no");
    call *in = call_create(l_);
    ASSERT_TRUE(in);
    EXPECT_EQ(phone_open_media(&ph_, in), -1);
    EXPECT_GE(in->session_id, 0);
    // The id is copied because the call record is destroyed next, while the session lives on at
    // the gateway.
    const int session = in->session_id;
    const int conns = sim_.connections();
    call_destroy(in);
    EXPECT_EQ(sim_.connections(), conns);
    sim_.clear_faults();
    // A new record takes over the id left behind. That it can be closed through this record proves
    // that destroying the first one had not ended the session.
    call again;
    call_init(&again, l_);
    again.session_id = session;
    EXPECT_EQ(phone_close_media(&ph_, &again), 0);
    EXPECT_EQ(again.session_id, -1);
    EXPECT_TRUE(sim_.wait_for("closed", 2000));
    call_destroy(&again);
}

} // namespace
