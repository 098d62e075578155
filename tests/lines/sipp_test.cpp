// The incoming side against SIPp: each case runs one scenario of
// tests/lines/sipp against the phone and checks SIPp's verdict, the
// messages it saw and the words the line's UI peer got.
#include <algorithm>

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

TEST_F(SippTest, CancelAndByeOfAnUnknownCallGet481)
{
    ASSERT_EQ(sipp("unknown_call.xml"), 0) << sipp_errors();
    EXPECT_TRUE(words().empty());
}
