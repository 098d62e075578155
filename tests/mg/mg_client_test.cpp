// The gateway client against mgsim and a scripted gateway over real local
// stream sockets: addresses, the information request, sessions, channels,
// events, attributes, refusals, broken and silent gateways, and the liveness
// handlers.
#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "mgcli.h"
#include "mgsim.h"
#include "mgtrans.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Makes an IPv4 endpoint on the heap, because it is put into a channel_info, and channel_info_free
// then releases it with the rest.
sockaddr_in *ep(const char *ip, int port)
{
    auto *s = (sockaddr_in *)calloc(1, sizeof(sockaddr_in));
    s->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &s->sin_addr);
    s->sin_port = htons((uint16_t)port);
    return s;
}

// The text stands on a line of its own.
bool has_line(const std::string &text, const std::string &line)
{
    // The newline put in front lets the first line match like the later ones. The line must also
    // end in a newline: "busy" is found in "busy\n", but not in "too busy\n".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Runs a simulated gateway on a local socket for each test. The client is made by the test itself
// through make_client, since create_mgcli already sends the information request and names, formats
// or faults for it must be set before. A test that makes no client leaves c_ null, and TearDown
// then has nothing to release.
class MgTest : public GwRootTest {
protected:
    void SetUp() override
    {
        root_.mkdir("/tmp");
        char buf[256];
        ASSERT_EQ(gw_pathf(buf, sizeof buf, GW_PATH_MG_FMT, 0), 0);
        path_ = buf;
        // The limit belongs to the whole process and not to a client, so TearDown puts the default
        // back for the tests that follow.
        mgcli_set_timeout(2000);
        ASSERT_EQ(sim_.listen_unix(path_), 0);
        sim_.start();
    }
    void TearDown() override
    {
        // The client goes first, while the gateway still runs.
        if (c_)
            c_->ops->release(c_);
        sim_.stop();
        mgcli_set_timeout(MG_DEFAULT_TIMEOUT_MS);
    }
    void make_client()
    {
        c_ = create_mgcli(path_.c_str());
        ASSERT_TRUE(c_);
    }
    // A channel of the kind the call media control opens.
    static channel_info open_req(uint32_t id)
    {
        channel_info ci{};
        ci.channel_id = id;
        ci.kind = 1;
        ci.mode = 3;
        ci.remote_rtcp = ep("10.1.1.1", 5060);
        return ci;
    }
    // Opens a channel and gives its id, or -1. The request is freed at once, because the client
    // keeps a record of its own that mg_get_channel_info returns later.
    int open(int ses, uint32_t id)
    {
        channel_info ci = open_req(id);
        int r = mg_open_channel(c_, ses, &ci, 0);
        channel_info_free(&ci);
        return r;
    }

    std::string path_;
    mgsim::Sim sim_;
    mgcli *c_ = nullptr;
};

TEST_F(MgTest, InformationRequestOnTheControlConnection)
{
    sim_.set_name("mgsim-a");
    sim_.set_formats({"ulaw", "g729ab", "g729"});
    make_client();
    EXPECT_EQ(c_->ops, &mgcli_ops_table);
    EXPECT_GE(c_->control_fd, 0);
    EXPECT_STREQ(c_->address, path_.c_str());
    media_gateway_info *mgi = mg_getinfo(c_);
    ASSERT_TRUE(mgi);
    EXPECT_STREQ(mgi->name, "mgsim-a");
    ASSERT_EQ(mgi->device_count, 1);
    EXPECT_STREQ(mgi->devices[0]->kind, "audio");
    ASSERT_EQ(mgi->devices[0]->format_count, 3);
    EXPECT_STREQ(mgi->devices[0]->formats[1]->name, "g729ab");
    // The simulator was given names alone. 18 is the static RTP payload type of G.729, which its
    // annex forms share.
    EXPECT_EQ(mgi->devices[0]->formats[1]->payload_type, 18);
    EXPECT_TRUE(sim_.wait_for("conn 1 info", 2000));
    // Asking for the information opened no further connection: the control connection is still the
    // single one.
    EXPECT_EQ(sim_.connections(), 1);
    // The slots that do nothing.
    EXPECT_EQ(c_->ops->getopt(c_, 0, nullptr), -1);
    EXPECT_EQ(c_->ops->setopt(c_, 0, nullptr), -1);
    EXPECT_EQ(c_->ops->query(c_, 0, nullptr), 0);
}

TEST_F(MgTest, AddressForms)
{
    mgsim::Sim tcp;
    // Port 0 lets the system pick a free port, and listen_tcp returns the one it got.
    int port = tcp.listen_tcp("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    tcp.start();
    std::string p = std::to_string(port);
    // The refused dotted forms have no slash that would make them a path, and they are not four
    // numbers up to 255, so they fit neither kind of address.
    const struct {
        std::string addr;
        bool ok;
    } cases[] = {
        {"unix:" + path_, true},
        {path_, true},
        {"tcp:127.0.0.1:" + p, true},
        {"127.0.0.1:" + p, true},
        {"tcp:" + path_, false},      // read as an address
        {"unix:" + path_ + "x", false}, // nobody there
        {"127.0.0.256:" + p, false},
        {"127.0.0:" + p, false},
        {"localhost", false},
        {"", false},
    };
    for (auto &c : cases) {
        mgcli *m = create_mgcli(c.addr.c_str());
        EXPECT_EQ(m != nullptr, c.ok) << c.addr;
        if (m) {
            EXPECT_TRUE(mg_getinfo(m)) << c.addr;
            m->ops->release(m);
        }
    }
    tcp.stop();

    // A path that does not fit an AF_UNIX address is refused, not cut.
    std::string longp = "unix:/" + std::string(120, 'a');
    // The path has 121 bytes, a slash and 120 letters, while sun_path holds 108 on Linux.
    EXPECT_EQ(mgcli_connect(longp.c_str()), -1);
}

TEST(MgAddress, DottedAddressesAndPorts)
{
    // A text without a port gets 6221. A port above 16 bits is taken modulo 65536, so 70000
    // becomes 4464, whereas an empty port or one with a letter behind it refuses the whole text.
    // Each number of the address has at most three digits, hence the refusal of 0001.
    const struct {
        const char *text;
        int ok;
        const char *ip;
        int port;
    } cases[] = {
        {"127.0.0.1", 1, "127.0.0.1", 6221},
        {"10.0.0.5:5000", 1, "10.0.0.5", 5000},
        {"1.2.3.4:70000", 1, "1.2.3.4", 70000 % 65536},
        {"0.0.0.0:0", 1, "0.0.0.0", 0},
        {"1.2.3.256", 0, nullptr, 0},
        {"1.2.3", 0, nullptr, 0},
        {"1.2.3.4.5", 0, nullptr, 0},
        {"1.2.3.4x", 0, nullptr, 0},
        {"1.2.3.4:", 0, nullptr, 0},
        {"1.2.3.4:80a", 0, nullptr, 0},
        {"1..3.4", 0, nullptr, 0},
        {"0001.2.3.4", 0, nullptr, 0},
        {"/tmp/mg0", 0, nullptr, 0},
    };
    for (auto &c : cases) {
        sockaddr_in a;
        int r = mg_parse_ipv4(c.text, &a);
        ASSERT_EQ(r == 0, c.ok == 1) << c.text;
        // After a refusal the address may hold nothing usable, so it isn't read.
        if (!c.ok)
            continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        EXPECT_STREQ(ip, c.ip) << c.text;
        EXPECT_EQ(ntohs(a.sin_port), c.port) << c.text;
    }
}

// The one reader behind the client's connections and the line's liveness
// connection.
TEST(MgAddress, FormsInTheirOrder)
{
    std::string longp = "/" + std::string(107, 'a'); // 108 bytes: no room for the NUL
    const struct {
        std::string text;
        int family;        // 0: fits no form
        std::string where; // the path, or "ip:port"
    } cases[] = {
        {"unix:/tmp/mg0", AF_UNIX, "/tmp/mg0"},
        {"unix:relative", AF_UNIX, "relative"},
        {"unix:1.2.3.4", AF_UNIX, "1.2.3.4"},
        {"/tmp/mg3", AF_UNIX, "/tmp/mg3"},
        {"run/mg", AF_UNIX, "run/mg"},
        {"tcp:1.2.3.4", AF_INET, "1.2.3.4:6221"},
        {"tcp:1.2.3.4:5060", AF_INET, "1.2.3.4:5060"},
        {"1.2.3.4", AF_INET, "1.2.3.4:6221"},
        {"10.0.0.1:7000", AF_INET, "10.0.0.1:7000"},
        {"tcp:/tmp/mg0", 0, ""},
        {"tcp:", 0, ""},
        {"unix:", 0, ""},
        {"mg0", 0, ""},
        {"1.2.3", 0, ""},
        {"", 0, ""},
        {"unix:" + longp, 0, ""},
        {longp, 0, ""},
        {longp.substr(0, 107), AF_UNIX, longp.substr(0, 107)},
        {"unix:" + longp.substr(0, 107), AF_UNIX, longp.substr(0, 107)},
    };
    for (auto &c : cases) {
        mg_address a;
        int r = mg_parse_address(c.text.c_str(), &a);
        ASSERT_EQ(r == 0, c.family != 0) << c.text;
        if (r != 0)
            continue;
        EXPECT_EQ(a.family, c.family) << c.text;
        if (a.family == AF_UNIX) {
            EXPECT_EQ(a.path, c.where) << c.text;
        } else {
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.in.sin_addr, ip, sizeof ip);
            EXPECT_EQ(std::string(ip) + ":" + std::to_string(ntohs(a.in.sin_port)), c.where) << c.text;
            EXPECT_EQ(a.in.sin_family, AF_INET) << c.text;
        }
    }
    // With both pointers null, the call has to refuse before it reads the text or writes the
    // result.
    EXPECT_EQ(mg_parse_address(nullptr, nullptr), -1);
}

TEST(MgAddress, DefaultPortConnects)
{
    mgsim::Sim tcp;
    // Neither address below names a port, so the test needs the real default port and is skipped
    // when something else on the machine holds it.
    if (tcp.listen_tcp("127.0.0.1", MG_DEFAULT_PORT) < 0)
        GTEST_SKIP() << "port 6221 in use";
    tcp.start();
    mgcli *m = create_mgcli("127.0.0.1");
    ASSERT_TRUE(m);
    m->ops->release(m);
    m = create_mgcli("tcp:127.0.0.1");
    ASSERT_TRUE(m);
    m->ops->release(m);
    tcp.stop();
}

// Takes one call through its life: session, channel, settings, enabling, an event, attributes and
// closing. It checks the client's own record at each stage and, at the end, what the gateway saw.
// The control connection is number 1, so the first session is connection 2 in the records.
TEST_F(MgTest, CallOfOneSessionAndChannel)
{
    make_client();
    int ses = mg_create_session(c_, 0);
    ASSERT_EQ(ses, 0);
    ASSERT_TRUE(sim_.wait_for("conn 2 open", 2000));

    ASSERT_EQ(open(ses, 1), 1);
    mg_session_info *si = c_->ops->get_session_info(c_, ses);
    ASSERT_TRUE(si);
    EXPECT_EQ(si->session_id, 0u);
    EXPECT_EQ(si->channel_count, 1u);
    // The gateway fills in where it takes the call's RTP.
    channel_info *ci = mg_get_channel_info(c_, ses, 1);
    ASSERT_TRUE(ci);
    // The request carried no local endpoint (its record below says lrtp=-), so this one can only
    // come from the gateway's reply.
    ASSERT_TRUE(ci->local_rtp);
    EXPECT_EQ(ntohs(ci->local_rtp->sin_port), 10000);
    EXPECT_EQ(ci->local_rtp->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(mg_get_channel_info(c_, ses, 2), nullptr);

    channel_info set{};
    set.channel_id = 1;
    set.kind = 1;
    set.mode = 3;
    set.remote_rtp = ep("10.2.2.2", 4000);
    set.remote_rtcp = ep("10.2.2.2", 4001);
    // The format and its name are on the heap because channel_info_free releases them along with
    // the endpoints.
    set.fmt = (media_fmt *)calloc(1, sizeof(media_fmt));
    *set.fmt = media_fmt{strdup("g729a"), 18, 0, 8000, 10, 0, 2, 10};
    ASSERT_EQ(mg_set_channel_info(c_, ses, 1, &set), 0);
    channel_info_free(&set);
    // Asked for again instead of using the earlier pointer, since a successful set may have
    // replaced the record.
    ci = mg_get_channel_info(c_, ses, 1);
    ASSERT_TRUE(ci && ci->fmt && ci->remote_rtp);
    EXPECT_STREQ(ci->fmt->name, "g729a");
    EXPECT_EQ(ntohs(ci->remote_rtp->sin_port), 4000);

    EXPECT_EQ(mg_set_channel_enable(c_, ses, 1, MG_CHANNEL_ON), 0);
    // The event data is the RTP payload type followed by the digit, which the gateway records as
    // pt=101 digit=5.
    const uint8_t dtmf[2] = {101, '5'};
    mg_event ev{MG_EVENT_DTMF, ses, 1, 2, dtmf};
    EXPECT_EQ(mg_send_event(c_, &ev), 0);
    EXPECT_EQ(mg_set_session_attr(c_, ses, "callReferenceValue", "12345"), 0);
    EXPECT_EQ(mg_set_session_attr(c_, ses, "crypt", "VOS2000"), 0);
    // The record list shows just the length of this value, <5>, so the value itself is compared
    // here.
    EXPECT_EQ(sim_.attrs(2)["callReferenceValue"], "12345");
    EXPECT_EQ(mg_set_channel_enable(c_, ses, 1, MG_CHANNEL_OFF), 0);
    EXPECT_EQ(mg_set_channel_enable(c_, ses, 1, MG_CHANNEL_CONF), 0);
    EXPECT_EQ(mg_close_channel(c_, ses, 1), 0);
    EXPECT_EQ(mg_get_channel_info(c_, ses, 1), nullptr);
    // A channel closed once is gone from the client, and closing it again fails.
    EXPECT_EQ(mg_close_channel(c_, ses, 1), -1);
    EXPECT_EQ(mg_close_session(c_, ses), 0);
    ASSERT_TRUE(sim_.wait_for("conn 2 closed", 2000));

    auto recs = sim_.records();
    const char *want[] = {
        "conn 2 open-channel id=1 kind=1 mode=3 fmt=- lrtp=- lrtcp=- rrtp=- rrtcp=10.1.1.1:5060",
        "conn 2 set-channel 1 id=1 kind=1 mode=3 fmt=g729a/18/0/8000/10/0/2/10 lrtp=- lrtcp=- "
        "rrtp=10.2.2.2:4000 rrtcp=10.2.2.2:4001",
        "conn 2 enable id=1 mode=1",
        "conn 2 event type=6 id=1 len=2 pt=101 digit=5",
        "conn 2 attr callReferenceValue=<5>",
        "conn 2 attr crypt=VOS2000",
        "conn 2 enable id=1 mode=0",
        "conn 2 enable id=1 mode=2",
        "conn 2 close-channel id=1",
        "conn 2 closed",
    };
    // Looks for the wanted records in their order but lets others stand between them, such as the
    // information request on connection 1. The index moves on at a match, so it stops at the first
    // record that is missing.
    size_t at = 0;
    for (auto &r : recs)
        if (at < sizeof want / sizeof want[0] && r == want[at])
            at++;
    // The message is built only when the comparison fails. The index is then below the table's
    // size, so want[at] is a real entry.
    EXPECT_EQ(at, sizeof want / sizeof want[0]) << "missing: " << want[at];
}

TEST_F(MgTest, TablesAreFullAtSixteen)
{
    make_client();
    for (int i = 0; i < MG_MAX_SESSIONS; i++)
        ASSERT_EQ(mg_create_session(c_, 0), i);
    EXPECT_EQ(mg_create_session(c_, 0), -1);
    // The gateway takes connections on its own thread, so its count can lag behind the client's
    // successful connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim_.connections(), 1 + MG_MAX_SESSIONS);
    // A freed slot is the next one taken.
    ASSERT_EQ(mg_close_session(c_, 5), 0);
    // Session 0 is connection 2, which makes session 5 connection 7.
    ASSERT_TRUE(sim_.wait_for("conn 7 closed", 2000));
    EXPECT_EQ(mg_create_session(c_, 0), 5);

    for (uint32_t id = 1; id <= MG_MAX_CHANNELS; id++)
        ASSERT_EQ(open(0, id), (int)id);
    // Waiting for the last open to be recorded keeps the count taken next from changing by itself.
    ASSERT_TRUE(sim_.wait_for("open-channel id=16 ", 2000));
    size_t before = sim_.records().size();
    // The seventeenth channel is refused by the client: the gateway's record count stays the same.
    EXPECT_EQ(open(0, 17), -1);
    EXPECT_EQ(sim_.records().size(), before);
    EXPECT_EQ(sim_.channels(), 16);
}

TEST_F(MgTest, ClosingAChannelKeepsTheOrderOfTheOthers)
{
    make_client();
    int ses = mg_create_session(c_, 0);
    for (uint32_t id : {7u, 8u, 9u})
        ASSERT_EQ(open(ses, id), (int)id);
    // Removing the first channel moves 8 and 9 down from slots 1 and 2 to slots 0 and 1, and slot
    // 2 must be null afterwards.
    ASSERT_EQ(mg_close_channel(c_, ses, 7), 0);
    mg_session_info *si = c_->ops->get_session_info(c_, ses);
    ASSERT_EQ(si->channel_count, 2u);
    EXPECT_EQ(si->channels[0]->channel_id, 8u);
    EXPECT_EQ(si->channels[1]->channel_id, 9u);
    EXPECT_EQ(si->channels[2], nullptr);
}

TEST_F(MgTest, InvalidSessionIndexFailsEverywhere)
{
    make_client();
    int ses = mg_create_session(c_, 0);
    ASSERT_EQ(open(ses, 1), 1);
    // This session takes slot 1 and is closed again, which gives an index inside the table with
    // nothing behind it.
    int closed = mg_create_session(c_, 0);
    ASSERT_EQ(mg_close_session(c_, closed), 0);
    // The close has to be recorded before the count is taken, or it would look like a request sent
    // by one of the calls below.
    ASSERT_TRUE(sim_.wait_for("conn 3 closed", 2000));
    channel_info ci = open_req(1);
    const uint8_t d[2] = {101, '1'};
    size_t before = sim_.records().size();
    // 16 is the first index past the table, and 1000 is far beyond it.
    for (int bad : {16, -1, closed, 1000}) {
        // Ten checks share this loop, so a failure also names the index it came from.
        SCOPED_TRACE(bad);
        mg_event ev{MG_EVENT_DTMF, bad, 1, 2, d};
        EXPECT_EQ(mg_close_session(c_, bad), -1);
        EXPECT_EQ(c_->ops->get_session_info(c_, bad), nullptr);
        EXPECT_EQ(mgcli_get_session(c_, bad), nullptr);
        EXPECT_EQ(mg_open_channel(c_, bad, &ci, 0), -1);
        EXPECT_EQ(mg_close_channel(c_, bad, 1), -1);
        EXPECT_EQ(mg_get_channel_info(c_, bad, 1), nullptr);
        EXPECT_EQ(mg_set_channel_info(c_, bad, 1, &ci), -1);
        EXPECT_EQ(mg_set_channel_enable(c_, bad, 1, 1), -1);
        EXPECT_EQ(mg_send_event(c_, &ev), -1);
        EXPECT_EQ(mg_set_session_attr(c_, bad, "crypt", "N2C"), -1);
    }
    // Nothing reached the gateway, and the open session is untouched.
    EXPECT_EQ(sim_.records().size(), before);
    EXPECT_TRUE(mg_get_channel_info(c_, ses, 1));
    channel_info_free(&ci);
}

TEST_F(MgTest, RequestsThatDoNotFitAreNotSent)
{
    make_client();
    int ses = mg_create_session(c_, 0);
    ASSERT_EQ(open(ses, 1), 1);
    size_t before = sim_.records().size();
    // Name and value together have 254 bytes, one more than fits.
    std::string name(200, 'n'), value(54, 'v');
    EXPECT_EQ(mg_set_session_attr(c_, ses, name.c_str(), value.c_str()), -1);
    value.pop_back(); // 253 together fits
    EXPECT_EQ(mg_set_session_attr(c_, ses, name.c_str(), value.c_str()), 0);
    // The array is one byte longer than an event may carry, so the refused event still points at
    // real memory.
    uint8_t data[MG_EVENT_DATA_MAX + 1] = {0};
    mg_event ev{MG_EVENT_DTMF, ses, 1, MG_EVENT_DATA_MAX + 1, data};
    EXPECT_EQ(mg_send_event(c_, &ev), -1);
    ev.data_len = MG_EVENT_DATA_MAX;
    EXPECT_EQ(mg_send_event(c_, &ev), 0);
    // Null data with a length above zero is refused instead of being read.
    ev.data = nullptr;
    EXPECT_EQ(mg_send_event(c_, &ev), -1);
    // Set for a channel the client does not hold.
    channel_info ci = open_req(2);
    EXPECT_EQ(mg_set_channel_info(c_, ses, 2, &ci), -1);
    // An endpoint that is not IPv4.
    ci.remote_rtcp->sin_family = AF_INET6;
    EXPECT_EQ(mg_open_channel(c_, ses, &ci, 0), -1);
    channel_info_free(&ci);
    // Of the seven calls above two were sent: the attribute of 253 bytes and the event of the
    // greatest length.
    EXPECT_EQ(sim_.records().size(), before + 2);
}

// Each wrapper has to look at the client before it goes through its ops table. No gateway is
// involved, so the test needs no fixture.
TEST(MgWrappers, NullClient)
{
    channel_info ci{};
    mg_event ev{};
    EXPECT_EQ(mg_getinfo(nullptr), nullptr);
    EXPECT_EQ(mg_create_session(nullptr, 0), -1);
    EXPECT_EQ(mg_close_session(nullptr, 0), -1);
    EXPECT_EQ(mg_open_channel(nullptr, 0, &ci, 0), -1);
    EXPECT_EQ(mg_close_channel(nullptr, 0, 1), -1);
    EXPECT_EQ(mg_get_channel_info(nullptr, 0, 1), nullptr);
    EXPECT_EQ(mg_set_channel_info(nullptr, 0, 1, &ci), -1);
    EXPECT_EQ(mg_set_channel_enable(nullptr, 0, 1, 1), -1);
    EXPECT_EQ(mg_send_event(nullptr, &ev), -1);
    EXPECT_EQ(mg_set_session_attr(nullptr, 0, "a", "b"), -1);
    EXPECT_EQ(mgcli_release(nullptr), -1);
}

TEST_F(MgTest, RefusalPrintsTheTextAndKeepsTheCache)
{
    make_client();
    int ses = mg_create_session(c_, 0);
    ASSERT_EQ(open(ses, 1), 1);
    // The pointer itself is kept for comparison: when the same one comes back after the refusals,
    // the record was not replaced.
    channel_info *before = mg_get_channel_info(c_, ses, 1);
    sim_.fault(MG_OP_SET_CHANNEL, mgsim::Fault::Refuse, "no such codec");
    sim_.fault(MG_OP_ENABLE_CHANNEL, mgsim::Fault::Refuse, "busy");
    sim_.fault(MG_OP_OPEN_CHANNEL, mgsim::Fault::Refuse, "no room");
    channel_info ci = open_req(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mg_set_channel_info(c_, ses, 1, &ci), -1);
    EXPECT_EQ(mg_set_channel_enable(c_, ses, 1, 1), -1);
    EXPECT_EQ(open(ses, 2), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "no such codec")) << err;
    EXPECT_TRUE(has_line(err, "busy")) << err;
    EXPECT_TRUE(has_line(err, "no room")) << err;
    EXPECT_EQ(mg_get_channel_info(c_, ses, 1), before);
    // The refused open of channel 2 left no entry behind.
    EXPECT_EQ(c_->ops->get_session_info(c_, ses)->channel_count, 1u);
    // The session stays usable.
    sim_.clear_faults();
    EXPECT_EQ(mg_set_channel_enable(c_, ses, 1, 1), 0);
    channel_info_free(&ci);
}

// The gateway's names and refusal texts are shown with their control bytes
// escaped.
TEST_F(MgTest, GatewayTextsAreLoggedEscaped)
{
    sim_.set_name("mg\x1b[2J");
    sim_.set_formats({"ulaw"});
    // Capturing starts before the client is made, so that the gateway's name, logged along the
    // way, is caught too.
    testing::internal::CaptureStderr();
    make_client();
    media_gateway_info *mgi = mg_getinfo(c_);
    ASSERT_TRUE(mgi);
    int ses = mg_create_session(c_, 0);
    sim_.fault(MG_OP_OPEN_CHANNEL, mgsim::Fault::Refuse, "no\x1b]0;room\x07\nnext");
    EXPECT_EQ(open(ses, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mg\\x1B[2J"), std::string::npos) << err;
    // The newline inside the text is escaped as well. The refusal therefore stays on one line and
    // cannot pass for a separate log line.
    EXPECT_TRUE(has_line(err, "no\\x1B]0;room\\x07\\nnext")) << err;
    EXPECT_EQ(err.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(err.find("\x07"), std::string::npos);
}

TEST_F(MgTest, RefusedInformationRequestGivesNoClient)
{
    sim_.fault(MG_OP_INFO, mgsim::Fault::Refuse, "not ready");
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_mgcli(path_.c_str()), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "not ready")) << err;
    // A failed creation must not leave its control connection open.
    EXPECT_TRUE(sim_.wait_for("conn 1 closed", 2000));
}

TEST_F(MgTest, OversizedReplyIsReadWholeAndTheNextFrameStaysInStep)
{
    make_client();
    int ses = mg_create_session(c_, 0);
    ASSERT_EQ(open(ses, 1), 1);
    // If a part of these long replies stayed on the stream, the next reply would be read from the
    // middle of it. The set after the enable and the close after the set therefore also test the
    // read before them.
    sim_.fault(MG_OP_ENABLE_CHANNEL, mgsim::Fault::Oversize, "", 300);
    sim_.fault(MG_OP_SET_CHANNEL, mgsim::Fault::Oversize, "", 4000);
    EXPECT_EQ(mg_set_channel_enable(c_, ses, 1, 1), 0);
    channel_info ci = open_req(1);
    // Padding after the record is taken as part of it.
    EXPECT_EQ(mg_set_channel_info(c_, ses, 1, &ci), 0);
    channel_info_free(&ci);
    EXPECT_EQ(mg_close_channel(c_, ses, 1), 0);
}

TEST_F(MgTest, GatewayThatHangsUpFailsTheRequestAndTheSession)
{
    make_client();
    int ses = mg_create_session(c_, 0);
    ASSERT_EQ(open(ses, 1), 1);
    sim_.fault(MG_OP_ENABLE_CHANNEL, mgsim::Fault::Hangup);
    // All three failures have to come within 2 seconds, so they can't each wait out the limit of
    // 2000 ms.
    auto t0 = Clock::now();
    EXPECT_EQ(mg_set_channel_enable(c_, ses, 1, 1), -1);
    // With the fault gone the gateway would answer again. The two failures below come from the
    // session, which lost its connection.
    sim_.clear_faults();
    const uint8_t d[2] = {101, '#'};
    mg_event ev{MG_EVENT_DTMF, ses, 1, 2, d};
    EXPECT_EQ(mg_send_event(c_, &ev), -1);
    EXPECT_EQ(mg_close_channel(c_, ses, 1), -1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    // Closing a broken session still succeeds, so its slot can be used again.
    EXPECT_EQ(mg_close_session(c_, ses), 0);
    // Other sessions are not touched.
    int s2 = mg_create_session(c_, 0);
    EXPECT_EQ(open(s2, 1), 1);
}

TEST_F(MgTest, GatewayGoneAway)
{
    std::string other = root_.dir() + "/tmp/mg9";
    // A second gateway on its own path, because this one is destroyed in the middle of the test
    // while the fixture's keeps running.
    auto gw = std::make_unique<mgsim::Sim>();
    ASSERT_EQ(gw->listen_unix(other), 0);
    gw->start();
    mgcli *c = create_mgcli(other.c_str());
    ASSERT_TRUE(c);
    int ses = mg_create_session(c, 0);
    ASSERT_EQ(ses, 0);
    channel_info ci = open_req(1);
    ASSERT_EQ(mg_open_channel(c, ses, &ci, 0), 1);
    gw.reset(); // the process ends: connections closed, path removed
    auto t0 = Clock::now();
    EXPECT_EQ(mg_set_channel_info(c, ses, 1, &ci), -1);
    EXPECT_EQ(mg_create_session(c, 0), -1);
    // A session that could not connect leaves its slot empty.
    EXPECT_EQ(c->sessions[1], nullptr);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    // The cache still describes the channel until the caller closes it.
    EXPECT_TRUE(mg_get_channel_info(c, ses, 1));
    // Closing needs no answer from the gateway, so it works after the gateway has gone.
    EXPECT_EQ(mg_close_session(c, ses), 0);
    channel_info_free(&ci);
    c->ops->release(c);
}

TEST_F(MgTest, SilentGatewayEndsAtTheTimeLimit)
{
    mgcli_set_timeout(300);
    make_client();
    int ses = mg_create_session(c_, 0);
    ASSERT_EQ(open(ses, 1), 1);
    sim_.fault(MG_OP_SESSION_ATTR, mgsim::Fault::Silent);
    auto t0 = Clock::now();
    EXPECT_EQ(mg_set_session_attr(c_, ses, "crypt", "N2C"), -1);
    auto took = Clock::now() - t0;
    // The lower bound shows that the call really waited. It is a little under the limit of 300 ms
    // to leave room for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
    // A late reply must not be taken for the answer to the next request:
    // the session refuses further requests without waiting.
    sim_.clear_faults();
    t0 = Clock::now();
    EXPECT_EQ(mg_set_channel_enable(c_, ses, 1, 1), -1);
    // 200 ms is less than the limit, so this refusal cannot be a second wait that ran out.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_EQ(mg_close_session(c_, ses), 0);
}

TEST_F(MgTest, SilentInformationRequest)
{
    mgcli_set_timeout(300);
    sim_.fault(MG_OP_INFO, mgsim::Fault::Silent);
    auto t0 = Clock::now();
    // Creating a client waits for the information reply, so the time limit must end that wait too.
    EXPECT_EQ(create_mgcli(path_.c_str()), nullptr);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(MgTest, ReleaseClosesEverySession)
{
    make_client();
    ASSERT_EQ(mg_create_session(c_, 0), 0);
    ASSERT_EQ(mg_create_session(c_, 0), 1);
    ASSERT_EQ(open(1, 1), 1);
    // The control connection and the two sessions.
    ASSERT_EQ(sim_.connections(), 3);
    c_->ops->release(c_);
    // Cleared so that TearDown doesn't release the client a second time.
    c_ = nullptr;
    // The gateway notices the closed connections on its own thread. The loop gives it up to 2
    // seconds, 100 turns of 20 ms.
    for (int i = 0; i < 100 && sim_.connections() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_.connections(), 0);
}

// ---- frames on a stream ----

TEST(MgFrames, LengthCapacityAndEnd)
{
    // Each case: the bytes the gateway writes before closing, the capacity,
    // and what each read gives until the first -1.
    const struct {
        const char *what;
        // A frame is two length bytes, the low one first, and then the payload: {2, 0, 8, 9} is a
        // payload of 2 bytes.
        bytes wire;
        int cap;
        std::vector<int> results;
    } cases[] = {
        {"two frames", {2, 0, 8, 9, 1, 0, 7}, 256, {2, 1, -1}},
        {"empty payload", {0, 0, 3, 0, 1, 2, 3}, 256, {0, 3, -1}},
        {"cut to capacity, next frame in step", [] {
             bytes b = {0x2c, 0x01}; // 300
             // Each byte holds its own position modulo 256, so the last byte that fits in the
             // buffer, number 255, must read 255. The other 44 have to be read and dropped, or the
             // one-byte frame behind them would not be found.
             for (int i = 0; i < 300; i++)
                 b.push_back((uint8_t)i);
             b.insert(b.end(), {1, 0, 0x42});
             return b;
         }(), 256, {256, 1, -1}},
        {"end inside the length", {5}, 256, {-1}},
        {"end inside the payload", {5, 0, 1, 2}, 256, {-1}},
        {"nothing", {}, 256, {-1}},
    };
    for (auto &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (!c.wire.empty()) {
            ASSERT_EQ(send(sv[0], c.wire.data(), c.wire.size(), 0), (ssize_t)c.wire.size());
        }
        // Closing the writing end before any read means the reader meets the end of the stream at
        // once instead of waiting for more.
        close(sv[0]);
        std::vector<int> got;
        uint8_t buf[256];
        // Five reads are more than any row needs, since the longest ends at its third. A reader
        // that missed the end still couldn't loop forever.
        for (int i = 0; i < 5; i++) {
            int r = mgcli_recv_packet(sv[1], buf, c.cap);
            got.push_back(r);
            if (r < 0)
                break;
            if (r == 256) {
                EXPECT_EQ(buf[255], 255) << c.what;
            }
            if (r == 1) {
                // The one-byte frames are 7 in the first row and 0x42 behind the cut frame.
                EXPECT_TRUE(buf[0] == 7 || buf[0] == 0x42) << c.what;
            }
        }
        EXPECT_EQ(got, c.results) << c.what;
        close(sv[1]);
    }
    uint8_t one = 1;
    // Refused are a bad descriptor, an empty payload and 65536 bytes, one more than the 16-bit
    // length can state. An empty frame can be received, as the rows above show, but not sent.
    EXPECT_EQ(mgcli_send_packet(-1, &one, 1), -1);
    EXPECT_EQ(mgcli_send_packet(0, &one, 0), -1);
    EXPECT_EQ(mgcli_send_packet(0, &one, 65536), -1);
}

TEST(MgFrames, SendWritesLengthThenPayload)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bytes p(300, 0xab);
    p[0] = MG_OP_EVENT;
    ASSERT_EQ(mgcli_send_packet(sv[0], p.data(), (int)p.size()), 0);
    uint8_t got[302];
    // MSG_WAITALL collects the 2 length bytes and the 300 of the payload in one call, even if they
    // arrive in pieces.
    ASSERT_EQ(recv(sv[1], got, sizeof got, MSG_WAITALL), 302);
    // 300 is 0x012c, sent with its low byte first.
    EXPECT_EQ(got[0], 0x2c);
    EXPECT_EQ(got[1], 0x01);
    EXPECT_EQ(got[2], MG_OP_EVENT);
    close(sv[0]);
    close(sv[1]);
}

// A byte comes every 100 ms, so the socket's own 300 ms limit, which starts anew with each read,
// doesn't run out. Only a deadline over the whole frame can end the call. The 200 bytes promised
// would take 20 seconds, and the sender gives up after 40 of them.
TEST(MgFrames, TricklingGatewayEndsAtTheFrameDeadline)
{
    mgcli_set_timeout(300);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    timeval tv{0, 300000};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        uint8_t head[2] = {200, 0};
        send(sv[0], head, 2, MSG_NOSIGNAL);
        for (int i = 0; i < 40 && !stop; i++) {
            uint8_t b = 1;
            send(sv[0], &b, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    uint8_t buf[256];
    auto t0 = Clock::now();
    EXPECT_EQ(mgcli_recv_packet(sv[1], buf, sizeof buf), -1);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    // The thread still writes to sv[0], so it is stopped and joined before the descriptors are
    // closed.
    stop = true;
    t.join();
    close(sv[0]);
    close(sv[1]);
    // This test has no fixture to put the default back.
    mgcli_set_timeout(MG_DEFAULT_TIMEOUT_MS);
}

// ---- a gateway whose replies are given byte for byte ----

class Scripted {
public:
    // The socket is already listening when the constructor returns, so a client can connect before
    // the serving thread gets to accept. A leftover file at the path would make bind fail, hence
    // the unlink.
    explicit Scripted(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        memcpy(sun.sun_path, path.data(), path.size());
        unlink(path.c_str());
        EXPECT_EQ(bind(fd_, (sockaddr *)&sun, sizeof sun), 0);
        listen(fd_, 8);
    }
    ~Scripted()
    {
        // The thread uses the listening socket, so it must end before the socket is closed. It
        // can't hold this up for good, because each of its waits is limited to 3 seconds.
        if (th_.joinable())
            th_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    // One raw answer (frame header included) per request, over every
    // connection in the order they come; then the connection is closed.
    void serve(std::deque<bytes> answers)
    {
        // The thread works on its own copy of the answers and takes them off the front as they are
        // used.
        th_ = std::thread([this, answers]() mutable {
            while (!answers.empty()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 3000) <= 0)
                    return;
                int c = accept(fd_, nullptr, nullptr);
                for (;;) {
                    if (answers.empty())
                        break;
                    // An empty entry is a marker and not an answer: it closes this connection and
                    // leaves the rest for the next one. An empty frame is different, since it
                    // still has its two length bytes.
                    if (answers.front().empty()) {
                        answers.pop_front(); // a new connection for the next answers
                        break;
                    }
                    // When the client hangs up, the answer at the front is kept for the next
                    // connection.
                    if (!read_frame(c))
                        break;
                    bytes a = answers.front();
                    answers.pop_front();
                    // The client may already have closed its end, and without MSG_NOSIGNAL that
                    // would kill the test process with SIGPIPE.
                    send(c, a.data(), a.size(), MSG_NOSIGNAL);
                }
                close(c);
            }
        });
    }

private:
    // Reads exactly n bytes, however the stream divides them. It fails when the client closes or
    // is silent for 3 seconds.
    static bool read_n(int c, uint8_t *buf, size_t n)
    {
        while (n > 0) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 3000) <= 0)
                return false;
            ssize_t r = recv(c, buf, n, 0);
            if (r <= 0)
                return false;
            buf += r;
            n -= (size_t)r;
        }
        return true;
    }
    // Takes one whole request off the stream and drops its content, so that each answer is sent
    // after a complete request.
    static bool read_frame(int c)
    {
        uint8_t h[2];
        std::vector<uint8_t> body;
        if (!read_n(c, h, 2))
            return false;
        body.resize((size_t)(h[0] | (h[1] << 8)));
        return body.empty() || read_n(c, body.data(), body.size());
    }

    std::string path_;
    int fd_;
    std::thread th_;
};

// Puts the length in front of a payload. A claimed length overrides the real one, which makes a
// frame that lies: claimed 200 with 36 bytes behind it leaves the client waiting for 164 more.
bytes frame(const bytes &payload, int claimed = -1)
{
    int l = claimed < 0 ? (int)payload.size() : claimed;
    bytes f = {(uint8_t)l, (uint8_t)(l >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The shortest complete information reply: the reply code and a 35-byte description. The name is
// at its front, and its last byte, left at zero, promises no devices.
bytes info_reply()
{
    bytes p(1 + 35, 0);
    p[0] = MG_OP_INFO_OK;
    memcpy(p.data() + 1, "scripted", 8);
    return p;
}

// Here the gateway is made by each test, because its answers differ. The limit of 500 ms keeps the
// broken replies from slowing the tests down.
class MgScripted : public GwRootTest {
protected:
    void SetUp() override
    {
        root_.mkdir("/tmp");
        path_ = root_.dir() + "/tmp/mgs";
        mgcli_set_timeout(500);
    }
    void TearDown() override { mgcli_set_timeout(MG_DEFAULT_TIMEOUT_MS); }
    std::string path_;
};

// Each reply ends too early in its own way: inside the length, inside the payload, or with a frame
// that is whole but too short for what it should describe. None may give a client.
TEST_F(MgScripted, ShortAndLyingInformationReplies)
{
    const struct {
        const char *what;
        bytes answer;
    } cases[] = {
        {"description cut short", [] {
             bytes p = info_reply();
             p.pop_back();
             return frame(p);
         }()},
        {"empty payload", frame({})},
        {"length beyond what comes", frame(info_reply(), 200)},
        {"only one length byte", bytes{5}},
        {"device promised, not sent", [] {
             bytes p = info_reply();
             p[35] = 1;
             return frame(p);
         }()},
    };
    for (auto &c : cases) {
        // A new gateway on the same path for each row. The destructor joins the thread and removes
        // the path before the next one binds it.
        Scripted gw(path_);
        gw.serve({c.answer});
        auto t0 = Clock::now();
        EXPECT_EQ(create_mgcli(path_.c_str()), nullptr) << c.what;
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << c.what;
    }
}

TEST_F(MgScripted, ShortChannelRepliesAreRefused)
{
    // The open reply is a code and a 33-byte channel record. The set reply has four more bytes
    // between the two, so its record starts at byte 5.
    bytes open_ok(1 + 33, 0);
    open_ok[0] = MG_OP_OPEN_CHANNEL_OK;
    open_ok[1] = 1;
    bytes set_ok(5 + 33, 0);
    set_ok[0] = MG_OP_SET_CHANNEL_OK;
    set_ok[1] = 1;
    set_ok[5] = 1;
    Scripted gw(path_);
    // The gateway closes the control connection after the information reply. The session is opened
    // on a connection of its own, so it isn't affected.
    gw.serve({frame(info_reply()), {}, // control connection, then the session
              frame(bytes(open_ok.begin(), open_ok.begin() + 20)), frame(open_ok),
              frame({MG_OP_SET_CHANNEL_OK, 1, 0}), frame(bytes(set_ok.begin(), set_ok.end() - 1)),
              frame(set_ok), frame({MG_OP_ENABLE_CHANNEL_OK, 0, 0}, 3)});
    mgcli *c = create_mgcli(path_.c_str());
    ASSERT_TRUE(c);
    int ses = mg_create_session(c, 0);
    ASSERT_EQ(ses, 0);
    channel_info ci{};
    ci.channel_id = 1;
    ci.kind = 1;
    EXPECT_EQ(mg_open_channel(c, ses, &ci, 0), -1); // 19 bytes of record
    // The refused reply must not leave a half-filled channel in the session.
    EXPECT_EQ(c->sessions[ses]->info->channel_count, 0u);
    EXPECT_EQ(mg_open_channel(c, ses, &ci, 0), 1);
    channel_info *cached = mg_get_channel_info(c, ses, 1);
    EXPECT_EQ(mg_set_channel_info(c, ses, 1, &ci), -1); // no record at all
    EXPECT_EQ(mg_set_channel_info(c, ses, 1, &ci), -1); // 32 bytes of record
    // Both short replies left the record as it was, at the same address.
    EXPECT_EQ(mg_get_channel_info(c, ses, 1), cached);
    EXPECT_EQ(mg_set_channel_info(c, ses, 1, &ci), 0);
    EXPECT_EQ(mg_set_channel_enable(c, ses, 1, 1), 0);
    c->ops->release(c);
}

// ---- liveness connection ----

int g_restarts = 0;
void *g_restart_arg = nullptr;

// Stands in for the restart of the line and notes how often it was called and with what argument.
int restart_cb(void *arg)
{
    g_restarts++;
    g_restart_arg = arg;
    return 0;
}

// Follows a lost connection through the socket list and the timers: the end of the stream closes
// the descriptor and arms a timer, the next pass drops the entry, and the timer calls the restart
// with the entry's argument.
TEST_F(MgTest, LivenessEndArmsTheReconnectTimer)
{
    app a;
    ASSERT_EQ(app_frame_init(&a), 0);
    mg_trans_set_restart(restart_cb);
    mg_trans_set_timers(&a.timers);
    g_restarts = 0;
    // Only the address counts: it must come back as the argument of the restart.
    int line_stand_in = 0;

    int fd = unix_connect(path_.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ksock_register(&a.socks, fd, mg_trans_send, mg_trans_recv, mg_trans_error,
                             &line_stand_in),
              0);
    ksock *e = ksock_find(&a.socks, fd);
    ASSERT_TRUE(e);
    EXPECT_EQ(mg_trans_send(e), 0);
    // The gateway must have taken the connection, or drop_all would have nothing to close.
    ASSERT_TRUE(sim_.wait_for("conn 1 open", 2000));
    // Up: nothing to read, nothing armed.
    ksock_run(&a.socks, 50);
    EXPECT_EQ(e->fd, fd);
    EXPECT_EQ(ktimer_get_timeout(&a.timers), -1);

    // The clock is frozen before the connection drops, so the time left on the timer is exactly
    // 1000 ms, however long the loop takes.
    gw_clock_fake(1000000);
    sim_.drop_all();
    // The handler closes the descriptor; the loop then drops the entry.
    for (int i = 0; i < 20 && ktimer_get_timeout(&a.timers) < 0; i++)
        ksock_run(&a.socks, 100);
    EXPECT_EQ(ktimer_get_timeout(&a.timers), 1000);
    // A pass without waiting, which removes the entry whose descriptor is now closed.
    ksock_run(&a.socks, 0);
    EXPECT_EQ(ksock_find(&a.socks, fd), nullptr);
    // At 999 ms nothing may happen yet. Two more make 1001, just past the delay.
    gw_clock_advance(999);
    ktimer_run(&a.timers);
    EXPECT_EQ(g_restarts, 0);
    gw_clock_advance(2);
    ktimer_run(&a.timers);
    EXPECT_EQ(g_restarts, 1);
    EXPECT_EQ(g_restart_arg, &line_stand_in);
    // An entry already closed: the error handler does nothing more.
    ksock closed{};
    closed.fd = -1;
    EXPECT_EQ(mg_trans_error(&closed), 0);
    // The timer ran once and was not armed again, neither by the restart nor by the closed entry.
    EXPECT_EQ(ktimer_get_timeout(&a.timers), -1);
    gw_clock_real();

    // Restart and timers are held outside this test, and the timer list is part of a local object,
    // so both are cleared before it is destroyed.
    mg_trans_set_restart(nullptr);
    mg_trans_set_timers(nullptr);
    ktimer_destroy(&a.timers);
    klist_destroy(&a.socks);
}

TEST_F(MgTest, LivenessErrorOnAnOpenConnection)
{
    app a;
    ASSERT_EQ(app_frame_init(&a), 0);
    mg_trans_set_restart(restart_cb);
    mg_trans_set_timers(&a.timers);
    int fd = unix_connect(path_.c_str());
    ASSERT_GE(fd, 0);
    // The handler is called directly on an entry that is in no list, so just its descriptor is
    // set.
    ksock e{};
    e.fd = fd;
    EXPECT_EQ(mg_trans_error(&e), 0);
    EXPECT_EQ(e.fd, -1);
    // The real clock runs here, so the test asks only whether a timer is armed and not how much
    // time is left.
    EXPECT_EQ(ktimer_get_timeout(&a.timers) >= 0, true);
    mg_trans_set_restart(nullptr);
    mg_trans_set_timers(nullptr);
    ktimer_destroy(&a.timers);
    klist_destroy(&a.socks);
}

} // namespace
