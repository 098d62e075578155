// The registry, the line channel's key handling, its UI end toward sipagent,
// the command FIFO, GPIO and the LEDs.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ata_test_util.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "test_support.h"

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Gives each test a reset loop, a clock under its control and an empty event list. Channels made
// with channel() belong to the fixture and are freed at teardown, so a test must not free them
// itself.
class AtaTest : public GwRootTest {
protected:
    void SetUp() override
    {
        appfw_reset();
        // The clock stands still at this value until gw_clock_advance moves it, which lets tests
        // compare timer delays exactly instead of within a tolerance.
        gw_clock_fake(50000000);
        coordinator_init();
        g_events.clear();
        root_.mkdir("/etc/syscfg");
    }
    void TearDown() override
    {
        // No loop pass or broadcast may come between this loop and the two resets below, as the
        // registry and the loop can still refer to the freed channels.
        for (auto *ch : made_)
            free_bare_channel(ch);
        coordinator_init();
        appfw_reset();
        gw_clock_real();
    }
    fxo_channel *channel(int line)
    {
        fxo_channel *ch = bare_channel(line);
        made_.push_back(ch);
        return ch;
    }
    std::vector<fxo_channel *> made_;
};

// ---- Registry -----------------------------------------------------------

TEST_F(AtaTest, RegistrySlots)
{
    fxo_channel *a = channel(0), *b = channel(1);
    struct Case {
        int index;
        fxo_channel *object;
        int expect;
    };
    // The cases build on each other in one registry. Registering the same object again in slot 0
    // succeeds, another object is turned away with -1, 7 is the last usable index, and 8 and -1
    // lie just outside the range.
    const Case cases[] = {{0, a, 0}, {0, a, 0}, {0, b, -1}, {7, b, 7}, {8, b, -1}, {-1, b, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(register_channel(c.index, CHANNEL_KIND_FXO, c.object), c.expect) << c.index;
    EXPECT_EQ(get_channel_by_id(0), a);
    EXPECT_EQ(get_channel_by_id(3), nullptr);
    EXPECT_EQ(get_channel_by_id(8), nullptr);
    EXPECT_EQ(get_channel_by_id(-1), nullptr);
    // Slot 3 was never filled and 9 is out of range; both give the same -1. Slot 7 holds b from
    // the case table, so only this removal succeeds.
    EXPECT_EQ(unregister_channel(3), -1);
    EXPECT_EQ(unregister_channel(9), -1);
    EXPECT_EQ(unregister_channel(7), 0);
    EXPECT_EQ(get_channel_by_id(7), nullptr);
}

TEST_F(AtaTest, RegistryWalks)
{
    fxo_channel *a = channel(0), *b = channel(1);
    register_channel(0, 1, a);
    register_channel(1, 1, b);
    EXPECT_EQ(all_lines_idle(), 1);
    EXPECT_EQ(has_login_line(), 0);
    b->in_use = 2;
    b->login = 1;
    EXPECT_EQ(all_lines_idle(), 0);
    EXPECT_EQ(has_login_line(), 1);
    EXPECT_EQ(get_login_state_by_line(1), 1);
    // An empty slot reports "not logged in" and not an error.
    EXPECT_EQ(get_login_state_by_line(5), 0);
    // With two lines registered, index 0 produces one event and -1 produces one for each line, so
    // the total goes from 1 to 1 + 2 = 3.
    emit_event_to_all_channels(0, "PLUG", nullptr);
    EXPECT_EQ(g_events.size(), 1u);
    emit_event_to_all_channels(-1, "PLUG", nullptr);
    EXPECT_EQ(g_events.size(), 3u);
}

TEST_F(AtaTest, ChannelCountFromTelport)
{
    struct Case {
        const char *value;
        int count;
    };
    // The value may be hexadecimal, "12" is capped at the 8 slots of the registry, and "0" is
    // taken as it stands and not replaced by the default of 4 that an absent key gets.
    const Case cases[] = {{nullptr, 4}, {"0x2", 2}, {"12", 8}, {"1", 1}, {"0", 0}};
    for (const auto &c : cases) {
        setsyscfg("TELPORT", c.value);
        EXPECT_EQ(channel_count(), c.count) << (c.value ? c.value : "absent");
    }
}

// ---- Keys ---------------------------------------------------------------

TEST_F(AtaTest, RepeatFilter)
{
    struct Case {
        const char *tgap; // null: absent (minimum gap 20)
        int key1, ts1, key2, ts2;
        int64_t ms_between;
        bool passes;
    };
    // The minimum gap is four units per configured step: "5" gives 20 and "2" gives 8. It is
    // inclusive, so with 20 a gap of 19 is dropped and 20 passes. Timestamps are 16 bits wide:
    // from 65530 to 5 the gap is 5 - 65530 + 65536 = 11, dropped at 20 but passed at 8.
    const Case cases[] = {
        {"5", 5, 100, 5, 110, 100, false},     // 10 units below the 20 minimum
        {"5", 5, 100, 5, 125, 100, true},      // 25 units
        {"5", 5, 100, 5, 110, 11000, true},    // 11 s apart: whatever the gap
        {"5", 5, 100, 5, 110, 9999, false},    // still inside the window
        {"5", 5, 65530, 5, 5, 100, false},     // wraps: gap 11
        {"2", 5, 65530, 5, 5, 100, true},      // gap 11, minimum 8
        {"5", 5, 100, 6, 101, 10, true},       // another key
        {nullptr, 3, 100, 3, 119, 10, false},  // absent: minimum 20
        {nullptr, 3, 100, 3, 120, 10, true},
    };
    for (const auto &c : cases) {
        setsyscfg("DTMF_MIN_TGAP", c.tgap);
        // A new channel for each case has last_key at 0xff, so the first key is never a repeat of
        // the case before. in_use must be set because the filter works only off hook.
        fxo_channel *ch = channel(0);
        ch->in_use = 1;
        g_events.clear();
        EXPECT_EQ(fxo_channel_processKey(ch, c.key1, c.ts1), 0);
        gw_clock_advance(c.ms_between);
        fxo_channel_processKey(ch, c.key2, c.ts2);
        EXPECT_EQ(g_events.size(), c.passes ? 2u : 1u) << c.ts1 << "->" << c.ts2 << " after " << c.ms_between;
    }
}

TEST_F(AtaTest, PasswordKeysAreNeverLogged)
{
    fxo_channel *ch = channel(0);
    ch->in_use = 1;
    for (const char *state : {"PSTN AUTH STATE", "VOIP AUTH STATE"}) {
        _ata_load_state(ch, state, recording_table, -1, 1, nullptr);
        LogCapture log;
        fxo_channel_processKey(ch, 7, 100);
        // The gap of 1 is below the minimum of 20, so this press takes the path that drops a key,
        // and what that path logs is searched for the digit as well.
        fxo_channel_processKey(ch, 7, 101); // filtered
        ch->sip_password = 1;
        char line[] = "DTMF 7";
        process_ipp_info(ch, line);
        for (auto &l : log.lines) {
            size_t msg = l.find("(): "); // the message after time, place and function
            ASSERT_NE(msg, std::string::npos) << l;
            // The search starts at the message because the time and place in front of it may well
            // contain a 7 of their own.
            EXPECT_EQ(l.find('7', msg), std::string::npos) << l;
        }
        // Without this count the loop above would also pass if nothing had been logged at all.
        EXPECT_EQ(log.count("channel 0: DTMF"), 1);
        ch->sip_password = 0;
        // The password key from the SIP side turned ignore_dsp_keys on. If it stayed on, the keys
        // of the second state would be dropped before reaching the code under test; last_key is
        // put back so that the next 7 is no repeat.
        ch->ignore_dsp_keys = 0;
        ch->last_key = 0xff;
    }
}

TEST_F(AtaTest, KeysOnHookAreNeverFiltered)
{
    fxo_channel *ch = channel(0);
    // in_use is still 0 from calloc. Off hook, the gaps of 1 unit would let only the first of
    // these three presses through.
    for (int i = 0; i < 3; i++)
        fxo_channel_processKey(ch, 4, 100 + i);
    EXPECT_EQ(g_events.size(), 3u);
}

TEST_F(AtaTest, KeyCodesBecomeEvents)
{
    fxo_channel *ch = channel(0);
    // Codes 0 to 9 become digits, 10 the star and 11 the pound key; 12, 200 and -1 produce no
    // event. Equal timestamps do no harm here, since the line is on hook.
    for (int code : {0, 9, 10, 11, 12, 200, -1})
        fxo_channel_processKey(ch, code, 0);
    EXPECT_EQ(g_events, (Events{{"DTMFKeyPress", "0"},
                                {"DTMFKeyPress", "9"},
                                {"StarKeyPress", "*"},
                                {"PoundKeyPress", "#"}}));
    g_events.clear();
    ch->ignore_dsp_keys = 1;
    fxo_channel_processKey(ch, 1, 0);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(AtaTest, DspControlRecords)
{
    fxo_channel *ch = channel(0);
    int sv[2];
    // SOCK_SEQPACKET keeps record boundaries, so one write is one read for fxo_callback, as with a
    // device. That is also what makes the 4-byte record below arrive as a short read.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // Byte 0 must be 0xEA for a key record, bit 0x10 of byte 1 makes the channel ignore it, and
    // byte 6 is the key code. The value 0xef has every bit set except 0x10, so that record is
    // accepted.
    auto record = [](unsigned char b0, unsigned char b1, unsigned char key) {
        std::vector<unsigned char> r(128, 0);
        r[0] = b0;
        r[1] = b1;
        r[4] = 0x34;
        r[5] = 0x12;
        r[6] = key;
        return r;
    };
    const std::vector<unsigned char> records[] = {
        record(0xEB, 0, 5),    // not a key record
        record(0xEA, 0x10, 5), // marked to be ignored
        record(0xEA, 0, 12),   // no key of ours
        record(0xEA, 0xef, 7), // other bits of byte 1 do not matter
    };
    for (const auto &r : records) {
        ASSERT_EQ(write(sv[1], r.data(), r.size()), 128);
        fxo_callback(ch, 1, sv[0]);
    }
    EXPECT_EQ(g_events, (Events{{"DTMFKeyPress", "7"}}));
    EXPECT_EQ(ch->last_key, 0xff); // on hook: the filter was not asked
    // A short record is no key either.
    unsigned char shortrec[4] = {0xEA, 0, 0, 0};
    write(sv[1], shortrec, sizeof(shortrec));
    fxo_callback(ch, 1, sv[0]);
    EXPECT_EQ(g_events.size(), 1u);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(AtaTest, TypedKeysStopAt127)
{
    fxo_channel *ch = channel(0);
    for (int i = 0; i < 127; i++)
        EXPECT_EQ(fxo_append_key(ch, '1'), 0);
    // The 128th key is refused with -1 and the stored text keeps its 127 characters, so the
    // overflow neither replaces nor truncates what was typed.
    EXPECT_EQ(fxo_append_key(ch, '2'), -1);
    EXPECT_EQ(strlen(ch->header.state_data), 127u);
}

// ---- UI end -------------------------------------------------------------

class UiTest : public AtaTest {
public:
    // Public and static so that tests outside this fixture can set up a peer too. A failed bind is
    // reported with ADD_FAILURE, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    static int bound_socket(const std::string &path)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un sa;
        memset(&sa, 0, sizeof(sa));
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        // A name left over from an earlier socket would make bind fail with EADDRINUSE.
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sockaddr_un)) < 0)
            ADD_FAILURE() << "bind " << path;
        return fd;
    }

protected:
    void SetUp() override
    {
        AtaTest::SetUp();
        ch = channel(0);
        char path[128];
        gw_pathf(path, sizeof(path), GW_PATH_UI_FMT, 0);
        ui_path = path;
        ASSERT_NE(callback_create(ch, path), nullptr);
        gw_pathf(path, sizeof(path), GW_PATH_UI_CLI_FMT, 0);
        peer = bound_socket(path);
    }
    void TearDown() override
    {
        // A test that closes the peer itself must set it to -1, or the same number would be closed
        // twice.
        if (peer >= 0)
            close(peer);
        AtaTest::TearDown();
    }
    void send_from(int fd, const std::string &data)
    {
        sockaddr_un sa;
        memset(&sa, 0, sizeof(sa));
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, ui_path.c_str());
        ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sockaddr_un)),
                  (ssize_t)data.size());
        // One loop pass delivers the datagram, so its effects on the channel can be checked as
        // soon as this returns.
        appfw_run_once(100);
    }
    void send(const std::string &data) { send_from(peer, data); }
    // Takes one datagram per call without waiting. An empty result means that nothing was there,
    // which the tests use to show that the channel stayed silent.
    std::string received()
    {
        char buf[2048];
        ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
        return n < 0 ? "" : std::string(buf, (size_t)n);
    }
    std::string cfg(const char *key)
    {
        const char *v = getsyscfg(key);
        // Keeps an absent key apart from one set to the empty string, and spares the string
        // constructor a null pointer.
        return v ? v : "<absent>";
    }
    fxo_channel *ch = nullptr;
    int peer = -1;
    std::string ui_path;
};

TEST_F(UiTest, CommandTableEvents)
{
    struct Case {
        const char *line;
        const char *event; // null: no event
        const char *arg;
    };
    // What follows the matched prefix is passed on unchanged, so "callstate 3" yields " 3" with
    // its blank, while blanks around a whole line are removed: "  idle  " yields an empty
    // argument.
    const Case cases[] = {
        {"rg1", "IPPINFO_RG", "1"},
        {"fw0123", "GateWayFW", "0123"},
        {"CONNECTED", "IPPINFO_CNT", ""},
        {"  idle  ", "IPPINFO_IDLE", ""},
        {"callstate 3", "IPPINFO_CSTATE", " 3"},
        {"FAIL", "IPPINFO_RSIP", ""},
        {"music", "IPPINFO_MUSIC", ""},
        {"dial", "IPPINFO_DIAL", ""},
        {"dl", "IPPINFO_DL_TONE", ""},
        {"Rg1", nullptr, nullptr}, // prefixes are case-sensitive
        {"display hello", nullptr, nullptr},
        {"CDR x", nullptr, nullptr},
    };
    // Logged in beforehand, so that the check after the loop can notice a logout. "FAIL" sends the
    // same event as "RSIP" would, but must leave the login alone.
    ch->login = 1;
    for (const auto &c : cases) {
        g_events.clear();
        send(c.line);
        if (c.event)
            EXPECT_EQ(g_events, (Events{{c.event, c.arg}})) << c.line;
        else
            EXPECT_TRUE(g_events.empty()) << c.line;
    }
    EXPECT_EQ(ch->login, 1); // "FAIL" does not log the line out
}

TEST_F(UiTest, DatagramIsCutIntoLines)
{
    // The empty line is skipped without an event, and the last line counts although no newline
    // ends it.
    send("idle\nbz\n\nrg2");
    EXPECT_EQ(g_events, (Events{{"IPPINFO_IDLE", ""}, {"IPPINFO_BZ_TONE", ""}, {"IPPINFO_RG", "2"}}));
    g_events.clear();
    LogCapture log;
    // A line is cut after 255 characters. The 300 characters here split into 255 of "x", which
    // match no command, and a rest of 45 that is handled as a line of its own: "rg" with 43 nines
    // as the argument.
    send(std::string(255, 'x') + "rg" + std::string(43, '9'));
    EXPECT_EQ(log.count("FAILED"), 1);
    EXPECT_EQ(g_events, (Events{{"IPPINFO_RG", std::string(43, '9')}}));
}

TEST_F(UiTest, ForeignSenderIsIgnored)
{
    // This sender has a bound name too, so it is turned away because the name is not that of the
    // line's peer, and not because it lacks one.
    int other = bound_socket(root_.dir() + "/tmp/other");
    send_from(other, "SVRD");
    send_from(other, "rg1");
    close(other);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(ch->login, 0);
    EXPECT_EQ(cfg("STATUS_LINE0"), "<absent>");
}

TEST_F(UiTest, SocketIsPrivate)
{
    struct stat st;
    ASSERT_EQ(stat(ui_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // On Linux, sending to a Unix socket needs write permission on its file, so this mode keeps
    // other ordinary users from sending commands to the line.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UiTest, LoginAndLogoutWriteStatusKeys)
{
    // Both the channel's flag and the status keys must follow each change: "SVRD" sets "WD_TIMER"
    // to 1000 and "RSIP" brings it back to 100.
    send("SVRD");
    EXPECT_EQ(ch->login, 1);
    EXPECT_EQ(cfg("STATUS_LINE0"), "LOGIN");
    EXPECT_EQ(cfg("WD_TIMER"), "1000");
    send("RSIP");
    EXPECT_EQ(ch->login, 0);
    EXPECT_EQ(cfg("STATUS_LINE0"), "LOGOUT");
    EXPECT_EQ(cfg("WD_TIMER"), "100");
}

TEST_F(UiTest, DtmfFromSipSide)
{
    ch->sip_dialing = 1;
    // Only "DTMF", one blank and a digit, star or pound give an event in this mode. The letter A,
    // a missing key and a tab in place of the blank give none.
    for (const char *line : {"DTMF 5", "DTMF *", "DTMF #", "DTMF A", "DTMF", "DTMF ", "DTMF x", "DTMF\t5"})
        send(line);
    EXPECT_EQ(g_events, (Events{{"DTMFKeyPress", "5"}, {"StarKeyPress", "*"}, {"PoundKeyPress", "#"}}));
    EXPECT_EQ(ch->ignore_dsp_keys, 0);
    ch->sip_dialing = 0;
    ch->sip_password = 1;
    g_events.clear();
    send("DTMF 1");
    EXPECT_EQ(g_events, (Events{{"DTMFKeyPress", "1"}}));
    // Once a password key has come from the SIP side, the channel drops the keys that the DSP
    // detects. While dialing, checked above, the flag stays off.
    EXPECT_EQ(ch->ignore_dsp_keys, 1);
}

// The commands queued for the GSM module, as (text, delay).
std::vector<std::pair<std::string, int>> queued()
{
    std::vector<std::pair<std::string, int>> v;
    if (!gsm)
        return v;
    // Only looks at the nodes and leaves them in the queue, so a test can call this repeatedly and
    // see the list grow.
    for (datalist_node *n = datalist_first(gsm->cmd_queue); n; n = datalist_next(n)) {
        auto *c = static_cast<cmd *>(datalist_itdata(n));
        v.emplace_back(c->text, c->delay);
    }
    return v;
}

// What the line gave the module, written or still queued, in order: the
// queue writes a call's commands (keys, SMS) ahead of its own questions.
std::vector<std::string> to_module(const LogCapture &log)
{
    std::vector<std::string> v;
    for (const std::string &l : log.lines) {
        size_t at = l.find("gsm_write(): ");
        // 13 is the length of "gsm_write(): ", so only the command text is kept.
        if (at != std::string::npos)
            v.push_back(l.substr(at + 13));
    }
    // Written commands come before queued ones, because they left the queue earlier; joined this
    // way the list does not depend on how far the queue has got.
    for (auto &q : queued())
        v.push_back(q.first);
    // The module's own model question may be among the commands at any point, so it is taken out
    // to leave just what the line asked for.
    v.erase(std::remove(v.begin(), v.end(), "AT+CGMM"), v.end());
    return v;
}

TEST_F(UiTest, SipSideKeysAndMessagesGoToTheModule)
{
    // The capture has to exist before gsm_init, or commands written during the setup would be
    // missing from the list.
    LogCapture log;
    ASSERT_NE(gsm_init(ch), nullptr);
    send("DTMF 5");
    send("DTMF D");
    send("DTMF");
    // With neither sip_dialing nor sip_password set, keys go to the module and not to the
    // channel's events. Here the letter D is valid as well, while "DTMF" without a key sends
    // nothing.
    EXPECT_EQ(to_module(log), (std::vector<std::string>{"AT+VTS=5", "AT+VTS=D"}));
    EXPECT_TRUE(g_events.empty());

    // Messages are relayed only in relay mode, to a target of dial
    // characters.
    const std::string msg = "MSG alice 17 123\r\nline one\nline two";
    send(msg);
    // Still the two key commands: outside relay mode the message is dropped.
    EXPECT_EQ(to_module(log).size(), 2u);
    setsyscfg("SMS_MODE", "RELAY");
    send(msg);
    // This target holds a semicolon, the next message has no target and the last one has no text,
    // so all three are dropped. Only the first relayed message adds its two entries, 2 + 2 = 4.
    send("MSG alice 17 12;3\nhello");
    send("MSG alice 17\nhello");
    send("MSG alice 17 123");
    auto q = to_module(log);
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[2], "AT+CMGS=\"123\"");
    // The text waits its command's pause (the clock stands still here).
    EXPECT_NE(q[3].find("line one\nline two"), std::string::npos);
    EXPECT_EQ(log.count("line one"), 0); // never logged
}

TEST_F(UiTest, ProtocolDialNumber)
{
    struct Case {
        const char *line;
        const char *stored; // null: none
    };
    // The cases share one channel, so they also show that a refused number erases the one stored
    // before: "123;H" follows "+86#12*" and leaves null. Semicolons and quotes are refused because
    // they have a meaning of their own in a modem command line.
    const Case cases[] = {
        {"PDIAL 13800138000", "13800138000"}, {"PDIAL   +86#12*", "+86#12*"}, {"PDIAL 123;H", nullptr},
        {"PDIAL 12\"3", nullptr},             {"PDIAL", nullptr},           {"PDIAL ", nullptr},
    };
    for (const auto &c : cases) {
        send(c.line);
        if (c.stored)
            EXPECT_STREQ(ch->pdial_number, c.stored) << c.line;
        else
            EXPECT_EQ(ch->pdial_number, nullptr) << c.line;
    }
    EXPECT_TRUE(g_events.empty());
}

TEST_F(UiTest, SentLineEndsWithNewline)
{
    // The result counts the added newline: two characters plus one.
    EXPECT_EQ(ipp_send(ch, "hu"), 3);
    EXPECT_EQ(received(), "hu\n");
    // The words on the socket run opposite to the function names: fxo_hook_up takes the line into
    // use and sends "hd", fxo_hook_down releases it and sends "hu".
    fxo_hook_up(ch, 1);
    EXPECT_EQ(ch->in_use, 1);
    EXPECT_EQ(received(), "hd\n");
    // The number must come from the heap, because the channel owns it and free_bare_channel passes
    // it to free.
    ch->caller_number = strdup("13800000000");
    setsyscfg("ENDPOINT_TYPE", "H323");
    // For "H323" nothing is sent and the number is kept, which is why the next call can still send
    // it. After sending, the pointer is null, so each number goes out once.
    send_call_party_id(ch);
    EXPECT_EQ(received(), "");
    setsyscfg("ENDPOINT_TYPE", "SIP");
    send_call_party_id(ch);
    EXPECT_EQ(received(), "RPID 13800000000\n");
    EXPECT_EQ(ch->caller_number, nullptr);
    send_call_party_id(ch);
    EXPECT_EQ(received(), "");
    fxo_hook_down(ch);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(received(), "hu\n");
}

TEST_F(UiTest, HotLineAndDialOut)
{
    EXPECT_EQ(fxo_mode_predefined_dial(ch), 0);
    EXPECT_EQ(received(), "");
    // The key counts lines from 1, so "L1" belongs to channel 0.
    setsyscfg("L1_FW_NUM_TO_VOIP", "8001");
    ch->caller_number = strdup("139");
    EXPECT_EQ(fxo_mode_predefined_dial(ch), 1);
    EXPECT_EQ(ch->in_use, 2);
    EXPECT_EQ(ch->hot_line, 1);
    // Three separate datagrams in a fixed order: the hook change, the caller's number, then the
    // number to dial. in_use is 2 for such a call, where an ordinary fxo_hook_up(ch, 1) gives 1.
    EXPECT_EQ(received(), "hd\n");
    EXPECT_EQ(received(), "RPID 139\n");
    EXPECT_EQ(received(), "8001\n");
    fxo_hook_down(ch);
    EXPECT_EQ(ch->hot_line, 0);
    // Takes the "hu" of the hook change off the socket, so that the next check sees the dialled
    // digits first.
    received();

    char empty[1] = "";
    EXPECT_EQ(fxo_dial_out(ch, empty), -1);
    char digits[] = "12345";
    // Five digits and the newline make 6.
    EXPECT_EQ(fxo_dial_out(ch, digits), 6);
    EXPECT_EQ(received(), "12345\n");
}

TEST_F(UiTest, StarCommandsSpeakAddresses)
{
    char out[32];
    star_address("@eth0_ip", out, sizeof(out));
    EXPECT_STREQ(out, "0");
    // "@eth0_ip" is looked up under the device named here, so it gives the br0 address. Once
    // "@ppp0_ip" is set, that one wins. "@eth1_ip" is read directly even while the ppp0 address
    // exists.
    setsyscfg("LAN_PORT_DEV", "br0");
    setsyscfg("@br0_ip", "192.168.1.1");
    setsyscfg("@eth0_ip", "10.0.0.1"); // never read for "@eth0_ip"
    star_address("@eth0_ip", out, sizeof(out));
    EXPECT_STREQ(out, "192.168.1.1");
    setsyscfg("@ppp0_ip", "10.9.8.7");
    star_address("@eth0_ip", out, sizeof(out));
    EXPECT_STREQ(out, "10.9.8.7");
    setsyscfg("@eth1_ip", "172.16.0.1");
    star_address("@eth1_ip", out, sizeof(out));
    EXPECT_STREQ(out, "172.16.0.1");

    EXPECT_EQ(handle_star_cmd(ch, "*01"), 2);
    EXPECT_STREQ(ch->player.language, "en_US");
    EXPECT_EQ(handle_star_cmd(ch, "*02"), 2);
    EXPECT_STREQ(ch->player.language, "zh_CN");
    // A command must match as a whole: "*011" begins with "*01" but gives 0 like the unknown
    // "*03", and neither changes the language.
    EXPECT_EQ(handle_star_cmd(ch, "*03"), 0);
    EXPECT_EQ(handle_star_cmd(ch, "*011"), 0);
}

// A process whose fake /proc entry names it as `name`.
pid_t fake_process(const GwRoot &root, const std::string &cmdline)
{
    // A real child is needed because the test checks that a signal arrives. Its true command line
    // is "sleep"; the name that the search sees comes only from the file written below the test
    // root.
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", (char *)nullptr);
        // If exec fails, the child must leave at once with _exit. Returning would run the
        // remaining tests a second time in the copied process.
        _exit(127);
    }
    root.write("/proc/" + std::to_string(pid) + "/cmdline", cmdline);
    return pid;
}

// Gives the signal that ended the process, 0 if it exited by itself, or -1 if it was still running
// after tries * 10 ms: 2 s by default, 0.3 s with 30 tries. The child is reaped in each of these
// cases.
int term_signal(pid_t pid, int tries = 200)
{
    // Bounded: a process that was not signalled is ended by the test.
    for (int i = 0; i < tries; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST_F(UiTest, LostPeerLogsOutAndStopsMediaGateways)
{
    // The explicit lengths keep the zero bytes that separate arguments in /proc; without them the
    // string would stop at the first one. The last path component of the first argument decides,
    // so "mg" and "/usr/sbin/mg" match but "mgx" does not.
    pid_t mg = fake_process(root_, std::string("mg\0-c\0", 6));
    pid_t full = fake_process(root_, std::string("/usr/sbin/mg\0", 13));
    pid_t other = fake_process(root_, std::string("/usr/sbin/mgx\0", 14));
    root_.write("/proc/self/cmdline", std::string("mg\0", 3)); // not a process number
    send("SVRD");
    close(peer);
    peer = -1;
    // With the peer's socket closed and its name gone, the next send has no destination and fails,
    // which is how the channel notices the loss.
    unlink((root_.dir() + "/tmp/.ippui_cli0").c_str());
    LogCapture log;
    EXPECT_EQ(ipp_send(ch, "hu"), -1);
    EXPECT_EQ(log.count("sock "), 1);
    EXPECT_EQ(ch->login, 0);
    EXPECT_EQ(cfg("STATUS_LINE0"), "LOGOUT");
    EXPECT_EQ(cfg("WD_TIMER"), "100");
    EXPECT_EQ(term_signal(mg), SIGTERM);
    EXPECT_EQ(term_signal(full), SIGTERM);
    EXPECT_EQ(term_signal(other, 30), -1); // killall signals before it returns

    // Logged out already: nothing is signalled.
    pid_t again = fake_process(root_, std::string("mg\0", 3));
    // The send fails again, but the line is already logged out. Only the change from logged in to
    // logged out stops the gateways, so the new process survives.
    EXPECT_EQ(ipp_send(ch, "hu"), -1);
    EXPECT_EQ(term_signal(again, 30), -1);
}

// ---- FIFO ---------------------------------------------------------------

TEST_F(AtaTest, FifoMustBeAPrivateFifo)
{
    std::string path = root_.dir() + "/etc/ipin";
    EXPECT_EQ(ipin_callback_init(), -1); // missing
    root_.write("/etc/ipin", "");
    EXPECT_EQ(ipin_callback_init(), -1); // a plain file
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The mode is set by chmod because mkfifo applies the umask, which could silently remove the
    // very bits that the test is about.
    chmod(path.c_str(), 0622);
    EXPECT_EQ(ipin_callback_init(), -1); // others may write
    chmod(path.c_str(), 0620);
    // Write permission for the group is accepted; only that for others was refused.
    EXPECT_EQ(ipin_callback_init(), 0);
}

TEST_F(AtaTest, FifoCommands)
{
    std::string path = root_.dir() + "/etc/ipin";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(ipin_callback_init(), 0);
    fxo_channel *a = channel(0), *b = channel(1);
    register_channel(0, 1, a);
    register_channel(1, 1, b);
    a->login = b->login = 1;
    _ata_load_state(a, "FXO IDLE STATE", recording_table, -1, 1, nullptr);
    setsyscfg("TELPORT", "1");
    // A non-blocking open for writing fails with ENXIO when nobody reads the FIFO, so success also
    // shows that ipin_callback_init holds the reading end.
    int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    auto put = [&](const std::string &text) {
        ASSERT_EQ(write(w, text.data(), text.size()), (ssize_t)text.size());
        appfw_run_once(100);
    };
    LogCapture log;
    put("NETDOWN\n");
    EXPECT_EQ(g_events, (Events{{"UNPLUG", "<null>"}})); // line 1 is beyond "TELPORT"
    EXPECT_EQ(a->login, 0);
    EXPECT_EQ(b->login, 1);
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "DOWN");
    EXPECT_EQ(getsyscfg("STATUS_LINE1"), nullptr);
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");
    setsyscfg("TELPORT", nullptr); // absent: 8
    // Moved away from 100 so that the later check proves a new write and does not find the value
    // left by "NETDOWN".
    setsyscfg("WD_TIMER", "1000");
    g_events.clear();
    put("PLUG\nSTATE \nSTATE");
    // Must come before the "at" line, because the command queue examined next belongs to the gsm
    // object.
    ASSERT_NE(gsm_init(a), nullptr);
    put("at+cgmm\n"); // queued as typed
    // The line's command is looked for at the end, since the module's setup may have queued
    // commands of its own before it.
    datalist_node *last = datalist_last(gsm->cmd_queue);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(static_cast<cmd *>(datalist_itdata(last))->text, "at+cgmm");
    EXPECT_EQ(static_cast<cmd *>(datalist_itdata(last))->delay, 2000);
    EXPECT_EQ(g_events, (Events{{"PLUG", "<null>"}, {"PLUG", "<null>"}}));
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");
    EXPECT_EQ(log.count("ata state=FXO IDLE STATE"), 1);
    EXPECT_EQ(log.count("gsm state="), 1);
    close(w);
}

TEST_F(AtaTest, LineFifoActsAsThePeer)
{
    fxo_channel *ch = channel(2);
    // Unlike the common FIFO, which has to exist beforehand, this one is created by the call
    // itself, with the line number in its name.
    ASSERT_EQ(create_channel_ipin_callback(ch), 0);
    std::string path = root_.dir() + "/tmp/ipin2";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    // Both lines go in with one write and one loop pass handles them. They take effect without a
    // peer socket, with the same events that the UI socket gives for "rg" and "fw".
    ASSERT_EQ(write(w, "rg1\nfw55\n", 9), 9);
    appfw_run_once(100);
    EXPECT_EQ(g_events, (Events{{"IPPINFO_RG", "1"}, {"GateWayFW", "55"}}));
    close(w);
    // One that others may write to is refused.
    fxo_channel *other = channel(3);
    std::string p3 = root_.dir() + "/tmp/ipin3";
    ASSERT_EQ(mkfifo(p3.c_str(), 0600), 0);
    chmod(p3.c_str(), 0666);
    EXPECT_EQ(create_channel_ipin_callback(other), -1);
}

// ---- GPIO and devices ---------------------------------------------------

TEST_F(AtaTest, GpioRequests)
{
    EXPECT_EQ(gpio_init(), -1); // no device
    DevSimThread dev(root_.dir());
    ASSERT_GE(gpio_init(), 0);
    EXPECT_EQ(write_gpio(6, 1), 0);
    EXPECT_EQ(read_gpio(6), 1);
    dev.sim().command("gpio 5 0x3");
    EXPECT_EQ(dev.sim().command("gpio 5 3"), "ok 0");
    EXPECT_EQ(read_gpio(5), 3);
    // Success returns the descriptor and not 0. Enabling sends three requests, the mask 1 << 3 =
    // 0x8 followed by the two further values, while disabling sends only the mask; the list below
    // shows this order.
    EXPECT_EQ(gpio_irq(1u << 3, 1, 1, 10), gpio_fd);
    EXPECT_EQ(gpio_irq(1u << 3, 0, 1, 10), gpio_fd);
    auto r = dev.sim().records();
    std::vector<std::string> want = {"gpio open",        "gpio write 6 1",           "gpio read 6 = 1",
                                     "gpio read 5 = 3",  "gpio irq mask=0x8 enable=1", "gpio irq2 1",
                                     "gpio irq3 10",     "gpio irq mask=0x8 enable=0"};
    EXPECT_EQ(r, want);
    ata_dev_close(gpio_fd);
    // gpio_fd is global and outlives the test, so the closed number must not stay in it.
    gpio_fd = -1;
}

TEST_F(AtaTest, DeviceLayerAndStandIns)
{
    // A path that is no socket is the real device: plain open and ioctl.
    std::string plain = root_.write("/dev/plain", "x");
    int fd = ata_dev_open(plain.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t arg = 1;
    EXPECT_EQ(ata_dev_ioctl(fd, VPDSP_TONE, &arg, sizeof(arg)), -1);
    EXPECT_EQ(errno, ENOTTY);
    ata_dev_close(fd);
    EXPECT_EQ(ata_dev_open((root_.dir() + "/dev/none").c_str(), O_RDWR), -1);

    DevSimThread dev(root_.dir());
    char path[128];
    gw_pathf(path, sizeof(path), GW_PATH_VPDSP_FMT, 0);
    int stream = ata_dev_open(path, O_RDWR);
    ASSERT_GE(stream, 0);
    arg = VPDSP_CODEC_START;
    EXPECT_EQ(ata_dev_ioctl(stream, VPDSP_CODEC, &arg, sizeof(arg)), 0);
    unsigned char packet[128] = {1, 0, 40, 0, 40, 0, 0xaa, 0xbb};
    EXPECT_EQ(write(stream, packet, sizeof(packet)), 128);
    arg = VPDSP_CODEC_STOP;
    EXPECT_EQ(ata_dev_ioctl(stream, VPDSP_CODEC, &arg, sizeof(arg)), 0);
    EXPECT_EQ(ata_dev_ioctl(stream, VPDSP_IOW(0x30), &arg, sizeof(arg)), -1); // no such request
    EXPECT_EQ(errno, EINVAL);

    gw_pathf(path, sizeof(path), GW_PATH_VPDSPCTL_FMT, 0);
    dsp_player player;
    memset(&player, 0, sizeof(player));
    player.ctl_fd = ata_dev_open(path, O_RDWR | O_NONBLOCK);
    ASSERT_GE(player.ctl_fd, 0);
    EXPECT_EQ(gen_tone(&player, 0x80808005u), 0);
    EXPECT_EQ(player.last_tone, 0x80808005u);
    // This single call leads to three mode requests in the order 2, 0, 1, which the end of the
    // test looks for as neighbours in the records.
    dtmf_decode_detect(player.ctl_fd, 1);

    // Detector samples and GPIO reports arrive as records of their own.
    int detector = ata_dev_open(gw_path(GW_PATH_VPDSP1), O_RDONLY);
    int gpio = ata_dev_open(gw_path(GW_PATH_GPIO), O_RDWR);
    ASSERT_GE(detector, 0);
    ASSERT_GE(gpio, 0);
    EXPECT_TRUE(run_until([&] { return dev.has("gpio open"); }));
    EXPECT_EQ(dev.sim().command("samples 0000020034121122"), "ok 1");
    EXPECT_EQ(dev.sim().command("irq"), "ok 1");
    unsigned char buf[256];
    // The 16 hex digits sent above are 8 bytes, and the byte at index 6 is 0x11.
    EXPECT_EQ(read(detector, buf, sizeof(buf)), 8);
    EXPECT_EQ(buf[6], 0x11);
    EXPECT_EQ(read(gpio, buf, sizeof(buf)), 4);
    EXPECT_EQ(dev.sim().command("samples zz"), "error bad hex");
    // 30 ms of a tone pair: two records of 61 pairs, A-law, timestamps on.
    EXPECT_EQ(dev.sim().command("tone 1 30"), "ok 1");
    // At the telephone rate of 8000 samples a second, 30 ms are 240 samples. A record holds 6
    // header bytes and 61 pairs, 6 + 122 = 128 bytes, so two records are needed and the timestamp
    // rises by 122.
    for (int rec = 0; rec < 2; rec++) {
        ASSERT_EQ(read(detector, buf, sizeof(buf)), 128);
        EXPECT_EQ(buf[2], 61);
        EXPECT_EQ(buf[4] | (buf[5] << 8), 122 * rec);
        if (rec == 0) {
            // 0xd5 is the A-law code of a zero sample. It is expected at index 7 and not 6,
            // because the two bytes of each pair are swapped.
            EXPECT_EQ(buf[7], 0xd5); // the first sample (0), second byte of the pair
        }
    }
    EXPECT_EQ(dev.sim().command("tone E 30"), "error usage: tone KEY MS | silence MS");
    EXPECT_EQ(dev.sim().command("silence 1"), "ok 1");
    // 1 ms is only 8 samples, yet a full record of 128 bytes arrives.
    ASSERT_EQ(read(detector, buf, sizeof(buf)), 128);
    EXPECT_EQ(buf[6], 0xd5);
    EXPECT_EQ(dev.sim().command("key 9 1 1"), "error no such line");

    for (int f : {stream, player.ctl_fd, detector, gpio})
        ata_dev_close(f);
    // Closing is also noticed on the other thread, so the records are copied only after the close
    // of the stream has appeared.
    EXPECT_TRUE(run_until([&] { return dev.has("vpdsp0 close"); }));
    auto r = dev.sim().records();
    auto has = [&](const std::string &line) { return std::find(r.begin(), r.end(), line) != r.end(); };
    EXPECT_TRUE(has("vpdsp0 codec start"));
    EXPECT_TRUE(has("vpdsp0 codec stop"));
    // The length 40 counts pairs, so 80 data bytes are recorded as 160 hex digits: "aabb" and 156
    // zeros. The rest of the 128-byte packet is not part of the data.
    EXPECT_TRUE(has("vpdsp0 packet kind=1 len=40 seq=0 ts=40 size=128 data=aabb" + std::string(156, '0')));
    EXPECT_TRUE(has("vpdspctl0 tone 0x80808005"));
    const char *modes[] = {"vpdspctl0 detect 2", "vpdspctl0 detect 0", "vpdspctl0 detect 1"};
    auto first = std::find(r.begin(), r.end(), modes[0]);
    ASSERT_NE(first, r.end());
    EXPECT_EQ(*(first + 1), modes[1]);
    EXPECT_EQ(*(first + 2), modes[2]);
}

TEST_F(AtaTest, ChannelCreationOnTheDevices)
{
    setsyscfg("ENDPOINT_TYPE", "SIP");
    setsyscfg("INBAND_DTMF", "1");
    setsyscfg("O_L1_LED", "0x11");
    setsyscfg("TELPORT", "2");
    setsyscfg("LED_BLINKING", "1");
    EXPECT_EQ(fxo_create(0), nullptr); // no control device
    DevSimThread dev(root_.dir());
    char path[128];
    gw_pathf(path, sizeof(path), GW_PATH_UI_CLI_FMT, 0);
    // The peer is bound before the channel exists, because fxo_create already sends the first "hu"
    // and the test wants to receive it.
    int fd = UiTest::bound_socket(path);
    fxo_channel *ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    // Hands the channel to the fixture, which frees it at teardown like those from channel().
    made_.push_back(ch);
    EXPECT_EQ(get_channel_by_id(0), ch);
    EXPECT_STREQ(ch->header.state_name, "FXO IDLE STATE");
    EXPECT_EQ(ch->led_id, 0x11);
    ASSERT_NE(ch->line_led, nullptr);
    char buf[16];
    EXPECT_EQ(recv(fd, buf, sizeof(buf), MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(buf, 3), "hu\n");
    // In-band DTMF: the DSP is not told to take the keys out of the audio.
    EXPECT_TRUE(run_until([&] { return dev.has("vpdspctl0 detect 3"); }));
    EXPECT_TRUE(dev.has("vpdspctl0 gpioconfig 0000c00300000000"));
    EXPECT_TRUE(dev.has("vpdspctl0 detect 2"));
    EXPECT_FALSE(dev.has("vpdspctl0 detect 4"));

    // A key record from the device reaches the channel's events.
    _ata_load_state(ch, "TEST", recording_table, -1, 1, nullptr);
    EXPECT_EQ(dev.sim().command("key 0 10 300"), "ok 1");
    EXPECT_TRUE(run_until([] { return !g_events.empty(); }));
    EXPECT_EQ(g_events, (Events{{"StarKeyPress", "*"}}));

    // Off hook, the same key again inside the minimum gap is dropped.
    setsyscfg("DTMF_MIN_TGAP", "5");
    fxo_hook_up(ch, 0);
    EXPECT_STREQ(ch->line_led->header.state_name, "LED ON STATE");
    g_events.clear();
    // The minimum gap is 20. 1000 passes since the last key was the star, 1010 is only 10 later
    // and is dropped, 1035 is far enough from both, and 1036 is another key. That leaves three
    // events.
    for (const char *key : {"key 0 5 1000", "key 0 5 1010", "key 0 5 1035", "key 0 6 1036"})
        EXPECT_EQ(dev.sim().command(key), "ok 1");
    EXPECT_TRUE(run_until([] { return g_events.size() >= 3; }));
    // One more pass after the third event gives a wrongly accepted fourth one the chance to show
    // up.
    appfw_run_once(20);
    EXPECT_EQ(g_events, (Events{{"DTMFKeyPress", "5"}, {"DTMFKeyPress", "5"}, {"DTMFKeyPress", "6"}}));
    close(fd);
}

// ---- LEDs ---------------------------------------------------------------

class LedTest : public AtaTest {
protected:
    led *make(const char *telport, const char *mode)
    {
        // Both keys must be set before create_led, because the mode and the first state of the LED
        // are settled there.
        setsyscfg("TELPORT", telport);
        setsyscfg("LED_BLINKING", mode);
        fxo_channel *ch = channel(0);
        // The channel owns the LED, and free_bare_channel frees it with the channel; a test only
        // borrows the returned pointer.
        ch->line_led = create_led(3);
        register_channel(0, 1, ch);
        return ch->line_led;
    }
    // Gives the time until the LED's next timer, or -1 when none is running, which the tests read
    // as "not blinking".
    static long long due(led *l) { return appfw_timer_due_in(l->header.timer); }
};

TEST_F(LedTest, NoBlinkingWithOneLineOrNoMode)
{
    // Blinking needs two things at once: a "TELPORT" of at least 2, where an absent key does not
    // count, and a mode of 1 or 2. Each case fails one of them.
    const char *cases[][2] = {{nullptr, "1"}, {"1", "2"}, {"2", nullptr}, {"2", "3"}};
    for (auto &c : cases) {
        led *l = make(c[0], c[1]);
        EXPECT_EQ(l->mode, 0);
        EXPECT_STREQ(l->header.state_name, "LED NO BLINKING STATE");
        EXPECT_EQ(due(l), -1);
        // "HookUP" in its table takes the "HookUp" event.
        EXPECT_EQ(ata_emit_event(l, "HookUp", nullptr), 0);
        led_login(l);
        // The period follows the login even in mode 0, although no timer uses it.
        EXPECT_EQ(l->period, 1000);
        // Each pass registers a new channel in slot 0, which would be refused while the slot still
        // held the one from the pass before.
        coordinator_init();
    }
}

TEST_F(LedTest, BlinksFastUntilLoginThenStopsInModeTwo)
{
    led *l = make("2", "2");
    EXPECT_EQ(l->mode, 2);
    EXPECT_STREQ(l->header.state_name, "LED BLINKING STATE");
    EXPECT_EQ(due(l), 100);
    int phase = l->phase;
    gw_clock_advance(100);
    appfw_run_once(0);
    // Each expiry flips the phase and sets the timer again, so the next one is due after a full
    // period.
    EXPECT_NE(l->phase, phase);
    EXPECT_EQ(due(l), 100);
    // In mode 2 a login ends the blinking and removes the timer; a logout starts it again at the
    // fast period of 100.
    led_login(l);
    EXPECT_STREQ(l->header.state_name, "LED NO BLINKING STATE");
    EXPECT_EQ(due(l), -1);
    led_logout(l);
    EXPECT_STREQ(l->header.state_name, "LED BLINKING STATE");
    EXPECT_EQ(l->period, 100);
    EXPECT_EQ(due(l), 100);
}

TEST_F(LedTest, ModeOneBlinksSlowWhenLoggedInAndFollowsTheHook)
{
    led *l = make("0x2", "1");
    EXPECT_EQ(l->mode, 1);
    led_login(l);
    EXPECT_EQ(l->period, 1000);
    EXPECT_EQ(l->phase, 1); // synchronised
    EXPECT_EQ(due(l), 1000);
    EXPECT_EQ(ata_emit_event(l, "HookUp", nullptr), 0);
    EXPECT_STREQ(l->header.state_name, "LED ON STATE");
    EXPECT_EQ(due(l), -1);
    // The steady state has no entry for "SYNC", so the event is answered with -1 and a line in use
    // is not pulled back into step with the blinking ones.
    EXPECT_EQ(ata_emit_event(l, "SYNC", nullptr), -1);
    EXPECT_EQ(ata_emit_event(l, "HookDown", nullptr), 0);
    EXPECT_STREQ(l->header.state_name, "LED BLINKING STATE");
    // The period of 1000 from the login survived the time off hook, so blinking resumes at the
    // slow rate.
    EXPECT_EQ(due(l), 1000);
    led_logout(l);
    EXPECT_EQ(due(l), 100);
}

} // namespace
