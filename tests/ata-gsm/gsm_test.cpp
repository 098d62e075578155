// The GSM module against the module simulator on a real pseudo-terminal,
// with the framework's timers on the fake clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "appfw.h"
#include "ata.h"
#include "gsmsim.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "syscfg.h"
#include "test_support.h"

namespace {

class GsmTest;
GsmTest *g_current;

int record_event(void *object, const char *event, void *argument);

// The channel's table in these tests: it only records what reaches it.
const ata_state_entry recorder_state[] = {
    {"GSMIncoming", record_event}, {"GSMDropCall", record_event}, {"GSMIdle", record_event},
    {"GSMInUsed", record_event},   {"GSMInCalling", record_event}, {nullptr, nullptr},
};

const char *kSender = "+8613800138000";

class GsmTest : public GwRootTest {
protected:
    void SetUp() override
    {
        g_current = this;
        logs.clear();
        events.clear();
        appfw_reset();
        gw_clock_fake(1000000);
        appfw_set_log_sink(
            [](void *c, int, const char *line) { static_cast<GsmTest *>(c)->logs.push_back(line); }, this);
        std::error_code ec;
        std::filesystem::remove_all(root_.dir() + "/etc/syscfg", ec);
        unlink((root_.dir() + "/reboot.log").c_str());
        syscfg_forget();
        root_.mkdir("/etc/syscfg");
        root_.mkdir("/tmp");
        sim.reset();
        ASSERT_EQ(0, sim.open(root_.dir() + "/dev/ttyS0")) << strerror(errno);
        // The GPIO device is a FIFO here: its requests fail, and the test
        // writes the status line's reports into it.
        std::string gpio = root_.dir() + "/dev/gpio";
        unlink(gpio.c_str());
        ASSERT_EQ(0, mkfifo(gpio.c_str(), 0600));
        ASSERT_GE(gpio_init(), 0);
        gpio_w = open(gpio.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(gpio_w, 0);
        coordinator_init();
        cli = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_EQ(0, gw_pathf(a.sun_path, sizeof a.sun_path, GW_PATH_UI_CLI_FMT, 0));
        unlink(a.sun_path);
        ASSERT_EQ(0, bind(cli, (sockaddr *)&a, sizeof(sockaddr_un)));
    }

    void TearDown() override
    {
        gsm_reset();
        for (fxo_channel *c : made)
            free_channel(c);
        made.clear();
        appfw_reset();
        if (gpio_fd >= 0)
            close(gpio_fd);
        gpio_fd = -1;
        close(gpio_w);
        close(cli);
        sim.close();
        gw_clock_real();
        g_current = nullptr;
    }

    fxo_channel *make_channel(int line, bool registered)
    {
        auto *c = (fxo_channel *)calloc(1, sizeof(fxo_channel));
        c->line = line;
        ata_state_machine_init(c);
        char path[256];
        EXPECT_EQ(0, gw_pathf(path, sizeof path, GW_PATH_UI_FMT, line));
        EXPECT_NE(nullptr, callback_create(c, path));
        if (registered)
            register_channel(line, CHANNEL_KIND_FXO, c);
        _ata_load_state(c, "TEST STATE", recorder_state, -1, 0, nullptr);
        made.push_back(c);
        return c;
    }

    static void free_channel(fxo_channel *c)
    {
        if (c->ui) {
            close(c->ui->sock);
            free(c->ui);
        }
        free(c->caller_number);
        free(c->pdial_number);
        free(c);
    }

    // Creates line 0 and binds the module to it.
    void start()
    {
        ch = make_channel(0, true);
        t0 = gw_now_ms();
        ASSERT_NE(nullptr, gsm_init(ch));
    }

    // Runs the loop and the simulator until both are quiet. The pty passes
    // bytes on asynchronously, so each side waits a moment for the other.
    void settle()
    {
        int quiet = 0;
        for (int i = 0; i < 200 && quiet < 3; i++) {
            int n = appfw_run_once(1);
            pollfd p = {sim.master_fd(), POLLIN, 0};
            poll(&p, 1, 1);
            int m = sim.service();
            if (m == 0 && n <= 0)
                quiet++;
            else
                quiet = 0;
        }
    }

    // Moves the fake clock forward in small steps, settling at each.
    void advance(int64_t ms, int64_t step = 100)
    {
        settle();
        while (ms > 0) {
            int64_t d = ms < step ? ms : step;
            gw_clock_advance(d);
            ms -= d;
            settle();
        }
    }

    // Time since start() in ms.
    int64_t now() const { return gw_now_ms() - t0; }

    std::vector<std::string> words()
    {
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            ssize_t n = recv(cli, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::string w(buf, (size_t)n);
            if (!w.empty() && w.back() == '\n')
                w.pop_back();
            out.push_back(w);
        }
        return out;
    }

    int count_logs(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &l : logs)
            if (l.find(needle) != std::string::npos)
                n++;
        return n;
    }

    void expect_not_logged(const std::string &secret) const
    {
        for (const std::string &l : logs)
            EXPECT_EQ(std::string::npos, l.find(secret)) << l;
    }

    std::string cfg(const char *key) const
    {
        const char *v = getsyscfg(key);
        return v ? v : "<unset>";
    }

    std::string state() const { return gsm_state_name(); }

    // Brings the module up to idle and registered.
    void bring_up()
    {
        start();
        // Past the set-up sequence, so that the queue is free again.
        advance(40000, 500);
        ASSERT_EQ("GSM IDLE STATE", state());
        ASSERT_EQ(1, gsm_login);
        sim.commands.clear();
    }

    void deliver_sms(const std::string &sender, const std::string &text)
    {
        sim.sms(sender, text);
        settle();
    }

    // The reboot stub records each run in $GW_ROOT/reboot.log.
    void install_reboot_stub()
    {
        root_.write("/sbin/reboot", "#!/bin/sh\necho \"$0 $*\" >> \"$(dirname \"$0\")/../reboot.log\"\n");
        chmod((root_.dir() + "/sbin/reboot").c_str(), 0755);
    }

    bool rebooted(int wait_ms)
    {
        for (int i = 0; i < wait_ms / 10; i++) {
            if (access((root_.dir() + "/reboot.log").c_str(), F_OK) == 0)
                return true;
            usleep(10000);
        }
        return access((root_.dir() + "/reboot.log").c_str(), F_OK) == 0;
    }

public:
    GsmSim sim;
    fxo_channel *ch = nullptr;
    std::vector<fxo_channel *> made;
    std::vector<std::string> logs;
    std::vector<std::string> events;
    int64_t t0 = 0;
    int gpio_w = -1;
    int cli = -1;
};

int record_event(void *, const char *event, void *)
{
    g_current->events.push_back(event);
    return 0;
}

// ---- Bring-up ---------------------------------------------------------------

TEST_F(GsmTest, BringUpDrivesGpioAsksModelAndRegisters)
{
    start();
    // Reset line 6 high, power key 5 low, in that order.
    int reset = -1, power = -1;
    for (size_t i = 0; i < logs.size(); i++) {
        if (logs[i].find("id=6 state=1") != std::string::npos && reset < 0)
            reset = (int)i;
        if (logs[i].find("id=5 state=0") != std::string::npos && power < 0)
            power = (int)i;
    }
    ASSERT_GE(reset, 0);
    ASSERT_GT(power, reset);
    EXPECT_EQ("GSM INIT STATE", state());

    advance(950);
    EXPECT_TRUE(sim.commands.empty());
    advance(50);
    ASSERT_EQ(1u, sim.commands.size());
    EXPECT_EQ("AT+CGMM", sim.commands[0].text);
    EXPECT_EQ(1000, sim.commands[0].at_ms - t0);
    EXPECT_EQ("GTM900B", cfg("GSM_MODEL"));
    EXPECT_EQ("GSM IDLE STATE", state());

    // The status timer asks for registration first, 5 s after start; the
    // queue writes it on its next turn.
    advance(5000);
    auto creg = sim.find("AT+CREG?");
    ASSERT_EQ(1u, creg.size());
    // Both timers are due at 5 s; the queue writes it in the same pass or
    // on its next turn.
    EXPECT_LE(5000, creg[0].at_ms - t0);
    EXPECT_GE(6000, creg[0].at_ms - t0);
    EXPECT_EQ("LOGIN", cfg("GSM_STATUS"));
    EXPECT_EQ(1, gsm_login);

    // The next status turn queues the set-up sequence, then the signal.
    advance(40000, 100);
    static const struct {
        const char *text;
        int gap_after;
    } seq[] = {{"AT+CSQ", 10000},   {"AT+CMGF=1", 3000},      {"AT+CNMI=2,2,,1", 2000},
               {"AT+CSQ", 1000},    {"AT%NFI=0,-12,1", 1000}, {"AT+CLIP=1", 1000},
               {"AT+CCFC=0,4", 5000}, {"AT+CSQ", 1000}};
    size_t at = 0;
    while (at < sim.commands.size() && sim.commands[at].text != "AT+CMGF=1")
        at++;
    ASSERT_GT(at, 0u);
    at--;
    ASSERT_LE(at + 9, sim.commands.size());
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(seq[i].text, sim.commands[at + i].text) << i;
        EXPECT_EQ(seq[i].gap_after, sim.commands[at + i + 1].at_ms - sim.commands[at + i].at_ms) << i;
    }
    // Only once per registration.
    EXPECT_EQ(1u, sim.find("AT+CMGF=1").size());
    EXPECT_EQ(" 23", cfg("GSM_SIGNAL"));
    // Between the set-up commands the status turns keep alternating.
    EXPECT_GE(sim.find("AT+CREG?").size(), 3u);
}

TEST_F(GsmTest, FurtherChannelsShareTheOneModule)
{
    start();
    gsm_module *first = gsm;
    fxo_channel *second = make_channel(1, true);
    EXPECT_EQ(first, gsm_init(second));
    EXPECT_EQ(ch, gsm->channel);
    advance(12000);
    EXPECT_EQ(1u, sim.find("AT+CGMM").size());
    EXPECT_EQ(1u, sim.find("AT+CREG?").size());
    EXPECT_EQ(1, count_logs("id=5 state=0"));
    EXPECT_EQ(1, count_logs("id=6 state=1"));
}

TEST_F(GsmTest, SilentModuleGetsOnePowerPulse)
{
    sim.answer_model = false;
    start();
    advance(2950);
    EXPECT_EQ(0, count_logs("id=5 state=1"));
    advance(50);
    EXPECT_EQ(1, count_logs("power h"));
    EXPECT_EQ(1, count_logs("id=5 state=1"));
    EXPECT_EQ("GSM INIT STATE", state());
    advance(1950);
    EXPECT_EQ(1, count_logs("id=5 state=0"));
    advance(50);
    EXPECT_EQ(2, count_logs("id=5 state=0"));
    EXPECT_EQ("GSM IDLE STATE", state());
    // The heartbeat timer keeps asking for the model, one question at a time.
    advance(10000);
    EXPECT_GE(sim.find("AT+CGMM").size(), 3u);
    EXPECT_LE(sim.find("AT+CGMM").size(), 12u);
}

// ---- Heartbeat watch --------------------------------------------------------

TEST_F(GsmTest, HeartbeatWatchPowerCyclesOnlyASilentModuleWithStatusLine)
{
    static const struct {
        const char *gsm_st;  // null: no status line, the heartbeat timer beats
        bool reports;        // the status line reports every 5 s
        bool cycle;
    } cases[] = {{"7", false, true}, {"7", true, false}, {nullptr, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gsm_st ? (c.reports ? "status line reports" : "status line silent") : "no status line");
        TearDown();
        SetUp();
        if (c.gsm_st)
            setsyscfg("GSM_ST", c.gsm_st);
        start();
        advance(1500);
        ASSERT_EQ("GSM IDLE STATE", state());
        // The module stops answering right after its model answer (at 1 s).
        sim.silent = true;
        for (int i = 0; i < 12; i++) {
            if (c.reports) {
                ASSERT_EQ(4, write(gpio_w, "\1\0\0\0", 4));
            }
            advance(5000, 250);
        }
        if (!c.cycle) {
            EXPECT_EQ(0, count_logs("power h"));
            EXPECT_EQ("GSM IDLE STATE", state());
            continue;
        }
        // 20 s without a beat in idle: lost; 1 s later power high for 2 s.
        ASSERT_GE(count_logs("power h"), 1);
        EXPECT_EQ("LOGOUT", cfg("GSM_STATUS"));
        EXPECT_EQ(0, gsm_login);
    }
}

TEST_F(GsmTest, HeartbeatWatchTiming)
{
    setsyscfg("GSM_ST", "7");
    start();
    advance(1000);  // model answer at 1 s: idle, 20 s watch
    sim.silent = true;
    advance(19900, 100);
    EXPECT_EQ("GSM IDLE STATE", state());
    advance(100);
    EXPECT_EQ("GSM INIT STATE", state());
    EXPECT_EQ("LOGOUT", cfg("GSM_STATUS"));
    advance(950);
    EXPECT_EQ(0, count_logs("power h"));
    advance(50);
    EXPECT_EQ(1, count_logs("power h"));
    advance(2000);
    EXPECT_EQ("GSM IDLE STATE", state());
    EXPECT_EQ(2, count_logs("id=5 state=0"));
}

// ---- Response lines ---------------------------------------------------------

TEST_F(GsmTest, ReaderJoinsChunksAndKeepsTheTailOfLongLines)
{
    start();
    advance(1500);
    sim.raw("\r\n+CSQ: 1");
    settle();
    EXPECT_EQ("<unset>", cfg("GSM_SIGNAL"));
    sim.raw("7,99\r\n");
    settle();
    EXPECT_EQ(" 17", cfg("GSM_SIGNAL"));

    // 255 characters of noise, then a registration answer on the same line.
    sim.raw(std::string(255, 'x') + "+CREG: 0,5\r\n");
    settle();
    EXPECT_EQ("LOGIN", cfg("GSM_STATUS"));
}

TEST_F(GsmTest, RegistrationAndCallStateAnswers)
{
    start();
    advance(1500);
    static const struct {
        const char *line;
        const char *status;
        int login;
    } creg[] = {{"+CREG: 0,1", "LOGIN", 1},  {"+CREG: 0,2", "LOGOUT", 0}, {"+CREG: 0,0", "LOGOUT", 0},
                {"+CREG: 0,5", "LOGIN", 1},  {"+CREG: 3", "LOGIN", 1}};  // no ',': unchanged
    for (const auto &c : creg) {
        sim.line(c.line);
        settle();
        EXPECT_EQ(c.status, cfg("GSM_STATUS")) << c.line;
        EXPECT_EQ(c.login, gsm_login) << c.line;
    }

    static const struct {
        const char *line;
        const char *event;  // null: none
    } cpas[] = {{"+CPAS: 0", "GSMIdle"}, {"+CPAS: 3", "GSMInUsed"}, {"+CPAS: 4", "GSMInCalling"},
                {"+CPAS", nullptr},      {"+CPAS: x", nullptr}};
    for (const auto &c : cpas) {
        events.clear();
        sim.line(c.line);
        settle();
        if (c.event) {
            EXPECT_EQ(std::vector<std::string>{c.event}, events) << c.line;
        } else {
            EXPECT_TRUE(events.empty()) << c.line;
        }
    }
}

// ---- Calls ------------------------------------------------------------------

TEST_F(GsmTest, IncomingRingWithCallerId)
{
    bring_up();
    sim.ring("+8613912345678");
    settle();
    ASSERT_NE(nullptr, ch->caller_number);
    EXPECT_STREQ("+8613912345678", ch->caller_number);
    EXPECT_EQ(1, count_logs("CID=+8613912345678"));
    advance(150, 50);
    EXPECT_TRUE(events.empty());
    // A repeated RING starts the 200 ms again.
    sim.ring();
    settle();
    EXPECT_EQ(nullptr, ch->caller_number);
    advance(150, 50);
    EXPECT_TRUE(events.empty());
    advance(50, 50);
    EXPECT_EQ(std::vector<std::string>{"GSMIncoming"}, events);
    EXPECT_EQ("GSM PRE IN CALL STATE", state());

    // The line answers: ATA, then the call state poll every 1.5 s until the
    // module reports the call up.
    events.clear();
    emit_event_to_gsm("GSMAnswer", nullptr);
    EXPECT_EQ("GSM IN CALL STATE", state());
    advance(5000);
    ASSERT_EQ(1u, sim.find("ATA").size());
    auto polls = sim.find("AT+CPAS");
    ASSERT_EQ(1u, polls.size());
    EXPECT_EQ(std::vector<std::string>{"GSMInCalling"}, events);
    advance(5000);
    EXPECT_EQ(1u, sim.find("AT+CPAS").size());

    // The caller hangs up.
    events.clear();
    sim.no_carrier();
    settle();
    EXPECT_EQ(std::vector<std::string>{"GSMDropCall"}, events);
    EXPECT_EQ("GSM IDLE STATE", state());
    advance(1000);
    EXPECT_EQ(1u, sim.find("ATH").size());
}

// The module's lines reach the log with their control bytes escaped: a
// caller id, a model answer or an SMS sender cannot drive the console.
TEST_F(GsmTest, ModuleTextsAreLoggedEscaped)
{
    bring_up();
    const struct {
        std::string line;
        std::string shown;
    } cases[] = {
        {"+CLIP: \"\x1b[2J\x1b[31m\",145", "+CLIP: \"\\x1B[2J\\x1B[31m\",145"},
        {"+CLIP: \"123\a\",129", "+CLIP: \"123\\x07\",129"},
        {"GTM900\x1b]0;owned\a B", "GTM900\\x1B]0;owned\\x07 B"},
        {"+CSQ: 9\xc2\x9b" "2J,99", "+CSQ: 9\\xC2\\x9B2J,99"},
        {"+CREG: \x7f" "0,1", "+CREG: \\x7F0,1"},
    };
    for (const auto &c : cases) {
        logs.clear();
        sim.line(c.line);
        settle();
        EXPECT_EQ(1, count_logs(c.shown)) << c.shown << "\n" << ::testing::PrintToString(logs);
        for (const std::string &l : logs)
            for (unsigned char b : l)
                EXPECT_TRUE(b >= 0x20 && b != 0x7f ? true : b == '\t') << ::testing::PrintToString(l);
    }
    // Such a caller is no number: nothing is passed on.
    EXPECT_EQ(nullptr, ch->caller_number);
}

TEST_F(GsmTest, IncomingCallsIgnoredWhenDisabled)
{
    setsyscfg("L1_DISABLE_IN", "1");
    bring_up();
    sim.ring("+8613912345678");
    advance(1000);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ("GSM IDLE STATE", state());
}

TEST_F(GsmTest, DialPollsUntilAnsweredAndHangsUp)
{
    bring_up();
    emit_event_to_gsm("GSMDial", (void *)"13800138000");
    EXPECT_EQ("GSM IN CALL STATE", state());
    advance(1600);
    ASSERT_EQ(1u, sim.find("ATD13800138000;").size());
    EXPECT_EQ("13800138000", sim.dialled);
    advance(3000);
    // Alerting: the module is in use but the call is not up.
    ASSERT_GE(sim.find("AT+CPAS").size(), 1u);
    EXPECT_EQ("GSMInUsed", events.at(0));
    events.clear();
    sim.remote_answer();
    advance(3000);
    ASSERT_FALSE(events.empty());
    for (const std::string &e : events)
        EXPECT_EQ("GSMInCalling", e);
    size_t polls = sim.find("AT+CPAS").size();
    advance(4500);
    EXPECT_EQ(polls, sim.find("AT+CPAS").size());

    emit_event_to_gsm("GSMOutCall", nullptr);
    EXPECT_EQ("GSM IDLE STATE", state());
    advance(1000);
    EXPECT_EQ(1u, sim.find("ATH").size());
}

TEST_F(GsmTest, DialOfSomethingElseThanANumberIsNotWritten)
{
    bring_up();
    emit_event_to_gsm("GSMDial", (void *)"123;\rAT+CCFC=0,3,\"999\"");
    advance(2000);
    for (const auto &c : sim.commands)
        EXPECT_NE(0u, c.text.rfind("ATD", 0)) << c.text;
    EXPECT_TRUE(sim.find("AT+CCFC").empty());
    // The line hears the call end as from the network.
    EXPECT_EQ(std::vector<std::string>{"GSMDropCall"}, events);
    EXPECT_EQ("GSM IDLE STATE", state());
}

// Call commands overtake the set-up and status commands; the pause of a
// set-up command still holds what follows it, a call command at most 1 s.
TEST_F(GsmTest, CallCommandsGoAheadOfTheSetUpAndStatusQuestions)
{
    bring_up();
    sim.silent = true;  // no answers: only the order and the pauses count
    gsm_push_cmd("AT+SLOW", 10000);
    gsm_push_cmd("AT+NEXT", -1);
    advance(1100, 50);
    ASSERT_EQ(1u, sim.find("AT+SLOW").size());
    int64_t slow = sim.find("AT+SLOW")[0].at_ms;
    emit_event_to_gsm("GSMInCall", nullptr);
    emit_event_to_gsm("GSMAnswer", nullptr);
    advance(2000, 50);
    ASSERT_EQ(1u, sim.find("ATA").size());
    EXPECT_LE(sim.find("ATA")[0].at_ms - slow, 1000);
    EXPECT_TRUE(sim.find("AT+NEXT").empty());
    // The call state poll goes ahead too, each 1.5 s.
    advance(8000, 100);
    ASSERT_EQ(1u, sim.find("AT+NEXT").size());
    EXPECT_GE(sim.find("AT+NEXT")[0].at_ms - slow, 10000);
    EXPECT_GE(sim.find("AT+CPAS").size(), 5u);

    // A hang-up takes the call's queued answer and dial with it.
    emit_event_to_gsm("GSMOutCall", nullptr);
    advance(1000);
    sim.commands.clear();
    gsm_push_cmd("AT+SLOW", 20000);
    advance(1100, 50);
    emit_event_to_gsm("GSMDial", (void *)"10086");
    emit_event_to_gsm("GSMOutCall", nullptr);
    advance(3000, 50);
    EXPECT_TRUE(sim.find("ATD").empty());
    EXPECT_EQ(1u, sim.find("ATH").size());
    emit_event_to_gsm("GSMInCall", nullptr);
    emit_event_to_gsm("GSMAnswer", nullptr);
    emit_event_to_gsm("GSMOutCall", nullptr);
    advance(3000, 50);
    EXPECT_TRUE(sim.find("ATA").empty());

    // Status questions wait behind the set-up pause without piling up.
    sim.commands.clear();
    advance(20000, 500);
    sim.commands.clear();
    gsm_push_cmd("AT+SLOW", 30000);
    advance(36000, 500);
    EXPECT_LE(sim.find("AT+CREG?").size(), 2u);
    EXPECT_LE(sim.find("AT+CSQ").size(), 2u);
    EXPECT_TRUE(sim.find("AT+CPAS").empty());
}

// ---- SMS --------------------------------------------------------------------

TEST_F(GsmTest, InfoReplyGoesBackToTheSenderAsReceived)
{
    setsyscfg("@version", "GW-1.2");
    setsyscfg("@eth0_ip", "192.168.1.2");
    setsyscfg("@eth1_ip", "10.0.0.1");
    setsyscfg("ENDPOINT_TYPE", "SIP");
    setsyscfg("SIP_PHONE_NUMBER", "8001");
    setsyscfg("STATUS_LINE0", "LOGIN");
    setsyscfg("ADMIN_PASSWORD", "s3cret");
    bring_up();
    deliver_sms(kSender, "info s3cret");
    gsm_push_cmd("AT", -1);  // the next command, to see the pause
    advance(6000);
    auto head = sim.find("AT+CMGS=");
    ASSERT_EQ(1u, head.size());
    EXPECT_EQ(std::string("AT+CMGS=\"") + kSender + "\"", head[0].text);
    ASSERT_EQ(1u, sim.sms_sent.size());
    const auto &s = sim.sms_sent[0];
    EXPECT_EQ(kSender, s.number);
    EXPECT_FALSE(s.cancelled);
    EXPECT_EQ("GW-1.2\n LAN=192.168.1.2\n PC=10.0.0.1\n PROTOCAL=SIP\n NUM=8001\n STATUS=LOGIN\n ", s.text);
    EXPECT_EQ(1000, s.at_ms - head[0].at_ms);
    // 3 s pause after the text.
    bool next = false;
    for (const auto &c : sim.commands)
        if (c.at_ms > s.at_ms) {
            EXPECT_EQ(3000, c.at_ms - s.at_ms);
            next = true;
            break;
        }
    EXPECT_TRUE(next);

    // Without ENDPOINT_TYPE SIP the H323 number is given; missing values are empty.
    sim.sms_sent.clear();
    setsyscfg("ENDPOINT_TYPE", "H323");
    unsetsyscfg("@eth1_ip");
    deliver_sms(kSender, "INFO s3cret");
    advance(6000);
    ASSERT_EQ(1u, sim.sms_sent.size());
    EXPECT_EQ("GW-1.2\n LAN=192.168.1.2\n PC=\n PROTOCAL=H323\n NUM=\n STATUS=LOGIN\n ", sim.sms_sent[0].text);
}

// The reply is an SMS at the operator's cost with the device's addresses:
// only for the admin password, like the other commands.
TEST_F(GsmTest, InfoNeedsTheAdminPassword)
{
    static const struct {
        const char *password;  // null: unset
        const char *text;
        bool answered;
    } cases[] = {
        {"s3cret", "INFO s3cret", true}, {"s3cret", "info s3cret", true}, {"s3cret", "INFO", false},
        {"s3cret", "INFO ", false},      {"s3cret", "INFO wrong", false}, {"s3cret", "INFO s3cre", false},
        {"", "INFO ", false},            {nullptr, "INFO", false},        {nullptr, "info", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        if (c.password)
            setsyscfg("ADMIN_PASSWORD", c.password);
        bring_up();
        deliver_sms(kSender, c.text);
        advance(6000);
        EXPECT_EQ(c.answered ? 1u : 0u, sim.find("AT+CMGS=").size());
        EXPECT_EQ(c.answered ? 1u : 0u, sim.sms_sent.size());
        if (c.password && *c.password)
            expect_not_logged(c.password);
    }
}

TEST_F(GsmTest, InfoToASenderThatIsNoNumberIsNotAnswered)
{
    setsyscfg("ADMIN_PASSWORD", "s3cret");
    bring_up();
    deliver_sms("Bank\r\nATD123;", "INFO s3cret");
    deliver_sms("Bank", "INFO s3cret");
    // A header without a sender field leaves no earlier sender behind (a
    // refused RESET keeps its sender).
    deliver_sms(kSender, "RESET nothing");
    sim.raw("\r\n+CMT: 1234,,x\r\nINFO s3cret\r\n");
    settle();
    advance(6000);
    EXPECT_TRUE(sim.find("AT+CMGS").empty());
    EXPECT_TRUE(sim.find("ATD").empty());
}

TEST_F(GsmTest, ResetAndRebootNeedTheAdminPassword)
{
    static const struct {
        const char *password;  // null: unset
        const char *text;
        bool reboot;
        bool reset;
    } cases[] = {
        {"s3cret", "RESET s3cret", true, true},   {"s3cret", "reset s3cret", true, true},
        {"s3cret", "RESET wrong1", false, false}, {"s3cret", "RESET s3cre", false, false},
        {"s3cret", "RESET", false, false},        {"s3cret", "RESET ", false, false},
        {"", "RESET ", false, false},             {nullptr, "RESET ", false, false},
        {"s3cret", "REBOOT s3cret", true, false}, {"s3cret", "REBOOT s3cretx", false, false},
        {"s3cret", "REBOOT", false, false},       {nullptr, "REBOOT ", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        install_reboot_stub();
        if (c.password)
            setsyscfg("ADMIN_PASSWORD", c.password);
        setsyscfg("MARK", "kept");
        bring_up();
        deliver_sms(kSender, c.text);
        if (c.reset) {
            EXPECT_EQ("<unset>", cfg("MARK"));
            EXPECT_EQ(1, count_logs("reseting..."));
            // The reboot follows 2 s later.
            advance(1900);
            EXPECT_FALSE(rebooted(100));
            advance(100);
        } else {
            EXPECT_EQ("kept", cfg("MARK"));
            advance(2500);
        }
        EXPECT_EQ(c.reboot, rebooted(c.reboot ? 3000 : 200));
        EXPECT_EQ(c.reboot && !c.reset ? 1 : 0, count_logs("rebooting..."));
        EXPECT_TRUE(sim.find("AT+CMGS").empty());
        if (c.password && *c.password)
            expect_not_logged(c.password);
    }
}

TEST_F(GsmTest, SmsDialling)
{
    static const struct {
        const char *enable;  // SMS_DIAL_ENABLE
        const char *prefix;  // SMS_PREFIX, null: unset
        const char *sender;
        const char *text;
        std::vector<std::string> words;
        const char *stored;  // L1_FW_NUM_TO_PSTN afterwards
    } cases[] = {
        {"1", "9", kSender, "1234", {std::string("PNUM ") + kSender, "hd", "91234"}, "<unset>"},
        {"2", "9", kSender, "1234", {"hd", "91234"}, kSender},
        // Only the line end is dropped: the pound key stays.
        {"1", nullptr, kSender, "1234#", {std::string("PNUM ") + kSender, "hd", "1234#"}, "<unset>"},
        {"3", nullptr, kSender, "5678", {"hd", "5678"}, "<unset>"},
        {"0", "9", kSender, "1234", {}, "<unset>"},
        {"1", "9", "Bank", "1234", {}, "<unset>"},
        {"2", "9", "12 34", "1234", {}, "<unset>"},
        {"1", "9", kSender, "12 34", {}, "<unset>"},
        {"1", "9", kSender, "12a4", {}, "<unset>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.enable) + " " + c.sender + " " + c.text);
        TearDown();
        SetUp();
        setsyscfg("SMS_MODE", "DIAL");
        setsyscfg("SMS_DIAL_ENABLE", c.enable);
        if (c.prefix)
            setsyscfg("SMS_PREFIX", c.prefix);
        bring_up();
        words();
        deliver_sms(c.sender, c.text);
        EXPECT_EQ(c.words, words());
        EXPECT_EQ(c.stored, cfg("L1_FW_NUM_TO_PSTN"));
    }
}

// The module keeps no copy of an SMS it hands on: one that goes nowhere is
// said in the log (without its text).
TEST_F(GsmTest, SmsThatGoesNowhereIsSaid)
{
    static const struct {
        const char *mode;    // SMS_MODE, null: unset
        const char *enable;  // SMS_DIAL_ENABLE, null: unset
        const char *log;
    } cases[] = {
        {nullptr, nullptr, "sms dropped: SMS_MODE is neither DIAL nor RELAY"},
        {"relay", nullptr, "sms dropped: SMS_MODE is neither DIAL nor RELAY"},
        {"RELAY", nullptr, "sms dropped: SMS_FW_NUM is not set"},
        {"DIAL", nullptr, "sms dropped: SMS_MODE is DIAL and SMS_DIAL_ENABLE is 0"},
        {"DIAL", "0", "sms dropped: SMS_MODE is DIAL and SMS_DIAL_ENABLE is 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        TearDown();
        SetUp();
        if (c.mode)
            setsyscfg("SMS_MODE", c.mode);
        if (c.enable)
            setsyscfg("SMS_DIAL_ENABLE", c.enable);
        bring_up();
        words();
        deliver_sms(kSender, "12345 private words");
        EXPECT_TRUE(words().empty());
        EXPECT_EQ(1, count_logs(c.log));
        expect_not_logged("private words");
    }
}

TEST_F(GsmTest, SmsRelayToSip)
{
    setsyscfg("SMS_MODE", "RELAY");
    setsyscfg("SMS_FW_NUM", "sip100");
    bring_up();
    words();
    deliver_sms(kSender, "hello there, meet at 9");
    EXPECT_EQ(std::vector<std::string>{std::string("MSG sip100\n") + kSender + "\nhello there, meet at 9"}, words());
    expect_not_logged("meet at 9");

    // A text that reads like a module answer is only a text.
    deliver_sms(kSender, "RING");
    deliver_sms(kSender, "NO CARRIER");
    advance(500);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ("GSM IDLE STATE", state());
    EXPECT_EQ(2u, words().size());

    // Without a target nothing is relayed.
    unsetsyscfg("SMS_FW_NUM");
    deliver_sms(kSender, "lost words");
    EXPECT_TRUE(words().empty());
}

// A text of several lines comes with bare LFs inside it; only the module's
// own lines end with CR LF.
TEST_F(GsmTest, SmsTextOfSeveralLinesStaysOneText)
{
    setsyscfg("SMS_MODE", "RELAY");
    setsyscfg("SMS_FW_NUM", "sip100");
    bring_up();
    words();
    // A call is up: lines of the text that read like its end are no end.
    emit_event_to_gsm("GSMDial", (void *)"10086");
    advance(1500);
    events.clear();
    deliver_sms(kSender, "see you\nNO CARRIER\n\nRING\n+CMT: \"+1999\"\nBUSY at 9");
    advance(500);
    // (the call's own polls report it ringing meanwhile)
    EXPECT_EQ(0, std::count(events.begin(), events.end(), "GSMDropCall"));
    EXPECT_EQ(0, std::count(events.begin(), events.end(), "GSMIncoming"));
    EXPECT_EQ("GSM IN CALL STATE", state());
    EXPECT_EQ(std::vector<std::string>{std::string("MSG sip100\n") + kSender +
                                       "\nsee you\nNO CARRIER\n\nRING\n+CMT: \"+1999\"\nBUSY at 9"},
              words());
    expect_not_logged("see you");
    expect_not_logged("BUSY at 9");
    expect_not_logged("+1999");
    // The next response is a response again.
    events.clear();
    sim.no_carrier();
    settle();
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "GSMDropCall"));
    EXPECT_EQ("GSM IDLE STATE", state());
}

TEST_F(GsmTest, SmsRelayFromSip)
{
    setsyscfg("SMS_MODE", "RELAY");
    bring_up();
    // From the line's peer address: ata takes lines only from there.
    int s = cli;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_EQ(0, gw_pathf(a.sun_path, sizeof a.sun_path, GW_PATH_UI_FMT, 0));
    auto send_ui = [&](const std::string &d) {
        ASSERT_EQ((ssize_t)d.size(), sendto(s, d.data(), d.size(), 0, (sockaddr *)&a, sizeof(sockaddr_un)));
        settle();
    };
    send_ui("MSG alice 42 13800138000\nsee you\nat noon");
    // A text with Ctrl-Z and ESC inside, and other control bytes.
    send_ui(std::string("MSG alice 43 +8613800\nab\x1a" "cd\x1b" "ef\r\x07gh"));
    // 300 characters: cut at 160, closed, written whole.
    std::string longtext;
    for (int i = 0; i < 300; i++)
        longtext += (char)('a' + i % 26);
    send_ui("MSG alice 44 10086\n" + longtext);
    advance(20000);

    ASSERT_EQ(3u, sim.sms_sent.size());
    EXPECT_EQ("13800138000", sim.sms_sent[0].number);
    EXPECT_EQ("see you\nat noon", sim.sms_sent[0].text);
    EXPECT_EQ("+8613800", sim.sms_sent[1].number);
    EXPECT_EQ("abcdefgh", sim.sms_sent[1].text);
    EXPECT_EQ("10086", sim.sms_sent[2].number);
    EXPECT_EQ(longtext.substr(0, 160), sim.sms_sent[2].text);
    for (const auto &m : sim.sms_sent)
        EXPECT_FALSE(m.cancelled);
    // Every line the module took is a command: nothing of a text leaked out
    // of its SMS into a command line of its own.
    for (const auto &c : sim.commands)
        EXPECT_EQ(0u, c.text.rfind("AT", 0)) << c.text;
    EXPECT_EQ(3u, sim.find("AT+CMGS=\"").size());
    expect_not_logged("see you");
    expect_not_logged(longtext.substr(0, 20));
}

// The call commands that an ended call drops are commands: an SMS body
// waiting behind its AT+CMGS that happens to begin like one ("Atalanta",
// "atd") is sent, and its text is not logged.
TEST_F(GsmTest, CallEndKeepsAnSmsBodyThatReadsLikeACallCommand)
{
    bring_up();
    for (const char *text : {"Atalanta won 2:1", "atd is the word"}) {
        sim.sms_sent.clear();
        sim.ring();
        advance(200, 50);
        ASSERT_EQ("GSM PRE IN CALL STATE", state());
        ASSERT_EQ(0, send_sms("13800138000", text, 0));
        emit_event_to_gsm("GSMOutCall", nullptr);
        advance(20000);
        ASSERT_EQ(1u, sim.sms_sent.size()) << text;
        EXPECT_EQ(text, sim.sms_sent[0].text);
        expect_not_logged(text);
    }
}

TEST_F(GsmTest, SendSmsChecksTheNumberAndKeepsUtf8Whole)
{
    bring_up();
    EXPECT_EQ(-1, send_sms("123\"\r\nATD1", "x", 1));
    EXPECT_EQ(-1, send_sms("\"abc\"", "x", 0));
    EXPECT_EQ(-1, send_sms(nullptr, "x", 1));
    EXPECT_EQ(-1, send_sms("123", nullptr, 1));
    EXPECT_EQ(-1, send_sms(std::string(60, '1').c_str(), "x", 1));
    // 159 ASCII bytes then a two-byte character: the character is left out
    // whole rather than cut in half.
    std::string t = std::string(159, 'a') + "\xc3\xa9" + "zz";
    EXPECT_EQ(0, send_sms("\"+86123\"", t.c_str(), 0));
    advance(6000);
    ASSERT_EQ(1u, sim.sms_sent.size());
    EXPECT_EQ(std::string(159, 'a'), sim.sms_sent[0].text);
    EXPECT_EQ(1u, sim.find("AT+CMGS=\"+86123\"").size());
}

}  // namespace

namespace {

// Whatever the module sends must not upset the reader or the line handling
// (the sanitizers watch); afterwards ordinary answers still work.
TEST_F(GsmTest, ArbitraryModuleOutputIsHandledSafely)
{
    setsyscfg("SMS_MODE", "RELAY");
    setsyscfg("SMS_FW_NUM", "2001");
    setsyscfg("ADMIN_PASSWORD", "pw");
    start();
    advance(1500);
    static const char *heads[] = {"RING", "+CLIP: \"", "+CMT: \"", "+CMT: ", "+CREG: ", "+CREG: 0,",
                                  "+CSQ: ", "+CPAS: ", "+CPAS", "NO CARRIER", "BUSY", "GTM900",
                                  "INFO", "RESET ", "REBOOT ", "\"", ",", ":", ""};
    std::mt19937 rng(12345);
    for (int i = 0; i < 400; i++) {
        std::string chunk = heads[rng() % (sizeof heads / sizeof heads[0])];
        int n = (int)(rng() % 40);
        if (rng() % 10 == 0)
            n += 300;  // longer than a line
        for (int k = 0; k < n; k++)
            chunk += (char)(rng() % 256);
        if (rng() % 3)
            chunk += "\r\n";
        sim.raw(chunk);
        if (i % 20 == 0)
            settle();
    }
    sim.raw("\r\n");
    advance(2000);
    sim.line("+CSQ: 11,99");
    settle();
    EXPECT_EQ(" 11", cfg("GSM_SIGNAL"));
}

}  // namespace
