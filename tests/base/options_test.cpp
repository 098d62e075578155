/*
 * Checks the command line parser, its port and address helpers, and the SIP timer settings read
 * from the configuration store. A command line is built as an Argv that the parser may point into
 * and write to; results are read from the cmd_options record and from global settings. Because
 * those settings outlive a test, SettingsGuard puts back the ones a case names, and TimerKeys
 * resets the timer values and the store. Many tests are tables of input and expected result, with
 * limits tried just inside and just outside.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gwbase.h"
#include "osip2.h"
#include "sipagent.h"
#include "syscfg.h"
#include "test_support.h"

namespace {

// A command line whose texts stay put while the record points into them.
struct Argv {
    // Fixed once the constructor is done: ptrs points into these strings, and adding a word or
    // changing a length could move their text.
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w))
    {
        // The program name has to go in before the addresses are taken, as inserting shifts the
        // other words.
        words.insert(words.begin(), "sipagent");
        for (auto &s : words)
            ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)ptrs.size() - 1; }
    char **argv() { return ptrs.data(); }
};

// Restores the named settings when a case is done.
struct SettingsGuard {
    std::vector<std::pair<int *, int>> saved;
    // Only the pointer is kept, taken when the guard is built, so the guard must stand before the
    // parse.
    const char *rc4_key = gs_rc4_key;
    explicit SettingsGuard(std::vector<int *> which)
    {
        for (int *p : which)
            saved.emplace_back(p, *p);
    }
    // Runs when the case leaves its scope, also after a failed ASSERT, so one failure doesn't
    // upset later tests.
    ~SettingsGuard()
    {
        for (auto &s : saved)
            *s.first = s.second;
        gs_rc4_key = rc4_key;
    }
};

TEST(CmdLine, SettingsStartAtTheirInitialValues)
{
    // The values are read as the table is built, so earlier tests in the same process must have
    // put back what they changed.
    struct { const char *name; int value; int expected; } cases[] = {
        {"gi_old_ui", gi_old_ui, 0}, {"gi_is_waiting", gi_is_waiting, 1},
        {"gi_invite_non_sdp", gi_invite_non_sdp, 1}, {"gi_dtmf_pt", gi_dtmf_pt, 101},
        {"gi_max_pending_call", gi_max_pending_call, 2}, {"gi_ptime", gi_ptime, -1},
        {"gi_set_ptime", gi_set_ptime, -1}, {"gi_register_retry_interval", gi_register_retry_interval, 10},
        {"gi_lc_music_on_hold", gi_lc_music_on_hold, 1}, {"gi_dial_on_hold", gi_dial_on_hold, 1},
        {"gi_et263_crypt_t", gi_et263_crypt_t, 1}, {"gi_et263_crypt_l", gi_et263_crypt_l, 40},
        {"gi_p2p", gi_p2p, 0}, {"gi_syscfg_type", gi_syscfg_type, 0},
        {"gi_disable_route_field", gi_disable_route_field, 0}, {"gi_vos_crypt", gi_vos_crypt, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.value, c.expected) << c.name;
    EXPECT_STREQ(gs_rc4_key, "");
    EXPECT_EQ(gs_dial_digits, nullptr);
}

TEST(CmdLine, TextsPointIntoTheCommandLine)
{
    Argv a({"-s", "reg.example:5070", "-x", "stun.example", "-u", "100", "-n", "Alice", "-l", "alice",
            "-p", "secret", "-f", "200", "-t", "1", "-e", "600", "--domain", "home.example",
            "--proxy", "px.example", "--ui", "/tmp/ui%d", "--mg", "tcp:127.0.0.1", "--portfwd",
            "1.2.3.4:5062", "--lport", "5070", "--obdproxy", "ob.example", "--mwi", "1", "--agent",
            "gw", "--subscribe-expiry", "900", "--relay-server", "r1,r2:1081", "--relay-port", "1080",
            "--relay-user", "ru", "--relay-passwd", "rp", "--relay-encrypt", "--u2", "101", "--l3",
            "carol", "--p4", "pw4", "--n2", "Bob"});
    SettingsGuard g({&gi_user_agent});
    cmd_options o;
    ASSERT_EQ(parse_cmd(a.argc(), a.argv(), &o), 0);
    // Each text is the very argv word after its option.
    auto word_after = [&](const char *opt) -> const char * {
        for (int i = 1; i + 1 < a.argc(); i++)
            if (a.words[(size_t)i] == opt)
                return a.ptrs[(size_t)i + 1];
        return nullptr;
    };
    // The password options -p, --p4 and --relay-passwd are on the command line but not in this
    // table, since their texts are copied and not pointed to. The digit in an option is one more
    // than its index: --u2 fills dial_digits[1], --l3 fills login_name[2].
    struct { const char *opt; const char *field; } cases[] = {
        {"-s", o.server}, {"-x", o.stun_server}, {"-u", o.dial_digits[0]},
        {"-n", o.display_name[0]}, {"-l", o.login_name[0]},
        {"-f", o.forward_number}, {"-t", o.forward_mode}, {"-e", o.expires},
        {"--domain", o.domain}, {"--proxy", o.proxy}, {"--ui", o.ui}, {"--mg", o.mg},
        {"--portfwd", o.port_forward}, {"--lport", o.local_port}, {"--obdproxy", o.obd_proxy},
        {"--mwi", o.mwi}, {"--agent", o.agent}, {"--subscribe-expiry", o.subscribe_expiry},
        {"--relay-server", o.relay_servers}, {"--relay-user", o.relay_user},
        {"--u2", o.dial_digits[1]}, {"--l3", o.login_name[2]}, {"--n2", o.display_name[1]},
    };
    for (auto &c : cases) {
        ASSERT_NE(word_after(c.opt), nullptr) << c.opt;
        // Compares addresses, not text: an equal copy elsewhere would fail.
        EXPECT_EQ(c.field, word_after(c.opt)) << c.opt;
    }
    EXPECT_EQ(o.relay_port, 1080);
    EXPECT_EQ(o.relay_encrypt, 1);
    EXPECT_EQ(gi_user_agent, 1);
}

TEST(CmdLine, NumbersNotGivenAreEmptyOrAbsent)
{
    Argv a({"-u", "100"});
    cmd_options o;
    ASSERT_EQ(parse_cmd(a.argc(), a.argv(), &o), 0);
    EXPECT_STREQ(o.dial_digits[0], "100");
    // Login name, password and display name can be read without a null check in these slots, while
    // dial digits not given are null, which tells an unused slot from a used one. Slot 0 has its
    // digits from -u.
    for (int i = 0; i < CMD_NUMBERS; i++) {
        ASSERT_NE(o.login_name[i], nullptr);
        ASSERT_NE(o.password[i], nullptr);
        ASSERT_NE(o.display_name[i], nullptr);
        EXPECT_STREQ(o.login_name[i], "");
        EXPECT_STREQ(o.password[i], "");
        EXPECT_STREQ(o.display_name[i], "");
        if (i > 0) {
            EXPECT_EQ(o.dial_digits[i], nullptr);
        }
    }
    EXPECT_EQ(o.server, nullptr);
    EXPECT_EQ(o.ui, nullptr);
    EXPECT_EQ(o.relay_servers, nullptr);
    EXPECT_EQ(o.relay_port, 0);
}

TEST(CmdLine, OptionsSetTheirSettings)
{
    struct Want { int *setting; int value; };
    struct Case { std::vector<std::string> args; std::vector<Want> want; };
    // Numbers for --tos and -r follow the C prefixes: 0x10 is 16, 010 is 8. Some values fall back
    // instead of failing the parse: --dtmf 95 gives 101 where 96 is taken, and --rereg-inval 0
    // gives 10. An option may also set a second value, as --gateway turns on gi_p2p.
    const Case cases[] = {
        {{"--oldui"}, {{&gi_old_ui, 1}}},
        {{"--newui"}, {{&gi_old_ui, 2}}},
        {{"--envcfg"}, {{&gi_syscfg_type, 1}}},
        {{"--syscfg"}, {{&gi_syscfg_type, 2}}},
        {{"--dtmf", "96"}, {{&gi_dtmf_pt, 96}}},
        {{"--dtmf", "95"}, {{&gi_dtmf_pt, 101}}},
        {{"--dtmf", "x"}, {{&gi_dtmf_pt, 101}}},
        {{"--nowait"}, {{&gi_is_waiting, 0}}},
        {{"--spam"}, {{&gi_spam_filter, 1}}},
        {{"--mode", "3"}, {{&gi_omode, 3}}},
        {{"--mode", "7"}, {{&gi_omode, 7}}},
        {{"--obddtmf", "2"}, {{&gi_outband_dtmf_type, 2}}},
        {{"--pkey"}, {{&gi_pound_key_as_digit, 1}}},
        {{"--noalive"}, {{&gi_no_keepalive, 1}}},
        {{"--ptime", "30"}, {{&gi_ptime, 30}}},
        {{"--pmode", "1"}, {{&gi_pmode, 1}, {&gi_reg_send_star, 1}}},
        {{"--pmode", "2"}, {{&gi_pmode, 2}, {&gi_reg_send_star, 0}}},
        {{"--agent", ""}, {{&gi_user_agent, 0}}},
        {{"--tos", "0x10"}, {{&gi_tos, 16}}},
        {{"--tos", "010"}, {{&gi_tos, 8}}},
        {{"-r", "0x10"}, {{&gi_disable_route_field, 16}}},
        {{"-r", "010"}, {{&gi_disable_route_field, 8}}},
        {{"-r", "1"}, {{&gi_disable_route_field, 1}}},
        {{"--update-systime"}, {{&gi_update_system_time, 1}}},
        {{"--rereg-inval", "30"}, {{&gi_register_retry_interval, 30}}},
        {{"--rereg-inval", "0"}, {{&gi_register_retry_interval, 10}}},
        {{"--p2p"}, {{&gi_p2p, 1}, {&gi_gateway, 0}}},
        {{"--gateway"}, {{&gi_gateway, 1}, {&gi_p2p, 1}}},
        {{"--vrb"}, {{&gi_virtual_rb_tone, 1}}},
        {{"--rc4-crypt"}, {{&gi_rc4_crypt, 1}}},
        {{"--no-ui"}, {{&gi_no_ui, 1}}},
        {{"--backup_svr"}, {{&gi_backup_svr, 1}}},
        {{"--ignore_contact"}, {{&gi_ignore_contact, 1}}},
        {{"--fast-crypt"}, {{&gi_fast_crypt, 1}}},
        {{"--mul-svr"}, {{&gi_mul_svr, 1}}},
        {{"--t38"}, {{&gi_t38, 1}}},
        {{"--dnssrv-enable"}, {{&gi_srv, 1}}},
        {{"--music-on-hold", "0"}, {{&gi_lc_music_on_hold, 0}}},
        {{"--dispatch"}, {{&gi_dispatch, 1}}},
        {{"--reg_409_ignore"}, {{&gi_ignore_reg_409, 1}}},
        {{"--mul-num"}, {{&gi_mul_num, 1}}},
        {{"--alias-codec"}, {{&gi_alias_codec, 1}}},
        {{"--pending-lbc"}, {{&gi_pending_lbc, 1}}},
        {{"--df-line", "1"}, {{&gi_default_line, 1}}},
        {{"--user-type", "2"}, {{&gi_user_type, 2}}},
        {{"--login-logout"}, {{&gi_login_logout, 1}}},
        {{"--reg-mode", "1"}, {{&gi_reg_mode, 1}}},
        {{"--exp-mode", "1"}, {{&gi_exp_mode, 1}}},
        {{"--link-test"}, {{&gi_link_test, 1}}},
        {{"--et263-crypt"}, {{&gi_et263_crypt, 1}}},
        {{"--et263-crypt-type", "2"}, {{&gi_et263_crypt_t, 2}}},
        {{"--et263-crypt-dep", "64"}, {{&gi_et263_crypt_l, 64}}},
        {{"--vos-crypt"}, {{&gi_vos_crypt, 1}}},
        {{"--avs-crypt"}, {{&gi_avs_crypt, 1}}},
        {{"--dial-on-hold", "0"}, {{&gi_dial_on_hold, 0}}},
        {{"--early-media"}, {{&gi_early_media, 1}}},
        {{"--n2c-crypt"}, {{&gi_n2c_crypt, 1}}},
        {{"--auto-idle", "3000"}, {{&gi_auto_idle, 3000}}},
        {{"--remote-pid"}, {{&gi_remote_pid, 1}}},
        // Numbers beyond int are clamped rather than wrapped.
        {{"--ptime", "99999999999"}, {{&gi_ptime, 2147483647}}},
    };
    for (const Case &c : cases) {
        std::vector<int *> touched;
        for (const Want &w : c.want)
            touched.push_back(w.setting);
        touched.push_back(&gi_user_agent);
        // Built anew for each case and before its parse, so a case starts from the initial values:
        // --dtmf 95 must not find the 96 of the case before it.
        SettingsGuard g(touched);
        Argv a(c.args);
        cmd_options o;
        ASSERT_EQ(parse_cmd(a.argc(), a.argv(), &o), 0) << c.args[0];
        for (const Want &w : c.want)
            EXPECT_EQ(*w.setting, w.value) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
    }
}

// Every local user can read a process's command line: the secrets are
// copied and their text in it is wiped, in every way of writing them.
TEST(CmdLine, SecretsAreCopiedAndWipedFromTheCommandLine)
{
    // No int is listed; the guard is here for gs_rc4_key, which it saves in any case.
    SettingsGuard g({});
    // The secrets are given as a separate word, after an equals sign and joined to -p. Each is one
    // digit six times over, so a leftover is easy to find. -p comes three times, and the two
    // values that lose must be wiped as well as the winner.
    Argv a({"-p", "111111", "--p2", "222222", "--p3=333333", "-p444444", "--p4", "555555", "--relay-passwd", "666666",
            "--rc4-key", "777777", "-l", "alice", "-p", "888888"});
    cmd_options o;
    ASSERT_EQ(parse_cmd(a.argc(), a.argv(), &o), 0);
    EXPECT_STREQ(o.password[0], "888888"); // the last -p wins
    EXPECT_STREQ(o.password[1], "222222");
    EXPECT_STREQ(o.password[2], "333333");
    EXPECT_STREQ(o.password[3], "555555");
    EXPECT_STREQ(o.relay_passwd, "666666");
    EXPECT_STREQ(gs_rc4_key, "777777");
    EXPECT_STREQ(o.login_name[0], "alice"); // not a secret: still the argv word
    std::string all;
    for (int i = 0; i < a.argc(); i++)
        all += std::string(a.ptrs[(size_t)i]) + " ";
    for (char d = '1'; d <= '8'; d++)
        EXPECT_EQ(all.find(std::string(6, d)), std::string::npos) << all;
    EXPECT_NE(all.find("--p3="), std::string::npos) << "the option itself stays";
    for (const char *secret : {o.password[0], o.password[1], o.relay_passwd, gs_rc4_key}) {
        for (int i = 0; i < a.argc(); i++) {
            const char *w = a.ptrs[(size_t)i];
            // The range runs from the first character of the word to its terminator. size() still
            // gives the length from before the wipe, because writing through the pointer doesn't
            // shorten the string.
            EXPECT_FALSE(secret >= w && secret <= w + a.words[(size_t)i].size()) << "a copy, not argv";
        }
    }
}

TEST(CmdLine, HelpAndPortsOutOfRange)
{
    cmd_options o;
    Argv help({"-s", "reg.example", "--help"});
    EXPECT_EQ(parse_cmd(help.argc(), help.argv(), &o), CMD_HELP);
    // Both sides of the range, a number too large for int, and texts that are no number. The
    // message must name the option and the range, so the user can correct the right word.
    for (const char *bad : {"0", "65536", "-1", "99999999999", "x", ""}) {
        testing::internal::CaptureStderr();
        Argv a({"--relay-port", bad});
        EXPECT_EQ(parse_cmd(a.argc(), a.argv(), &o), -1) << bad;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("--relay-port"), std::string::npos) << err;
        EXPECT_NE(err.find("1 to 65535"), std::string::npos) << err;
    }
    Argv good({"--relay-port", "65535"});
    EXPECT_EQ(parse_cmd(good.argc(), good.argv(), &o), 0);
    EXPECT_EQ(o.relay_port, 65535);

    // parse_port takes digits alone: a sign, a blank on either side or a 0x prefix gives -1. Port
    // 0 passes here, so the refusal of 0 above belongs to --relay-port.
    struct {
        const char *text;
        int port;
    } ports[] = {
        {"1", 1}, {"5060", 5060}, {"65535", 65535}, {"0", 0},   {"65536", -1}, {"123456", -1},
        {"", -1}, {"+5", -1},     {" 5", -1},       {"5 ", -1}, {"0x10", -1},  {nullptr, -1},
    };
    for (auto &p : ports)
        EXPECT_EQ(parse_port(p.text), p.port) << (p.text ? p.text : "null");
}

TEST(CmdLine, UsageFitsOneScreen)
{
    char *text = nullptr;
    size_t size = 0;
    // text and size are valid only after the stream is flushed or closed, hence fclose before they
    // are read. The buffer comes from malloc and is the caller's to free.
    FILE *f = open_memstream(&text, &size);
    ASSERT_TRUE(f);
    parse_cmd_usage(f);
    fclose(f);
    std::string u(text, size);
    free(text);
    size_t lines = 0, widest = 0, start = 0;
    // Counts ended lines; text after the last newline isn't measured. With lines of 2 and 3
    // characters the newlines are found at 2 and 6 and start goes 0, 3, 7, so lines is 2 and
    // widest 3.
    for (size_t nl; (nl = u.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
        widest = std::max(widest, nl - start);
    EXPECT_LE(lines, 24u);
    EXPECT_LE(widest, 80u);
    // The blank after -s keeps a longer option such as --syscfg from matching.
    for (const char *opt : {"-s ", "--mg", "--ui", "--no-ui", "--lport", "--help", "--relay-port"})
        EXPECT_NE(u.find(opt), std::string::npos) << opt;
}

TEST(CmdLine, OptionsWithoutEffectChangeNothing)
{
    Argv plain({});
    cmd_options before;
    ASSERT_EQ(parse_cmd(plain.argc(), plain.argv(), &before), 0);
    // The comparison below is by bytes, so pointer fields must hold the same address; equal text
    // wouldn't do.
    Argv a({"--retrieve-disable"});
    cmd_options after;
    ASSERT_EQ(parse_cmd(a.argc(), a.argv(), &after), 0);
    // The empty texts are the same static text in both records.
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

TEST(CmdLine, UnknownOptionsAndMissingArgumentsAskForTheUsage)
{
    testing::internal::CaptureStderr();
    // Four errors with a good -s among them: an unknown short option, an unknown long one without
    // and with a value, and --dtmf with its argument missing at the end. The parse goes on past an
    // error, so server is still set, and gi_dtmf_pt keeps its initial 101.
    Argv a({"-z", "--bogus", "-s", "reg.example", "--bogus=1", "--dtmf"});
    cmd_options o;
    EXPECT_EQ(parse_cmd(a.argc(), a.argv(), &o), CMD_USAGE_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(o.server, "reg.example");
    EXPECT_EQ(gi_dtmf_pt, 101);
    EXPECT_NE(err.find("bogus"), std::string::npos) << err;
    EXPECT_NE(err.find("dtmf"), std::string::npos) << err;
}

TEST(CmdLine, ASecondParseStartsAfresh)
{
    Argv a({"-s", "one.example", "-u", "100"});
    cmd_options o;
    ASSERT_EQ(parse_cmd(a.argc(), a.argv(), &o), 0);
    Argv b({"-x", "stun.example"});
    // The same record is used again. A server left from the first parse would pass for one given
    // now.
    ASSERT_EQ(parse_cmd(b.argc(), b.argv(), &o), 0);
    EXPECT_EQ(o.server, nullptr);
    EXPECT_EQ(o.dial_digits[0], nullptr);
    EXPECT_STREQ(o.stun_server, "stun.example");
}

TEST(SockaddrIn, Table)
{
    struct Case { const char *text; int result; const char *addr; int port; };
    // A missing port means 5060, but a colon with nothing after it is an error. 4294972356 is 2 to
    // the 32nd plus 5060, so a 32-bit conversion would wrap it to a valid port.
    const Case cases[] = {
        {"192.168.1.2", 0, "192.168.1.2", 5060},
        {"10.0.0.1:5070", 0, "10.0.0.1", 5070},
        {"10.0.0.1:65535", 0, "10.0.0.1", 65535},
        {"10.0.0.1:0", 0, "10.0.0.1", 0},
        {"host.example", -1, nullptr, 0},
        {"host.example:5060", -1, nullptr, 0},
        {"", -1, nullptr, 0},
        {":5060", -1, nullptr, 0},
        {"10.0.0.1:", -1, nullptr, 0},
        {"10.0.0.1:abc", -1, nullptr, 0},
        {"10.0.0.1:5060x", -1, nullptr, 0},
        {"10.0.0.1:-1", -1, nullptr, 0},
        {"10.0.0.1:65536", -1, nullptr, 0},
        {"10.0.0.1:4294972356", -1, nullptr, 0},
        {"10.0.0.1:5060:7", -1, nullptr, 0},
        {"999.1.1.1", -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        std::string copy = c.text;
        struct sockaddr_in sin;
        // Filling the record first exposes fields that were not written: family or port would read
        // as 0xabab.
        memset(&sin, 0xab, sizeof sin);
        EXPECT_EQ(parse_sockaddr_in(copy.c_str(), &sin), c.result) << c.text;
        EXPECT_EQ(copy, c.text);
        if (c.result != 0)
            continue;
        EXPECT_EQ(sin.sin_family, AF_INET) << c.text;
        EXPECT_EQ(ntohs(sin.sin_port), c.port) << c.text;
        char dotted[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted), c.addr) << c.text;
    }
    std::string long_host(200, '1');
    struct sockaddr_in sin;
    EXPECT_EQ(parse_sockaddr_in(long_host.c_str(), &sin), -1);
    EXPECT_EQ(parse_sockaddr_in(nullptr, &sin), -1);
    EXPECT_EQ(parse_sockaddr_in("1.2.3.4", nullptr), -1);
}

// The SIP timer keys: each case starts from an empty store.
class TimerKeys : public GwRootTest {
protected:
    void SetUp() override { syscfg_forget(); }
    // Puts the values back by hand, as they are globals of the process. ValuesFallBackOrPass also
    // calls it between cases, so it has to bear being run more than once.
    void TearDown() override
    {
        retransmit_t1 = 500;
        retransmit_t2 = 4000;
        non_invite_ts_exp = 32000;
        invite_ts_exp = 32000;
        unanswer_exp = 180000;
        unanswer_fw_exp = 30000;
        gi_caller_drop_call_exp = 0;
        keepalive_exp = 10;
        set_osip_pound_as_alphanum(0);
        g_osip_timer_keys = {-1, -1, -1, -1};
        syscfg_forget();
    }
    void only(const char *key, const char *value)
    {
        const char *keys[] = {"RETRANSMIT_T1", "RETRANSMIT_T2", "NON_INVITE_TS_EXP", "INVITE_TS_EXP",
                              "UNANSWER_EXP", "UNANSWER_FW_EXP", "CALLEE_UNANSWER_EXP",
                              "SIP_KEEPALIVE_INTERVAL", "SIP_MSG_POUND_AS_POUND"};
        for (const char *k : keys)
            unsetsyscfg(k);
        // With a null key or value nothing is set, which leaves the nine keys above absent.
        if (key && value) {
            ASSERT_EQ(setsyscfg(key, value), 0);
        }
    }
};

TEST_F(TimerKeys, ValuesFallBackOrPass)
{
    struct Case { const char *key; const char *value; int *field; int expected; };
    int *t1 = &g_osip_timer_keys.t1, *t2 = &g_osip_timer_keys.t2;
    int *nit = &g_osip_timer_keys.non_invite_exp, *it = &g_osip_timer_keys.invite_exp;
    // RETRANSMIT_T1 and RETRANSMIT_T2 are taken as they are, while the keys ending in _EXP are
    // multiplied by 1000: 2 becomes 2000. An absent key and a refused value can differ:
    // RETRANSMIT_T1 gives -1 when absent but 500 for 150, and UNANSWER_EXP gives 180000 and 32000.
    // 0310 is octal for 200. A CALLEE_UNANSWER_EXP of 3000000 would become 3000000000, beyond int,
    // and gives 0.
    const Case cases[] = {
        {"RETRANSMIT_T1", nullptr, t1, -1},
        {"RETRANSMIT_T1", "", t1, -1},
        {"RETRANSMIT_T1", "150", t1, 500},
        {"RETRANSMIT_T1", "0x3e8", t1, 1000},
        {"RETRANSMIT_T1", "0310", t1, 200},
        {"RETRANSMIT_T1", "2000", t1, 2000},
        {"RETRANSMIT_T1", "2001", t1, 500},
        {"RETRANSMIT_T1", "abc", t1, 500},
        {"RETRANSMIT_T1", "-300", t1, 500},
        {"RETRANSMIT_T2", "8000", t2, 8000},
        {"RETRANSMIT_T2", "1999", t2, 4000},
        {"NON_INVITE_TS_EXP", "2", nit, 2000},
        {"NON_INVITE_TS_EXP", "1", nit, 32000},
        {"NON_INVITE_TS_EXP", "181", nit, 32000},
        {"INVITE_TS_EXP", nullptr, it, -1},
        {"INVITE_TS_EXP", "2", it, 180000},
        {"INVITE_TS_EXP", "360", it, 360000},
        // 1000 times this wraps to 10384 in 64 bits; it must not pass as such.
        {"INVITE_TS_EXP", "18446744073709562", it, 180000},
        {"UNANSWER_EXP", nullptr, &unanswer_exp, 180000},
        {"UNANSWER_EXP", "10", &unanswer_exp, 32000},
        {"UNANSWER_EXP", "600", &unanswer_exp, 600000},
        {"UNANSWER_EXP", "601", &unanswer_exp, 32000},
        {"UNANSWER_FW_EXP", nullptr, &unanswer_fw_exp, 30000},
        {"UNANSWER_FW_EXP", "5", &unanswer_fw_exp, 5000},
        {"UNANSWER_FW_EXP", "4", &unanswer_fw_exp, 30000},
        {"CALLEE_UNANSWER_EXP", nullptr, &gi_caller_drop_call_exp, 0},
        {"CALLEE_UNANSWER_EXP", "15", &gi_caller_drop_call_exp, 0},
        {"CALLEE_UNANSWER_EXP", "16", &gi_caller_drop_call_exp, 16000},
        {"CALLEE_UNANSWER_EXP", "3000000", &gi_caller_drop_call_exp, 0},
        {"SIP_KEEPALIVE_INTERVAL", nullptr, &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "0", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "601", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "600", &keepalive_exp, 600},
        {"SIP_MSG_POUND_AS_POUND", "yes", &osip_pound_as_alphanum, 0},
        {"SIP_MSG_POUND_AS_POUND", "1", &osip_pound_as_alphanum, 1},
    };
    for (const Case &c : cases) {
        only(c.key, c.value);
        *c.field = -12345;
        // The -12345 set just before shows that the function writes the field even when it falls
        // back. The pound flag starts from 0 instead.
        if (c.field == &osip_pound_as_alphanum)
            *c.field = 0;
        int ka = set_osip_default_value();
        EXPECT_EQ(*c.field, c.expected) << c.key << "=" << (c.value ? c.value : "(absent)");
        EXPECT_EQ(ka, keepalive_exp);
        TearDown();
    }
}

TEST_F(TimerKeys, TheStackGetsTheValuesOnceAndKeepsItsOwnForAbsentKeys)
{
    only(nullptr, nullptr);
    ASSERT_EQ(setsyscfg("RETRANSMIT_T1", "0x3e8"), 0);
    ASSERT_EQ(setsyscfg("NON_INVITE_TS_EXP", "20"), 0);
    // The keys for these two are absent, so their values must come through unchanged.
    retransmit_t2 = 4000;
    invite_ts_exp = 32000;
    testing::internal::CaptureStderr();
    set_osip_default_value();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retransmit_t1, 1000);
    EXPECT_EQ(retransmit_t2, 4000);
    EXPECT_EQ(non_invite_ts_exp, 20000);
    EXPECT_EQ(invite_ts_exp, 32000);
    // The log line reports absent keys as -1, although the stack goes on with 4000 and 32000.
    EXPECT_NE(err.find("t1=1000 t2=-1 iv_ts=-1 non_iv_ts=20000 unanswer_exp=180000"), std::string::npos)
        << err;
}

} // namespace
