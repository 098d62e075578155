// Two sipagent programs in peer-to-peer mode, as two devices of one LAN:
// each on port 5060 of its own address, in a network namespace of the
// test's own, without any server. Each sends the other a MESSAGE (the UI's
// "MSG" word) plain, through each datagram scrambler, and through a SOCKS5
// relay (Dante); the test reads the datagrams on the loopback wire and what
// each program logs of what it received.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "avscrypt.h"
#include "et263_encrypt.h"
#include "fastcrypt.h"
#include "n2c_crypt.h"
#include "options.h"
#include "rc4.h"
#include "sip_text.h"
#include "test_net.h"
#include "test_peers.h"
#include "test_support.h"
#include "voscrypt.h"

namespace {

const char *const kA = "127.0.0.2";
const char *const kB = "127.0.0.3";
const char *const kRelay = "127.0.0.4";
const char *const kC = "127.0.0.5"; // a peer the test scripts
const char *const kPassword = "vos-pw";

// One UDP datagram seen on the loopback wire.
struct Datagram {
    std::string from, to; // "a.b.c.d:port"
    std::string payload;
};

// Every UDP datagram that crosses the namespace's loopback, read from a
// packet socket (each one once: as it arrives, not as it leaves).
class LoopbackCapture {
public:
    // Opens the packet socket on the loopback of the calling process's
    // namespace; false when it cannot.
    bool open()
    {
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd_ < 0)
            return false;
        sockaddr_ll sll;
        memset(&sll, 0, sizeof sll);
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
            close(fd_);
            fd_ = -1;
        }
        return fd_ >= 0;
    }
    ~LoopbackCapture()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Reads what has arrived.
    void poll_once()
    {
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            if (fd_ < 0 || poll(&p, 1, 0) <= 0)
                return;
            unsigned char buf[70000];
            sockaddr_ll from;
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            if (static_cast<size_t>(n) < sizeof(iphdr))
                continue;
            const iphdr *ip = reinterpret_cast<const iphdr *>(buf);
            const size_t ihl = ip->ihl * 4u;
            if (ip->protocol != IPPROTO_UDP || static_cast<size_t>(n) < ihl + sizeof(udphdr))
                continue;
            const udphdr *udp = reinterpret_cast<const udphdr *>(buf + ihl);
            const size_t len = ntohs(udp->len);
            if (len < sizeof(udphdr) || ihl + len > static_cast<size_t>(n))
                continue;
            char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &ip->saddr, a, sizeof a);
            inet_ntop(AF_INET, &ip->daddr, b, sizeof b);
            Datagram d;
            d.from = std::string(a) + ":" + std::to_string(ntohs(udp->source));
            d.to = std::string(b) + ":" + std::to_string(ntohs(udp->dest));
            d.payload.assign(reinterpret_cast<const char *>(buf + ihl + sizeof(udphdr)), len - sizeof(udphdr));
            seen_.push_back(d);
        }
    }
    // The datagrams from one address to another, in order.
    std::vector<std::string> between(const std::string &from, const std::string &to) const
    {
        std::vector<std::string> out;
        for (const Datagram &d : seen_)
            if (d.from == from && d.to == to)
                out.push_back(d.payload);
        return out;
    }
    const std::vector<Datagram> &seen() const { return seen_; }

private:
    int fd_ = -1;
    std::vector<Datagram> seen_;
};

const char *lookup_password(const char *id)
{
    return id && (strcmp(id, kA) == 0 || strcmp(id, kB) == 0) ? kPassword : nullptr;
}

// A scrambler as the options switch it on, and how the test reads its
// datagrams back with the scramblers' own code: the SIP text, or "" when
// the datagram is not of that kind.
struct Scrambler {
    const char *name;
    std::vector<std::string> options;
    std::string (*unscramble)(const std::string &wire);
    // The sending side, for a peer the test plays.
    std::string (*scramble)(const std::string &text);
};

std::string plain(const std::string &wire) { return wire; }

std::string unfast(const std::string &wire)
{
    if (wire.size() < 8 || wire.size() % 8)
        return "";
    std::string out(wire.size(), '\0');
    fast_decrypt(reinterpret_cast<const unsigned char *>(wire.data()), static_cast<int>(wire.size()),
                 reinterpret_cast<unsigned char *>(&out[0]));
    const size_t start = out.find_first_not_of(' ');
    if (start == 0 || start > 8 || out.back() != '\0')
        return "";
    return out.substr(start, out.size() - start - 1);
}

// The frame: 1 to 8 spaces, the text, a NUL; a multiple of 8 bytes.
std::string fast(const std::string &text)
{
    std::string frame(8 - (text.size() + 1) % 8, ' ');
    frame += text;
    frame += '\0';
    std::string out(frame.size(), '\0');
    fast_encrypt(reinterpret_cast<const unsigned char *>(frame.data()), static_cast<int>(frame.size()),
                 reinterpret_cast<unsigned char *>(&out[0]));
    return out;
}

// Each datagram under the start of the same keystream: its own inverse.
std::string rc4(const std::string &wire)
{
    std::string out = wire;
    rc4_state s;
    rc4_setup(&s, reinterpret_cast<const unsigned char *>("p2p-key"), 7);
    rc4_crypt(&s, reinterpret_cast<unsigned char *>(&out[0]), static_cast<int>(out.size()));
    return out;
}

// Its own inverse too.
std::string et263(const std::string &wire)
{
    std::string out = wire;
    gi_et263_crypt = 1;
    et263_crypt(reinterpret_cast<unsigned char *>(&out[0]), static_cast<int>(out.size()));
    return out;
}

std::string unavs(const std::string &wire)
{
    std::string out = wire;
    if (avs_decrypt(&out[0], static_cast<int>(out.size())) != 1)
        return "";
    return out.substr(0, out.size() - 4);
}

// A scrambler's side that works on a heap copy of the datagram and may
// replace it.
std::string through(const std::string &data, int (*convert)(char **, int))
{
    char *b = static_cast<char *>(malloc(data.size() + 1));
    memcpy(b, data.data(), data.size());
    const int n = convert(&b, static_cast<int>(data.size()));
    std::string out = n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
    free(b);
    return out;
}

std::string avs(const std::string &text) { return through(text, avs_encrypt); }
std::string n2c(const std::string &text) { return through(text, n2c_encrypt); }
std::string un2c(const std::string &wire) { return through(wire, n2c_decrypt); }

std::string vos(const std::string &text)
{
    vos_set_password_lookup(lookup_password);
    return through(text, vos_encrypt);
}

std::string unvos(const std::string &wire)
{
    vos_set_password_lookup(lookup_password);
    return through(wire, vos_decrypt);
}

void PrintTo(const Scrambler &s, std::ostream *os) { *os << s.name; }

const Scrambler kScramblers[] = {
    {"plain", {}, plain, plain},
    {"fast", {"--fast-crypt"}, unfast, fast},
    {"rc4", {"--rc4-crypt", "--rc4-key", "p2p-key"}, rc4, rc4},
    {"et263", {"--et263-crypt"}, et263, et263},
    {"avs", {"--avs-crypt"}, unavs, avs},
    {"n2c", {"--n2c-crypt"}, un2c, n2c},
    {"vos", {"--vos-crypt"}, unvos, vos},
};

class P2pFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_binary(SIPAGENT_BIN))
            GW_SKIP_OR_FAIL(SIPAGENT_BIN " not built");
        const int err = enter_private_netns({kA, kB, kRelay, kC});
        if (err != 0)
            GW_SKIP_OR_FAIL("no network namespace of our own: " << strerror(err));
        ASSERT_TRUE(wire_.open()) << "no packet socket in our namespace: " << strerror(errno);
    }

    // A device at addr (its address in the store, as the platform gives
    // it) whose numbers are its own address and the peer's, each with the
    // same password (VOS finds the key of a datagram by its number).
    void start(AgentProcess &agent, const char *addr, const char *peer, const std::vector<std::string> &extra)
    {
        agent.store("@eth0_ip", addr);
        agent.store("RETRANSMIT_T1", "200");
        agent.store("NON_INVITE_TS_EXP", "2");
        std::vector<std::string> args = {"--p2p", "--u1", addr, "--p1", kPassword, "--u2", peer, "--p2", kPassword};
        const std::vector<std::string> line = agent.line_options();
        args.insert(args.end(), line.begin(), line.end());
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(agent.start(SIPAGENT_BIN, args));
        // Peer-to-peer mode without a server reports itself logged in.
        ASSERT_TRUE(agent.wait_word("SVRD2", 5000)) << agent.log();
    }

    // Waits until the program's log shows that it received and parsed a
    // message with this first line.
    bool received(const AgentProcess &agent, const std::string &line, int ms = 5000)
    {
        return wait_until(
            [&] {
                wire_.poll_once();
                return agent.log().find("Receive a Message:\n" + line) != std::string::npos;
            },
            ms, 10);
    }

    LoopbackCapture wire_;
};

class P2pScramblers : public P2pFixture, public ::testing::WithParamInterface<Scrambler> {};

// A MESSAGE each way, answered: on the wire in the scrambler's format both
// ways (the scrambler's own code reads each datagram back to the very SIP
// text), the text handed to the other program's line as an SMS, and the
// 200 back to the sender. Then an OPTIONS that the test sends in the same
// scrambling is answered in it.
TEST_P(P2pScramblers, MessageEachWay)
{
    const Scrambler &s = GetParam();
    AgentProcess a("a"), b("b");
    start(a, kA, kB, s.options);
    start(b, kB, kA, s.options);
    const std::string a_addr = std::string(kA) + ":5060", b_addr = std::string(kB) + ":5060";

    const struct {
        AgentProcess &sender, &receiver;
        std::string from, to, request_line, body, word;
    } ways[] = {
        {a, b, a_addr, b_addr, "MESSAGE sip:" + std::string(kB) + "@" + kA + " SIP/2.0", "hello from a",
         "MSG " + std::string(kA) + " 0 hello from a"},
        {b, a, b_addr, a_addr, "MESSAGE sip:" + std::string(kA) + "@" + kB + " SIP/2.0", "hello from b",
         "MSG " + std::string(kB) + " 0 hello from b"},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.from + " -> " + w.to);
        w.sender.send_word("MSG " + w.to.substr(0, w.to.find(':')) + "\n" + w.body);
        ASSERT_TRUE(received(w.receiver, w.request_line)) << w.receiver.log();
        EXPECT_TRUE(w.receiver.wait_word(w.word, 5000)) << w.receiver.log();
        ASSERT_TRUE(received(w.sender, "SIP/2.0 200 OK")) << w.sender.log();

        // The request, and the answer the other way.
        std::string request, answer, request_wire, answer_wire;
        for (const std::string &d : wire_.between(w.from, w.to))
            if (request.empty() && first_line(s.unscramble(d)) == w.request_line) {
                request_wire = d;
                request = s.unscramble(d);
            }
        for (const std::string &d : wire_.between(w.to, w.from))
            if (answer.empty() && header_line(s.unscramble(d), "Call-ID") == header_line(request, "Call-ID") &&
                first_line(s.unscramble(d)) == "SIP/2.0 200 OK") {
                answer_wire = d;
                answer = s.unscramble(d);
            }
        ASSERT_FALSE(request.empty()) << "no MESSAGE on the wire";
        ASSERT_FALSE(answer.empty()) << "no 200 on the wire";
        EXPECT_EQ(header_line(request, "Via").rfind("SIP/2.0/UDP " + w.from + ";branch=", 0), 0u);
        EXPECT_EQ(body_of(request), w.body);
        EXPECT_EQ(header_line(answer, "CSeq"), header_line(request, "CSeq"));
        if (s.unscramble != plain) {
            EXPECT_EQ(request_wire.find("MESSAGE sip:"), std::string::npos) << "sent in the clear";
            EXPECT_EQ(answer_wire.find("SIP/2.0 200"), std::string::npos) << "answered in the clear";
        }
    }

    // An OPTIONS from a peer the test plays, in the same scrambling, for
    // b's number: b answers 200 with its capabilities, scrambled alike.
    UdpPeer c(kC, 5060);
    ASSERT_EQ(c.port(), 5060);
    const std::string options = "OPTIONS sip:" + std::string(kB) + "@" + kB + " SIP/2.0\r\nVia: SIP/2.0/UDP " + kC +
                                ":5060;branch=z9hG4bKopt1\r\nMax-Forwards: 70\r\nFrom: <sip:" + kA + "@" + kC +
                                ">;tag=c1\r\nTo: <sip:" + kB + "@" + kB +
                                ">\r\nCall-ID: opt1@127.0.0.5\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    const std::string sent = s.scramble(options);
    ASSERT_FALSE(sent.empty());
    c.send(sent, 5060, kB);
    std::string wire;
    ASSERT_TRUE(wait_until(
        [&] {
            wire = c.recv(0);
            return !wire.empty();
        },
        5000))
        << b.log();
    const std::string answer = s.unscramble(wire);
    EXPECT_EQ(first_line(answer), "SIP/2.0 200 OK") << answer;
    EXPECT_EQ(header_line(answer, "CSeq"), "1 OPTIONS");
    EXPECT_NE(header_line(answer, "Allow").find("MESSAGE"), std::string::npos) << answer;
    if (s.unscramble != plain) {
        EXPECT_EQ(wire.find("SIP/2.0 200"), std::string::npos) << "answered in the clear";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, P2pScramblers, ::testing::ValuesIn(kScramblers),
                         [](const ::testing::TestParamInfo<Scrambler> &info) { return std::string(info.param.name); });

// A program behind a SOCKS5 relay (Dante, user name login): its MESSAGE
// leaves wrapped in the relay's datagram header towards the relay, which
// hands the SIP text unchanged to the peer; the program announces the
// relay's address. The association's first keep-alive goes out at once.
TEST_F(P2pFixture, MessageThroughDante)
{
    if (!have_binary(DantePeer::kBinary))
        GW_SKIP_OR_FAIL(DantePeer::kBinary << " not installed");
    GwRoot root; // Dante's own files
    DantePeer dante;
    const int r = dante.start(root, kRelay, 1080);
    if (r == DantePeer::kNoNamespace)
        GW_SKIP_OR_FAIL("no private mount namespace for the relay server's user files");
    ASSERT_EQ(r, 0) << "danted did not start; see " << root.dir();

    AgentProcess a("a"), b("b");
    start(a, kA, kB,
          {"--relay-server", std::string(kRelay) + ":1080", "--relay-user", DantePeer::kUser, "--relay-passwd",
           DantePeer::kPassword});
    start(b, kB, kA, {});
    a.send_word("MSG " + std::string(kB) + "\nhello through the relay");
    const std::string line = "MESSAGE sip:" + std::string(kB) + "@" + kA + " SIP/2.0";
    ASSERT_TRUE(received(b, line)) << a.log() << b.log();

    // To the relay: the header names the peer (127.0.0.3:5060), the text
    // follows as it is; a keep-alive came first.
    const std::string header("\x00\x00\x00\x01\x7f\x00\x00\x03\x13\xc4", 10);
    const std::string keepalive("\xdb\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    std::string relayed, keepalive_seen, delivered, relay_source;
    for (const Datagram &d : wire_.seen()) {
        if (d.to.rfind(std::string(kRelay) + ":", 0) == 0 && d.payload.compare(0, 10, header) == 0 && relayed.empty())
            relayed = d.payload.substr(10);
        if (d.to.rfind(std::string(kRelay) + ":", 0) == 0 && d.payload == keepalive && relayed.empty())
            keepalive_seen = d.payload;
        if (d.to == std::string(kB) + ":5060" && delivered.empty()) {
            delivered = d.payload;
            relay_source = d.from;
        }
    }
    ASSERT_FALSE(relayed.empty()) << "no relayed datagram";
    EXPECT_EQ(first_line(relayed), line);
    EXPECT_EQ(body_of(relayed), "hello through the relay");
    EXPECT_EQ(delivered, relayed) << "the relay changes nothing of the text";
    EXPECT_EQ(relay_source.rfind("127.0.0.1:", 0), 0u) << relay_source << ": the relay's external address";
    EXPECT_FALSE(keepalive_seen.empty()) << "no keep-alive before the first datagram";
    // What the program announces: the relay's address with its own port.
    const std::string via = header_line(relayed, "Via");
    EXPECT_EQ(via.rfind("SIP/2.0/UDP " + std::string(kRelay) + ":", 0), 0u) << via;
    EXPECT_NE(via.find(";branch=z9hG4bK"), std::string::npos) << via;

    // The way back: a peer that answers where the request came from (the
    // relay's outside address, as peers that honour the source do). The
    // relay hands the answer to the program, whose transaction ends: the
    // MESSAGE is not repeated any more.
    UdpPeer c(kC, 5060);
    ASSERT_EQ(c.port(), 5060);
    a.send_word("MSG " + std::string(kC) + "\nround trip");
    std::string req;
    ASSERT_TRUE(wait_until(
        [&] {
            req = c.recv(0);
            return !req.empty();
        },
        5000))
        << a.log();
    EXPECT_EQ(first_line(req), "MESSAGE sip:" + std::string(kC) + "@" + kA + " SIP/2.0");
    c.send(sip_answer(req, 200), c.last_port(), "127.0.0.1");
    const size_t answered = a.wait_log("SIP/2.0 200 X", 5000);
    ASSERT_NE(answered, std::string::npos) << a.log();
    const std::string before = a.log().substr(0, answered);
    EXPECT_NE(before.rfind("recv "), std::string::npos);
    EXPECT_NE(before.find("from:" + std::string(kC) + ":5060", before.rfind("recv ")), std::string::npos)
        << "the sender as the relay names it";
    // Retransmissions stop: the next second brings none.
    while (!c.recv(0).empty()) {
    }
    EXPECT_EQ(c.recv(1000), "") << "repeated after the answer";
}

} // namespace
