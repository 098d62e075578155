// The prompt player on the fake clock: stream packets byte for byte, prompt
// files by language, spoken digits, stopping; tones and detection modes
// through the device stand-in.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ata_test_util.h"
#include "dsp_test_util.h"
#include "gw_clock.h"
#include "syscfg.h"
#include "test_support.h"

namespace {

class PlayerTest : public GwRootTest {
protected:
    void SetUp() override
    {
        appfw_reset();
        gw_clock_fake(1000000);
        root_.mkdir("/etc/syscfg");
        root_.mkdir("/usr/au/digit");
        syscfg_forget();
        sim_.reset(new DevSimThread(root_.dir(), 1));
        audio_dev_init();
        memset(&player_, 0, sizeof(player_));
        register_audio(&player_, 0);
        char path[256];
        gw_pathf(path, sizeof(path), GW_PATH_VPDSPCTL_FMT, 0);
        player_.ctl_fd = ata_dev_open(path, O_RDWR | O_NONBLOCK);
        ASSERT_GE(player_.ctl_fd, 0);
    }
    void TearDown() override
    {
        dsp_stop_music(&player_);
        if (player_.ctl_fd >= 0)
            ata_dev_close(player_.ctl_fd);
        if (capture_ >= 0)
            close(capture_);
        sim_.reset();
        appfw_reset();
        gw_clock_real();
    }

    // From here on the packets the player writes land in capture_ (the
    // stream's requests still reach the stand-in).
    void capture()
    {
        // Call this after dsp_play_music, which opens stream_fd. dup2 puts the socket under the
        // same descriptor number, so the player writes to it without noticing.
        int sv[2];
        // SOCK_SEQPACKET keeps the boundaries of each write, so one recv in packets() gives
        // exactly one packet.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        ASSERT_GE(player_.stream_fd, 0);
        ASSERT_GE(dup2(sv[1], player_.stream_fd), 0);
        close(sv[1]);
        capture_ = sv[0];
        // Without O_NONBLOCK the loop in packets() would hang once the queue is empty.
        fcntl(capture_, F_SETFL, O_NONBLOCK);
    }
    std::vector<std::vector<unsigned char>> packets()
    {
        std::vector<std::vector<unsigned char>> out;
        unsigned char buf[512];
        ssize_t n;
        while ((n = recv(capture_, buf, sizeof(buf), 0)) > 0)
            out.emplace_back(buf, buf + n);
        return out;
    }
    // One interval of the player on the fake clock.
    void tick()
    {
        gw_clock_advance(DSP_TICK_MS);
        appfw_run_once(0);
    }
    unsigned char *bytes(size_t n, unsigned char first = 0)
    {
        // The tests pass this buffer to dsp_play_music and do not free it, so those that compare
        // bytes afterwards take a copy first. Values count up from first and wrap at 256.
        auto *d = static_cast<unsigned char *>(malloc(n));
        for (size_t i = 0; i < n; i++)
            d[i] = (unsigned char)(first + i);
        return d;
    }
    // The packet the player must write for data[pos, pos+n).
    static std::vector<unsigned char> expected(uint8_t seq, uint16_t ts, const unsigned char *data, size_t n)
    {
        // Starts from zeros, so unused payload and padding compare as zero too.
        std::vector<unsigned char> p(DSP_PACKET_SIZE, 0);
        p[0] = 1;
        p[2] = 40;
        p[3] = seq;
        // The timestamp is stored low byte first: 300 becomes 0x2c in p[4] and 0x01 in p[5].
        p[4] = ts & 0xff;
        p[5] = ts >> 8;
        // Payload bytes are swapped in pairs after the 6-byte header: data[0] lands at 7, data[1]
        // at 6, data[2] at 9. A last byte without a partner leaves a zero before it.
        for (size_t i = 0; i < n; i++)
            p[6 + (i ^ 1)] = data[i];
        return p;
    }
    bool sim_has(const std::string &r)
    {
        return run_until([&] { return sim_->has(r); }, 100, 5);
    }

    std::unique_ptr<DevSimThread> sim_;
    dsp_player player_;
    int capture_ = -1;
};

// 200 bytes split into packets of 80, 80 and 40, all written in one interval. The timestamp rises
// by 40 before each packet, so the first carries 40 and not 0.
TEST_F(PlayerTest, PromptOnceGivesThreePacketsByteForByte)
{
    unsigned char *data = bytes(200, 1);
    std::vector<unsigned char> copy(data, data + 200);
    ASSERT_EQ(dsp_play_music(&player_, data, 200, 0), 0);
    EXPECT_TRUE(sim_has("vpdsp0 codec start"));
    EXPECT_EQ(appfw_itimer_running(), 1);
    capture();

    // One millisecond short of the interval nothing may be written; the next millisecond releases
    // all three packets.
    gw_clock_advance(DSP_TICK_MS - 1);
    appfw_run_once(0);
    EXPECT_TRUE(packets().empty());
    gw_clock_advance(1);
    appfw_run_once(0);
    auto got = packets();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(hex_of(got[0].data(), 128), hex_of(expected(0, 40, &copy[0], 80).data(), 128));
    EXPECT_EQ(hex_of(got[1].data(), 128), hex_of(expected(1, 80, &copy[80], 80).data(), 128));
    EXPECT_EQ(hex_of(got[2].data(), 128), hex_of(expected(2, 120, &copy[160], 40).data(), 128));
    EXPECT_EQ(player_.playing, 0);
    tick();
    EXPECT_TRUE(packets().empty());
}

// An interval writes up to four packets. Three use up the 200 bytes, so the fourth already carries
// the start of the data again, and the next interval goes on at byte 80 with sequence 4.
TEST_F(PlayerTest, LoopStartsAgainInTheSameInterval)
{
    unsigned char *data = bytes(200, 7);
    std::vector<unsigned char> copy(data, data + 200);
    ASSERT_EQ(dsp_play_music(&player_, data, 200, 1), 0);
    capture();
    tick();
    auto got = packets();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(hex_of(got[3].data(), 128), hex_of(expected(3, 160, &copy[0], 80).data(), 128));
    tick();
    got = packets();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(hex_of(got[0].data(), 128), hex_of(expected(4, 200, &copy[80], 80).data(), 128));
    EXPECT_EQ(player_.playing, 1);
}

TEST_F(PlayerTest, SequenceAndTimestampWrapAndOddTailIsPadded)
{
    // Both counters are set just below their limits. The sequence runs 254, 255, 0, and the
    // timestamp goes from 65500 to 65540, which wraps to 4, then 44 and 84.
    player_.sequence = 254;
    player_.timestamp = 65500;
    unsigned char *data = bytes(201, 0x10);
    std::vector<unsigned char> copy(data, data + 201);
    ASSERT_EQ(dsp_play_music(&player_, data, 201, 0), 0);
    capture();
    tick();
    auto got = packets();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][3], 254);
    EXPECT_EQ(got[1][3], 255);
    EXPECT_EQ(got[2][3], 0);
    EXPECT_EQ(got[0][4] | got[0][5] << 8, 65500 + 40 - 65536);
    EXPECT_EQ(got[1][4] | got[1][5] << 8, 44);
    // 41 bytes: the last one is paired with a zero.
    EXPECT_EQ(hex_of(got[2].data(), 128), hex_of(expected(0, 84, &copy[160], 41).data(), 128));
    EXPECT_EQ(got[2][6 + 40], 0);
    // The 41st byte has index 40, and the pair swap moves it to payload offset 41, behind the
    // zero.
    EXPECT_EQ(got[2][6 + 41], copy[200]);
}

// This is the only player running, so stopping it must also end the shared interval timer. A
// second stop succeeds without another log line.
TEST_F(PlayerTest, StopClosesTheStreamAndTheLastStopEndsTheInterval)
{
    ASSERT_EQ(dsp_play_music(&player_, bytes(1000), 1000, 1), 0);
    EXPECT_EQ(appfw_itimer_running(), 1);
    LogCapture log;
    EXPECT_EQ(dsp_stop_music(&player_), 0);
    EXPECT_EQ(player_.stream_fd, -1);
    EXPECT_EQ(player_.data, nullptr);
    EXPECT_EQ(appfw_itimer_running(), 0);
    EXPECT_EQ(log.count("stop music fd="), 1);
    EXPECT_TRUE(sim_has("vpdsp0 codec stop"));
    EXPECT_TRUE(sim_has("vpdsp0 close"));
    // Stopping a closed player does nothing.
    EXPECT_EQ(dsp_stop_music(&player_), 0);
    EXPECT_EQ(log.count("stop music fd="), 1);
}

TEST_F(PlayerTest, StartingAPromptStopsThePreviousOne)
{
    ASSERT_EQ(dsp_play_music(&player_, bytes(1000), 1000, 1), 0);
    ASSERT_EQ(dsp_play_music(&player_, bytes(100, 0x40), 100, 0), 0);
    EXPECT_TRUE(sim_has("vpdsp0 codec stop"));
    EXPECT_EQ(player_.size, 100);
    EXPECT_EQ(player_.position, 0);
    // Still one timer and not two: the replaced prompt gave up its use of the interval before the
    // new one took it.
    EXPECT_EQ(appfw_itimer_running(), 1);
}

TEST_F(PlayerTest, NoStreamDeviceNoPrompt)
{
    // With the device node gone the stream cannot be opened, so the call must fail without leaving
    // the player playing or the timer running.
    unlink((root_.dir() + "/dev/vpdsp0").c_str());
    LogCapture log;
    EXPECT_EQ(dsp_play_music(&player_, bytes(100), 100, 0), -1);
    EXPECT_EQ(log.count("SYS ERROR"), 1);
    EXPECT_EQ(player_.playing, 0);
    EXPECT_EQ(appfw_itimer_running(), 0);
}

// One row of the table: the language setting, the files that exist, and the one expected to play.
// Each file's content begins with its own name, so the loaded data shows which was chosen.
struct PromptCase {
    const char *name;
    const char *lang;           // "LANG", null: absent
    std::vector<std::string> files; // below /usr/au
    const char *played;         // first data byte's file, or null: none
};

TEST_F(PlayerTest, PromptFileByLanguageTable)
{
    // In the row with "..", the file passwd... does exist. Playing passwd.au there shows that the
    // language itself was refused, and not merely that its file was absent.
    const PromptCase cases[] = {
        {"language file", "en_US", {"passwd.en_US", "passwd.au"}, "passwd.en_US"},
        {"no language file", "en_US", {"passwd.au"}, "passwd.au"},
        {"no language", nullptr, {"passwd.en_US", "passwd.au"}, "passwd.au"},
        {"language with a slash", "../../../etc/x", {"passwd.au"}, "passwd.au"},
        {"language with dots", "..", {"passwd...", "passwd.au"}, "passwd.au"},
        {"no file", "en_US", {}, nullptr},
    };
    for (const auto &c : cases) {
        syscfg_reset();
        if (c.lang)
            setsyscfg("LANG", c.lang);
        // All rows share one root directory, so files left by the row before are removed; failing
        // to unlink an absent one does no harm.
        for (auto &f : {"passwd.en_US", "passwd.au", "passwd..."})
            unlink((root_.dir() + "/usr/au/" + f).c_str());
        for (auto &f : c.files)
            root_.write("/usr/au/" + f, f + std::string(100, '#'));
        LogCapture log;
        int r = ivr(&player_, AU_PROMPT_PASSWD, 0);
        if (!c.played) {
            EXPECT_EQ(r, -1) << c.name;
            EXPECT_EQ(log.count("load file /usr/au/passwd failed!"), 1) << c.name;
            continue;
        }
        ASSERT_EQ(r, 0) << c.name;
        // For passwd.au this is 9 characters of name plus 100 fillers, so a size of 109.
        std::string want = std::string(c.played) + std::string(100, '#');
        ASSERT_EQ(player_.size, (int)want.size()) << c.name;
        EXPECT_EQ(std::string((char *)player_.data, player_.size), want) << c.name;
        EXPECT_EQ(player_.loop, 0);
    }
}

TEST_F(PlayerTest, MusicLoopsUntilStopped)
{
    root_.write("/usr/au/music.au", std::string(100, 'm'));
    ASSERT_EQ(ivr(&player_, AU_PROMPT_MUSIC, 1), 0);
    EXPECT_EQ(player_.loop, 1);
    // 100 bytes make two packets, so at four packets an interval the music starts over many times
    // within five ticks.
    for (int i = 0; i < 5; i++)
        tick();
    EXPECT_EQ(player_.playing, 1);
}

// Each digit prompt is one packet of 80 bytes of its own character.
class DigitTest : public PlayerTest {
protected:
    void SetUp() override
    {
        PlayerTest::SetUp();
        // Each file is filled with the character it speaks; "dot" is the one name starting with d
        // and is filled with a full stop.
        for (const char *d : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "dot"})
            root_.write(std::string("/usr/au/digit/") + d + ".au", std::string(80, d[0] == 'd' ? '.' : d[0]));
    }
    // The characters of the packets the stand-in got.
    std::string spoken()
    {
        // Takes the first payload byte of each recorded packet, printed in hex: 31 becomes the
        // character 1. As a prompt is one packet of equal bytes, this gives one character per
        // digit, and the pair swap does not show.
        std::string s;
        for (auto &r : sim_->sim().records()) {
            size_t at = r.find("vpdsp0 packet ");
            if (at == 0 && r.find("data=") != std::string::npos) {
                std::string h = r.substr(r.find("data=") + 5, 2);
                s += (char)strtol(h.c_str(), nullptr, 16);
            }
        }
        return s;
    }
};

TEST_F(DigitTest, SpeaksAnAddressDigitByDigitAndStops)
{
    ASSERT_EQ(dsp_play_digit(&player_, "192.168.1.1"), 0);
    EXPECT_TRUE(sim_has("vpdspctl0 tone 0x0"));
    // Eleven one-packet prompts at four an interval need three ticks; the fourth leaves room for
    // the player to notice the end and stop.
    for (int i = 0; i < 4; i++)
        tick();
    EXPECT_TRUE(run_until([&] { return spoken().size() >= 11; }, 100, 5));
    EXPECT_EQ(spoken(), "192.168.1.1");
    EXPECT_EQ(player_.stream_fd, -1);
    EXPECT_EQ(appfw_itimer_running(), 0);
    EXPECT_TRUE(sim_has("vpdsp0 codec stop"));
}

// The characters before the letter are spoken, then the player stops; the 3 after it is never
// reached.
TEST_F(DigitTest, ALetterEndsTheSpeaking)
{
    ASSERT_EQ(dsp_play_digit(&player_, "12a3"), 0);
    for (int i = 0; i < 3; i++)
        tick();
    // The codec stop comes on the control connection and may be read before
    // the last packet; the stream's close comes after all of its packets.
    EXPECT_TRUE(run_until([&] { return sim_->has("vpdsp0 close"); }, 100, 5));
    EXPECT_TRUE(sim_->has("vpdsp0 codec stop"));
    EXPECT_EQ(spoken(), "12");
    EXPECT_EQ(player_.stream_fd, -1);
}

TEST_F(DigitTest, DigitLanguageAndFailures)
{
    root_.write("/usr/au/digit/7.zh_CN", std::string(80, 'z'));
    // Digits take their language from the player's own field, not from the LANG setting used for
    // the other prompts.
    strcpy(player_.language, "zh_CN");
    ASSERT_EQ(dsp_play_digit(&player_, "77"), 0);
    EXPECT_EQ(player_.data[0], 'z');

    LogCapture log;
    // A bad first character fails the call at once, unlike a later one, which only ends the
    // speaking. An empty string fails as well.
    EXPECT_EQ(dsp_play_digit(&player_, "x1"), -1);
    EXPECT_EQ(log.count("load digit failed!"), 1);
    EXPECT_EQ(player_.stream_fd, -1);
    EXPECT_EQ(dsp_play_digit(&player_, ""), -1);
    // The language is still zh_CN, but only the digit 7 has such a file, so removing 4.au leaves
    // nothing to load for 4.
    unlink((root_.dir() + "/usr/au/digit/4.au").c_str());
    EXPECT_EQ(dsp_play_digit(&player_, "4"), -1);
    EXPECT_EQ(log.count("load file /usr/au/digit/4 failed!"), 1);
}

TEST_F(DigitTest, StarCommandSpeaksTheAddress)
{
    // The address to be spoken comes from this setting. The command also sets the language to
    // en_US, for which no digit files exist here, so the plain .au files are used.
    setsyscfg("@ppp0_ip", "10.0.0.5");
    fxo_channel *ch = bare_channel(0);
    // The channel's own player speaks; borrow the device of the fixture's.
    register_audio(&ch->player, 0);
    ch->player.ctl_fd = player_.ctl_fd;
    EXPECT_EQ(handle_star_cmd(ch, "*01"), 2);
    EXPECT_STREQ(ch->player.language, "en_US");
    for (int i = 0; i < 4; i++)
        tick();
    EXPECT_TRUE(run_until([&] { return spoken().size() >= 8; }, 100, 5));
    EXPECT_EQ(spoken(), "10.0.0.5");
    // The control descriptor is only borrowed. Clearing it keeps the channel's cleanup away from
    // it, and TearDown closes it through player_.
    ch->player.ctl_fd = -1;
    dsp_stop_music(&ch->player);
    free_bare_channel(ch);
    // The channel's player is gone by now, so the fixture's own takes its place as audio 0 again
    // before TearDown stops it.
    register_audio(&player_, 0);
}

TEST_F(PlayerTest, ToneAndDetectionRequests)
{
    EXPECT_EQ(gen_tone(&player_, 0x80808004u), 0);
    EXPECT_EQ(player_.last_tone, 0x80808004u);
    EXPECT_TRUE(sim_has("vpdspctl0 tone 0x80808004"));
    struct {
        const char *inband;
        int collecting;
        std::vector<int> modes;
    } cases[] = {
        {"0", 1, {2, 0, 1}},
        {"0", 0, {2, 0, 3, 4}},
        {"1", 0, {2, 0, 3}},
    };
    setsyscfg("ENDPOINT_TYPE", "SIP");
    for (auto &c : cases) {
        setsyscfg("INBAND_DTMF", c.inband);
        // The records of earlier cases stay in the list, so each case looks only at those added
        // after this count.
        size_t before = sim_->sim().records().size();
        dtmf_decode_detect(player_.ctl_fd, c.collecting);
        std::vector<int> got;
        run_until([&] {
            // The condition runs repeatedly and scans from before each time; without clearing,
            // modes already seen would be counted twice.
            got.clear();
            auto recs = sim_->sim().records();
            for (size_t i = before; i < recs.size(); i++) {
                int m;
                if (sscanf(recs[i].c_str(), "vpdspctl0 detect %d", &m) == 1)
                    got.push_back(m);
            }
            return got.size() >= c.modes.size();
        }, 100, 5);
        // Compares the whole sequence, so the order of the detection requests matters as well as
        // their values.
        EXPECT_EQ(got, c.modes) << c.inband << " " << c.collecting;
    }
}

} // namespace
