// The group server's member list and forwarding, on the fake clock, with
// the GSM command queue looked at directly.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ata.h"
#include "gw_clock.h"
#include "test_support.h"

namespace {

struct Queued {
    std::string text;
    int delay;
};

class GroupSvrTest : public GwRootTest {
protected:
    void SetUp() override
    {
        appfw_reset();
        gw_clock_fake(5000000);
        appfw_set_log_sink([](void *c, int, const char *line) { static_cast<GroupSvrTest *>(c)->logs.push_back(line); },
                           this);
        gsm = static_cast<gsm_module *>(calloc(1, sizeof(gsm_module)));
        gsm->cmd_queue = create_datalist();
        gsm_login = 1;
        svr = static_cast<svr_record *>(calloc(1, sizeof(svr_record)));
        svr->sock = -1;
        svr->clients = create_datalist();
    }

    void TearDown() override
    {
        svr_destroy();
        gsm_reset();
        appfw_reset();
        gw_clock_real();
    }

    // A datagram as a member sends it, through the parser.
    int keep(const std::string &num, const std::string &state, const char *name = "KeepAlive")
    {
        char buf[512];
        std::string body = "num: " + num + "\nstate: " + state + "\n";
        int n = pack_event(buf, sizeof buf, name, body.c_str());
        EXPECT_GT(n, 0);
        uimsg msg;
        EXPECT_EQ(1, uimsg_parse(buf, (size_t)n, &msg));
        int r = handle_keep_alive(svr, &msg);
        uimsg_free(&msg);
        return r;
    }

    // Takes the queued commands out of the queue.
    std::vector<Queued> take()
    {
        std::vector<Queued> out;
        while (datalist_node *n = datalist_first(gsm->cmd_queue)) {
            auto *c = static_cast<cmd *>(datalist_itdata(n));
            out.push_back({c->text, c->delay});
            datalist_remove_data(gsm->cmd_queue, c);
            cmd_destory(c);
        }
        return out;
    }

    static std::vector<std::string> texts(const std::vector<Queued> &q)
    {
        std::vector<std::string> t;
        for (auto &c : q)
            t.push_back(c.text);
        return t;
    }

    std::vector<std::string> members()
    {
        std::vector<std::string> out;
        for (datalist_node *n = datalist_first(svr->clients); n; n = datalist_next(n)) {
            auto *c = static_cast<client *>(datalist_itdata(n));
            out.push_back(std::string(c->num) + (c->forward ? "*" : ""));
        }
        return out;
    }

    void advance(int64_t ms)
    {
        gw_clock_advance(ms);
        appfw_run_once(0);
    }

    int logged(const std::string &needle) const
    {
        int n = 0;
        for (auto &l : logs)
            n += l.find(needle) != std::string::npos;
        return n;
    }

    std::vector<std::string> logs;
};

using V = std::vector<std::string>;

TEST_F(GroupSvrTest, ForwardsToIdleMemberAndMovesItWhenBusy)
{
    keep("1001", "0");
    auto q = take();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ("AT+CCFC=0,3,\"1001\"", q[0].text);
    EXPECT_EQ(6000, q[0].delay);
    keep("1002", "0");
    EXPECT_TRUE(take().empty());  // an idle member has it already
    EXPECT_EQ((V{"1001*", "1002"}), members());

    keep("1001", "1");
    EXPECT_EQ((V{"AT+CCFC=0,4,\"1001\"", "AT+CCFC=0,3,\"1002\""}), texts(take()));
    EXPECT_EQ((V{"1001", "1002*"}), members());
    // Busy again changes nothing; idle again neither, 1002 still has it.
    keep("1001", "1");
    keep("1001", "0");
    EXPECT_TRUE(take().empty());
}

TEST_F(GroupSvrTest, UnregisteredModuleQueuesEveryTimeAndRotates)
{
    gsm_login = 0;
    keep("1001", "0");
    keep("1002", "0");
    // Nothing is flagged: each keep-alive forwards again, to the first idle
    // member, which then goes to the end.
    EXPECT_EQ((V{"AT+CCFC=0,3,\"1001\"", "AT+CCFC=0,3,\"1001\""}), texts(take()));
    EXPECT_EQ((V{"1002", "1001"}), members());
    keep("1001", "0");
    EXPECT_EQ((V{"AT+CCFC=0,3,\"1002\""}), texts(take()));
    EXPECT_EQ((V{"1001", "1002"}), members());
    // Once registered, the flag holds the choice.
    gsm_login = 1;
    keep("1002", "0");
    EXPECT_EQ((V{"AT+CCFC=0,3,\"1001\""}), texts(take()));
    keep("1002", "0");
    EXPECT_TRUE(take().empty());
}

TEST_F(GroupSvrTest, SilentMemberExpiresAfter65Seconds)
{
    keep("1001", "0");
    keep("1002", "0");
    take();
    advance(30000);
    keep("1002", "0");  // 1002 keeps talking, 1001 falls silent
    advance(34999);
    EXPECT_EQ((V{"1001*", "1002"}), members());
    EXPECT_TRUE(take().empty());
    advance(1);
    EXPECT_EQ((V{"1002*"}), members());
    EXPECT_EQ((V{"AT+CCFC=0,4,\"1001\"", "AT+CCFC=0,3,\"1002\""}), texts(take()));
    // A member without the forwarding goes without an erasure.
    keep("1003", "1");
    advance(65000);
    EXPECT_EQ((V{}), members());
    EXPECT_EQ((V{"AT+CCFC=0,4,\"1002\""}), texts(take()));
    EXPECT_EQ(0, appfw_timer_count());
}

TEST_F(GroupSvrTest, HotLineStateHandsOverWithoutLosingTheForwarding)
{
    keep("1001", "0");
    keep("1002", "0");
    take();
    // 1001 takes a forwarded call (hot line waiting for SIP): the forwarding
    // goes to 1002 ...
    keep("1001", "2");
    EXPECT_EQ((V{"AT+CCFC=0,3,\"1002\""}), texts(take()));
    EXPECT_EQ((V{"1001", "1002*"}), members());
    // ... and when 1001's call is answered, no erasure cancels 1002's.
    keep("1001", "1");
    EXPECT_TRUE(take().empty());
    advance(65000);
    // Both expired: only 1002 had the forwarding.
    EXPECT_EQ((V{"AT+CCFC=0,4,\"1002\""}), texts(take()));
}

TEST_F(GroupSvrTest, ResetClearsFlagsWithoutCommands)
{
    keep("1001", "0");
    take();
    reset_cli_cf();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ((V{"1001"}), members());
    keep("1001", "0");
    EXPECT_EQ((V{"AT+CCFC=0,3,\"1001\""}), texts(take()));
}

TEST_F(GroupSvrTest, RefusedNumbersAndIncompleteMessages)
{
    struct {
        const char *what;
        const char *data;
    } cases[] = {
        {"command characters", "KeepAlive x\nnum: 1\";ATH\nstate: 0\n\n"},
        {"blank in number", "KeepAlive x\nnum: 12 34\nstate: 0\n\n"},
        {"letters", "KeepAlive x\nnum: 12ab\nstate: 0\n\n"},
        {"empty number", "KeepAlive x\nnum: \nstate: 0\n\n"},
        {"no number", "KeepAlive x\nstate: 0\n\n"},
        {"no state", "KeepAlive x\nnum: 1001\n\n"},
    };
    for (auto &c : cases) {
        uimsg msg;
        ASSERT_EQ(1, uimsg_parse(c.data, strlen(c.data), &msg)) << c.what;
        EXPECT_EQ(-1, handle_keep_alive(svr, &msg)) << c.what;
        uimsg_free(&msg);
        EXPECT_TRUE(members().empty()) << c.what;
        EXPECT_TRUE(take().empty()) << c.what;
    }
    EXPECT_EQ(4, logged("not a dial number"));
    // Dial characters pass, and so does a number as long as a command holds.
    keep("+86*13#", "0");
    EXPECT_EQ((V{"AT+CCFC=0,3,\"+86*13#\""}), texts(take()));
    std::string longest(GSM_MAX_CMD - 14, '1');
    EXPECT_EQ(0, call_forward(longest.c_str(), CCFC_REGISTER));
    EXPECT_EQ(-1, call_forward((longest + "1").c_str(), CCFC_REGISTER));
    EXPECT_EQ(-1, call_forward(nullptr, CCFC_ERASE));
    auto q = take();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(GSM_MAX_CMD, (int)q[0].text.size());
}

TEST_F(GroupSvrTest, DiscoveryCountsAsKeepAlive)
{
    keep("1001", "0", "Discovery");
    EXPECT_EQ((V{"1001*"}), members());
    advance(60000);
    keep("1001", "0", "Discovery");
    advance(60000);
    EXPECT_EQ((V{"1001*"}), members());
}

} // namespace
