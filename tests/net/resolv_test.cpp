// Resolver: resolv.conf and hosts parsing, the cache, asynchronous lookups
// and the blocking lookup, against dnsmasq and a fake server of our own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "ksock.h"
#include "resolv.h"
#include "test_peers.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;
// Tests that need this binary first ask have_binary and, when it is absent, leave through
// GW_SKIP_OR_FAIL. The tests that play the server themselves with bound_udp run without it.
const char *kDnsmasq = "/usr/sbin/dnsmasq";

// Yields the address in network byte order, the form s_addr has. The tests compare it directly
// with what the resolver returns, so no htonl or ntohl belongs on either side.
uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// port is given in host order and converted here, while the address from ip() is already in
// network order and must not be swapped again.
sockaddr_in sa(const char *addr, uint16_t port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = ip(addr);
    return s;
}

// Returns a socket the caller must close, or -1 when the bind fails. Port 53 normally needs
// privileges, so callers assert a result of at least 0 before using it.
int bound_udp(const char *addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in s = sa(addr, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds a recursive query for one A record: a 12-byte header with the ID high byte first, then
// the name as length-prefixed labels. Each label must have 1 to 63 bytes and the name no trailing
// dot, since a final dot would add a second empty label before the type.
bytes query_for(const std::string &name, uint16_t id)
{
    bytes q = {(unsigned char)(id >> 8), (unsigned char)id, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // For "probe.test" the first round finds the dot at 5 and writes 5 and "probe". The second
    // finds none, takes 10 as the end and writes 4 and "test". start is then 11, past the size of
    // 10, and the loop ends.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back((unsigned char)(dot - start));
        q.insert(q.end(), name.begin() + (long)start, name.begin() + (long)dot);
        start = dot + 1;
    }
    // The first zero is the empty root label that ends the name, followed by type A (1) and class
    // IN (1), two bytes each.
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// An answer to query with one A record, its ID replaced by id when >= 0.
bytes answer_to(const bytes &query, const char *addr, int id = -1)
{
    // The copy keeps the question, because the answer record points back to the name in it. The
    // record is appended at the end, so query must stop right after its question and carry no
    // additional records.
    bytes a = query;
    if (id >= 0) {
        a[0] = (unsigned char)(id >> 8);
        a[1] = (unsigned char)id;
    }
    // These flag bytes turn the query into a response with recursion desired and available and the
    // result code "no error".
    a[2] = 0x81;
    a[3] = 0x80;
    a[7] = 1; // one answer
    uint32_t v = ip(addr);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&v);
    // 0xc0 0x0c is a compression pointer to offset 12, where the question's name starts. Then come
    // type A, class IN, a TTL of 60 seconds, the length 4 and the address, copied byte by byte
    // because ip() already left it in network order.
    a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]});
    return a;
}

// The next query that reaches srv within ms, and its sender; empty when
// none (or no DNS header) came.
bytes next_query(int srv, sockaddr_in *from, int ms = 3000)
{
    unsigned char buf[512];
    socklen_t fl = sizeof *from;
    pollfd p{srv, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return {};
    ssize_t n = recvfrom(srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &fl);
    // The limit of 12 is the size of a DNS header. The same test catches recvfrom's -1, so a
    // negative length never reaches the vector's range.
    return n < 12 ? bytes() : bytes(buf, buf + n);
}

// dnsmasq on one loopback address, port 53, with the given records.
class Dnsmasq {
public:
    // Returns true only after the server has answered a real query, so a caller may start its
    // lookups at once. On false the callers print the output and log files kept under root.
    bool start(const GwRoot &root, const std::string &addr, const std::vector<std::string> &records)
    {
        addr_ = addr;
        // The first options keep the machine's own resolver settings and hosts out of the answers.
        // --bind-interfaces makes dnsmasq bind just the listed address, so other servers can hold
        // port 53 on other loopback addresses.
        std::vector<std::string> argv = {kDnsmasq, "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                         "--keep-in-foreground", "--bind-interfaces",
                                         "--listen-address=" + addr, "--port=53", "--user=root", "--group=root",
                                         "--pid-file=" + root.dir() + "/dnsmasq.pid",
                                         "--log-facility=" + root.dir() + "/dnsmasq.log", "--log-queries",
                                         "--address=/probe.test/10.9.9.9"};
        argv.insert(argv.end(), records.begin(), records.end());
        if (!peer_.start(argv, root.dir() + "/dnsmasq.out"))
            return false;
        // Ready once it answers a probe; give it up to 5 s.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = sa(addr.c_str(), 53);
        bytes q = query_for("probe.test", 0x4242);
        bool ok = false;
        // 50 rounds of 100 ms make up the limit. The probe is sent again in each round because one
        // sent before dnsmasq has bound its port is lost, and the loop ends early if the process
        // has died.
        for (int i = 0; i < 50 && !ok && peer_.running(); i++) {
            sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            unsigned char buf[512];
            ok = poll(&p, 1, 100) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
        }
        close(fd);
        return ok;
    }
    void stop() { peer_.stop(); }

private:
    PeerProcess peer_;
    std::string addr_;
};

// One lookup's result. status starts at -1, which is neither the 0 of an answer nor the 1 of a
// timeout, so an untouched Outcome can be told from a finished one. It must outlive its lookup, as
// record writes through the pointer.
struct Outcome {
    int calls = 0;
    int status = -1;
    uint32_t addr = 0;
};

// The callback handed to resolver_go, with an Outcome as its data. It counts calls instead of
// setting a flag, so a test can notice a lookup that completes twice.
int record(int status, uint32_t addr, void *data)
{
    Outcome *o = static_cast<Outcome *>(data);
    o->calls++;
    o->status = status;
    o->addr = addr;
    return 0;
}

// Gives each test its own file root, app and resolver. start() writes the configuration and hooks
// the resolver's socket into the app's socket list, drive() then plays the main loop, and TearDown
// undoes both.
class Resolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(app_frame_init(&app_), 0);
        resolver_init(&r_, &app_);
    }
    void TearDown() override
    {
        // The socket is unregistered first, while r_.socket still names it, and only then are the
        // resolver and the socket list taken down. Tests that never got a socket registered skip
        // this step.
        if (registered_)
            ksock_unregister(&app_.socks, r_.socket);
        resolver_destroy(&r_);
        klist_destroy(&app_.socks);
        // The faked clock is process-wide, so it is put back here. Otherwise a test that faked it
        // would leave its time to the tests after it.
        gw_clock_real();
    }
    // Writes resolv.conf and hosts under the test's root and starts.
    int start(const std::string &conf, const std::string &hosts = "127.0.0.1 localhost\n")
    {
        root_.write("/etc/resolv.conf", conf);
        root_.write("/etc/hosts", hosts);
        int rc = resolver_start(&r_, gw_path(GW_PATH_RESOLV_CONF), gw_path(GW_PATH_HOSTS));
        // A start can succeed and still leave r_.socket at -1, as StartFailures shows for a null
        // hosts path. There is nothing to register then, and registered_ stays false for TearDown.
        if (rc == 0 && r_.socket >= 0) {
            EXPECT_EQ(ksock_register(&app_.socks, r_.socket, resolv_send, resolv_recv, resolv_error, &r_), 0);
            registered_ = true;
        }
        return rc;
    }
    // Main-loop passes until done() or about ms milliseconds.
    void drive(const std::function<bool()> &done, int ms = 3000)
    {
        // The limit is measured on the real steady clock, not on gw_clock, so it also ends when a
        // test has faked the time. A done that always returns false simply runs the loop for the
        // given time, which lets late datagrams be handled.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end) {
            resolver_run(&r_);
            ksock_run(&app_.socks, 20);
        }
    }
    // Counts entries instead of stopping at the first, since the cache may hold the same name more
    // than once: two lookups of a.test leave two.
    int cached(const char *name)
    {
        int n = 0;
        for (klist_item *i = r_.cache.head; i; i = i->next)
            n += strcmp(static_cast<lookup_item *>(i->item)->name, name) == 0;
        return n;
    }
    // Returns the first waiting entry of that name, or null. The pointer leads into the resolver's
    // own list, so use it before another pass can complete the lookup.
    wait_item *waiting(const char *name)
    {
        for (klist_item *i = r_.waiting.head; i; i = i->next)
            if (strcmp(static_cast<wait_item *>(i->item)->name, name) == 0)
                return static_cast<wait_item *>(i->item);
        return nullptr;
    }

    GwRoot root_;
    app app_;
    resolver r_;
    bool registered_ = false;
};

TEST_F(Resolver, ResolvConfNameservers)
{
    std::string conf = "# comment\nsearch example.org\nNameServer 127.0.53.100\nnameserver dns.example.org\n";
    conf += "nameserver " + std::string(120, '1') + "\n";      // too long
    conf += "nameserver 0.0.0.0\nnameserver\n";
    for (int i = 1; i <= 12; i++)
        conf += "nameserver 127.0.53." + std::to_string(100 + i) + "\n";
    testing::internal::CaptureStderr();
    ASSERT_EQ(start(conf), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the config line is too long!"), std::string::npos);
    EXPECT_NE(log.find("line = search example.org"), std::string::npos);
    EXPECT_EQ(r_.nameservers[0].sin_addr.s_addr, ip("127.0.53.100"));
    for (int i = 1; i < RESOLVER_MAX_NS; i++) {
        EXPECT_EQ(r_.nameservers[i].sin_addr.s_addr, ip(("127.0.53." + std::to_string(100 + i)).c_str())) << i;
        EXPECT_EQ(r_.nameservers[i].sin_port, htons(53));
        EXPECT_EQ(r_.nameservers[i].sin_family, AF_INET);
    }
    EXPECT_GE(r_.socket, 0);
}

TEST_F(Resolver, HostsFileEntriesArePermanent)
{
    // Just three lines yield an entry: localhost, alpha and the indented gamma. Of several names
    // on a line only the first is kept, so alpha.example is not found, and the IPv6, overlong,
    // malformed and nameless lines add nothing.
    std::string hosts = "127.0.0.1 localhost\n10.0.0.5 alpha alpha.example\n#10.0.0.6 commented\n"
                        "::1 ip6-localhost\n10.0.0.7 " + std::string(100, 'l') + "\nnot-an-address beta\n"
                        "10.0.0.8\n  10.0.0.9 gamma\n";
    gw_clock_fake(1000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(start("nameserver 127.0.53.99\n", hosts), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("hosts file line too long!"), std::string::npos);
    EXPECT_EQ(resolver_lookup(&r_, "alpha"), ip("10.0.0.5"));
    EXPECT_EQ(resolver_lookup(&r_, "alpha.example"), 0u);
    EXPECT_EQ(resolver_lookup(&r_, "commented"), 0u);
    EXPECT_EQ(resolver_lookup(&r_, "ip6-localhost"), 0u);
    EXPECT_EQ(resolver_lookup(&r_, "beta"), 0u);
    EXPECT_EQ(resolver_lookup(&r_, "gamma"), ip("10.0.0.9"));
    EXPECT_EQ(r_.cache.count, 3);

    // A cached answer expires after an hour, one entry per pass; hosts names stay.
    lookup_item *a = lookup_item_create(&r_), *b = lookup_item_create(&r_);
    a->name = strdup("zz-first");
    b->name = strdup("zz-second");
    // Both entries get the same expiry. At exactly that time the count stays 5, and one
    // millisecond later each pass removes one, giving 4 and then 3. The pass after that must leave
    // the three hosts entries alone.
    a->expiry = b->expiry = gw_now_ms() + RESOLVER_CACHE_MS;
    klist_insert(&r_.cache, a);
    klist_insert(&r_.cache, b);
    gw_clock_advance(RESOLVER_CACHE_MS);
    resolver_run(&r_);
    EXPECT_EQ(r_.cache.count, 5);
    gw_clock_advance(1);
    resolver_run(&r_);
    EXPECT_EQ(r_.cache.count, 4);
    resolver_run(&r_);
    EXPECT_EQ(r_.cache.count, 3);
    resolver_run(&r_);
    EXPECT_EQ(resolver_lookup(&r_, "alpha"), ip("10.0.0.5"));
    EXPECT_EQ(r_.cache.count, 3);
}

TEST_F(Resolver, StartFailures)
{
    resolver_init(&r_, &app_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolver_start(&r_, (root_.dir() + "/etc/none.conf").c_str(), nullptr), -1);
    root_.write("/etc/resolv.conf", "nameserver 127.0.53.98\n");
    EXPECT_EQ(resolver_start(&r_, gw_path(GW_PATH_RESOLV_CONF), (root_.dir() + "/etc/nohosts").c_str()), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("open config file error:No such file or directory"), std::string::npos);
    EXPECT_NE(log.find("open hosts file error:"), std::string::npos);

    // The resolver is set up afresh after the failed starts. With a null hosts path the start then
    // succeeds and reads the nameserver, but opens no socket.
    resolver_init(&r_, &app_);
    EXPECT_EQ(resolver_start(&r_, gw_path(GW_PATH_RESOLV_CONF), nullptr), 0);
    EXPECT_EQ(r_.socket, -1);
    EXPECT_EQ(r_.nameservers[0].sin_addr.s_addr, ip("127.0.53.98"));
}

TEST_F(Resolver, LookupTimesOutAfterSixtySecondsOnTheMonotonicClock)
{
    // The clock is faked before the lookup begins, so its wait counts from 5000. At 5000 +
    // RESOLVER_WAIT_MS the callback has not run; one millisecond later it runs once with status 1
    // and address 0, and the entry is gone.
    gw_clock_fake(5000);
    ASSERT_EQ(start(""), 0); // no nameserver: nothing is sent
    Outcome o;
    ASSERT_EQ(resolver_go(&r_, "slow.test", &o, record), 0);
    resolver_run(&r_);
    // The entry is marked as sent even though there is no nameserver to send to, so the timeout is
    // what ends it.
    EXPECT_EQ(waiting("slow.test")->sent, 1);
    gw_clock_advance(RESOLVER_WAIT_MS);
    resolver_run(&r_);
    EXPECT_EQ(o.calls, 0);
    gw_clock_advance(1);
    resolver_run(&r_);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.addr, 0u);
    EXPECT_EQ(r_.waiting.count, 0);
}

TEST(ResolverMatch, AnswerNameOrAnyAlias)
{
    char n0[] = "canon.test", a0[] = "first.test", a1[] = "Second.Test";
    char *aliases[] = {a0, a1, nullptr};
    hostent h{};
    h.h_name = n0;
    h.h_aliases = aliases;
    // The function answers like strcmp, with 0 for a match. "second.test" against the alias
    // "Second.Test" shows that case is ignored, and "canon" that a mere prefix does not match.
    struct {
        const char *name;
        int match;
    } cases[] = {{"canon.test", 0}, {"first.test", 0}, {"second.test", 0}, {"other.test", 1}, {"canon", 1}};
    for (const auto &c : cases) {
        wait_item w{};
        w.name = const_cast<char *>(c.name);
        EXPECT_EQ(wait_item_search_cmp(&w, &h), c.match) << c.name;
    }
    EXPECT_EQ(wait_item_search_cmp(nullptr, &h), 1);
}

TEST_F(Resolver, AsyncAnswersFromDnsmasq)
{
    if (!have_binary(kDnsmasq))
        GW_SKIP_OR_FAIL("dnsmasq not installed");
    Dnsmasq dns;
    ASSERT_TRUE(dns.start(root_, "127.0.53.1",
                          {"--address=/a.test/10.1.2.3", "--host-record=h.test,10.1.2.4", "--cname=c.test,h.test",
                           "--cname=d.test,c.test"}))
        << root_.read("/dnsmasq.out") << root_.read("/dnsmasq.log");
    ASSERT_EQ(start("nameserver 127.0.53.1\n"), 0);

    Outcome a1, a2, d, c, missing;
    ASSERT_EQ(resolver_go(&r_, "a.test", &a1, record), 0);
    ASSERT_EQ(resolver_go(&r_, "a.test", &a2, record), 0);
    ASSERT_EQ(resolver_go(&r_, "d.test", &d, record), 0);
    ASSERT_EQ(resolver_go(&r_, "nowhere.test", &missing, record), 0);
    // c.test only waits: the answer for d.test names it as an alias.
    ASSERT_EQ(resolver_go(&r_, "c.test", &c, record), 0);
    // Marking the entry as sent keeps resolver_run from asking for c.test, so only the answer to
    // d.test, whose chain runs d.test, c.test, h.test, can complete it.
    waiting("c.test")->sent = 1;
    drive([&] { return a1.calls && a2.calls && d.calls && c.calls; });
    drive([] { return false; }, 200); // the second a.test answer and the refusal arrive

    EXPECT_EQ(a1.status, 0);
    EXPECT_EQ(a1.addr, ip("10.1.2.3"));
    EXPECT_EQ(a2.addr, ip("10.1.2.3"));
    EXPECT_EQ(a1.calls, 1);
    EXPECT_EQ(a2.calls, 1);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.addr, ip("10.1.2.4"));
    EXPECT_EQ(c.addr, ip("10.1.2.4"));
    // A refusal does not reach the callback. The lookup stays in the waiting list, which is the
    // one entry counted at the end.
    EXPECT_EQ(missing.calls, 0);
    EXPECT_EQ(cached("a.test"), 2);
    EXPECT_EQ(resolver_lookup(&r_, "d.test"), ip("10.1.2.4"));
    EXPECT_EQ(resolver_lookup(&r_, "c.test"), ip("10.1.2.4"));
    // The addresses are cached under the names that were asked for. The canonical name h.test was
    // in the answer, but nobody waited for it.
    EXPECT_EQ(resolver_lookup(&r_, "h.test"), 0u);
    EXPECT_EQ(r_.waiting.count, 1);
    dns.stop();
}

// Answers that must not count: wrong ID, right ID from another address or
// another port. Then the right answer completes the lookup.
TEST_F(Resolver, AnswersFromElsewhereOrWithOtherIdsAreIgnored)
{
    int srv = bound_udp("127.0.53.2", 53);
    int other_addr = bound_udp("127.0.53.3", 53);
    int other_port = bound_udp("127.0.53.2", 5353);
    ASSERT_GE(srv, 0);
    ASSERT_GE(other_addr, 0);
    ASSERT_GE(other_port, 0);
    ASSERT_EQ(start("nameserver 127.0.53.2\n"), 0);
    Outcome o;
    ASSERT_EQ(resolver_go(&r_, "f.test", &o, record), 0);
    // One pass of each is needed: resolver_run takes up the new lookup, and ksock_run serves the
    // registered socket, after which the query can be read at the server.
    resolver_run(&r_);
    ksock_run(&app_.socks, 100);

    unsigned char buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    pollfd p{srv, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ssize_t n = recvfrom(srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    ASSERT_GT(n, 12);
    bytes q(buf, buf + n);
    // The ID is sent high byte first, so bytes 0x12 0x34 give 0x1234, in the same host order as
    // the id field of the waiting entry.
    uint16_t id = (uint16_t)(q[0] << 8 | q[1]);
    EXPECT_EQ(id, waiting("f.test")->id);

    // Sends to the port the query came from, then runs the loop for 100 ms so that this datagram
    // is handled before the next one goes out or a check is made.
    auto reply = [&](int fd, const bytes &b) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        drive([] { return false; }, 100);
    };
    // The mask wraps 0xffff to 0, which keeps the ID different from the real one and within 16
    // bits. Every reply carries its own address, so a wrong result shows which one was accepted.
    reply(srv, answer_to(q, "10.6.6.6", (id + 1) & 0xffff));
    reply(other_addr, answer_to(q, "10.6.6.7"));
    reply(other_port, answer_to(q, "10.6.6.8"));
    reply(srv, bytes(q.begin(), q.begin() + 2)); // our ID, not an answer
    EXPECT_EQ(o.calls, 0);
    EXPECT_EQ(resolver_lookup(&r_, "f.test"), 0u);
    reply(srv, answer_to(q, "10.6.6.9"));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.addr, ip("10.6.6.9"));
    EXPECT_EQ(resolver_lookup(&r_, "f.test"), ip("10.6.6.9"));
    close(srv);
    close(other_addr);
    close(other_port);
}

TEST_F(Resolver, InstantGoAgainstDnsmasq)
{
    if (!have_binary(kDnsmasq))
        GW_SKIP_OR_FAIL("dnsmasq not installed");
    Dnsmasq dns;
    ASSERT_TRUE(dns.start(root_, "127.0.53.4", {"--address=/now.test/10.4.4.4"})) << root_.read("/dnsmasq.out");
    ASSERT_EQ(start("nameserver 127.0.53.4\n"), 0);
    uint32_t a = 0;
    // The call blocks until it has the answer, so no drive() is needed. The last argument is the
    // limit in seconds, and the address also goes into the cache.
    EXPECT_EQ(resolver_instant_go(&r_, "now.test", &a, 5), 0);
    EXPECT_EQ(a, ip("10.4.4.4"));
    EXPECT_EQ(resolver_lookup(&r_, "now.test"), ip("10.4.4.4"));
    dns.stop();
}

// A silent server with one stray datagram (the query's ID from another
// address, then a wrong ID from the server): the wait still ends at its limit.
TEST_F(Resolver, InstantGoGivesUpAtItsLimit)
{
    int srv = bound_udp("127.0.53.5", 53);
    int other = bound_udp("127.0.53.6", 53);
    ASSERT_GE(srv, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(start("nameserver 127.0.53.5\n"), 0);
    // The strays need a thread of their own because resolver_instant_go holds the calling one.
    // next_query waits 3 s at most, so the join below cannot hang even if no query arrives.
    std::thread stray([&] {
        sockaddr_in from{};
        bytes q = next_query(srv, &from);
        if (q.empty())
            return;
        // The delay puts both strays inside the one-second wait, where they could end it early.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bytes a = answer_to(q, "10.5.5.5");
        sendto(other, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        a = answer_to(q, "10.5.5.5", ((q[0] << 8 | q[1]) + 1) & 0xffff);
        sendto(srv, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    });
    uint32_t a = 0;
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    int rc = resolver_instant_go(&r_, "quiet.test", &a, 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::string log = testing::internal::GetCapturedStderr();
    stray.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(a, 0u);
    // A lower bound just under 1000 ms shows that the strays did not cut the wait short, with a
    // little room for rounding. The upper bound is wide so that a busy machine does not fail the
    // test.
    EXPECT_GE(ms, 990);
    EXPECT_LT(ms, 5000);
    EXPECT_NE(log.find(" resolve timeout"), std::string::npos);
    EXPECT_EQ(resolver_lookup(&r_, "quiet.test"), 0u);
    close(srv);
    close(other);
}

// A held lookup that failed fails at once, without a query, until its hold
// ends; then the name is asked again, and an answer ends the hold.
TEST_F(Resolver, HeldLookupFailsAtOnceUntilItsHoldEnds)
{
    int srv = bound_udp("127.0.53.8", 53);
    ASSERT_GE(srv, 0);
    ASSERT_EQ(start("nameserver 127.0.53.8\n"), 0);
    // Reads all queries now waiting at the server without blocking and returns their number, so
    // each call counts only those since the one before.
    auto queries = [&] {
        int n = 0;
        unsigned char buf[512];
        for (pollfd p{srv, POLLIN, 0}; poll(&p, 1, 0) == 1 && recv(srv, buf, sizeof buf, 0) >= 0;)
            n++;
        return n;
    };
    gw_clock_fake(1000);
    uint32_t a = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolver_instant_go_held(&r_, "dead.test", &a, 1, 30000), 1);
    EXPECT_EQ(queries(), 1);
    // The hold of 30000 ms began at 1000 and lasts until 31000. At 30999 the lookup still fails
    // without a query, and the list of failed names keeps its one entry instead of gaining
    // another.
    gw_clock_advance(29999);
    EXPECT_EQ(resolver_instant_go_held(&r_, "dead.test", &a, 1, 30000), 1);
    EXPECT_EQ(queries(), 0);
    EXPECT_EQ(r_.failed.count, 1);

    // At exactly 31000 the hold is over, unlike a cache entry, which survives its expiry time by
    // that last millisecond.
    gw_clock_advance(1);
    std::thread answer([&] {
        sockaddr_in from{};
        bytes q = next_query(srv, &from);
        if (q.empty())
            return;
        bytes an = answer_to(q, "10.7.7.7");
        sendto(srv, an.data(), an.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    });
    EXPECT_EQ(resolver_instant_go_held(&r_, "dead.test", &a, 1, 30000), 0);
    answer.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, ip("10.7.7.7"));
    EXPECT_EQ(r_.failed.count, 0);
    uint32_t none = 0;
    EXPECT_EQ(resolver_instant_go_held(nullptr, "dead.test", &none, 1, 30000), -1);
    EXPECT_EQ(resolver_instant_go_held(&r_, nullptr, &none, 1, 30000), -1);
    close(srv);
}

TEST_F(Resolver, SrvLookupOrdersByPriority)
{
    if (!have_binary(kDnsmasq))
        GW_SKIP_OR_FAIL("dnsmasq not installed");
    Dnsmasq dns;
    // The last two fields are port and priority, and the lower priority value wins. The records
    // are given in the opposite order, so sip2 with 10 can come first only by sorting.
    ASSERT_TRUE(dns.start(root_, "127.0.53.7",
                          {"--srv-host=_sip._udp.srv.test,sip1.srv.test,5070,20",
                           "--srv-host=_sip._udp.srv.test,sip2.srv.test,5080,10",
                           "--host-record=sip1.srv.test,10.7.0.1", "--host-record=sip2.srv.test,10.7.0.2"}))
        << root_.read("/dnsmasq.out");
    // getsrvadr takes no resolver and finds its nameserver through this file, so the fixture's
    // start() is not called.
    root_.write("/etc/resolv.conf", "nameserver 127.0.53.7\n");
    int port = 0, flag = 0;
    uint32_t a = getsrvadr("srv.test", &port, &flag);
    ASSERT_EQ(srv_record_count, 2) << root_.read("/dnsmasq.log");
    EXPECT_STREQ(SRV_RECORD[0].name, "sip2.srv.test");
    EXPECT_EQ(port, 5080);
    uint32_t second = 0;
    uint16_t sport = 0;
    // Reads the shared record table that the last getsrvadr filled, so it has to come before the
    // lookup of none.test below.
    EXPECT_EQ(get_secondary_server(&second, &sport), 0);
    EXPECT_EQ(sport, 5070);
    // The targets' addresses come from the additional records.
    EXPECT_EQ(a, ip("10.7.0.2"));
    EXPECT_EQ(flag, 3);
    EXPECT_EQ(second, ip("10.7.0.1"));

    // Clearing both shows that the values checked next come from this call. A failed lookup
    // returns address 0 but still sets the port to 5060.
    port = flag = 0;
    EXPECT_EQ(getsrvadr("none.test", &port, &flag), 0u);
    EXPECT_EQ(port, 5060);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(get_primary_server(nullptr, nullptr), -1);
    dns.stop();
}

TEST(ResolverIsIp, DottedForms)
{
    // Accepted text is exactly four groups of one to three digits with single dots between them.
    // An empty group, a fourth digit, a letter or even a trailing space makes it 0.
    struct {
        const char *text;
        int want;
    } cases[] = {{"1.2.3.4", 1}, {"192.168.100.200", 1}, {"1.2.3", 0}, {"1.2.3.4.5", 0}, {"1..3.4", 0},
                 {"1234.1.1.1", 0}, {"a.b.c.d", 0}, {"1.2.3.4 ", 0}, {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(is_ip(c.text), c.want) << c.text;
    EXPECT_EQ(is_ip(nullptr), 0);
    EXPECT_EQ(getaddress("10.1.2.3"), ip("10.1.2.3"));
}

} // namespace
