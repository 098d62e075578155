// The sipagent program's registration paths, run whole against real
// sockets in a network namespace of the test's own: a registrar scripted
// by the test where the answers must be chosen (silence, refusals),
// Kamailio or turnserver where a real peer does. Each case reads what the
// program tells its line's UI and what its peers receive.
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "sip_text.h"
#include "test_net.h"
#include "test_peers.h"
#include "test_support.h"

namespace {

// A registrar on 127.0.0.1 whose answer to each request the test chooses:
// the text to send back, or "" for silence.
class ScriptedRegistrar {
public:
    using Script = std::function<std::string(const std::string &request)>;
    explicit ScriptedRegistrar(Script script) : script_(std::move(script)) {}
    int port() const { return sock_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    void set_script(Script script) { script_ = std::move(script); }
    // Answers what has arrived.
    void poll()
    {
        for (std::string r = sock_.recv(0); !r.empty(); r = sock_.recv(0)) {
            requests_.push_back(r);
            const std::string answer = script_(r);
            if (!answer.empty())
                sock_.send(answer, sock_.last_port());
        }
    }
    // Sends an answer to a request that was held (its script gave "").
    void reply(const std::string &request, const std::string &answer)
    {
        (void)request;
        sock_.send(answer, sock_.last_port());
    }
    const std::vector<std::string> &requests() const { return requests_; }
    // The requests from the user, in order of arrival.
    std::vector<std::string> from(const std::string &user) const
    {
        std::vector<std::string> out;
        for (const std::string &r : requests_)
            if (header_line(r, "From").find("<sip:" + user + "@") != std::string::npos)
                out.push_back(r);
        return out;
    }

private:
    UdpPeer sock_;
    Script script_;
    std::vector<std::string> requests_;
};

// Runs the registrars until pred holds or ms pass.
bool serve_until(const std::vector<ScriptedRegistrar *> &registrars, const std::function<bool()> &pred, int ms)
{
    return wait_until(
        [&] {
            for (ScriptedRegistrar *r : registrars)
                r->poll();
            return pred();
        },
        ms, 5);
}

// Starts the program with the options and one line whose UI is the test's.
bool start_with_line(AgentProcess &agent, std::vector<std::string> args)
{
    const std::vector<std::string> line = agent.line_options();
    args.insert(args.end(), line.begin(), line.end());
    return agent.start(SIPAGENT_BIN, args);
}

std::string silence(const std::string &) { return ""; }
std::string accept60(const std::string &r) { return sip_answer(r, 200, "Expires: 60\r\n"); }

// An account of the configuration keys that --envcfg reads.
struct Account {
    std::string digits, server;
};

class RegistrationPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_binary(SIPAGENT_BIN))
            GW_SKIP_OR_FAIL(SIPAGENT_BIN " not built");
        // A network of its own: fixed ports (turnserver's, 5060) are free
        // and no other test's datagram can land here.
        const int err = enter_private_netns({});
        if (err != 0)
            GW_SKIP_OR_FAIL("no network namespace of our own: " << strerror(err));
        // Short SIP timers: a REGISTER nobody answers ends after 2 s.
        agent_.store("RETRANSMIT_T1", "200");
        agent_.store("NON_INVITE_TS_EXP", "2");
    }

    // The accounts, all in group 0, in key order (their i_id is the index).
    void configure(const std::vector<Account> &accounts)
    {
        agent_.env("SIP_GROUP_NUM", "1");
        agent_.env("SIP_LOCAL_PORT", std::to_string(free_port()));
        for (size_t i = 0; i < accounts.size(); ++i) {
            const std::string k = "SIP_CONTACT" + std::to_string(i) + "_";
            agent_.env(k + "GROUP", "0");
            agent_.env(k + "DIAL_DIGITS", accounts[i].digits);
            agent_.env(k + "LOGIN", accounts[i].digits);
            agent_.env(k + "PASSWD", "pw-" + accounts[i].digits);
            agent_.env(k + "SERVER", accounts[i].server);
            agent_.env(k + "EXPIRED", "60");
        }
    }

    void start(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--envcfg");
        ASSERT_TRUE(agent_.start(SIPAGENT_BIN, args));
    }

    // Runs the registrars until pred holds or ms pass.
    bool run_until(const std::function<bool()> &pred, int ms) { return serve_until(registrars_, pred, ms); }
    bool word(const std::string &w, int ms = 5000)
    {
        return run_until([&] { return agent_.next_word(0) == w; }, ms);
    }
    // Context for a failure: what the program said and logged.
    std::string trace() const
    {
        std::string t = "words:";
        for (const std::string &w : agent_.words())
            t += " [" + w + "]";
        return t + "\nlog of " + agent_.dir() + ":\n" + agent_.log().substr(0, 20000);
    }

    AgentProcess agent_{"agent"};
    std::vector<ScriptedRegistrar *> registrars_;
};

// Back-up mode (--backup_svr, or --pmode 2): the first account's server is
// silent, so the group logs in through the second; when the first answers
// again the group returns to it and the back-up account logs out.
class BackupMode : public RegistrationPaths, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(BackupMode, FailOverAndReturn)
{
    ScriptedRegistrar primary(silence), backup(accept60);
    registrars_ = {&primary, &backup};
    configure({{"1001", primary.address()}, {"1002", backup.address()}});
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--rereg-inval", "1"});
    start(args);

    ASSERT_TRUE(word("SVRD1")) << trace();
    ASSERT_EQ(backup.from("1002").size(), 1u) << trace();
    EXPECT_EQ(header_line(backup.from("1002")[0], "Expires"), "60");
    EXPECT_TRUE(backup.from("1001").empty()) << "the back-up server hears only its own account";
    EXPECT_GE(primary.from("1001").size(), 1u);
    EXPECT_TRUE(primary.from("1002").empty());

    // The primary keeps being tried while the back-up serves.
    const size_t tried = primary.requests().size();
    ASSERT_TRUE(run_until([&] { return primary.requests().size() > tried; }, 6000)) << trace();

    // It answers again: the first account registers and the back-up one
    // unregisters.
    primary.set_script(accept60);
    ASSERT_TRUE(word("SVRD0", 8000)) << trace();
    ASSERT_TRUE(run_until([&] { return backup.from("1002").size() >= 2; }, 5000)) << trace();
    EXPECT_EQ(header_line(backup.from("1002").back(), "Expires"), "0");
    EXPECT_TRUE(word("logout")) << trace();
    EXPECT_EQ(header_line(primary.from("1001").back(), "Expires"), "60");
}

INSTANTIATE_TEST_SUITE_P(Options, BackupMode,
                         ::testing::Values(std::vector<std::string>{"--backup_svr"},
                                           std::vector<std::string>{"--pmode", "2"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>> &info) {
                             return info.index == 0 ? std::string("BackupSvr") : std::string("Pmode2");
                         });

// Multi-server mode: every account registers on its own server and is
// reported by its own index; a server that stops answering costs only its
// account, which comes back when the server does.
TEST_F(RegistrationPaths, MultiServerWordsPerAccount)
{
    ScriptedRegistrar first(accept60), second(silence);
    registrars_ = {&first, &second};
    configure({{"1001", first.address()}, {"1002", second.address()}});
    start({"--mul-svr", "--rereg-inval", "1"});

    ASSERT_TRUE(word("RSIP0")) << trace();
    ASSERT_TRUE(word("RSIP1")) << trace();
    ASSERT_TRUE(word("SVRD0")) << trace();
    EXPECT_EQ(first.from("1001").size(), 1u);
    EXPECT_TRUE(first.from("1002").empty());
    ASSERT_FALSE(second.from("1002").empty()) << "both accounts register at once";

    // The silent server's account is reported lost, by its own index.
    ASSERT_TRUE(word("RSIP1", 6000)) << trace();
    second.set_script(accept60);
    ASSERT_TRUE(word("SVRD1", 6000)) << trace();
    const auto &w = agent_.words();
    EXPECT_EQ(std::find(std::find(w.begin(), w.end(), "SVRD0"), w.end(), "RSIP0"), w.end())
        << "the first account stayed registered\n"
        << trace();
}

// Multi-number mode against Kamailio: each number of the account registers
// with its own credentials and is reported by its id + 2; a number whose
// password the registrar refuses stays out while the other is in.
TEST_F(RegistrationPaths, MultiNumberWordsPerNumberAtKamailio)
{
    if (!have_binary(KamailioPeer::kBinary))
        GW_SKIP_OR_FAIL("kamailio not installed");
    GwRoot kroot;
    KamailioPeer kam(kroot);
    ASSERT_TRUE(kam.start("s3cret")) << kam.log();
    const std::string server = "127.0.0.1:" + std::to_string(kam.port());
    std::vector<std::string> args = {"-s",   server, "--mul-num", "--lport", std::to_string(free_port()),
                                     "-e",   "60",   "--u1",      "2001",    "--l1",
                                     "2001", "--p1", "s3cret",    "--u2",    "2002",
                                     "--l2", "2002", "--p2",      "wrong",   "--u3",
                                     "2003", "--l3", "2003",      "--p3",    "s3cret"};
    ASSERT_TRUE(start_with_line(agent_, args));
    auto kam_trace = [&] { return trace() + "\nkamailio:\n" + kam.log(); };
    for (const char *w : {"RSIP2", "RSIP3", "RSIP4"})
        ASSERT_TRUE(word(w)) << kam_trace();
    // Words come in the order the answers do.
    ASSERT_TRUE(run_until(
        [&] {
            agent_.next_word(0);
            const auto &w = agent_.words();
            return std::count(w.begin(), w.end(), "SVRD2") && std::count(w.begin(), w.end(), "SVRD4");
        },
        5000))
        << kam_trace();
    // The refused number was challenged at least twice (the answer to the
    // first challenge was refused again) and never reported in.
    ASSERT_TRUE(run_until(
        [&] {
            const std::string l = kam.log();
            size_t n = 0;
            for (size_t p = l.find(" 2002\n"); p != std::string::npos; p = l.find(" 2002\n", p + 1))
                ++n;
            return n >= 2;
        },
        5000))
        << kam_trace();
    const std::string l = kam.log();
    EXPECT_NE(l.find("UA-TEST AUTHORIZED 3 60 2001"), std::string::npos) << l;
    EXPECT_NE(l.find("UA-TEST AUTHORIZED 3 60 2003"), std::string::npos) << l;
    EXPECT_EQ(l.find("AUTHORIZED 3 60 2002"), std::string::npos) << l;
    agent_.next_word(100);
    const auto &w = agent_.words();
    EXPECT_EQ(std::count(w.begin(), w.end(), "SVRD3"), 0) << kam_trace();
}

// Peer-to-peer mode with a server: once registered, a MESSAGE to a user that
// is a dotted address goes to that address, on the port of its Request-URI
// (the server's), instead of to the server; without --p2p the same MESSAGE
// goes to the server.
TEST_F(RegistrationPaths, PeerToPeerRoutesToTheDottedUser)
{
    for (bool p2p : {true, false}) {
        SCOPED_TRACE(p2p ? "--p2p" : "no --p2p");
        AgentProcess agent(p2p ? "p2p" : "plain");
        ScriptedRegistrar srv(accept60);
        // The peer: another loopback address, on the registrar's port.
        UdpPeer peer("127.0.0.3", srv.port());
        ASSERT_EQ(peer.port(), srv.port());
        std::vector<std::string> args = {"-s", srv.address(), "--lport", std::to_string(free_port()),
                                         "-u", "4001",        "-e",      "60"};
        if (p2p)
            args.push_back("--p2p");
        ASSERT_TRUE(start_with_line(agent, args));
        auto until = [&](const std::function<bool()> &pred, int ms) { return serve_until({&srv}, pred, ms); };
        ASSERT_TRUE(until([&] { return agent.next_word(0) == "SVRD0"; }, 5000)) << agent.log();
        agent.send_word("MSG 127.0.0.3\nhello");
        std::string got;
        auto message_at_server = [&] {
            for (const std::string &r : srv.requests())
                if (r.rfind("MESSAGE ", 0) == 0)
                    return true;
            return false;
        };
        ASSERT_TRUE(until(
            [&] {
                if (got.empty())
                    got = peer.recv(0);
                return !got.empty() || message_at_server();
            },
            5000))
            << agent.log();
        if (p2p) {
            EXPECT_EQ(first_line(got), "MESSAGE sip:127.0.0.3@" + srv.address() + " SIP/2.0");
            EXPECT_EQ(body_of(got), "hello");
            EXPECT_FALSE(message_at_server());
        } else {
            EXPECT_TRUE(got.empty()) << got;
            EXPECT_TRUE(message_at_server());
        }
    }
}

// Keep-alives: while nothing else moves on the SIP socket, CR LF NUL goes to
// the account's server every SIP_KEEPALIVE_INTERVAL seconds; --noalive
// sends none.
TEST_F(RegistrationPaths, KeepAlivesToTheServerWhileIdle)
{
    for (bool noalive : {false, true}) {
        SCOPED_TRACE(noalive ? "--noalive" : "keep-alives");
        AgentProcess agent(noalive ? "noalive" : "alive");
        agent.store("SIP_KEEPALIVE_INTERVAL", "1");
        ScriptedRegistrar srv(accept60);
        std::vector<std::string> args = {"-s", srv.address(), "--lport", std::to_string(free_port()), "-u", "1001"};
        if (noalive)
            args.push_back("--noalive");
        ASSERT_TRUE(start_with_line(agent, args));
        const std::string keepalive("\r\n\0", 3);
        auto count = [&] { return std::count(srv.requests().begin(), srv.requests().end(), keepalive); };
        auto until = [&](const std::function<bool()> &pred, int ms) { return serve_until({&srv}, pred, ms); };
        ASSERT_TRUE(until([&] { return agent.next_word(0) == "SVRD0"; }, 5000)) << agent.log();
        if (!noalive) {
            ASSERT_TRUE(until([&] { return count() >= 2; }, 5000)) << agent.log();
            for (const std::string &r : srv.requests())
                EXPECT_TRUE(r == keepalive || r.rfind("REGISTER ", 0) == 0) << r;
        } else {
            until([] { return false; }, 2500);
            EXPECT_EQ(count(), 0);
        }
    }
}

// With a STUN server the groups wait for its first answer: Binding
// Requests go out every 3 s and nothing registers until one is answered;
// then the mapped address is the client address (without its port when
// that is 5060) and the account registers with it. turnserver and the
// program take the well-known ports of the test's own network.
TEST_F(RegistrationPaths, StunAnswerStartsTheRegistration)
{
    const char *turn = "/usr/bin/turnserver";
    if (!have_binary(turn))
        GW_SKIP_OR_FAIL("turnserver not installed");
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "turnserver answers" : "nobody answers");
        AgentProcess agent(answered ? "stun" : "no-stun");
        ScriptedRegistrar srv(accept60);
        UdpPeer silent_stun("127.0.0.1", answered ? 0 : 3478);
        PeerProcess turnserver;
        if (answered) {
            std::ofstream(agent.dir() + "/turn.conf") << "\n";
            ASSERT_TRUE(turnserver.start(
                {turn, "-c", agent.dir() + "/turn.conf", "--stun-only", "--listening-ip=127.0.0.1",
                 "--listening-port=3478", "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log",
                 "--pidfile=" + agent.dir() + "/turn.pid", "--userdb=" + agent.dir() + "/turndb"},
                agent.dir() + "/turn.log"));
        }
        ASSERT_TRUE(start_with_line(agent, {"-x", "127.0.0.1", "-s", srv.address(), "-u", "1001", "-e", "60"}));
        auto until = [&](const std::function<bool()> &pred, int ms) { return serve_until({&srv}, pred, ms); };
        if (!answered) {
            // Two requests 3 s apart, and no REGISTER meanwhile.
            std::string first, second;
            ASSERT_TRUE(until(
                [&] {
                    (first.empty() ? first : second) = silent_stun.recv(0);
                    return !second.empty();
                },
                8000))
                << agent.log();
            EXPECT_EQ(first.substr(0, 2), std::string("\x00\x01", 2)) << "a Binding Request";
            EXPECT_TRUE(srv.requests().empty()) << srv.requests().front();
            continue;
        }
        // The program can try before the server listens: a request goes out
        // every 3 s until one is answered.
        ASSERT_TRUE(until([&] { return !srv.requests().empty(); }, 8000)) << agent.log() << "\nturnserver:\n"
                                                                          << read_file(agent.dir() + "/turn.log");
        const std::string reg = srv.requests().front();
        EXPECT_EQ(first_line(reg), "REGISTER sip:" + srv.address() + " SIP/2.0");
        EXPECT_EQ(header_line(reg, "Contact"), "<sip:1001@127.0.0.1>;expires=60") << "mapped port 5060";
        EXPECT_EQ(header_line(reg, "Via").rfind("SIP/2.0/UDP 127.0.0.1;branch=", 0), 0u) << header_line(reg, "Via");
        const std::string l = agent.log();
        EXPECT_NE(l.find("NAT IP:127.0.0.1:5060"), std::string::npos) << l;
        EXPECT_TRUE(until([&] { return agent.next_word(0) == "SVRD0"; }, 3000));
    }
}

} // namespace
