// The software DTMF detector: sample vectors made here as A-law, fed to the
// detector step, to the record reader and through the device stand-in.
#include <string.h>

#include <gtest/gtest.h>

#include "ata_test_util.h"
#include "dsp_test_util.h"
#include "dtmf_detect.h"
#include "fxo_state.h"
#include "test_support.h"

namespace {

// Amplitude of each tone. Two strong tones together peak at 12000, well inside 16 bits; weak ones
// must give no key however long they last.
const int kStrong = 6000;
const int kWeak = 150;

struct KeyTones {
    char key;
    int low, high;
};
const KeyTones kKeys[] = {
    {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'A', 697, 1633},
    {'4', 770, 1209}, {'5', 770, 1336}, {'6', 770, 1477}, {'B', 770, 1633},
    {'7', 852, 1209}, {'8', 852, 1336}, {'9', 852, 1477}, {'C', 852, 1633},
    {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477}, {'D', 941, 1633},
};

// Zero frequencies add no sine, so the span is plain zero samples.
ToneSpan silence(int ms)
{
    return {0, 0, 0, ms};
}

ToneSpan one(int ms, int amplitude = kStrong)
{
    return {697, 1209, amplitude, ms};
}

class DetectorTest : public ::testing::Test {
protected:
    // The detector keeps its filter and timing state between calls, so each test has to start from
    // a reset.
    void SetUp() override { dtmf_decode_reset(); }
};

TEST(Alaw, ExpansionOfKnownCodesAndRoundTrip)
{
    // The smallest codes expand to the middle of their 16-wide step, so 0 comes back as 8 and -1
    // as -8. The largest come back as 32256, the middle of 31744 to 32767.
    EXPECT_EQ(alaw2linear(0xd5), 8);
    EXPECT_EQ(alaw2linear(0x55), -8);
    EXPECT_EQ(alaw2linear(0xaa), 32256);
    EXPECT_EQ(alaw2linear(0x2a), -32256);
    // An odd step visits values at varying places within the quantisation steps instead of hitting
    // the same offset each time.
    for (int v = -32768; v < 32768; v += 97) {
        int back = alaw2linear(linear2alaw(v));
        // Quantisation step of the largest segment.
        EXPECT_LE(abs(back - v), 1024) << v;
    }
}

struct VectorCase {
    const char *name;
    std::vector<ToneSpan> spans;
    const char *keys;
};

TEST_F(DetectorTest, TonePairVectors)
{
    // The rows fix the timing: a tone of 80 ms is a key and one of 40 ms is not, a break of 5 ms
    // does not split a key, and a pause of 100 ms lets the next one count.
    const VectorCase cases[] = {
        {"80 ms after silence", {silence(100), one(80), silence(100)}, "1"},
        {"40 ms after silence", {silence(100), one(40), silence(100)}, ""},
        {"5 ms break inside the tone", {silence(100), one(80), silence(5), one(80), silence(100)}, "1"},
        {"weak tone", {silence(100), one(200, kWeak), silence(100)}, ""},
        {"single tone", {silence(100), {697, 0, kStrong, 200}, silence(100)}, ""},
        {"two keys with a pause", {silence(100), one(80), silence(100), {697, 1336, kStrong, 80}, silence(100)},
         "12"},
        {"long tone is one key", {silence(100), one(2000), silence(100)}, "1"},
    };
    for (const auto &c : cases) {
        dtmf_decode_reset();
        EXPECT_EQ(decode_all(make_samples(c.spans)), c.keys) << c.name;
    }
}

TEST_F(DetectorTest, EveryKeyOfTheKeypad)
{
    for (const auto &k : kKeys) {
        dtmf_decode_reset();
        std::string got = decode_all(make_samples({silence(100), {k.low, k.high, kStrong, 100}, silence(100)}));
        EXPECT_EQ(got, std::string(1, k.key)) << k.key;
    }
}

TEST_F(DetectorTest, FullScaleInputKeepsWorking)
{
    // Clipped square waves at full scale drive the filters hardest; the
    // state must stay in range and the detector must still find a key.
    std::vector<int> loud;
    // Three samples at each level give a period of six, about 1333 Hz, kept up for five seconds.
    for (int i = 0; i < 8000 * 5; i++)
        loud.push_back((i / 3) % 2 ? 32767 : -32768);
    for (int s : loud)
        dtmf_decode(alaw2linear(linear2alaw(s)));
    // There is deliberately no reset before this, since the point is that the same filter state
    // recovers. The 300 ms of silence give it time to settle.
    EXPECT_EQ(decode_all(make_samples({silence(300), one(100), silence(100)})), "1");
}


// Keys found in records reach the channel's key handling.
class DetectorRecordTest : public GwRootTest {
protected:
    void SetUp() override
    {
        appfw_reset();
        dtmf_decode_reset();
        g_events.clear();
        ch_ = bare_channel(0);
    }
    // The device was opened for ch_, so it is closed before the channel is freed.
    void TearDown() override
    {
        dtmf_detect_close();
        free_bare_channel(ch_);
        appfw_reset();
    }
    std::vector<std::vector<unsigned char>> records(const std::vector<ToneSpan> &spans)
    {
        return make_records(to_alaw(make_samples(spans)), 100);
    }
    fxo_channel *ch_ = nullptr;
};

TEST_F(DetectorRecordTest, KeysBecomeEventsOfTheChannel)
{
    auto recs = records({silence(100), {941, 1477, kStrong, 80}, silence(100), {941, 1209, kStrong, 80},
                         silence(100), {852, 1336, kStrong, 80}, silence(100)});
    for (auto &r : recs)
        dtmf_detect_record(ch_, r.data(), r.size());
    // An assertion rather than an expectation, because the lines below index the events.
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[0], std::make_pair(std::string("PoundKeyPress"), std::string("#")));
    EXPECT_EQ(g_events[1], std::make_pair(std::string("StarKeyPress"), std::string("*")));
    EXPECT_EQ(g_events[2], std::make_pair(std::string("DTMFKeyPress"), std::string("8")));
}

TEST_F(DetectorRecordTest, LetterKeysAreFoundButDropped)
{
    auto recs = records({silence(100), {697, 1633, kStrong, 80}, silence(100)});
    int keys = 0;
    // The return value counts the keys found, whether or not they become events. The A key is thus
    // counted once while the event list stays empty.
    for (auto &r : recs)
        keys += dtmf_detect_record(ch_, r.data(), r.size());
    EXPECT_EQ(keys, 1);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(DetectorRecordTest, AnnouncedPairsAreBoundedByTheRecord)
{
    // Records that announce more pairs than they hold (or than 61) are read
    // only as far as they go.
    auto recs = records({silence(100), one(80), silence(100)});
    for (auto &r : recs) {
        // Byte 2 holds the number of pairs. Reading past the real ones would add samples that were
        // never made; the single key below shows that the tone is still decoded as it was sent.
        r[2] = 255;
        dtmf_detect_record(ch_, r.data(), r.size());
    }
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].second, "1");
    // Five bytes are less than the six-byte header, so the record yields no key although it
    // announces 61 pairs.
    unsigned char tiny[5] = {0, 0, 61, 0, 0};
    EXPECT_EQ(dtmf_detect_record(ch_, tiny, sizeof(tiny)), 0);
}

TEST_F(DetectorRecordTest, PasswordKeysAreNeverLogged)
{
    // Puts the channel in a password state, where the key must still arrive as an event but leave
    // no trace in the output or the log.
    _ata_load_state(ch_, PSTN_AUTH_STATE_NAME, recording_table, -1, 1, nullptr);
    LogCapture log;
    testing::internal::CaptureStderr();
    for (auto &r : records({silence(100), {770, 1477, kStrong, 120}, silence(100)}))
        dtmf_detect_record(ch_, r.data(), r.size());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].second, "6");
    EXPECT_EQ(err.find("pre_detect"), std::string::npos) << err;
    // Looks for the digit anywhere in the error output, so a message worded differently would be
    // caught too.
    EXPECT_EQ(err.find('6'), std::string::npos) << err;
    EXPECT_EQ(log.count("key="), 0);

    // Outside the password states the early trace is there.
    _ata_load_state(ch_, "TEST STATE", recording_table, -1, 1, nullptr);
    testing::internal::CaptureStderr();
    for (auto &r : records({silence(100), {770, 1477, kStrong, 120}, silence(100)}))
        dtmf_detect_record(ch_, r.data(), r.size());
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pre_detect: 6"), std::string::npos) << err;
}

TEST_F(DetectorRecordTest, ReadsTheDetectorDeviceOfTheStandIn)
{
    DevSimThread sim(root_.dir(), 1);
    ASSERT_EQ(dtmf_detect_init(ch_), 0);
    // A second channel shares the one device and its one detector.
    EXPECT_EQ(dtmf_detect_init(ch_), 0);
    EXPECT_TRUE(run_until([&] { return sim.has("vpdsp1 codec start"); }));
    for (auto &r : records({silence(100), one(80), silence(100)})) {
        std::string answer = sim.sim().command("samples " + hex_of(r.data(), r.size()));
        ASSERT_EQ(answer, "ok 1");
    }
    EXPECT_TRUE(run_until([&] { return !g_events.empty(); }));
    // One event for one tone: the second init must not make the same samples count twice.
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], std::make_pair(std::string("DTMFKeyPress"), std::string("1")));
}

TEST_F(DetectorRecordTest, TonesOfTheStandInAreKeys)
{
    DevSimThread sim(root_.dir(), 1);
    ASSERT_EQ(dtmf_detect_init(ch_), 0);
    EXPECT_TRUE(run_until([&] { return sim.has("vpdsp1 codec start"); }));
    // The # tone lasts 40 ms, too short to be a key, so 5 and 0 are the ones expected.
    for (const char *cmd : {"silence 100", "tone 5 80", "silence 100", "tone # 40", "silence 100", "tone 0 100",
                            "silence 100"})
        ASSERT_EQ(sim.sim().command(cmd), "ok 1") << cmd;
    EXPECT_TRUE(run_until([&] { return g_events.size() >= 2; }));
    // The condition is never true, so this runs to its limit and gives an unwanted third key time
    // to appear.
    run_until([] { return false; }, 20, 1);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].second, "5");
    EXPECT_EQ(g_events[1].second, "0");
}

TEST_F(DetectorRecordTest, MissingDeviceIsReported)
{
    LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dtmf_detect_init(ch_), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open device"), std::string::npos);
    EXPECT_EQ(log.count("cannot open vpdsp1"), 1);
}

} // namespace
