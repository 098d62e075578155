// The line's codec list and the SDP it writes: offers, T.38 and hold
// offers, answers to received offers, and the small readers.
#include "media_fixture.h"

#include <string.h>

#include "gw_clock.h"
#include "syscfg.h"

namespace {

using LocalSdp = MediaTest;

// The expected session part as MediaTest::text() gives it, with the two numbers after the o= user
// name turned into T. The raw text of an SDP would not compare equal to it.
const char kSession[] =
    "v=0\r\n"
    "o=TEV T T IN IP4 127.0.0.1\r\n"
    "s=TEV Session\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n";

// The codec list of the line, one "pt name" per entry.
std::vector<std::string> codecs(osip_rfc3264 *ctx)
{
    std::vector<std::string> out;
    for (int i = 0; osip_rfc3264_endof_media(ctx, i) == 0; i++) {
        sdp_media *m = osip_rfc3264_get(ctx, i);
        // Takes the first attribute and first payload, so an entry needs at least one of each.
        // Payload "18" and rtpmap value "18 G729/8000" join to "18 18 G729/8000", which is why the
        // number shows twice.
        auto *a = static_cast<sdp_attribute *>(osip_list_get(m->a_attributes, 0));
        out.push_back(std::string(m->m_media) + " " + m->m_proto + " " +
                      static_cast<const char *>(osip_list_get(m->m_payloads, 0)) + " " + a->a_att_value);
    }
    return out;
}

// Five formats give four rows: g729ab and g729 share payload type 18 and make one row, opus makes
// none, and telephone-event comes last with the 101 that SetUp put in gi_dtmf_pt.
TEST_F(LocalSdp, CodecListFromGatewayOffersEachRowOnceThenTelephoneEvent)
{
    start({"g729ab", "g729", "ulaw", "g7231", "opus"});
    EXPECT_EQ(codecs(l_->rfc3264),
              (std::vector<std::string>{"audio RTP/AVP 18 18 G729/8000", "audio RTP/AVP 0 0 PCMU/8000",
                                        "audio RTP/AVP 4 4 G723/8000",
                                        "audio RTP/AVP 101 101 telephone-event/8000"}));
    // Of the two formats for payload type 18, the map keeps the name the gateway gave first.
    EXPECT_STREQ(find_mg_item_by_pt(18)->exact_name, "g729ab");

    // Without RFC 2833 there is no telephone-event; a rebuild replaces the list.
    gi_outband_dtmf_type = 0;
    ASSERT_EQ(line_media_init(l_), 0);
    // Rows 18, 0 and 4 are left. A rebuild that appended to the four old rows would give seven.
    EXPECT_EQ(codecs(l_->rfc3264).size(), 3u);
}

// The payloads follow the gateway's order, with g729ab and g729 sharing 18. Writing, parsing and
// writing again must give the same text, so the parser loses nothing of the offer.
TEST_F(LocalSdp, OfferTextParsesBack)
{
    start({"ulaw", "g729ab", "g729", "alaw"});
    gi_set_ptime = 20;
    sdp_message *o = line_create_sdp(l_);
    ASSERT_TRUE(o);
    const std::string want = std::string(kSession) +
                             "m=audio 10000 RTP/AVP 0 18 8 101\r\n"
                             "a=rtpmap:0 PCMU/8000\r\n"
                             "a=rtpmap:18 G729/8000\r\n"
                             "a=rtpmap:8 PCMA/8000\r\n"
                             "a=rtpmap:101 telephone-event/8000\r\n"
                             "a=fmtp:101 0-15\r\n"
                             "a=ptime:20\r\n";
    EXPECT_EQ(text(o), want);
    sdp_message *back = parse(text(o));
    ASSERT_TRUE(back);
    EXPECT_EQ(text(back), want);
    EXPECT_STREQ(sdp_message_m_port_get(back, 0), "10000");
    sdp_message_free(back);
    sdp_message_free(o);

    // No packet time: no ptime line; the same for a given call, which never
    // carries the key line.
    gi_set_ptime = 0;
    // Switched on so that the missing k= line means something: with this option line_create_sdp
    // does write one, as AgentTextAndFastCryptKey shows.
    gi_fast_crypt = 1;
    o = line_create_sdp_with_call(l_, &c_);
    ASSERT_TRUE(o);
    EXPECT_EQ(text(o).find("a=ptime"), std::string::npos);
    EXPECT_EQ(text(o).find("k="), std::string::npos);
    sdp_message_free(o);
}

// The user agent names the session. A user name in o= may not hold a space, so "ACME GW" becomes
// ACME_GW there, while s= keeps the space. The k= line has to stand before the a= lines of its
// media.
TEST_F(LocalSdp, AgentTextAndFastCryptKey)
{
    start({"ulaw"});
    ph_.user_agent = strdup("ACME GW");
    gi_fast_crypt = 1;
    sdp_message *o = line_create_sdp(l_);
    ASSERT_TRUE(o);
    EXPECT_EQ(text(o), "v=0\r\n"
                       "o=ACME_GW T T IN IP4 127.0.0.1\r\n"
                       "s=ACME GW\r\n"
                       "c=IN IP4 127.0.0.1\r\n"
                       "t=0 0\r\n"
                       "m=audio 10000 RTP/AVP 0 101\r\n"
                       "k=V-EZoduz\r\n"
                       "a=rtpmap:0 PCMU/8000\r\n"
                       "a=rtpmap:101 telephone-event/8000\r\n"
                       "a=fmtp:101 0-15\r\n");
    sdp_message_free(o);
}

TEST_F(LocalSdp, OfferNeedsACurrentCallWithAChannel)
{
    start({"ulaw"});
    call other;
    call_init(&other, l_); // never opened: no channel
    EXPECT_EQ(line_create_sdp_with_call(l_, &other), nullptr);
    // Only the line's pointer goes and c_ stays open, so the null results below come from the
    // missing current call and not from a closed channel.
    l_->current_call = nullptr;
    EXPECT_EQ(line_create_sdp(l_), nullptr);
    EXPECT_EQ(line_create_t38_sdp(l_), nullptr);
    EXPECT_EQ(line_create_local_sdp(l_, nullptr), nullptr);
    EXPECT_EQ(line_create_sdp(nullptr), nullptr);
    call_destroy(&other);
}

// The image line takes the place of the audio line on the same port 10000. Besides returning the
// SDP, the call marks c_ as T.38, a side effect a caller has to reckon with.
TEST_F(LocalSdp, T38OfferSetsTheCallsFlag)
{
    start({"ulaw"});
    gi_set_ptime = 20; // not for T.38
    sdp_message *o = line_create_t38_sdp(l_);
    ASSERT_TRUE(o);
    EXPECT_EQ(text(o), std::string(kSession) + "m=image 10000 udptl t38\r\n");
    EXPECT_EQ(c_.t38_flag, 1);
    sdp_message_free(o);
}

TEST_F(LocalSdp, HoldOfferVersionsAndDirection)
{
    start({"ulaw"});
    sdp_message *o = line_create_sdp(l_);
    ASSERT_TRUE(o);
    // The message owns this string and frees it through osip, so the old one is released with
    // osip_free and the new one comes from osip_strdup.
    osip_free(o->o_sess_version);
    o->o_sess_version = osip_strdup("5");
    sdp_message *h = line_create_hold_sdp(o);
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->o_sess_version, "6");
    EXPECT_STREQ(o->o_sess_version, "7");
    // Position -1 asks for the c= line of the session part, not for one under a media line.
    EXPECT_STREQ(sdp_message_c_addr_get(h, -1, 0), "0.0.0.0");
    EXPECT_STREQ(sdp_message_c_addr_get(o, -1, 0), "127.0.0.1");
    std::string t = text(h);
    EXPECT_NE(t.find("a=sendonly\r\n"), std::string::npos) << t;
    EXPECT_EQ(text(o).find("sendonly"), std::string::npos);
    sdp_message_free(h);

    // A version that is not a number starts again from 1, and a huge one
    // does not wrap.
    for (const char *bad : {"abc", "-3", "99999999999999999999999"}) {
        // Set afresh each round, because the round before left a valid 2 in the source. The bad
        // text counts as 0, so the copy gets 1 and the source 2.
        osip_free(o->o_sess_version);
        o->o_sess_version = osip_strdup(bad);
        h = line_create_hold_sdp(o);
        ASSERT_TRUE(h) << bad;
        EXPECT_STREQ(h->o_sess_version, "1") << bad;
        EXPECT_STREQ(o->o_sess_version, "2") << bad;
        sdp_message_free(h);
    }
    EXPECT_EQ(line_create_hold_sdp(nullptr), nullptr);
    sdp_message_free(o);
}

// The answer follows the order of the offer, not of the line. The line has 0 18 8 and the offer 8
// 18 3 101, so 8 18 101 remain: 0 was not offered and 3 is not on the line. The fmtp line is the
// line's own addition.
TEST_F(LocalSdp, AnswerKeepsCommonCodecsAndSetsThePacketTime)
{
    start({"ulaw", "g729", "alaw"});
    sdp_message *off = parse(offer("m=audio 5000 RTP/AVP 8 18 3 101\r\n"
                                   "a=rtpmap:101 telephone-event/8000\r\n"
                                   "a=ptime:30\r\n"));
    sdp_message *ans = line_create_local_sdp(l_, off);
    ASSERT_TRUE(ans);
    EXPECT_EQ(text(ans), std::string(kSession) +
                             "m=audio 10000 RTP/AVP 8 18 101\r\n"
                             "a=rtpmap:8 PCMA/8000\r\n"
                             "a=rtpmap:18 G729/8000\r\n"
                             "a=rtpmap:101 telephone-event/8000\r\n"
                             "a=fmtp:101 0-15\r\n"
                             "a=ptime:30\r\n");
    // SetUp left this at 0, so the 30 comes from the offer. Answering thus changes a process-wide
    // option, which TearDown puts back.
    EXPECT_EQ(gi_set_ptime, 30);
    sdp_message_free(ans);
    sdp_message_free(off);

    // Every later offer carries the peer's packet time.
    sdp_message *o = line_create_sdp(l_);
    EXPECT_NE(text(o).find("a=ptime:30\r\n"), std::string::npos);
    sdp_message_free(o);
}

// Telephone-event is no voice codec: an offer of 18 and 101 to a line with 0 and 8 has only 101 in
// common and gets no answer. A peer that sends a=sendonly is answered with a=recvonly.
TEST_F(LocalSdp, AnswerShapes)
{
    start({"ulaw", "alaw"});
    // An offer without telephone-event gets only its rtpmap (no payload):
    // the peer did not offer it, so it is not listed.
    struct Case {
        const char *name;
        std::string offer;
        const char *want; // the answer's media part, or null for no answer
    } cases[] = {
        {"video before audio", offer("m=video 6000 RTP/AVP 31\r\nm=audio 5000 RTP/AVP 0\r\n"),
         "m=audio 10000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=fmtp:101 0-15\r\n"},
        {"image before audio: the audio line gets the port",
         offer("m=image 6000 udptl t38\r\nm=audio 5000 RTP/AVP 8\r\n"),
         "m=image 0 udptl \r\nm=audio 10000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"},
        {"held by the peer", offer("m=audio 5000 RTP/AVP 0\r\na=sendonly\r\n"),
         "m=audio 10000 RTP/AVP 0\r\na=recvonly\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"},
        {"only telephone-event in common",
         offer("m=audio 5000 RTP/AVP 18 101\r\na=rtpmap:101 telephone-event/8000\r\n"), nullptr},
        {"nothing in common", offer("m=audio 5000 RTP/AVP 18 3\r\n"), nullptr},
        {"no audio", offer("m=video 6000 RTP/AVP 31\r\n"), nullptr},
        {"no media", offer(""), nullptr},
        {"codecs on the second audio line: it gets the port, the first is declined",
         offer("m=audio 5000 RTP/AVP 18\r\nm=audio 5002 RTP/AVP 0\r\n"),
         "m=audio 0 RTP/AVP \r\nm=audio 10000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"},
    };
    for (const Case &k : cases) {
        sdp_message *off = parse(k.offer);
        ASSERT_TRUE(off) << k.name;
        sdp_message *ans = line_create_local_sdp(l_, off);
        if (!k.want) {
            EXPECT_EQ(ans, nullptr) << k.name;
        } else {
            ASSERT_TRUE(ans) << k.name;
            EXPECT_EQ(text(ans), std::string(kSession) + k.want) << k.name;
            // A declined line such as "m=audio 0 RTP/AVP " ends in a space with no format after
            // it, and the parser must still be able to read it.
            sdp_message *back = parse(text(ans));
            EXPECT_TRUE(back) << k.name;
            sdp_message_free(back);
        }
        sdp_message_free(ans);
        sdp_message_free(off);
    }
}

// Each of these offers must still get an answer, and the size of that answer must follow the
// line's few codecs rather than the length of the offer.
TEST_F(LocalSdp, HostileOffersStayBounded)
{
    start({"ulaw", "alaw"});
    std::string many = "m=audio 5000 RTP/AVP";
    std::string maps;
    for (int i = 0; i < 300; i++) {
        // 300 is 2 * 128 + 44, so types 0 to 43 come three times and 44 to 127 twice, each with an
        // rtpmap that claims PCMU whatever its number.
        many += " " + std::to_string(i % 128);
        maps += "a=rtpmap:" + std::to_string(i % 128) + " PCMU/8000\r\n";
    }
    std::string huge_ptime = "a=ptime:" + std::string(400, '9') + "\r\n";
    // The last two offers pass an empty session_c and so have no c= line, and the third also has
    // port 0. Neither may stop the answer.
    for (const std::string &t : {offer(many + "\r\n" + maps), offer("m=audio 5000 RTP/AVP 0\r\n" + huge_ptime, ""),
                                 offer("m=audio 0 RTP/AVP 0\r\na=ptime:-40\r\n", "")}) {
        sdp_message *off = parse(t);
        ASSERT_TRUE(off);
        sdp_message *ans = line_create_local_sdp(l_, off);
        ASSERT_TRUE(ans);
        EXPECT_LE(osip_list_size(static_cast<sdp_media *>(osip_list_get(ans->m_medias, 0))->m_payloads), 4);
        sdp_message_free(ans);
        sdp_message_free(off);
    }
    // The huge packet time was kept at the largest frame count; the negative
    // one left it alone.
    EXPECT_EQ(gi_set_ptime, 65535);
}

// Without a usable value the packet time is 0 and the payload type -1. The latter cannot be 0,
// since 0 is a valid payload type, PCMU.
TEST_F(LocalSdp, Readers)
{
    struct Case {
        std::string sdp;
        int ptime, te;
    } cases[] = {
        {offer("m=audio 1 RTP/AVP 0\r\n"), 0, -1},
        {offer("m=video 1 RTP/AVP 96\r\na=ptime:40\r\na=rtpmap:96 telephone-event/8000\r\n"
               "m=audio 1 RTP/AVP 0 97\r\na=PTIME:30\r\na=ptime:20\r\na=rtpmap:97 telephone-event/8000\r\n"),
         30, 97},
        {offer("m=audio 1 RTP/AVP 0\r\nm=audio 2 RTP/AVP 96\r\na=ptime:10\r\na=rtpmap:96 telephone-event/8000\r\n"),
         10, 96},
        // A payload type outside 0..127 names no payload.
        {offer("m=audio 1 RTP/AVP 0\r\na=rtpmap:300 telephone-event/8000\r\na=rtpmap:x telephone-event/8000\r\n"),
         0, -1},
        {offer("m=audio 1 RTP/AVP 0\r\na=ptime:abc\r\n"), 0, -1},
    };
    // In the second row the video line's 40 and 96 are passed over, the upper-case PTIME counts,
    // and the first of the two audio packet times wins, 30 over 20. In the third the first audio
    // line has neither value, so the readers go on to the second.
    for (const Case &k : cases) {
        sdp_message *s = parse(k.sdp);
        ASSERT_TRUE(s);
        EXPECT_EQ(sdp_get_ptime(s), k.ptime) << k.sdp;
        EXPECT_EQ(get_sdp_payload_type(s, "audio"), k.te) << k.sdp;
        sdp_message_free(s);
    }
    EXPECT_EQ(sdp_get_ptime(nullptr), 0);
    EXPECT_EQ(get_sdp_payload_type(nullptr, "audio"), -1);
}

// The key reaches local when gi_fast_crypt is on and the peer's method is V-EZoduz. All three
// calls work on the same local, so the two that must leave it alone come first; a key already set
// would hide their failure.
TEST_F(LocalSdp, FastCryptKeyAnswersOnlyItsMethod)
{
    sdp_message *local = parse(offer("m=audio 1 RTP/AVP 0\r\n"));
    sdp_message *other = parse(offer("m=audio 1 RTP/AVP 0\r\nk=clear:abc\r\n"));
    sdp_message *fast = parse(offer("m=audio 1 RTP/AVP 0\r\nk=V-EZoduz\r\n"));
    sdp_set_acrypt_key(local, fast); // option off
    EXPECT_EQ(sdp_message_k_keytype_get(local, 0), nullptr);
    gi_fast_crypt = 1;
    sdp_set_acrypt_key(local, other);
    EXPECT_EQ(sdp_message_k_keytype_get(local, 0), nullptr);
    sdp_set_acrypt_key(local, fast);
    EXPECT_STREQ(sdp_message_k_keytype_get(local, 0), "V-EZoduz");
    // This k= line is a bare method name without a colon and data, so the key data stays null.
    EXPECT_EQ(sdp_message_k_keydata_get(local, 0), nullptr);
    for (sdp_message *s : {local, other, fast})
        sdp_message_free(s);
}

// With the id from alias_create the account gets 0 8 4 18 3, which does not follow the setting.
// With id 3 the setting decides: "g729, alaw : gsm" gives 18 8 3, so commas, colons and spaces all
// separate names. Both lists end with telephone-event.
TEST_F(LocalSdp, AccountCodecListFromItsPreference)
{
    // With --envcfg the key is the environment's, not the store's.
    struct Config {
        // Read when restore is built, so restore has to stand before parse_cmd sees --envcfg. The
        // destructor also runs when an ASSERT leaves the test early, so the setting does not reach
        // later tests.
        int type = gi_syscfg_type;
        ~Config()
        {
            gi_syscfg_type = type;
            unsetenv("P3_AUDIO_CODEC_PREFERENCE");
            syscfg_forget();
        }
    } restore;
    char prog[] = "sipagent", opt[] = "--envcfg";
    char *argv[] = {prog, opt, nullptr};
    cmd_options options;
    ASSERT_EQ(parse_cmd(2, argv, &options), 0);
    ASSERT_EQ(setenv("P3_AUDIO_CODEC_PREFERENCE", "g729, alaw : gsm", 1), 0);
    // A value that differs from the environment's: if it were the one read, account 3 would list 0
    // instead of 18 8 3.
    ASSERT_EQ(setsyscfg("P3_AUDIO_CODEC_PREFERENCE", "ulaw"), 0);
    alias *a = alias_create(nullptr);
    ASSERT_TRUE(a);
    ASSERT_EQ(alias_media_init(a), 0);
    EXPECT_EQ(codecs(a->codec),
              (std::vector<std::string>{"audio RTP/AVP 0 0 PCMU/8000", "audio RTP/AVP 8 8 PCMA/8000",
                                        "audio RTP/AVP 4 4 G723/8000", "audio RTP/AVP 18 18 G729/8000",
                                        "audio RTP/AVP 3 3 GSM/8000",
                                        "audio RTP/AVP 101 101 telephone-event/8000"}));
    // The same alias is initialised a second time, so the new list has to replace the old one, not
    // extend it.
    a->i_id = 3;
    ASSERT_EQ(alias_media_init(a), 0);
    EXPECT_EQ(codecs(a->codec),
              (std::vector<std::string>{"audio RTP/AVP 18 18 G729/8000", "audio RTP/AVP 8 8 PCMA/8000",
                                        "audio RTP/AVP 3 3 GSM/8000",
                                        "audio RTP/AVP 101 101 telephone-event/8000"}));

    // With --alias-codec a call of that account offers the account's list.
    start({"ulaw"});
    gi_alias_codec = 1;
    c_.call_alias = a;
    sdp_message *o = line_create_sdp(l_);
    // The line's own list holds only ulaw and would give "0 101", so these payloads can only come
    // from the call's account.
    EXPECT_NE(text(o).find("m=audio 10000 RTP/AVP 18 8 3 101\r\n"), std::string::npos) << text(o);
    sdp_message_free(o);
    // The call must let go of the account before alias_destroy, because TearDown still destroys c_
    // and would otherwise find a dangling pointer in it.
    c_.call_alias = nullptr;
    alias_destroy(a);
}

// The answer of a given call (an incoming INVITE, which need not be the
// line's current call): the peer's telephone-event payload, T.38 on a T.38
// line, and the offer's packet time even when nothing matches.
TEST_F(LocalSdp, AnswerOfAGivenCall)
{
    start({"ulaw", "alaw"});
    l_->current_call = nullptr;
    // The call's 97 must win over the 101 in gi_dtmf_pt. The offer names no telephone-event, so 97
    // appears in the rtpmap and fmtp lines but not in the m= line.
    c_.rfc2833_pt = 97;
    sdp_message *off = parse(offer("m=audio 5000 RTP/AVP 0\r\n"));
    sdp_message *ans = call_create_local_sdp(&c_, off);
    EXPECT_EQ(text(ans), std::string(kSession) +
                             "m=audio 10000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                             "a=rtpmap:97 telephone-event/8000\r\na=fmtp:97 0-15\r\n");
    sdp_message_free(ans);
    sdp_message_free(off);

    off = parse(offer("m=audio 5000 RTP/AVP 18\r\na=ptime:30\r\n"));
    EXPECT_EQ(call_create_local_sdp(&c_, off), nullptr);
    // A refused offer still changes the packet time, so a null answer does not mean that nothing
    // happened.
    EXPECT_EQ(gi_set_ptime, 30);
    sdp_message_free(off);

    // An image offer: no audio to answer on a line without T.38, the T.38
    // SDP on a T.38 line.
    off = parse(offer("m=image 7000 udptl t38\r\n"));
    EXPECT_EQ(is_t38(l_, off), 0);
    EXPECT_EQ(call_create_local_sdp(&c_, off), nullptr);
    // The refusal must leave the flag at 0, so that the 1 below can be put down to the T.38
    // answer.
    EXPECT_EQ(c_.t38_flag, 0);
    l_->t38 = 1;
    // The same offer gave 0 before, so is_t38 needs both the image line and the line's own t38
    // setting.
    EXPECT_EQ(is_t38(l_, off), 1);
    ans = call_create_local_sdp(&c_, off);
    EXPECT_EQ(text(ans), std::string(kSession) + "m=image 10000 udptl t38\r\n");
    EXPECT_EQ(c_.t38_flag, 1);
    sdp_message_free(ans);
    sdp_message_free(off);
    EXPECT_EQ(call_create_local_sdp(nullptr, nullptr), nullptr);
}

// A call without a channel on the gateway gets no SDP of any kind.
TEST_F(LocalSdp, NoChannelGivesNoSdp)
{
    start({"ulaw"});
    call other;
    call_init(&other, l_);
    // Here the ids are filled in but phone_open_media never ran for this call, so the gateway has
    // nothing under them. Having ids is not enough to get an SDP.
    other.session_id = 99;
    other.channel_id = 1;
    sdp_message *off = parse(offer("m=audio 5000 RTP/AVP 0\r\n"));
    EXPECT_EQ(call_create_local_sdp(&other, off), nullptr);
    EXPECT_EQ(call_create_t38_sdp(&other), nullptr);
    // A failed T.38 SDP must not leave the call marked as T.38.
    EXPECT_EQ(other.t38_flag, 0);
    l_->current_call = &other;
    EXPECT_EQ(line_create_local_sdp(l_, off), nullptr);
    // Put back before call_destroy ends other, or the line would keep a pointer to a destroyed
    // object on the stack.
    l_->current_call = &c_;
    sdp_message_free(off);
    call_destroy(&other);
}

// The line's own way to its gateway: the liveness connection, then the
// client, the gateway's description and from it the codec list.
TEST_F(LocalSdp, LineConnectingToItsGatewayBuildsItsCodecList)
{
    // start() is left out because it creates the client and the codec list by hand, which the line
    // has to do by itself here.
    sim_.set_formats({"alaw", "g729"});
    ASSERT_EQ(sim_.listen_unix(path_), 0);
    sim_.start();
    ASSERT_EQ(line_set_config(l_, 1, nullptr, nullptr, path_.c_str(), 0), 0);
    EXPECT_TRUE(codecs(l_->rfc3264).empty());
    // Faked before line_connect_mg, so a timer set while connecting counts from 1000. Advancing to
    // 2001 then makes it due without waiting, and ktimer_run carries the connection on.
    gw_clock_fake(1000);
    ASSERT_EQ(line_connect_mg(l_), 0);
    gw_clock_advance(1001);
    ktimer_run(&app_.timers);
    EXPECT_GE(l_->mg_fd, 0);
    ASSERT_TRUE(l_->mgcli);
    EXPECT_EQ(codecs(l_->rfc3264),
              (std::vector<std::string>{"audio RTP/AVP 8 8 PCMA/8000", "audio RTP/AVP 18 18 G729/8000",
                                        "audio RTP/AVP 101 101 telephone-event/8000"}));
    // The line goes while the app's sockets and timers still exist. With l_ null, TearDown skips
    // both line_destroy and call_destroy, and c_ was never initialised here.
    line_destroy(l_);
    l_ = nullptr;
    klist_destroy(&app_.socks);
    ktimer_destroy(&app_.timers);
    gw_clock_real();
}

} // namespace
