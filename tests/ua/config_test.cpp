// The two configuration readers: keys (here from the environment) and the
// command-line option record.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ua_fixture.h"

namespace {

// Prepares the phone for both readers and remembers each key and socket a test makes. The
// environment outlives a test, so a key left behind would change the settings the next one reads.
class Config : public UaFixture {
protected:
    void SetUp() override
    {
        // The base goes first here and last in TearDown, so phone_ and root_ are ready whenever
        // this class uses them.
        UaFixture::SetUp();
        gi_syscfg_type = 1;
        // Cleared so that an address found after reading the configuration came from the reader
        // and not from the fixture.
        free(phone_.client_addr);
        phone_.client_addr = nullptr;
    }
    void TearDown() override
    {
        for (const std::string &k : keys_)
            unsetenv(k.c_str());
        for (int fd : socks_)
            close(fd);
        UaFixture::TearDown();
    }
    // Sets the given keys over any older values. Keys from an earlier call in the same test stay
    // set, so a test that needs one absent must unset it. A name may be recorded twice; unsetting
    // it again does no harm.
    void keys(const std::map<std::string, std::string> &kv)
    {
        for (auto &p : kv) {
            setenv(p.first.c_str(), p.second.c_str(), 1);
            keys_.push_back(p.first);
        }
    }
    // A bound local socket at a fixed path below the root.
    void socket_at(const std::string &rel)
    {
        root_.mkdir("/tmp");
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un sun;
        memset(&sun, 0, sizeof sun);
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof sun.sun_path, "%s%s", root_.dir().c_str(), rel.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sockaddr_un)), 0) << sun.sun_path;
        // Kept open until TearDown, which closes it.
        socks_.push_back(fd);
    }
    // The group at a zero-based list position, or null past the end. The position is not the group
    // number.
    group *group_at(int pos)
    {
        klist_item *n = phone_.groups.head;
        while (n && pos-- > 0)
            n = n->next;
        return n ? static_cast<group *>(n->item) : nullptr;
    }
    std::vector<std::string> keys_;
    std::vector<int> socks_;
};

TEST_F(Config, KeysTwoGroupsLinesAndAccounts)
{
    // Three groups allow the numbers 0 to 2, so contact 5 in group 7 is left out. Contact 4 is
    // disabled and contact 6 has no number to dial, which leaves contact 3 as the single account
    // of group 1.
    keys({{"SIP_GROUP_NUM", "3"},
          {"SIP_REGISTRAR", "127.0.0.1:5070"},
          {"SIP_LINE2_GROUP", "0"},
          {"SIP_LINE3_GROUP", "9"},
          {"SIP_CONTACT0_GROUP", "0"},
          {"SIP_CONTACT0_DIAL_DIGITS", "100"},
          {"SIP_CONTACT0_EXPIRED", ""},
          {"SIP_CONTACT0_SUBSCRIBE_EXPIRED", "0"},
          {"SIP_CONTACT3_GROUP", "1"},
          {"SIP_CONTACT3_DIAL_DIGITS", ""},
          {"SIP_CONTACT3_DIAL_DIGITS_2", "301"},
          {"SIP_CONTACT3_LOGIN_2", "u301"},
          {"SIP_CONTACT3_SERVER", "127.0.0.2:5080"},
          {"SIP_CONTACT3_EXPIRED", "120"},
          {"SIP_CONTACT4_GROUP", "1"},
          {"SIP_CONTACT4_DISABLE", "1"},
          {"SIP_CONTACT4_DIAL_DIGITS", "400"},
          {"SIP_CONTACT5_GROUP", "7"},
          {"SIP_CONTACT5_DIAL_DIGITS", "500"},
          {"SIP_CONTACT6_GROUP", "1"}});
    ASSERT_EQ(phone_set_config_from_syscfg(&phone_), 0);
    EXPECT_STREQ(phone_.proxy, "127.0.0.1:5070");
    EXPECT_STREQ(phone_.home_domain, "127.0.0.1");
    EXPECT_EQ(phone_.sip_port, 5060);
    // Line 0 in group 0, 1 in 1, 2 in 0; line 3 names group 9 and ends the
    // lines. Group 2 has neither line nor account and is not kept.
    ASSERT_EQ(phone_.groups.count, 2);
    // The list runs against the group numbers: group 1 comes first and group 0 second.
    group *g1 = group_at(0), *g0 = group_at(1);
    ASSERT_EQ(g0->lines.count, 2);
    ASSERT_EQ(g1->lines.count, 1);
    test_line *l0 = static_cast<test_line *>(klist_first(&g0->lines));
    EXPECT_EQ(l0->id, 1);
    EXPECT_EQ(l0->ui_path, root_.dir() + "/tmp/.ippui_cli0");
    EXPECT_EQ(l0->mg_addr, root_.dir() + "/tmp/mg0");
    EXPECT_EQ(static_cast<test_line *>(klist_next(&g0->lines, l0))->id, 3);

    alias *a0 = static_cast<alias *>(klist_first(&g0->aliases));
    ASSERT_NE(a0, nullptr);
    EXPECT_EQ(a0->i_id, 0);
    // The defaults, 300 and 3600 seconds, stand in when a key gives no usable time; a subscription
    // time of 0 counts as none.
    EXPECT_EQ(a0->expires, 300);
    EXPECT_EQ(a0->sub_expires, 3600);
    EXPECT_STREQ(a0->server, "127.0.0.1:5070") << "the phone's registrar for an account without one";
    ASSERT_EQ(g1->aliases.count, 1);
    alias *a3 = static_cast<alias *>(klist_first(&g1->aliases));
    EXPECT_EQ(a3->i_id, 3);
    EXPECT_STREQ(a3->server, "127.0.0.2:5080");
    EXPECT_STREQ(a3->proxy, "127.0.0.2:5080");
    EXPECT_STREQ(a3->home_domain, "127.0.0.2");
    EXPECT_EQ(a3->expires, 120);
    ASSERT_EQ(a3->contacts.count, 1);
    contact *c = static_cast<contact *>(klist_first(&a3->contacts));
    // The id is the position of the number, not a running count: the first is blank and skipped,
    // so the one from the _2 key keeps id 1. Its login comes from the key with the same suffix.
    EXPECT_EQ(c->id, 1);
    EXPECT_STREQ(c->dial_digits, "301");
    EXPECT_STREQ(c->login, "u301");
    EXPECT_STREQ(c->password, "");
    EXPECT_EQ(a3->cur_contact, c);
}

TEST_F(Config, KeysSettingsAndFailures)
{
    // 96 is the lowest payload type taken: 90 and 95 are raised to it, while 101 stays as it is.
    struct {
        const char *dtmf;
        int pt;
    } rows[] = {{"90", 96}, {"101", 101}, {"95", 96}, {"96", 96}};
    for (auto &r : rows) {
        // The same phone is read into in each round, so a repeated read must replace the earlier
        // values and leave no groups behind.
        keys({{"SIP_GROUP_NUM", "1"}, {"DTMF_PAYLOAD_TYPE", r.dtmf}, {"SIP_LOCAL_PORT", "5099"}});
        ASSERT_EQ(phone_set_config_from_syscfg(&phone_), 0);
        EXPECT_EQ(gi_dtmf_pt, r.pt) << r.dtmf;
        EXPECT_EQ(phone_.sip_port, 5099);
        EXPECT_EQ(phone_.groups.count, 0) << "no account: the group is not kept";
    }
    // The rounds above left the key set, so it has to be removed to test its absence.
    unsetenv("SIP_GROUP_NUM");
    EXPECT_EQ(phone_set_config_from_syscfg(&phone_), -1);
    keys({{"SIP_GROUP_NUM", ""}});
    EXPECT_EQ(phone_set_config_from_syscfg(&phone_), -1);
}

TEST_F(Config, KeysUserAgentAndStun)
{
    gi_user_agent = 1;
    keys({{"SIP_GROUP_NUM", "1"}, {"VENID", "acme gw"}, {"SIP_STUN_SERVER", "127.0.0.1"},
          {"SIP_NAT_TRAVERSAL", "STUN"}, {"SIP_PORTFWD_GW", "10.1.1.1:6000"}});
    ASSERT_EQ(phone_set_config_from_syscfg(&phone_), 0);
    // The agent text is VENID in capitals.
    EXPECT_STREQ(phone_.user_agent, "ACME GW");
    EXPECT_STREQ(phone_.stun_server, "127.0.0.1");
    EXPECT_EQ(gi_is_stun, 1);
    // The forwarding address becomes the client address even though STUN is switched on as well.
    EXPECT_STREQ(phone_.client_addr, "10.1.1.1:6000");
    EXPECT_EQ(phone_.port_forward, 1);
}

// Zeroed, so each option pointer is null, which stands for an option that was not given.
cmd_options options()
{
    cmd_options o;
    memset(&o, 0, sizeof o);
    return o;
}

TEST_F(Config, OptionsServerOnlyAndOneLinePerTemplateWithoutNumber)
{
    // Lines are found by their sockets: the pairs numbered 0 and 1 give two lines, with ids 1 and
    // 2.
    socket_at("/tmp/mg0");
    socket_at("/tmp/.ippui0");
    socket_at("/tmp/mg1");
    socket_at("/tmp/.ippui1");
    gi_t38 = 1;
    cmd_options o = options();
    o.server = "127.0.0.1:5070";
    o.dial_digits[0] = "100";
    // Index 1 is left out on purpose. Contacts keep their array index as id, so the second contact
    // has id 2, not 1.
    o.dial_digits[2] = "300";
    o.password[2] = "pw";
    o.expires = "60";
    ASSERT_EQ(phone_set_config(&phone_, &o), 0);
    // The line must have taken its own copy of the setting by now, since it is checked below after
    // this reset.
    gi_t38 = 0;
    EXPECT_STREQ(phone_.proxy, "127.0.0.1:5070");
    EXPECT_STREQ(phone_.home_domain, "127.0.0.1");
    group *g = static_cast<group *>(klist_first(&phone_.groups));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->lines.count, 2);
    test_line *first = static_cast<test_line *>(klist_first(&g->lines));
    EXPECT_EQ(first->id, 2) << "the last line found comes first";
    // The paths in use, for the start-up log.
    const std::string r = root_.dir();
    EXPECT_EQ(std::string(phone_.line_ui_paths), r + "/tmp/.ippui0, " + r + "/tmp/.ippui1");
    EXPECT_EQ(std::string(phone_.line_mg_paths), r + "/tmp/mg0, " + r + "/tmp/mg1");
    EXPECT_EQ(first->t38, 1);
    alias *a = static_cast<alias *>(klist_first(&g->aliases));
    EXPECT_EQ(a->expires, 60);
    EXPECT_EQ(a->sub_expires, 3600);
    ASSERT_EQ(a->contacts.count, 2);
    contact *c2 = static_cast<contact *>(klist_last(&a->contacts));
    EXPECT_EQ(c2->id, 2);
    EXPECT_STREQ(c2->password, "pw");
    EXPECT_STREQ(c2->login, "");
    EXPECT_EQ(phone_.line_count, 2);

    // A gateway path without %d gives one line however many sockets exist.
    phone other{};
    ASSERT_EQ(phone_init(&other, &app_), 0);
    // Set before the configuration is read, because that is when the lines are made.
    other.line_ops = &g_test_line_ops;
    std::string mg = root_.dir() + "/tmp/mg0";
    // The option only points into mg, so the string has to live until the call is over.
    o.mg = mg.c_str();
    ASSERT_EQ(phone_set_config(&other, &o), 0);
    EXPECT_EQ(static_cast<group *>(klist_first(&other.groups))->lines.count, 1);
    phone_destroy(&other);
}

TEST_F(Config, OptionsWithoutServer)
{
    cmd_options o = options();
    o.dial_digits[0] = "100";
    // With neither a server nor peer-to-peer mode there is nowhere to register, and a number alone
    // is not enough.
    EXPECT_EQ(phone_set_config(&phone_, &o), -1);
    gi_p2p = 1;
    gi_no_ui = 1;
    o.mg = "/tmp/mg0";
    o.dial_digits[0] = nullptr;
    ASSERT_EQ(phone_set_config(&phone_, &o), 0);
    EXPECT_STREQ(phone_.registrar, "127.0.0.1");
    // The reader moves the mode from 1 to 2 when it fills in the local registrar and the "P2P"
    // contact itself.
    EXPECT_EQ(gi_p2p, 2);
    alias *a = static_cast<alias *>(klist_first(&static_cast<group *>(klist_first(&phone_.groups))->aliases));
    EXPECT_STREQ(static_cast<contact *>(klist_first(&a->contacts))->display_name, "P2P");
    gi_no_ui = 0;
}

// A local port outside 1 to 65535 is refused rather than wrapped; an empty
// agent text leaves the default User-Agent.
TEST_F(Config, PortsOutOfRangeAndEmptyAgentText)
{
    // For refused rows the sip_port column is not compared. "50x" is refused as a whole rather
    // than read as 50, and a missing port gives 5060.
    struct {
        const char *port; // --lport and the key SIP_LOCAL_PORT
        int result;
        int sip_port;
    } rows[] = {{"5070", 0, 5070}, {"65535", 0, 65535}, {"1", 0, 1},      {nullptr, 0, 5060}, {"", 0, 5060},
                {"0", -1, 0},      {"65536", -1, 0},    {"70000", -1, 0}, {"-5", -1, 0},      {"50x", -1, 0}};
    gi_p2p = 1;
    gi_no_ui = 1;
    for (auto &r : rows) {
        SCOPED_TRACE(r.port ? r.port : "absent");
        for (int reader = 0; reader < 2; ++reader) {
            // A new phone for each reader and row, so a port accepted earlier cannot pass for this
            // row's result.
            phone ph{};
            ASSERT_EQ(phone_init(&ph, &app_), 0);
            ph.line_ops = &g_test_line_ops;
            testing::internal::CaptureStderr();
            int got;
            if (reader == 0) {
                cmd_options o = options();
                o.mg = "/tmp/mg0";
                o.local_port = r.port;
                o.agent = "";
                got = phone_set_config(&ph, &o);
            } else {
                // keys() leaves the port of an earlier row set, and the row without a port would
                // read it.
                unsetenv("SIP_LOCAL_PORT");
                keys({{"SIP_GROUP_NUM", "1"}, {"VENID", ""}});
                if (r.port)
                    keys({{"SIP_LOCAL_PORT", r.port}});
                gi_user_agent = 1;
                got = phone_set_config_from_syscfg(&ph);
            }
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, r.result) << reader << log;
            if (r.result == 0) {
                EXPECT_EQ(ph.sip_port, r.sip_port) << reader;
                EXPECT_EQ(ph.user_agent, nullptr) << "the default agent text";
            } else {
                EXPECT_NE(log.find("1 to 65535"), std::string::npos) << log;
                // The message must name the setting the user gave: the option for one reader, the
                // key for the other.
                EXPECT_NE(log.find(reader == 0 ? "--lport" : "SIP_LOCAL_PORT"), std::string::npos) << log;
            }
            phone_destroy(&ph);
        }
    }
    gi_no_ui = 0;
}

// Transactions are queued when they end and removed one per call. Queuing the same one twice must
// leave a single entry, or it would be removed twice: six reports here give a count of three.
TEST_F(Config, FinishedTransactionsOnePerPass)
{
    for (int i = 0; i < 3; ++i) {
        osip_transaction_t *tr = nullptr;
        osip_message_t *m = nullptr;
        osip_message_init(&m);
        osip_message_parse(m, "OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKx\r\n"
                              "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: 1@b\r\nCSeq: 1 OPTIONS\r\n\r\n");
        ASSERT_EQ(osip_transaction_init(&tr, NICT, phone_.osip, m), 0);
        osip_message_free(m);
        phone_trans_queue(&phone_, tr);
        phone_trans_queue(&phone_, tr); // a second report of the same end
    }
    EXPECT_EQ(phone_.trans_list.count, 3);
    // The return value is the number still waiting: 2, 1, then 0.
    for (int left = 2; left >= 0; --left) {
        EXPECT_EQ(phone_trans_remove(&phone_), left);
        EXPECT_EQ(phone_.trans_list.count, left);
    }
    // Removal also takes the transaction off oSIP's own list, not just the phone's queue.
    EXPECT_EQ(osip_list_size(phone_.osip->osip_nict_transactions), 0);
}

} // namespace
