// The media crypt setters against the gateway stand-in: which attributes
// reach the call's session, with which values and in which order.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gw_paths.h"
#include "mgsim.h"
#include "sipagent.h"
#include "test_support.h"

namespace {

sdp_message *parse_sdp(const std::string &text)
{
    sdp_message *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0)
        return nullptr;
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

// Stops after the t= line, so a test can append either a k= line for the session or the first m=
// line.
const char kSdpHead[] = "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n";

class MediaCryptTest : public GwRootTest {
protected:
    void SetUp() override
    {
        gi_fast_crypt = gi_vos_crypt = gi_n2c_crypt = 0;
        root_.mkdir("/tmp");
        char buf[256];
        ASSERT_EQ(gw_pathf(buf, sizeof buf, GW_PATH_MG_FMT, 0), 0);
        mgcli_set_timeout(2000);
        ASSERT_EQ(sim_.listen_unix(buf), 0);
        sim_.start();
        c_ = create_mgcli(buf);
        ASSERT_TRUE(c_);
        ses_ = mg_create_session(c_, 0);
        ASSERT_GE(ses_, 0);
    }
    void TearDown() override
    {
        if (c_)
            c_->ops->release(c_);
        sim_.stop();
        mgcli_set_timeout(MG_DEFAULT_TIMEOUT_MS);
        gi_fast_crypt = gi_vos_crypt = gi_n2c_crypt = 0;
    }
    // The attribute lines the stand-in recorded so far.
    std::vector<std::string> attrs()
    {
        // Looks only at records from mark_ on, which lets a loop move the mark and see just its
        // own requests. The text in front of "attr" is cut off.
        std::vector<std::string> out;
        std::vector<std::string> recs = sim_.records();
        for (size_t i = mark_; i < recs.size(); ++i)
            if (recs[i].find(" attr ") != std::string::npos)
                out.push_back(recs[i].substr(recs[i].find(" attr ") + 1));
        return out;
    }

    mgsim::Sim sim_;
    mgcli *c_ = nullptr;
    int ses_ = -1;
    size_t mark_ = 0;
};

TEST_F(MediaCryptTest, NothingIsSentWhileTheOptionsAreOff)
{
    sdp_message *sdp = parse_sdp(std::string(kSdpHead) + "m=audio 4000 RTP/AVP 0\r\nk=V-EZoduz\r\n");
    ASSERT_TRUE(sdp);
    // The SDP does carry a matching k= line, so only the option being off can keep the request
    // back.
    EXPECT_EQ(fast_crypt_set_session_attr(c_, ses_, sdp), 0);
    EXPECT_EQ(vos_crypt_set_session_attr(c_, ses_, 7), 0);
    EXPECT_EQ(n2c_crypt_set_session_attr(c_, ses_), 0);
    sdp_message_free(sdp);
    EXPECT_TRUE(attrs().empty());
}

TEST_F(MediaCryptTest, FastModeFollowsTheKeyMethodOfTheFirstMedia)
{
    gi_fast_crypt = 1;
    struct Case {
        const char *what;
        std::string sdp;
        bool sent;
        const char *value;
    } cases[] = {
        {"the method", "m=audio 4000 RTP/AVP 0\r\nk=V-EZoduz\r\n", true, "V-EZoduz"},
        {"another method", "m=audio 4000 RTP/AVP 0\r\nk=clear:abc\r\n", true, ""},
        {"a longer name", "m=audio 4000 RTP/AVP 0\r\nk=V-EZoduzX\r\n", true, ""},
        {"no k= line", "m=audio 4000 RTP/AVP 0\r\n", false, nullptr},
        {"k= of the session only", "k=V-EZoduz\r\nm=audio 4000 RTP/AVP 0\r\n", false, nullptr},
        {"k= of the second media only",
         "m=audio 4000 RTP/AVP 0\r\nm=image 4002 udptl t38\r\nk=V-EZoduz\r\n", false, nullptr},
        {"no media", "", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mark_ = sim_.records().size();
        sdp_message *sdp = parse_sdp(kSdpHead + c.sdp);
        ASSERT_TRUE(sdp);
        // The result is 0 whether or not something was sent, so only the records tell the cases
        // apart. Any k= line in the first media leads to a request, even with another method; a k=
        // line elsewhere does not.
        EXPECT_EQ(fast_crypt_set_session_attr(c_, ses_, sdp), 0);
        sdp_message_free(sdp);
        std::vector<std::string> got = attrs();
        if (c.sent) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], std::string("attr crypt=") + c.value);
            EXPECT_EQ(sim_.attrs(2)["crypt"], c.value);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    // A call without a remote SDP.
    mark_ = sim_.records().size();
    EXPECT_EQ(fast_crypt_set_session_attr(c_, ses_, nullptr), 0);
    EXPECT_TRUE(attrs().empty());
}

TEST_F(MediaCryptTest, VosModeSendsTheCallKeyThenTheMethod)
{
    gi_vos_crypt = 1;
    const int keys[] = {0, 7, 49, -3, 2147483647};
    for (int key : keys) {
        SCOPED_TRACE(key);
        mark_ = sim_.records().size();
        EXPECT_EQ(vos_crypt_set_session_attr(c_, ses_, key), 0);
        std::string k = std::to_string(key);
        // The record shows the length of the call key instead of its text: 7 gives <1>, -3 gives
        // <2> and 2147483647 gives <10>. The value itself is checked through the stored
        // attributes.
        std::vector<std::string> want = {"attr callReferenceValue=<" + std::to_string(k.size()) + ">",
                                         "attr crypt=VOS2000"};
        EXPECT_EQ(attrs(), want);
        EXPECT_EQ(sim_.attrs(2)["callReferenceValue"], k);
    }
}

TEST_F(MediaCryptTest, N2cModeNamesItsMethod)
{
    gi_n2c_crypt = 1;
    EXPECT_EQ(n2c_crypt_set_session_attr(c_, ses_), 0);
    EXPECT_EQ(attrs(), std::vector<std::string>{"attr crypt=N2C"});
}

TEST_F(MediaCryptTest, AllModesOnInTheOrderOfAMediaOperation)
{
    // All three modes write the same crypt attribute, so the call order decides which value
    // arrives last, here N2C.
    gi_fast_crypt = gi_vos_crypt = gi_n2c_crypt = 1;
    sdp_message *sdp = parse_sdp(std::string(kSdpHead) + "m=audio 4000 RTP/AVP 0\r\nk=V-EZoduz\r\n");
    ASSERT_TRUE(sdp);
    fast_crypt_set_session_attr(c_, ses_, sdp);
    vos_crypt_set_session_attr(c_, ses_, 5);
    n2c_crypt_set_session_attr(c_, ses_);
    sdp_message_free(sdp);
    std::vector<std::string> want = {"attr crypt=V-EZoduz", "attr callReferenceValue=<1>", "attr crypt=VOS2000",
                                     "attr crypt=N2C"};
    EXPECT_EQ(attrs(), want);
}

TEST_F(MediaCryptTest, WithoutAClientOrSessionTheRequestFails)
{
    // The options must be on, since a setter whose option is off returns 0 and these failures
    // would not show.
    gi_vos_crypt = gi_n2c_crypt = 1;
    EXPECT_EQ(vos_crypt_set_session_attr(nullptr, ses_, 5), -1);
    EXPECT_EQ(n2c_crypt_set_session_attr(nullptr, ses_), -1);
    EXPECT_EQ(n2c_crypt_set_session_attr(c_, ses_ + 5), -1);
    EXPECT_EQ(n2c_crypt_set_session_attr(c_, -1), -1);
    EXPECT_TRUE(attrs().empty());
}

} // namespace
