/*
 * Runs the socket registry against real UDP sockets on the loopback address and, for hang-ups, a
 * local stream pair. The fixture keeps a sorted list of entries; a test registers handlers, makes
 * descriptors ready and then calls pass(), which runs the dispatch loop once and returns what the
 * handlers wrote to g_calls. An entry counts as closed when its fd is -1, and a later pass removes
 * it. Sends go to an entry's queue first and leave in a pass, through its write handler. For named
 * destinations, fake resolver hooks hold lookups back until the test answers them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sipagent.h"

namespace {

// Binds to loopback with port 0, so the kernel picks a free port, and getsockname then reads the
// real one into bound. Returns -1 if no socket could be had or bound; bound may be null when
// nobody sends to this socket.
int udp_socket(struct sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    if (bound)
        *bound = a;
    return fd;
}

void send_text(int from, const struct sockaddr_in &to, const std::string &text)
{
    ASSERT_EQ(sendto(from, text.data(), text.size(), 0, (const struct sockaddr *)&to, sizeof to),
              (ssize_t)text.size());
}

// Takes one waiting datagram, up to 256 bytes. A failed read, as when nothing waits, gives a
// marker text, so it stays distinct from an empty datagram, which gives an empty string.
std::string recv_text(int fd)
{
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<none>") : std::string(buf, n);
}

// What the handlers saw, in call order.
std::vector<std::string> g_calls;

int read_one(ksock *e)
{
    g_calls.push_back("r" + std::to_string(e->fd) + ":" + recv_text(e->fd));
    return 0;
}

// Notes the queue length before sending: w3 means three datagrams waited when the handler was
// called.
int write_one(ksock *e)
{
    g_calls.push_back("w" + std::to_string(e->send_queue.count));
    return ksock_send_one(e);
}

int tag_read(ksock *)
{
    g_calls.push_back("r");
    return 0;
}
int tag_write(ksock *)
{
    g_calls.push_back("w");
    return 0;
}
int tag_error(ksock *)
{
    g_calls.push_back("e");
    return 0;
}

int close_in_read(ksock *e)
{
    g_calls.push_back("r");
    close(e->fd);
    e->fd = -1;
    return 0;
}

int never(ksock *)
{
    ADD_FAILURE() << "handler of a closed entry called";
    return 0;
}

class KsockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        ASSERT_EQ(klist_init(&socks_, KLIST_ASCENDING, ksock_destroy, ksock_cmp), 0);
    }
    void TearDown() override
    {
        klist_destroy(&socks_);
        for (int fd : fds_)
            close(fd);
    }
    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    std::vector<std::string> pass()
    {
        g_calls.clear();
        EXPECT_EQ(ksock_run(&socks_, 0), 0);
        return g_calls;
    }
    klist socks_;
    std::vector<int> fds_;
};

using Calls = std::vector<std::string>;

} // namespace

TEST_F(KsockTest, OneDatagramPerDescriptorPerPassInDescriptorOrder)
{
    struct sockaddr_in a_addr, b_addr;
    int a = keep(udp_socket(&a_addr)), b = keep(udp_socket(&b_addr)), peer = keep(udp_socket(nullptr));
    ASSERT_LT(a, b);
    // Registered out of order; dispatched in descriptor order.
    ASSERT_EQ(ksock_register(&socks_, b, nullptr, read_one, nullptr, nullptr), 0);
    ASSERT_EQ(ksock_register(&socks_, a, nullptr, read_one, nullptr, nullptr), 0);
    // Three datagrams wait on both sockets before the first pass. Taking one from each per pass
    // keeps a busy socket from holding up the others.
    for (const char *t : {"1", "2", "3"}) {
        send_text(peer, a_addr, std::string("a") + t);
        send_text(peer, b_addr, std::string("b") + t);
    }
    const std::string ra = "r" + std::to_string(a) + ":", rb = "r" + std::to_string(b) + ":";
    EXPECT_EQ(pass(), (Calls{ra + "a1", rb + "b1"}));
    EXPECT_EQ(pass(), (Calls{ra + "a2", rb + "b2"}));
    EXPECT_EQ(pass(), (Calls{ra + "a3", rb + "b3"}));
    EXPECT_EQ(pass(), Calls{});
}

TEST_F(KsockTest, QueueOfThreeDrainsOnePerPassThenWriteInterestEnds)
{
    struct sockaddr_in dst;
    int rx = keep(udp_socket(&dst)), tx = keep(udp_socket(nullptr));
    ASSERT_EQ(ksock_register(&socks_, tx, write_one, nullptr, nullptr, nullptr), 0);
    // These calls only queue; nothing is sent before the first pass. strlen leaves out the
    // terminator, so rx receives just the visible letters.
    for (const char *t : {"one", "two", "three"})
        ASSERT_EQ(ksock_sendto(&socks_, tx, t, strlen(t), (struct sockaddr *)&dst, sizeof dst), 0);
    // An always-writable socket gets its write handler only while data is queued.
    EXPECT_EQ(pass(), Calls{"w3"});
    EXPECT_EQ(pass(), Calls{"w2"});
    EXPECT_EQ(pass(), Calls{"w1"});
    EXPECT_EQ(pass(), Calls{});
    EXPECT_EQ(recv_text(rx), "one");
    EXPECT_EQ(recv_text(rx), "two");
    EXPECT_EQ(recv_text(rx), "three");
    EXPECT_EQ(recv_text(rx), "<none>");
}

TEST_F(KsockTest, ReadWriteErrorOrderAndCloseStopsTheRest)
{
    struct Case {
        ksock_handler read;
        Calls calls;
        int left; // entries after the pass
    } cases[] = {
        {tag_read, {"r", "w", "e"}, 1},
        {close_in_read, {"r"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calls.size());
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        ASSERT_EQ(write(s[1], "x", 1), 1);
        close(s[1]); // readable, writable and hung up at once
        ASSERT_EQ(ksock_register(&socks_, s[0], tag_write, c.read, tag_error, nullptr), 0);
        // The queued byte is what makes the loop ask for writability; tag_write doesn't send it,
        // and without it no w would be seen.
        ASSERT_EQ(ksock_send(&socks_, s[0], "q", 1), 0);
        EXPECT_EQ(pass(), c.calls);
        EXPECT_EQ(socks_.count, c.left);
        // After the first case the entry is still registered. It is closed by hand and cleared by
        // another pass, since the next socketpair may well return the same descriptor number.
        if (c.left) {
            close(s[0]);
            static_cast<ksock *>(klist_first(&socks_))->fd = -1;
            pass();
        }
        ASSERT_EQ(socks_.count, 0);
    }
}

TEST_F(KsockTest, ClosedEntriesAreIgnoredAndRemovedOnePerPass)
{
    int a = keep(udp_socket(nullptr)), b = keep(udp_socket(nullptr)), c = keep(udp_socket(nullptr));
    ASSERT_EQ(ksock_register(&socks_, a, never, never, never, nullptr), 0);
    ASSERT_EQ(ksock_register(&socks_, b, never, never, never, nullptr), 0);
    ASSERT_EQ(ksock_register(&socks_, c, nullptr, nullptr, nullptr, nullptr), 0);
    // A null address with length 0 is accepted, unlike a real address with length 0, which the
    // test of refused requests expects to fail.
    ASSERT_EQ(ksock_sendto(&socks_, a, "x", 1, nullptr, 0), 0); // freed with its entry
    // Only the entries are marked; the descriptors stay open until TearDown. The count then goes
    // from 3 to 2 to 1 and stays there, as c is still live.
    ksock_find(&socks_, a)->fd = -1;
    ksock_find(&socks_, b)->fd = -1;
    pass();
    EXPECT_EQ(socks_.count, 2);
    pass();
    EXPECT_EQ(socks_.count, 1);
    pass();
    EXPECT_EQ(socks_.count, 1);
    EXPECT_NE(ksock_find(&socks_, c), nullptr);
}

namespace {
// A handler receives nothing but its entry, so the list and the descriptor to act on reach it
// through these two globals. Set both before the pass.
klist *g_list;
int g_other;
int unregister_other(ksock *e)
{
    recv_text(e->fd);
    ksock_unregister(g_list, g_other);
    g_calls.push_back("u");
    return 0;
}
int register_other(ksock *e)
{
    recv_text(e->fd);
    ksock_register(g_list, g_other, nullptr, read_one, nullptr, nullptr);
    g_calls.push_back("+");
    return 0;
}
} // namespace

TEST_F(KsockTest, HandlersChangingTheRegistry)
{
    struct sockaddr_in a_addr, b_addr, c_addr;
    int a = keep(udp_socket(&a_addr)), b = keep(udp_socket(&b_addr)), c = keep(udp_socket(&c_addr));
    int peer = keep(udp_socket(nullptr));
    g_list = &socks_;

    // Unregistering from a handler only marks the entry; the loop frees it.
    g_other = b;
    ASSERT_EQ(ksock_register(&socks_, a, nullptr, unregister_other, nullptr, nullptr), 0);
    ASSERT_EQ(ksock_register(&socks_, b, never, never, never, nullptr), 0);
    send_text(peer, a_addr, "go");
    // b is ready in the same pass as a. Its handlers would fail the test if the loop went by the
    // poll result without looking at the entry again.
    send_text(peer, b_addr, "go");
    EXPECT_EQ(pass(), Calls{"u"});
    EXPECT_EQ(socks_.count, 1);
    EXPECT_EQ(ksock_find(&socks_, b), nullptr);
    // Outside a pass it deletes at once.
    EXPECT_EQ(ksock_unregister(&socks_, a), 0);
    EXPECT_EQ(socks_.count, 0);

    // An entry registered by a handler is polled from the next pass on,
    // even when it sorts after the running one and is ready already.
    g_other = c;
    ASSERT_EQ(ksock_register(&socks_, a, nullptr, register_other, nullptr, nullptr), 0);
    send_text(peer, a_addr, "go");
    // c1 is already waiting when a's handler registers c. The first pass reports just the
    // registration, the second reads the datagram.
    send_text(peer, c_addr, "c1");
    EXPECT_EQ(pass(), Calls{"+"});
    EXPECT_EQ(pass(), Calls{"r" + std::to_string(c) + ":c1"});
}

TEST_F(KsockTest, RefusedRequestsKeepNothing)
{
    struct sockaddr_in dst;
    int fd = keep(udp_socket(&dst));
    ASSERT_EQ(ksock_register(&socks_, fd, nullptr, nullptr, nullptr, nullptr), 0);
    // Passed below with a length one byte beyond its size; that has to be refused by length alone,
    // since copying so much would read past big.
    struct sockaddr_storage big;
    memset(&big, 0, sizeof big);
    // The calls run while the table is filled, so the queue check after the loop covers them
    // together.
    struct Case {
        const char *what;
        int result;
    } cases[] = {
        {"unregistered sendto", ksock_sendto(&socks_, fd + 100, "x", 1, (struct sockaddr *)&dst, sizeof dst)},
        {"unregistered send", ksock_send(&socks_, fd + 100, "x", 1)},
        {"unregistered dns", ksock_dns_sendto(&socks_, fd + 100, "x", 1, "h", 5060, nullptr)},
        {"closed entry's descriptor", ksock_send(&socks_, -1, "x", 1)},
        {"negative length", ksock_send(&socks_, fd, "x", -1)},
        {"data missing", ksock_send(&socks_, fd, nullptr, 4)},
        {"address too long", ksock_sendto(&socks_, fd, "x", 1, (struct sockaddr *)&big, sizeof big + 1)},
        {"address length 0", ksock_sendto(&socks_, fd, "x", 1, (struct sockaddr *)&dst, 0)},
        {"no resolver", ksock_dns_sendto(&socks_, fd, "x", 1, "h", 5060, nullptr)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_EQ(ksock_find(&socks_, fd)->send_queue.count, 0);
    EXPECT_EQ(ksock_send(&socks_, fd, nullptr, 0), 0); // an empty datagram is a datagram

    // A registry that cannot take the entry: nothing stays (and nothing leaks).
    klist plain;
    klist_init(&plain, KLIST_PLAIN, ksock_destroy, ksock_cmp);
    EXPECT_EQ(ksock_register(&plain, fd, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(plain.count, 0);
    EXPECT_EQ(ksock_register(nullptr, fd, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(Ksock, DestroyFreesOnlyCreatedRecords)
{
    // Embedded: the queued datagrams go, the record itself stays.
    struct {
        // Neighbours of the embedded record: a write past either end of it would be likely to
        // change their sum from 3.
        int before;
        ksock entry;
        int after;
    } holder = {1, {}, 2};
    ASSERT_EQ(ksock_init(&holder.entry, nullptr), 0);
    EXPECT_EQ(holder.entry.hdr.magic, OBJ_MAGIC_INPLACE);
    EXPECT_STREQ(holder.entry.hdr.type, "ksock");
    klist_push_back(&holder.entry.send_queue, send_buf_create(&holder.entry));
    EXPECT_EQ(ksock_destroy(&holder.entry), 0);
    EXPECT_EQ(holder.before + holder.after, 3);

    ksock *made = ksock_create(nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->hdr.magic, OBJ_MAGIC_CREATED);
    klist_push_back(&made->send_queue, send_buf_create(made));
    EXPECT_EQ(ksock_destroy(made), 0); // freed: the leak checker would say otherwise
    EXPECT_EQ(ksock_destroy(nullptr), -1);

    recv_buf *rb = recv_buf_create(nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_STREQ(rb->hdr.type, "recv_buf");
    EXPECT_EQ(recv_buf_destroy(rb), 0);
}

namespace {

// Has just a header, which is enough to climb to the app and its hooks. The fake hooks never look
// at the resolver pointer they get.
struct FakeResolver {
    obj_header hdr; // parent: the app
};

// Lookups that were started and not answered, as the data and callback to answer them with. The
// test decides when, and with what result, to call.
std::vector<std::pair<void *, resolver_done_fn>> g_waiting;
// In network byte order, as copied from sin_addr; 0 from the lookup means the name isn't known
// yet.
uint32_t g_cached;

uint32_t fake_lookup(struct resolver *, const char *name)
{
    return strcmp(name, "cached.example") == 0 ? g_cached : 0;
}

int fake_go(struct resolver *, const char *, void *data, resolver_done_fn done)
{
    g_waiting.emplace_back(data, done);
    return 0;
}

} // namespace

TEST_F(KsockTest, NamedDestinationWaitsForTheLookup)
{
    app a;
    memset(&a, 0, sizeof a);
    obj_header_init(&a, "app", nullptr, nullptr);
    a.hooks.resolver_lookup = fake_lookup;
    a.hooks.resolver_go = fake_go;
    FakeResolver fr;
    obj_header_init(&fr, "resolver", &a, nullptr);
    struct resolver *r = reinterpret_cast<struct resolver *>(&fr);
    g_waiting.clear();

    struct sockaddr_in dst;
    int rx = keep(udp_socket(&dst)), tx = keep(udp_socket(nullptr));
    g_cached = dst.sin_addr.s_addr;
    // The port is handed over in host byte order, unlike the address.
    const uint16_t port = ntohs(dst.sin_port);
    ASSERT_EQ(ksock_register(&socks_, tx, write_one, nullptr, nullptr, nullptr), 0);
    ksock *e = ksock_find(&socks_, tx);

    // A cached name is queued at once and reaches the address.
    ASSERT_EQ(ksock_dns_sendto(&socks_, tx, "hit", 3, "cached.example", port, r), 0);
    EXPECT_EQ(e->send_queue.count, 1);
    EXPECT_TRUE(g_waiting.empty());
    pass();
    EXPECT_EQ(recv_text(rx), "hit");

    // Unknown names: queued only when answered; a time-out drops the datagram.
    ASSERT_EQ(ksock_dns_sendto(&socks_, tx, "late", 4, "other.example", port, r), 0);
    ASSERT_EQ(ksock_dns_sendto(&socks_, tx, "lost", 4, "other.example", port, r), 0);
    ASSERT_EQ(g_waiting.size(), 2u);
    EXPECT_EQ(e->send_queue.count, 0);
    // The arguments are the status, the address and the data given to fake_go. Status 0 with an
    // address queues "late"; status 1 drops "lost".
    g_waiting[0].second(0, dst.sin_addr.s_addr, g_waiting[0].first);
    g_waiting[1].second(1, 0, g_waiting[1].first);
    EXPECT_EQ(e->send_queue.count, 1);
    pass();
    EXPECT_EQ(recv_text(rx), "late");
    EXPECT_EQ(recv_text(rx), "<none>");

    // The entry closes while the lookup runs: the answer finds no entry and drops it.
    g_waiting.clear();
    ASSERT_EQ(ksock_dns_sendto(&socks_, tx, "gone", 4, "other.example", port, r), 0);
    e->fd = -1;
    // This pass frees the entry, so e must not be used from here on. The answer has to look the
    // entry up anew rather than rely on a pointer kept since the request.
    pass();
    EXPECT_EQ(socks_.count, 0);
    ASSERT_EQ(g_waiting.size(), 1u);
    EXPECT_EQ(g_waiting[0].second(0, dst.sin_addr.s_addr, g_waiting[0].first), 0);
}
