// The call flows of a line channel end to end in one process: a channel
// made by fxo_create on the device stand-ins, the GSM module simulator on a
// pseudo-terminal, a socket in sipagent's place, and the framework's timers
// on the fake clock.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "appfw.h"
#include "ata.h"
#include "ata_test_util.h"
#include "gsmsim.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "syscfg.h"
#include "test_support.h"

namespace {

using Settings = std::vector<std::pair<const char *, const char *>>;

const char *kCaller = "5551234";

class FlowTest : public GwRootTest {
protected:
    void SetUp() override
    {
        appfw_reset();
        gw_clock_fake(1000000);
        logs.clear();
        appfw_set_log_sink([](void *c, int, const char *line) { static_cast<FlowTest *>(c)->logs.push_back(line); },
                           this);
        std::error_code ec;
        std::filesystem::remove_all(root_.dir() + "/etc/syscfg", ec);
        syscfg_forget();
        root_.mkdir("/etc/syscfg");
        root_.mkdir("/tmp");
        root_.mkdir("/dev");
        sim.reset();
        ASSERT_EQ(0, sim.open(root_.dir() + "/dev/ttyS0")) << strerror(errno);
        dev = std::make_unique<DevSimThread>(root_.dir(), 1);
        ASSERT_GE(gpio_init(), 0);
        audio_dev_init();
        coordinator_init();
        peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_EQ(0, gw_pathf(a.sun_path, sizeof a.sun_path, GW_PATH_UI_CLI_FMT, 0));
        unlink(a.sun_path);
        ASSERT_EQ(0, bind(peer, (sockaddr *)&a, sizeof(sockaddr_un)));
        ASSERT_EQ(0, gw_pathf(ui_path, sizeof ui_path, GW_PATH_UI_FMT, 0));
        ts = 1000;
    }

    void TearDown() override
    {
        gsm_reset();
        if (ch) {
            dsp_stop_music(&ch->player);
            free_bare_channel(ch);
        }
        ch = nullptr;
        dtmf_detect_close();
        coordinator_init();
        appfw_reset();
        if (gpio_fd >= 0)
            ata_dev_close(gpio_fd);
        gpio_fd = -1;
        if (peer >= 0)
            close(peer);
        peer = -1;
        dev.reset();
        sim.close();
        gw_clock_real();
    }

    // A fresh line for the next case of a table.
    void again()
    {
        TearDown();
        SetUp();
    }

    // Creates line 0 with the settings, brings the module up and logs the
    // line in; what happened so far is forgotten.
    // With past_setup false it stops as soon as the module is registered,
    // before the module's set-up sequence is queued.
    void start(const Settings &settings = {}, bool login = true, bool past_setup = true)
    {
        setsyscfg("TELPORT", "1");
        for (auto &s : settings)
            setsyscfg(s.first, s.second);
        ch = fxo_create(0);
        ASSERT_NE(nullptr, ch);
        ASSERT_EQ(std::vector<std::string>{"hu"}, words());
        if (past_setup) {
            advance(40000, 500);
        } else {
            for (int i = 0; i < 300 && !gsm_login; i++)
                advance(100);
        }
        ASSERT_STREQ("GSM IDLE STATE", gsm_state_name());
        ASSERT_EQ(1, gsm_login);
        if (login) {
            say("SVRD");
            ASSERT_EQ(1, ch->login);
        }
        mark();
    }

    void mark()
    {
        settle();
        words();
        sim.commands.clear();
        logs.clear();
    }

    // Runs the loop and the simulator until both are quiet.
    void settle()
    {
        int quiet = 0;
        for (int i = 0; i < 300 && quiet < 3; i++) {
            int n = appfw_run_once(1);
            pollfd p = {sim.master_fd(), POLLIN, 0};
            poll(&p, 1, 1);
            int m = sim.service();
            quiet = (m == 0 && n <= 0) ? quiet + 1 : 0;
        }
    }

    void advance(int64_t ms, int64_t step = 100)
    {
        settle();
        while (ms > 0) {
            int64_t d = std::min(ms, step);
            gw_clock_advance(d);
            ms -= d;
            settle();
        }
    }

    // A line from sipagent.
    void say(const std::string &text)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, ui_path);
        ASSERT_EQ((ssize_t)text.size(),
                  sendto(peer, text.data(), text.size(), 0, (sockaddr *)&a, sizeof(sockaddr_un)));
        settle();
    }

    // Keys detected by the DSP on the line, timestamps well apart.
    void keys(const std::string &text)
    {
        for (char c : text) {
            int code = c == '*' ? FXO_KEY_STAR : c == '#' ? FXO_KEY_POUND : c - '0';
            ts += 200;
            char cmd[64];
            snprintf(cmd, sizeof cmd, "key 0 %d %d", code, ts);
            ASSERT_EQ("ok 1", dev->sim().command(cmd));
            settle();
        }
    }

    // The GSM network: a call with caller identification, taken 200 ms later.
    void ring()
    {
        sim.ring(kCaller);
        advance(200, 50);
    }

    // Words sent to sipagent since the last call.
    std::vector<std::string> words()
    {
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::string w(buf, (size_t)n);
            if (!w.empty() && w.back() == '\n')
                w.pop_back();
            out.push_back(w);
        }
        return out;
    }

    // What the line did, in order: words to sipagent ("ui"), AT commands
    // written ("at"; the periodic status questions left out), tones
    // ("tone", hex) and prompts ("prompt"; no prompt files here, so each
    // one asked for logs its failed load).
    std::vector<std::string> trail()
    {
        std::vector<std::string> out;
        for (const std::string &l : logs) {
            size_t f = l.find("(): ");
            if (f == std::string::npos)
                continue;
            size_t s = l.rfind(' ', f);
            std::string func = l.substr(s + 1, f - s - 1);
            std::string msg = l.substr(f + 4);
            if (func == "unix_write") {
                size_t t = msg.find("text=");
                if (t != std::string::npos)
                    out.push_back("ui " + msg.substr(t + 5));
            } else if (func == "gsm_write") {
                if (msg != "AT+CREG?" && msg != "AT+CSQ")
                    out.push_back("at " + msg);
            } else if (func == "gen_tone") {
                out.push_back("tone " + msg.substr(msg.find(": ") + 2));
            } else if (func == "ivr" && msg.rfind("load file ", 0) == 0) {
                out.push_back("prompt " + msg.substr(10, msg.size() - 10 - 8));
            }
        }
        return out;
    }

    // Entries of the trail that begin with prefix.
    std::vector<std::string> only(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (auto &t : trail())
            if (t.rfind(prefix, 0) == 0)
                out.push_back(t);
        return out;
    }

    // When the command was first written after the time, or -1.
    int64_t written_after(const std::string &prefix, int64_t since) const
    {
        for (auto &c : sim.find(prefix))
            if (c.at_ms >= since)
                return c.at_ms;
        return -1;
    }

    int commands(const std::string &text) const
    {
        int n = 0;
        for (auto &c : sim.commands)
            n += c.text == text;
        return n;
    }

    std::string state() const { return ch->header.state_name; }

    void expect_not_logged(const std::string &secret)
    {
        for (const std::string &l : logs)
            EXPECT_EQ(std::string::npos, l.find(secret)) << l;
    }

    std::vector<std::string> logs;
    GsmSim sim;
    std::unique_ptr<DevSimThread> dev;
    fxo_channel *ch = nullptr;
    int peer = -1;
    char ui_path[128];
    int ts = 0;
};

using V = std::vector<std::string>;

// ---- GSM to SIP -------------------------------------------------------------

TEST_F(FlowTest, GsmCallerDialsByDtmf)
{
    static const struct {
        const char *name;
        const char *plan;      // "L1_V_DIGIT_MAP"
        const char *typed;     // keys on the line
        int64_t wait_ms;       // after the last key
        const char *sent;      // the number sipagent gets
        int64_t calling_limit; // ms until the calling state gives up, 0: never
    } cases[] = {
        {"pound key", nullptr, "123#", 0, "123#", 60000},
        {"pause of 5 s", nullptr, "123", 5000, "123", 0},
        {"complete by the plan, rewritten", "9xxx:-9|", "9123", 0, "123", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        again();
        start(c.plan ? Settings{{"L1_V_DIGIT_MAP", c.plan}} : Settings{});
        sim.ring(kCaller);
        advance(150, 50);
        EXPECT_TRUE(words().empty());
        advance(50, 50);
        EXPECT_EQ(V{"hd"}, words());
        EXPECT_EQ(FXO_DIAL_STATE_NAME, state());
        // The module reports the answered call while the caller dials.
        advance(3000);
        say("dl");
        keys(c.typed);
        if (c.wait_ms) {
            advance(c.wait_ms - 100);
            EXPECT_EQ(FXO_DIAL_STATE_NAME, state());
            advance(100);
        }
        EXPECT_EQ(FXO_CALLING_STATE_NAME, state());
        V want = {"ui hd", "at ATA", "tone 1"};
        for (size_t i = 0; i < strlen(c.typed); i++)
            want.push_back("tone 0");
        want.push_back(std::string("ui RPID ") + kCaller);
        want.push_back(std::string("ui ") + c.sent);
        V got = trail();
        got.erase(std::remove(got.begin(), got.end(), "at AT+CPAS"), got.end());
        EXPECT_EQ(want, got);
        EXPECT_EQ((V{std::string("RPID ") + kCaller, c.sent}), words());
        if (c.calling_limit) {
            advance(c.calling_limit - 100, 1000);
            EXPECT_EQ(FXO_CALLING_STATE_NAME, state());
            logs.clear();
            advance(100);
            EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
            EXPECT_EQ(V{"hu"}, words());
            advance(1000);
            EXPECT_EQ(1, commands("ATH"));
            continue;
        }
        // The call ends on the GSM side: "hu" and one hang-up.
        logs.clear();
        sim.commands.clear();
        sim.no_carrier();
        advance(3000);
        EXPECT_EQ(V{"hu"}, words());
        EXPECT_EQ(1, commands("ATH"));
        EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
        EXPECT_EQ(0, ch->in_use);
    }
}

TEST_F(FlowTest, GsmCallerWithoutKeysAndKeysDuringTheCall)
{
    start({{"ENDPOINT_TYPE", "SIP"}});
    ring();
    EXPECT_EQ(V{"hd"}, words());
    // "CONNECTED" while the caller dials is not for this state.
    say("CONNECTED");
    EXPECT_EQ(FXO_DIAL_STATE_NAME, state());
    advance(29900, 1000);
    EXPECT_EQ(FXO_DIAL_STATE_NAME, state());
    advance(100);
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
    EXPECT_EQ(V{"hu"}, words());
    advance(1000);
    EXPECT_EQ(1, commands("ATH"));

    // Keys during the call go to sipagent one by one, unless DTMF is
    // in-band.
    mark();
    ring();
    advance(3000);
    keys("55#");
    EXPECT_EQ((V{"hd", "RPID 5551234", "55#"}), words());
    say("CONNECTED");
    EXPECT_EQ((V{"hd"}), words());
    keys("7");
    EXPECT_EQ(V{"7"}, words());
    setsyscfg("INBAND_DTMF", "1");
    keys("8");
    EXPECT_TRUE(words().empty());
    // sipagent hangs up: the GSM call is dropped.
    sim.commands.clear();
    say("idle");
    advance(3000);
    EXPECT_EQ(V{"hu"}, words());
    EXPECT_EQ(1, commands("ATH"));
}

TEST_F(FlowTest, LoggedOutLineTellsTheGsmCaller)
{
    start({}, false);
    ring();
    advance(1000);
    EXPECT_TRUE(words().empty());
    V got = trail();
    got.erase(std::remove(got.begin(), got.end(), "at AT+CPAS"), got.end());
    EXPECT_EQ((V{"tone 80000000", "prompt /usr/au/login_fail", "at ATA"}), got);
    EXPECT_EQ(FXO_DIAL_STATE_NAME, state());
    advance(29000, 1000);
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
    EXPECT_EQ(V{"hu"}, words());
}

TEST_F(FlowTest, StarCommandIsSpokenNotDialled)
{
    start();
    ring();
    words();
    keys("*01");
    EXPECT_EQ(STAR_CMD_STATE_NAME, state());
    EXPECT_EQ(V{"RPID 5551234"}, words());
    say("idle");
    EXPECT_EQ(V{"hu"}, words());
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
}

TEST_F(FlowTest, HotLine)
{
    static const struct {
        const char *name;
        const char *fwfail;  // "DIAL_AT_FWFAIL"
        const char *answer;  // what sipagent says; null: nothing
        V words;             // after the answer
        const char *after;   // state then
        bool answered;       // ATA written
    } cases[] = {
        {"answered", nullptr, "CONNECTED", {"hd"}, FXO_CALLING_STATE_NAME, true},
        {"busy", nullptr, "bz", {"hu", "hu"}, FXO_IDLE_STATE_NAME, false},
        {"busy, caller may dial", "1", "bz", {"hu", "hd"}, FXO_DIAL_STATE_NAME, true},
        {"no answer in 6 s", nullptr, nullptr, {"hu"}, FXO_IDLE_STATE_NAME, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        again();
        Settings s = {{"L1_FW_NUM_TO_VOIP", "2001"}};
        if (c.fwfail)
            s.push_back({"DIAL_AT_FWFAIL", c.fwfail});
        start(s);
        ring();
        EXPECT_EQ((V{"hd", "RPID 5551234", "2001"}), words());
        EXPECT_EQ(FXO_WAITING_ANSWER_STATE_NAME, state());
        EXPECT_EQ(2, ch->in_use);
        // RING repeats keep the wait going.
        advance(5000, 500);
        sim.ring();
        advance(5800, 200);
        EXPECT_EQ(FXO_WAITING_ANSWER_STATE_NAME, state());
        if (c.answer)
            say(c.answer);
        else
            advance(400);
        EXPECT_EQ(c.words, words());
        EXPECT_EQ(c.after, state());
        advance(1500);
        EXPECT_EQ(c.answered ? 1 : 0, commands("ATA"));
        if (c.fwfail) {
            // 15 s to dial, then the call ends.
            advance(13500 - 100, 1000);
            EXPECT_EQ(FXO_DIAL_STATE_NAME, state());
            advance(100);
            EXPECT_EQ(V{"hu"}, words());
            advance(1500);
            EXPECT_EQ(1, commands("ATH"));
        }
        if (!c.answered) {
            EXPECT_STREQ("GSM IDLE STATE", gsm_state_name());
        }
    }
}

TEST_F(FlowTest, GsmCallerPassword)
{
    static const struct {
        const char *name;
        const char *hot_line;
        const char *typed;
        V prompts;
        V words;  // after the pound key
        const char *after;
    } cases[] = {
        {"right", nullptr, "4321#", {"prompt /usr/au/enter"}, {}, FXO_DIAL_STATE_NAME},
        {"right, hot line", "2001", "4321#", {"prompt /usr/au/enter"}, {"hd", "RPID 5551234", "2001"},
         FXO_CALLING_STATE_NAME},
        {"wrong", nullptr, "4322#", {"prompt /usr/au/wrong_pw"}, {}, PSTN_AUTH_STATE_NAME},
        {"longer", nullptr, "43210#", {"prompt /usr/au/wrong_pw"}, {}, PSTN_AUTH_STATE_NAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        again();
        Settings s = {{"L1_FW_TO_VOIP_PASSWD", "4321"}};
        if (c.hot_line)
            s.push_back({"L1_FW_NUM_TO_VOIP", c.hot_line});
        start(s);
        ring();
        EXPECT_EQ(V{"hd"}, words());
        EXPECT_EQ(PSTN_AUTH_STATE_NAME, state());
        advance(1000);
        EXPECT_EQ(1, commands("ATA"));
        // The prompt comes 1.5 s after the dial tone of sipagent.
        say("dl");
        advance(1400);
        EXPECT_TRUE(only("prompt").empty());
        advance(100);
        EXPECT_EQ(V{"prompt /usr/au/passwd"}, only("prompt"));
        logs.clear();
        keys(c.typed);
        EXPECT_EQ(c.prompts, only("prompt"));
        EXPECT_EQ(c.words, words());
        EXPECT_EQ(c.after, state());
        expect_not_logged("key=4");
        expect_not_logged("4321");
        if (std::string(c.name) == "right") {
            // 15 s to dial.
            keys("88#");
            EXPECT_EQ((V{"RPID 5551234", "88#"}), words());
        } else if (c.hot_line) {
            // The answered call waits for the hot line's answer.
            advance(20000, 1000);
            EXPECT_EQ(FXO_CALLING_STATE_NAME, state());
            say("CONNECTED");
            EXPECT_EQ(V{"hd"}, words());
        } else {
            // Released 2 s after the wrong password.
            sim.commands.clear();
            advance(1900);
            EXPECT_EQ(PSTN_AUTH_STATE_NAME, state());
            advance(100);
            EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
            EXPECT_EQ(V{"hu"}, words());
            advance(1500);
            EXPECT_EQ(1, commands("ATH"));
        }
    }
}

TEST_F(FlowTest, GsmCallerPasswordTimeouts)
{
    start({{"L1_FW_TO_VOIP_PASSWD", "4321"}});
    ring();
    EXPECT_EQ(V{"hd"}, words());
    // Typed and left: the state stays without a timeout.
    keys("43");
    advance(60000, 1000);
    EXPECT_EQ(PSTN_AUTH_STATE_NAME, state());
    EXPECT_TRUE(words().empty());
    keys("21#");
    EXPECT_EQ(FXO_DIAL_STATE_NAME, state());
    sim.no_carrier();
    advance(1500);
    EXPECT_EQ(V{"hu"}, words());

    // Nothing typed in 15 s: "hu" twice, and the answered GSM call is hung
    // up too.
    mark();
    ring();
    EXPECT_EQ(V{"hd"}, words());
    advance(14900, 500);
    EXPECT_EQ(PSTN_AUTH_STATE_NAME, state());
    advance(100);
    EXPECT_EQ((V{"hu", "hu"}), words());
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
    advance(1500);
    EXPECT_EQ(1, commands("ATH"));
}

// ---- SIP to GSM -------------------------------------------------------------

// One entry per case: each waits out the module's start and the call's
// polls on its own, side by side with the others.
struct SipToGsmCase {
    const char *name;
    Settings settings;
    const char *word;              // from sipagent
    int creg;                      // registration the module reports
    int module_state;              // +CPAS before the call
    V first;                       // words until the number is dialled
    const char *dialled;           // ATD number; null: none
    const char *before = nullptr;  // a line from sipagent before the call
};

const SipToGsmCase kSipToGsmCases[] = {
    {"forward number, early answer", {{"ENDPOINT_TYPE", "SIP"}}, "fw13800138000", 1, 0, {"hd"}, "13800138000"},
    {"SIP_183 1: no early answer", {{"ENDPOINT_TYPE", "SIP"}, {"SIP_183", "1"}}, "fw13800138000", 1, 0, {},
     "13800138000"},
    {"not a SIP endpoint", {}, "fw+8613800138000", 1, 0, {}, "+8613800138000"},
    {"fixed number of the line", {{"L1_FW_NUM_TO_PSTN", "10086"}}, "rg1", 1, 0, {}, "10086"},
    {"protocol dial number first",
     {{"L1_FW_NUM_TO_PSTN", "10086"}},
     "fw13800138000",
     1,
     0,
     {},
     "4477",
     "PDIAL  4477"},
    {"unsafe forward number is not stored",
     {{"L1_FW_NUM_TO_PSTN", "10086"}},
     "fw1234;ATH",
     1,
     0,
     {},
     "10086"},
    {"outgoing calls disabled", {{"L1_DISABLE_OUT", "1"}}, "fw13800138000", 1, 0, {"hu"}, nullptr},
    {"module not registered", {}, "fw13800138000", 2, 0, {"hu"}, nullptr},
    {"module busy", {}, "fw13800138000", 1, 3, {"hu"}, nullptr},
};

// Shown by the test's name, not its bytes.
void PrintTo(const SipToGsmCase &c, std::ostream *os) { *os << c.name; }

class SipCallToGsm : public FlowTest, public ::testing::WithParamInterface<SipToGsmCase> {};

TEST_P(SipCallToGsm, DialsOrRefuses)
{
    const SipToGsmCase &c = GetParam();
    start(c.settings);
    if (c.creg != 1) {
        sim.creg = c.creg;
        advance(10000, 500);
        ASSERT_EQ(0, gsm_login);
        mark();
    }
    sim.call_state = c.module_state;
    if (c.before)
        say(c.before);
    say(c.word);
    advance(2000);
    EXPECT_EQ(c.first, words());
    // The module is asked whether it is free first.
    V at = only("at ");
    if (c.creg == 1) {
        ASSERT_FALSE(at.empty());
        EXPECT_EQ("at AT+CPAS", at[0]);
    } else {
        EXPECT_TRUE(at.empty());
    }
    if (!c.dialled) {
        EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
        EXPECT_TRUE(sim.find("ATD").empty());
        return;
    }
    EXPECT_EQ(FXO_CALLING_STATE_NAME, state());
    ASSERT_EQ(1u, sim.find("ATD").size());
    EXPECT_EQ(std::string("ATD") + c.dialled + ";", sim.find("ATD")[0].text);
    // The poll every 1.5 s until the callee answers.
    int64_t dialled_at = sim.find("ATD")[0].at_ms;
    advance(4500);
    int polls = 0;
    for (auto &p : sim.find("AT+CPAS"))
        polls += p.at_ms > dialled_at;
    EXPECT_GE(polls, 2);
    EXPECT_TRUE(words().empty());
    sim.remote_answer();
    advance(3000);
    EXPECT_EQ(V{"hd"}, words());
    size_t n = sim.find("AT+CPAS").size();
    advance(4500);
    EXPECT_EQ(n, sim.find("AT+CPAS").size());
    // The SIP side hangs up.
    say("bz");
    advance(1500);
    EXPECT_EQ(V{"hu"}, words());
    EXPECT_EQ(1, commands("ATH"));
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
}

std::string sip_to_gsm_name(const ::testing::TestParamInfo<SipToGsmCase> &info)
{
    // Each run of other characters becomes one underscore.
    std::string name;
    for (const char *p = info.param.name; *p; p++) {
        if (isalnum(static_cast<unsigned char>(*p)))
            name += *p;
        else if (name.empty() || name.back() != '_')
            name += '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, SipCallToGsm, ::testing::ValuesIn(kSipToGsmCases), sip_to_gsm_name);

TEST_F(FlowTest, SipCallEndsOnTheGsmSideAndModuleSilence)
{
    start({{"L1_FW_NUM_TO_PSTN", "10086"}});
    say("rg1");
    advance(2000);
    ASSERT_EQ(1u, sim.find("ATD10086;").size());
    sim.busy();
    advance(1500);
    EXPECT_EQ(V{"hu"}, words());
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());

    // No answer to AT+CPAS in 12 s: refused.
    mark();
    sim.silent = true;
    say("rg1");
    advance(11900, 500);
    EXPECT_EQ(PREPARE_OUTGOING_CALL_STATE_NAME, state());
    advance(100);
    EXPECT_EQ(V{"hu"}, words());
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
}

TEST_F(FlowTest, RefusedForwardNumberIsNotDialledLater)
{
    start({{"L1_FW_NUM_TO_PSTN", "10086"}});
    sim.call_state = 3;
    say("fw555");
    advance(2000);
    EXPECT_EQ(V{"hu"}, words());
    sim.call_state = 0;
    say("rg1");
    advance(2000);
    EXPECT_EQ(1u, sim.find("ATD10086;").size());
    EXPECT_TRUE(sim.find("ATD555").empty());
}

TEST_F(FlowTest, SipCallerPassword)
{
    static const struct {
        const char *name;
        V typed;         // words from sipagent
        bool dialled;
    } cases[] = {
        {"right", {"DTMF 7", "DTMF 9", "DTMF #"}, true},
        {"wrong", {"DTMF 7", "DTMF 8", "DTMF #"}, false},
        {"nothing in 15 s", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        again();
        start({{"L1_FW_TO_PSTN_PASSWD", "79"}, {"L1_FW_NUM_TO_PSTN", "10086"}});
        say("rg1");
        advance(1000);
        EXPECT_EQ(V{"hd"}, words());
        EXPECT_EQ(VOIP_AUTH_STATE_NAME, state());
        advance(500);
        EXPECT_EQ((V{"at AT+CPAS", "ui hd", "tone 80000000", "tone 80808004"}), trail());
        // Keys detected on the line do not count once sipagent sends them.
        if (!c.typed.empty()) {
            say(c.typed[0]);
            keys("0");
        }
        for (size_t i = 1; i < c.typed.size(); i++)
            say(c.typed[i]);
        if (c.typed.empty()) {
            advance(14400, 1000);
            EXPECT_EQ(VOIP_AUTH_STATE_NAME, state());
            advance(100);
        }
        advance(2000);
        if (c.dialled) {
            EXPECT_EQ(1u, sim.find("ATD10086;").size());
            EXPECT_EQ(FXO_CALLING_STATE_NAME, state());
            EXPECT_TRUE(words().empty());
        } else {
            EXPECT_TRUE(sim.find("ATD").empty());
            EXPECT_EQ(V{"hu"}, words());
            EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
        }
        EXPECT_EQ(0, ch->sip_password);
        EXPECT_EQ(0, ch->ignore_dsp_keys);
        expect_not_logged("DTMF 7");
        expect_not_logged("key=");
    }
}

TEST_F(FlowTest, SipCallerDialsTheNumber)
{
    start({{"ENDPOINT_TYPE", "SIP"}, {"SIP_183", "1"}});
    say("rg1");
    advance(2000);
    EXPECT_EQ(FXO_USER_DIALING_STATE_NAME, state());
    EXPECT_EQ(voip_user_dialing_state, ch->header.table);
    V got = trail();
    got.resize(3);
    EXPECT_EQ((V{"at AT+CPAS", "tone 80000000", "tone 80808005"}), got);
    say("DTMF 1");
    say("DTMF 3");
    keys("8");  // the DSP's keys count too
    advance(4900);
    EXPECT_TRUE(sim.find("ATD").empty());
    advance(100);
    advance(1000);
    EXPECT_EQ(1u, sim.find("ATD138;").size());
    EXPECT_EQ(FXO_CALLING_STATE_NAME, state());
    // Keys from sipagent now go into the GSM call.
    say("DTMF 5");
    advance(1000);
    EXPECT_EQ(1, commands("AT+VTS=5"));
    sim.remote_answer();
    advance(2000);
    EXPECT_EQ(V{"hd"}, words());
    say("bz");
    advance(3000);
    EXPECT_EQ(1, commands("ATH"));
}

TEST_F(FlowTest, SipCallerWhoKeysNothingIsReleasedAfter30s)
{
    start({{"ENDPOINT_TYPE", "SIP"}});
    say("rg1");
    advance(1000);
    EXPECT_EQ(voip_user_dialing2_state, ch->header.table);
    EXPECT_EQ(V{"hd"}, words());
    // The dialling began when the module answered that it is free.
    int64_t began = sim.find("AT+CPAS")[0].at_ms;
    advance(began + 29900 - gw_now_ms(), 500);
    EXPECT_EQ(FXO_USER_DIALING_STATE_NAME, state());
    advance(100);
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
    EXPECT_EQ(V{"hu"}, words());
    EXPECT_EQ(0, ch->sip_dialing);
    EXPECT_GE(only("tone 80808005").size(), 15u);
}

TEST_F(FlowTest, LineTakesDspKeysAgainAfterAnAbortedSipPassword)
{
    start({{"L1_FW_TO_PSTN_PASSWD", "79"}, {"L1_FW_NUM_TO_PSTN", "10086"}});
    say("rg1");
    advance(1000);
    say("DTMF 7");
    EXPECT_EQ(1, ch->ignore_dsp_keys);
    say("idle");
    EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
    EXPECT_EQ(0, ch->ignore_dsp_keys);
    EXPECT_EQ(0, ch->sip_password);
    // The next GSM caller's keys are heard, and sipagent's keys go into the
    // call.
    mark();
    ring();
    advance(3000);
    keys("12#");
    EXPECT_EQ((V{"hd", "RPID 5551234", "12#"}), words());
    say("DTMF 4");
    advance(1000);
    EXPECT_EQ(1, commands("AT+VTS=4"));
}

// A hot-line call that the SIP side answered stays up while the network
// repeats RING until the answer reaches the module.
TEST_F(FlowTest, RepeatedRingLeavesAnAnsweredHotLineCallUp)
{
    for (bool in_setup : {false, true}) {
        SCOPED_TRACE(in_setup ? "during the module's set-up" : "after the set-up");
        again();
        start({{"L1_FW_NUM_TO_VOIP", "2001"}}, true, !in_setup);
        if (in_setup) {
            // Inside the set-up sequence's long pauses.
            advance(8000, 100);
        }
        int64_t rang = gw_now_ms();
        ring();
        EXPECT_EQ((V{"hd", "RPID 5551234", "2001"}), words());
        advance(2300, 100);
        say("CONNECTED");
        int64_t connected = gw_now_ms();
        // The module repeats RING every 3 s until it is answered.
        while (written_after("ATA", rang) < 0 && gw_now_ms() - rang < 20000) {
            if ((gw_now_ms() - rang) % 3000 == 0)
                sim.ring(kCaller);
            advance(100, 50);
        }
        sim.ring(kCaller);
        ASSERT_GE(written_after("ATA", rang), 0);
        EXPECT_LE(written_after("ATA", rang) - connected, 1000);
        advance(10000, 200);
        EXPECT_EQ(V{"hd"}, words());
        EXPECT_EQ(FXO_CALLING_STATE_NAME, state());
        EXPECT_EQ(0, commands("ATH"));
        EXPECT_EQ(1, commands("ATA"));
    }
}

// The SIP caller gives up while the module is asked whether it is free:
// nothing is dialled, however far the call had come.
TEST_F(FlowTest, BzWhileTheModuleIsAskedDialsNothing)
{
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "bz just after the +CPAS answer" : "bz before the +CPAS answer");
        again();
        start();
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, ui_path);
        if (answered) {
            say("fw13800138000");
            for (int i = 0; i < 40 && !commands("AT+CPAS"); i++)
                advance(50, 50);
            ASSERT_EQ(1, commands("AT+CPAS"));
            ASSERT_EQ(FXO_CALLING_STATE_NAME, state());
            say("bz");
        } else {
            // Both datagrams wait in the socket: "bz" is read before the
            // module's answer can come.
            for (const char *w : {"fw13800138000", "bz"})
                ASSERT_EQ((ssize_t)strlen(w), sendto(peer, w, strlen(w), 0, (sockaddr *)&a, sizeof(sockaddr_un)));
            settle();
        }
        EXPECT_EQ(V{"hu"}, words());
        EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
        advance(10000, 200);
        EXPECT_TRUE(sim.find("ATD").empty());
        EXPECT_TRUE(words().empty());
        EXPECT_EQ(0, sim.call_state);
    }
}

// Calls do not wait for the module's set-up and status questions: from the
// registration on, a GSM call is answered and a SIP call dialled within the
// pause of one command.
TEST_F(FlowTest, CallsDoNotWaitForTheModuleSetUp)
{
    start({{"L1_FW_NUM_TO_PSTN", "10086"}}, true, false);
    int64_t registered = gw_now_ms();
    int64_t worst_answer = 0, worst_dial = 0;
    int calls = 0;
    while (gw_now_ms() - registered < 45000) {
        calls++;
        // A GSM caller.
        int64_t rang = gw_now_ms();
        sim.ring(kCaller);
        while (written_after("ATA", rang) < 0 && gw_now_ms() - rang < 15000)
            advance(50, 50);
        ASSERT_GE(written_after("ATA", rang), 0) << "call " << calls;
        worst_answer = std::max(worst_answer, written_after("ATA", rang) - rang);
        // Its hang-up is written before the next call.
        sim.no_carrier();
        advance(1500, 50);
        EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
        words();
        // A SIP caller.
        int64_t asked = gw_now_ms();
        say("rg1");
        while (written_after("ATD", asked) < 0 && gw_now_ms() - asked < 15000)
            advance(50, 50);
        ASSERT_GE(written_after("ATD", asked), 0) << "call " << calls;
        worst_dial = std::max(worst_dial, written_after("ATD", asked) - asked);
        int64_t hung = gw_now_ms();
        say("bz");
        advance(2600, 50);
        EXPECT_EQ(FXO_IDLE_STATE_NAME, state());
        // No stale call state questions once the call is over.
        int stale = 0;
        for (auto &c : sim.find("AT+CPAS"))
            stale += c.at_ms > hung + 1000;
        EXPECT_EQ(0, stale) << "call " << calls;
        words();
    }
    printf("RING to ATA at most %lld ms, rg to ATD at most %lld ms, %d calls\n", (long long)worst_answer,
           (long long)worst_dial, calls);
    // 200 ms before the line takes the call, then at most one command's pause.
    EXPECT_LE(worst_answer, 1250);
    // The question whether the module is free, its pause, the dial.
    EXPECT_LE(worst_dial, 2100);
    EXPECT_GE(calls, 5);
}

}  // namespace
