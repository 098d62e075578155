// Relay client against a scripted SOCKS5 server on loopback: handshake bytes,
// logins, bad replies, time-outs, relayed datagrams and the keep-alive.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "md5.h"
#include "relay.h"
#include "test_net.h"
#include "test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

// Reads exactly n bytes within 3 s; what came before a close or time-out.
bytes read_n(int fd, size_t n)
{
    bytes b;
    // Each wait has its own 3 s, so a slow sender can stretch the whole call beyond that. With n 0
    // the loop is skipped and the result is empty at once.
    while (b.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            break;
        unsigned char buf[1024];
        // Never asks for more than is still missing, so bytes of the next message stay in the
        // socket for the next read_n.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - b.size()), 0);
        if (r <= 0)
            break;
        b.insert(b.end(), buf, buf + r);
    }
    return b;
}

void write_all(int fd, const bytes &b)
{
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
    // without it SIGPIPE would end the whole test program.
    if (!b.empty())
        send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

// A datagram waiting on fd within 2 s, else empty.
bytes recv_dgram(int fd, sockaddr_in *from = nullptr)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0)
        return {};
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so nothing is cut off. An empty
    // datagram and a time-out look the same to the caller.
    unsigned char buf[70000];
    sockaddr_in a;
    socklen_t l = sizeof a;
    ssize_t r = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&a, &l);
    if (r < 0)
        return {};
    if (from)
        *from = a;
    return bytes(buf, buf + r);
}

bytes reply(unsigned char rep, const sockaddr_in &bound, unsigned char atyp = 1, unsigned char ver = 5)
{
    bytes r = {ver, rep, 0, atyp};
    const unsigned char *a = (const unsigned char *)&bound.sin_addr.s_addr;
    r.insert(r.end(), a, a + 4);
    const unsigned char *p = (const unsigned char *)&bound.sin_port;
    r.insert(r.end(), p, p + 2);
    return r;
}

// What the scripted server saw of one handshake.
struct Seen {
    // These are filled on the script's thread without a lock. Tests that use standard() call
    // join() before they read them.
    bytes greeting;
    // The raw bytes in wire order, length fields included; empty when the server chose a method
    // without a login.
    bytes login;
    bytes command;
};

// One scripted SOCKS5 server: a TCP listener and the UDP socket it names as
// its relay endpoint, on 127.0.0.1. The script runs on its own thread on the
// accepted connection, which stays open until the server goes.
class FakeSocks {
public:
    FakeSocks()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = addr4("127.0.0.1", 0);
        bind(lfd_, (sockaddr *)&a, sizeof a);
        // Listening starts here and not in run(), so a client that connects before the script's
        // thread is up waits in the queue instead of being refused.
        listen(lfd_, 4);
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        // The same address serves again: bind did not write the TCP port into it, so its port is
        // still 0 and the UDP socket gets a port of its own.
        bind(udp_, (sockaddr *)&a, sizeof a);
    }
    ~FakeSocks()
    {
        // The join comes before the closes because the script still uses these descriptors. A
        // thread that is joinable when destroyed would end the program, so a test that returns
        // early relies on this.
        if (th_.joinable())
            th_.join();
        if (conn_ >= 0)
            close(conn_);
        close(lfd_);
        close(udp_);
    }
    sockaddr_in server() const { return addr4("127.0.0.1", local_port(lfd_)); }
    sockaddr_in endpoint() const { return addr4("127.0.0.1", local_port(udp_)); }
    int udp() const { return udp_; }
    int conn() const { return conn_; }
    void run(std::function<void(int)> script)
    {
        // One call per server: assigning to a thread that has not been joined would end the
        // program. The script is copied into the thread, but whatever it captured by reference
        // must outlive the run.
        th_ = std::thread([this, script] {
            pollfd p = {lfd_, POLLIN, 0};
            // The limit makes join() return even if no client ever connects; conn_ then stays -1
            // and the script is not run.
            if (poll(&p, 1, 5000) <= 0)
                return;
            // Written on the script's thread, so conn() is meant to be read after join().
            conn_ = accept(lfd_, nullptr, nullptr);
            if (conn_ >= 0)
                script(conn_);
        });
    }
    void join()
    {
        if (th_.joinable())
            th_.join();
    }

    // The usual script: method choice, login status (when a login is read),
    // then the reply to the command.
    void standard(unsigned char method, unsigned char status, bytes cmd_reply, Seen *seen, size_t greet_len = 3)
    {
        // Captures by value, but seen is a pointer, so the caller's Seen has to live until the
        // script has ended.
        run([=](int fd) {
            // The greeting is the version, a count and the methods: 3 bytes for one method, 4 for
            // two. A wrong greet_len would shift every later read.
            seen->greeting = read_n(fd, greet_len);
            write_all(fd, {0x05, method});
            if (method == 0x02) {
                bytes head = read_n(fd, 2);
                // The second byte is the name's length. If the head came short the length counts
                // as 0, so the script carries on with empty pieces instead of indexing past the
                // vector. For alice and s3cret the pieces are 2, 5, 1 and 6 bytes, 14 together.
                bytes user = read_n(fd, head.size() == 2 ? head[1] : 0);
                bytes plen = read_n(fd, 1);
                bytes pass = read_n(fd, plen.size() == 1 ? plen[0] : 0);
                seen->login = head;
                seen->login.insert(seen->login.end(), user.begin(), user.end());
                seen->login.insert(seen->login.end(), plen.begin(), plen.end());
                seen->login.insert(seen->login.end(), pass.begin(), pass.end());
                write_all(fd, {0x01, status});
                // A status other than 0 is a refusal, after which no command is due, so the script
                // ends here.
                if (status)
                    return;
            } else if (method == 0xDB) {
                bytes head = read_n(fd, 2);
                // Behind the name come 4 key bytes and a 16-byte digest, hence 20 more: for bobby
                // 25 bytes are read here, 27 with the head.
                bytes rest = read_n(fd, head.size() == 2 ? head[1] + 20u : 0);
                seen->login = head;
                seen->login.insert(seen->login.end(), rest.begin(), rest.end());
                write_all(fd, {0x01, status});
                if (status)
                    return;
            } else if (method != 0x00) {
                // Any other choice, such as 0x01 or 0xFF, leaves the client no login to send, so
                // the script has nothing more to read.
                return;
            }
            // A command with an IPv4 address is ten bytes: four of head, four of address, two of
            // port.
            seen->command = read_n(fd, 10);
            write_all(fd, cmd_reply);
        });
    }

private:
    int lfd_ = -1;
    int udp_ = -1;
    // Stays -1 until a client is accepted, which tells the destructor that there is nothing to
    // close.
    int conn_ = -1;
    std::thread th_;
};

// A fresh datagram handle pointed at server with the given login.
relay_sock *make_handle(const sockaddr_in &server, const char *user, const char *pass, int encrypt = 0,
                        int timeout = 3)
{
    relay_sock *rs = relay_socket(AF_INET, SOCK_DGRAM, 17);
    if (!rs)
        return nullptr;
    // Options go in before any bind or connect, because the handshake inside those calls works
    // from them. The time-out is in seconds, with 0 for no limit; a null user or password leaves
    // that option unset.
    relay_setopt(rs, RELAY_OPT_TIMEOUT, &timeout);
    relay_setopt(rs, RELAY_OPT_SERVER, &server);
    relay_setopt(rs, RELAY_OPT_USER, user);
    relay_setopt(rs, RELAY_OPT_PASSWD, pass);
    relay_setopt(rs, RELAY_OPT_ENCRYPT, &encrypt);
    return rs;
}

int do_bind(relay_sock *rs, sockaddr_in *local = nullptr)
{
    sockaddr_in any = addr4("0.0.0.0", 0);
    // Runs the whole handshake and blocks until it ends, so the server's script must have been
    // started before. The chosen port comes back in any, which is handed on whatever the result.
    int r = relay_bind(rs, (sockaddr *)&any, sizeof any);
    if (local)
        *local = any;
    return r;
}

// ---- handshake ------------------------------------------------------------

TEST(RelayHandshake, UserPasswordLoginAndUdpAssociate)
{
    FakeSocks srv;
    Seen seen;
    srv.standard(0x02, 0, reply(0, srv.endpoint()), &seen);
    relay_sock *rs = make_handle(srv.server(), "alice", "s3cret");
    ASSERT_NE(rs, nullptr);
    sockaddr_in asked;
    ASSERT_EQ(do_bind(rs, &asked), 0) << relay_get_last_error(rs);
    // Waits until the script has stored the command and sent its reply; only then is seen
    // complete.
    srv.join();

    // Version 5, one method offered, and that method is 2, user name and password. With encrypt 0
    // the private method is absent.
    EXPECT_EQ(seen.greeting, (bytes{0x05, 0x01, 0x02}));
    EXPECT_EQ(seen.login, (bytes{0x01, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', '3', 'c', 'r', 'e', 't'}));
    // UDP ASSOCIATE for 0.0.0.0 and the chosen local port, which went back
    // into the caller's address and is the data socket's port.
    ASSERT_EQ(seen.command.size(), 10u);
    EXPECT_EQ(bytes(seen.command.begin(), seen.command.begin() + 8), (bytes{5, 3, 0, 1, 0, 0, 0, 0}));
    // The port travels high byte first: 0x13, 0xC4 would be 0x13C4, that is 5060.
    int port = seen.command[8] << 8 | seen.command[9];
    EXPECT_GE(port, 1024);
    EXPECT_EQ(port, ntohs(asked.sin_port));
    EXPECT_EQ(port, local_port(relay_socket_no(rs)));

    EXPECT_EQ(relay_get_state(rs), RELAY_STATE_ESTABLISHED);
    // The announced address is the server's with the local port.
    sockaddr_in pub;
    socklen_t pl = sizeof pub;
    ASSERT_EQ(relay_getsockname(rs, (sockaddr *)&pub, &pl), 0);
    EXPECT_EQ(pl, sizeof pub);
    EXPECT_EQ(pub.sin_addr.s_addr, srv.server().sin_addr.s_addr);
    EXPECT_EQ(ntohs(pub.sin_port), port);

    // The first keep-alive goes out at once on both paths.
    const bytes ka = {0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    sockaddr_in from;
    EXPECT_EQ(recv_dgram(srv.udp(), &from), ka);
    // The keep-alive left from the data socket itself, so the relay sees it come from the port
    // named in the command.
    EXPECT_EQ(ntohs(from.sin_port), port);
    EXPECT_EQ(read_n(srv.conn(), 10), ka);
    relay_close(rs);
}

TEST(RelayHandshake, MethodNoneSendsTheCommandAtOnce)
{
    FakeSocks srv;
    Seen seen;
    srv.standard(0x00, 0, reply(0, srv.endpoint()), &seen);
    // No credentials are set, and with method 0 none are needed. The same gap under method 2 is a
    // failure with code 13, as the table of refusals shows.
    relay_sock *rs = make_handle(srv.server(), nullptr, nullptr);
    ASSERT_EQ(do_bind(rs), 0) << relay_get_last_error(rs);
    srv.join();
    ASSERT_EQ(seen.command.size(), 10u);
    EXPECT_EQ(seen.command[0], 5);
    EXPECT_EQ(seen.command[1], 3);
    relay_close(rs);
}

// Called without a port, the handshake finds one of its own above 5000.
TEST(RelayHandshake, HandshakeChoosesPortWhenNoneGiven)
{
    FakeSocks srv;
    Seen seen;
    srv.standard(0x00, 0, reply(0, srv.endpoint()), &seen);
    relay_sock *rs = make_handle(srv.server(), nullptr, nullptr);
    // relay_bind is bypassed here, so the command has to be put into the handle by hand before
    // relay_do_cmd builds the request from it.
    rs->cmd = RELAY_CMD_UDP_ASSOCIATE;
    sockaddr_in any = addr4("0.0.0.0", 0);
    ASSERT_EQ(relay_do_cmd(rs, (sockaddr *)&any, sizeof any), 0) << relay_get_last_error(rs);
    srv.join();
    ASSERT_EQ(seen.command.size(), 10u);
    int port = seen.command[8] << 8 | seen.command[9];
    EXPECT_GE(port, 5000);
    EXPECT_EQ(port, local_port(relay_socket_no(rs)));
    relay_close(rs);
}

// The stream form: CONNECT on the data socket itself, the reply's address
// announced, bytes XORed both ways after the private login.
TEST(RelayHandshake, StreamConnectWithScrambledBytes)
{
    FakeSocks srv;
    Seen seen;
    // Differs from the server's address, so the check on relay_getsockname shows that a stream
    // handle announces what the reply named, where a datagram handle announces the server's
    // address.
    sockaddr_in bound = addr4("192.0.2.7", 4444);
    bytes wire;
    // Written out instead of using standard(), because this script must go on after the command's
    // reply to read five data bytes and return them.
    srv.run([&](int fd) {
        seen.greeting = read_n(fd, 4);
        write_all(fd, {0x05, 0xDB});
        bytes head = read_n(fd, 2);
        // The rest of the login is read only to clear the stream; left there, it would be taken
        // for the command.
        read_n(fd, head.size() == 2 ? head[1] + 20u : 0);
        write_all(fd, {0x01, 0x00});
        seen.command = read_n(fd, 10);
        write_all(fd, reply(0, bound));
        wire = read_n(fd, 5);
        write_all(fd, wire); // the far end's bytes come back as they went
    });
    relay_sock *rs = relay_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server = srv.server();
    int timeout = 3, encrypt = 1;
    relay_setopt(rs, RELAY_OPT_TIMEOUT, &timeout);
    relay_setopt(rs, RELAY_OPT_SERVER, &server);
    relay_setopt(rs, RELAY_OPT_USER, "dave");
    relay_setopt(rs, RELAY_OPT_PASSWD, "pw");
    relay_setopt(rs, RELAY_OPT_ENCRYPT, &encrypt);
    sockaddr_in dst = addr4("10.0.0.1", 80);
    ASSERT_EQ(relay_connect(rs, (sockaddr *)&dst, sizeof dst), 0) << relay_get_last_error(rs);
    EXPECT_EQ(seen.command, (bytes{5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
    sockaddr_in pub;
    socklen_t pl = sizeof pub;
    ASSERT_EQ(relay_getsockname(rs, (sockaddr *)&pub, &pl), 0);
    EXPECT_EQ(pub.sin_addr.s_addr, bound.sin_addr.s_addr);
    EXPECT_EQ(pub.sin_port, bound.sin_port);

    EXPECT_EQ(relay_send(rs, "hello", 5, 0), 5);
    // wire is read after the command's reply, so unlike the command it is complete only once the
    // script has ended.
    srv.join();
    // The low byte of the session key is the one XOR value for the whole stream. With a low byte
    // of 1, 'h' (0x68) would travel as 0x69.
    unsigned char x = (unsigned char)rs->session_key;
    ASSERT_EQ(wire.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(wire[i], (unsigned char)("hello"[i] ^ x));
    char buf[8];
    pollfd p = {relay_socket_no(rs), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // The script returned the scrambled bytes unchanged; the same XOR applied on receipt restores
    // the text.
    ASSERT_EQ(relay_recv(rs, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // A listening handle neither sends nor receives.
    EXPECT_EQ(relay_listen(rs, 1), 0);
    // Code 25 marks an operation that does not fit the handle's state or type, unlike 22 for a bad
    // argument.
    EXPECT_EQ(relay_send(rs, "x", 1, 0), -1);
    EXPECT_EQ(relay_get_last_error(rs), 25);
    EXPECT_EQ(relay_recv(rs, buf, sizeof buf, 0), -1);
    EXPECT_EQ(relay_get_last_error(rs), 25);
    // A datagram-only operation on a stream handle.
    EXPECT_EQ(relay_sendto(rs, "x", 1, 0, (sockaddr *)&dst, sizeof dst), -1);
    EXPECT_EQ(relay_get_last_error(rs), 25);
    relay_close(rs);
}

// Private login: [1, ULEN, user, K, MD5(user K password)], never the password.
TEST(RelayHandshake, PrivateLoginWithFreshSessionKey)
{
    uint32_t keys[2];
    for (int round = 0; round < 2; round++) {
        FakeSocks srv;
        Seen seen;
        // With encrypt on the client offers two methods, so the greeting is 4 bytes long.
        srv.standard(0xDB, 0, reply(0, srv.endpoint()), &seen, 4);
        relay_sock *rs = make_handle(srv.server(), "bobby", "pw-1234", 1);
        ASSERT_EQ(do_bind(rs), 0) << relay_get_last_error(rs);
        srv.join();
        EXPECT_EQ(seen.greeting, (bytes{0x05, 0x02, 0xDB, 0x02}));
        // 2 bytes of head, 5 of name, 4 of key and 16 of digest.
        ASSERT_EQ(seen.login.size(), 27u);
        EXPECT_EQ(seen.login[0], 1);
        EXPECT_EQ(seen.login[1], 5);
        EXPECT_EQ(std::string(seen.login.begin() + 2, seen.login.begin() + 7), "bobby");
        // The key goes out high byte first. The first byte is widened before the shift, as moving
        // it up 24 places in a plain int could reach the sign bit.
        uint32_t k = (uint32_t)seen.login[7] << 24 | seen.login[8] << 16 | seen.login[9] << 8 | seen.login[10];
        EXPECT_EQ(k, rs->session_key);
        // A low byte of 0 would XOR nothing and send payloads in clear.
        EXPECT_NE(k & 0xff, 0u);
        EXPECT_TRUE(rs->encrypt);
        // Rebuilds the digest's input from the wire: name, the four key bytes as sent, password. A
        // server that knows the password can check the login the same way.
        std::string m = "bobby";
        m.append((const char *)&seen.login[7], 4);
        m += "pw-1234";
        unsigned char d[16];
        MD5(m.data(), m.size(), d);
        EXPECT_EQ(bytes(seen.login.begin() + 11, seen.login.end()), bytes(d, d + 16));
        std::string wire(seen.login.begin(), seen.login.end());
        EXPECT_EQ(wire.find("pw-1234"), std::string::npos);
        keys[round] = k;
        relay_close(rs);
    }
    // Each handshake must draw its own key; the same user and password served both rounds.
    EXPECT_NE(keys[0], keys[1]);
}

// The key's low byte is never 0: drawn many times, none is.
TEST(RelayHandshake, SessionKeyLowByteNeverZero)
{
    // No server is needed: relay_tev_auth only builds the login message in the buffer and stores
    // the new key in the handle.
    relay_sock *rs = relay_socket(AF_INET, SOCK_DGRAM, 17);
    relay_setopt(rs, RELAY_OPT_USER, "u");
    relay_setopt(rs, RELAY_OPT_PASSWD, "p");
    unsigned char out[64];
    for (int i = 0; i < 2000; i++) {
        // 23 is 2 bytes of head, 1 of name, 4 of key and 16 of digest, which makes 22 the largest
        // buffer that must be refused.
        ASSERT_EQ(relay_tev_auth(rs, out, sizeof out), 23);
        // If 0 were as likely as any other low byte, 2000 draws would miss it only about once in
        // 2500 runs, so a generator that allows 0 hardly ever passes.
        ASSERT_NE(rs->session_key & 0xff, 0u);
    }
    // Too little room, a missing password, a name over 255 bytes.
    EXPECT_EQ(relay_tev_auth(rs, out, 22), -1);
    // The name's length is sent in a single byte, so 255 is the limit and 256 would wrap to 0.
    std::string longname(256, 'n');
    relay_setopt(rs, RELAY_OPT_USER, longname.c_str());
    EXPECT_EQ(relay_tev_auth(rs, out, sizeof out), -1);
    // A valid name goes back first, so that the missing password alone causes the next failure.
    relay_setopt(rs, RELAY_OPT_USER, "u");
    relay_setopt(rs, RELAY_OPT_PASSWD, nullptr);
    EXPECT_EQ(relay_tev_auth(rs, out, sizeof out), -1);
    relay_close(rs);
}

// Refusals, bad replies and what the server's byte turns into.
TEST(RelayHandshake, RefusalsAndBadReplies)
{
    // User and password configure the client; the other inputs script the server. In rows that
    // fail before the command, rep, atyp and ver are never sent and merely hold the values of a
    // good reply.
    struct Case {
        const char *name;
        unsigned char method;
        unsigned char status;
        const char *user;
        const char *pass;
        unsigned char rep;
        unsigned char atyp;
        unsigned char ver;
        int result;
        // A refused command passes the server's status byte through, so 5 stays 5 and 7 stays 7,
        // while every failed login ends as 13 whatever status the server sent.
        int error;
    } cases[] = {
        {"gssapi chosen", 0x01, 0, "u", "p", 0, 1, 5, -1, 13},
        {"no acceptable method", 0xFF, 0, "u", "p", 0, 1, 5, -1, 13},
        {"login refused", 0x02, 1, "u", "p", 0, 1, 5, -1, 13},
        {"private login refused", 0xDB, 2, "u", "p", 0, 1, 5, -1, 13},
        {"user missing", 0x02, 0, nullptr, "p", 0, 1, 5, -1, 13},
        {"password missing", 0x02, 0, "u", nullptr, 0, 1, 5, -1, 13},
        {"private, password missing", 0xDB, 0, "u", nullptr, 0, 1, 5, -1, 13},
        {"connection refused", 0x02, 0, "u", "p", 5, 1, 5, -1, 5},
        {"general failure", 0x02, 0, "u", "p", 1, 1, 5, -1, 1},
        {"command not supported", 0x02, 0, "u", "p", 7, 1, 5, -1, 7},
        // A reply whose address is not IPv4 is longer than ten bytes.
        {"IPv6 reply", 0x02, 0, "u", "p", 0, 4, 5, -1, RELAY_ERR_PROTO},
        {"domain reply", 0x02, 0, "u", "p", 0, 3, 5, -1, RELAY_ERR_PROTO},
        // The version byte of the reply is not checked.
        {"odd version byte", 0x02, 0, "u", "p", 0, 1, 4, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocks srv;
        Seen seen;
        srv.standard(c.method, c.status, reply(c.rep, srv.endpoint(), c.atyp, c.ver), &seen);
        // Encrypt stays 0, so in the rows with 0xDB the server picks a method that the client was
        // not asked to offer.
        relay_sock *rs = make_handle(srv.server(), c.user, c.pass);
        EXPECT_EQ(do_bind(rs), c.result);
        EXPECT_EQ(relay_get_last_error(rs), c.error);
        // A failed handshake takes the handle back to its new state and not to one of its own.
        EXPECT_EQ(relay_get_state(rs), c.result == 0 ? RELAY_STATE_ESTABLISHED : RELAY_STATE_NEW);
        // The close of the handle lets a waiting script end.
        relay_close(rs);
        srv.join();
    }
}

// A server that stops mid-way: its close is 32, its silence 110.
TEST(RelayHandshake, ShortRepliesAndSilence)
{
    struct Case {
        const char *name;
        // Sent in a single write, so a row may already hold the method reply and the start of the
        // command's reply: the last two rows send 2 bytes of the first and 5 of the ten of the
        // second.
        bytes after_greeting; // what the server sends, then stops
        bool hang_up;
        int error;
    } cases[] = {
        {"no method reply, close", {}, true, 32},
        {"half method reply, close", {0x05}, true, 32},
        {"no method reply, silent", {}, false, 110},
        {"half method reply, silent", {0x05}, false, 110},
        {"method 0, short command reply, close", {0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 127}, true, 32},
        {"method 0, short command reply, silent", {0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 127}, false, 110},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocks srv;
        srv.run([&](int fd) {
            // Takes the greeting off the stream first. The bytes were sent by a client that offers
            // one method, hence 3.
            read_n(fd, 3);
            write_all(fd, c.after_greeting);
            if (c.hang_up) {
                // Ends the connection at once but keeps the descriptor open, since the FakeSocks
                // destructor is the one that closes it.
                shutdown(fd, SHUT_RDWR);
            } else {
                // Silent until the client gives up and closes.
                read_n(fd, 64);
            }
        });
        // A limit of 1 s keeps the silent rows short, as each of them has to run into it.
        relay_sock *rs = make_handle(srv.server(), "u", "p", 0, 1);
        EXPECT_EQ(do_bind(rs), -1);
        EXPECT_EQ(relay_get_last_error(rs), c.error);
        relay_close(rs);
        srv.join();
    }
}

TEST(RelayHandshake, ConnectFailures)
{
    // Nobody listens: the system's code.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = addr4("127.0.0.1", 0);
    bind(probe, (sockaddr *)&a, sizeof a);
    sockaddr_in dead = addr4("127.0.0.1", local_port(probe));
    // The port was free a moment ago and the socket bound to it never listened, so once it is
    // closed a connect to that port is refused.
    close(probe);
    relay_sock *rs = make_handle(dead, "u", "p", 0, 1);
    EXPECT_EQ(do_bind(rs), -1);
    EXPECT_EQ(relay_get_last_error(rs), ECONNREFUSED);
    relay_close(rs);

    // Without a limit the plain blocking connect gives the same.
    rs = make_handle(dead, "u", "p", 0, 0);
    EXPECT_EQ(do_bind(rs), -1);
    EXPECT_EQ(relay_get_last_error(rs), ECONNREFUSED);
    relay_close(rs);

    // A listener whose queue is full drops the handshake's SYN: time-out.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    bind(lfd, (sockaddr *)&a, sizeof a);
    // Linux lets one connection more than the backlog wait, so with 0 the first filler takes the
    // only place.
    listen(lfd, 0);
    sockaddr_in full = addr4("127.0.0.1", local_port(lfd));
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        // Non-blocking, because a connect that finds the queue full would otherwise hang the test
        // itself.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, (sockaddr *)&full, sizeof full);
        fillers.push_back(f);
    }
    // Gives the first filler time to complete its connection and occupy the queue before the
    // client tries.
    usleep(100000);
    rs = make_handle(full, "u", "p", 0, 1);
    EXPECT_EQ(do_bind(rs), -1);
    // The limit of 1 s covers the connect as well as the replies, so the client does not wait out
    // the kernel's own retries.
    EXPECT_EQ(relay_get_last_error(rs), RELAY_ERR_TIMEOUT);
    relay_close(rs);
    for (int f : fillers)
        close(f);
    close(lfd);
}

// Option and query errors, and a bind to an address that is not ours.
TEST(RelayHandle, OptionsAndQueries)
{
    // A family other than IPv4 gets no handle at all, so there is none to ask for an error code.
    EXPECT_EQ(relay_socket(AF_INET6, SOCK_DGRAM, 17), nullptr);
    relay_sock *rs = relay_socket(AF_INET, SOCK_DGRAM, 17);
    ASSERT_NE(rs, nullptr);
    // The time-out that applies when a caller sets none, in seconds.
    EXPECT_EQ(rs->timeout, 20);
    EXPECT_EQ(rs->ctrl_sock, -1);
    EXPECT_EQ(relay_get_state(rs), RELAY_STATE_NEW);

    sockaddr_in pub;
    socklen_t pl = sizeof pub;
    // There is no address to announce until a handshake has succeeded.
    EXPECT_EQ(relay_getsockname(rs, (sockaddr *)&pub, &pl), -1);
    EXPECT_EQ(relay_get_last_error(rs), 22);

    int v = 7;
    EXPECT_EQ(relay_setopt(rs, 99, &v), -1);
    EXPECT_EQ(relay_get_last_error(rs), 22);
    EXPECT_EQ(relay_setopt(rs, RELAY_OPT_2, &v), 0);
    // A call that succeeds clears the code the failed one left behind.
    EXPECT_EQ(relay_get_last_error(rs), 0);
    EXPECT_EQ(rs->opt2, 7);
    sockaddr_in six;
    memset(&six, 0, sizeof six);
    // The option's value is a bare pointer without a length, so the family field is what the
    // handle has to judge it by.
    six.sin_family = AF_INET6;
    EXPECT_EQ(relay_setopt(rs, RELAY_OPT_SERVER, &six), -1);
    EXPECT_EQ(relay_get_last_error(rs), 22);
    EXPECT_EQ(relay_setopt(rs, RELAY_OPT_TIMEOUT, nullptr), -1);
    EXPECT_EQ(relay_setopt(rs, RELAY_OPT_USER, "x"), 0);
    EXPECT_STREQ(rs->user, "x");
    // Null clears a string option, whereas for the time-out it is an error, as there is no number
    // to read.
    EXPECT_EQ(relay_setopt(rs, RELAY_OPT_USER, nullptr), 0);
    EXPECT_EQ(rs->user, nullptr);

    sockaddr_in server = addr4("127.0.0.9", 1080);
    relay_setopt(rs, RELAY_OPT_SERVER, &server);
    sockaddr_in other = addr4("127.0.0.10", 0);
    EXPECT_EQ(relay_bind(rs, (sockaddr *)&other, sizeof other), -1);
    EXPECT_EQ(relay_get_last_error(rs), 22);
    // The length is shorter than a sockaddr_in, so the address must not be read.
    EXPECT_EQ(relay_bind(rs, (sockaddr *)&other, 8), -1);
    EXPECT_EQ(relay_get_last_error(rs), 22);

    // Datagram operations need an association.
    char buf[16];
    sockaddr_in dst = addr4("10.0.0.1", 5060);
    EXPECT_EQ(relay_sendto(rs, "x", 1, 0, (sockaddr *)&dst, sizeof dst), -1);
    EXPECT_EQ(relay_get_last_error(rs), 25);
    EXPECT_EQ(relay_recvfrom(rs, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(relay_get_last_error(rs), 25);
    socklen_t small = 8;
    // This handle has no association either, yet the code is 22 and not 25: the address length is
    // checked before the state.
    EXPECT_EQ(relay_recvfrom(rs, buf, sizeof buf, 0, (sockaddr *)&pub, &small), -1);
    EXPECT_EQ(relay_get_last_error(rs), 22);
    EXPECT_EQ(relay_send(rs, "x", 1, 0), -1);
    EXPECT_EQ(relay_get_last_error(rs), 25);
    // Listening on a datagram handle counts as a bad argument, 22, where sending on it before the
    // bind is a matter of state, 25.
    EXPECT_EQ(relay_listen(rs, 1), -1);
    EXPECT_EQ(relay_get_last_error(rs), 22);
    relay_close(rs);
}

// ---- relayed datagrams ----------------------------------------------------

// An association with the scripted server, its first keep-alives drained.
class RelayAssoc : public ::testing::Test {
protected:
    void establish(unsigned char method = 0x02, int encrypt = 0, bytes cmd_reply = {})
    {
        // Empty stands for the usual reply. It is built here because a default argument cannot use
        // the member srv_.
        if (cmd_reply.empty())
            cmd_reply = reply(0, srv_.endpoint());
        srv_.standard(method, 0, cmd_reply, &seen_, encrypt ? 4 : 3);
        rs_ = make_handle(srv_.server(), "carol", "pw", encrypt);
        ASSERT_NE(rs_, nullptr);
        ASSERT_EQ(do_bind(rs_), 0) << relay_get_last_error(rs_);
        srv_.join();
        // Takes the first keep-alive off both paths, so later reads meet only what the test
        // causes. The handle has still counted it, so each test starts with ka_miss at 1.
        ASSERT_EQ(recv_dgram(srv_.udp()).size(), 10u);
        ASSERT_EQ(read_n(srv_.conn(), 10).size(), 10u);
        // The data socket's port on loopback, which is where the scripted relay sends its
        // datagrams.
        client_ = addr4("127.0.0.1", local_port(relay_socket_no(rs_)));
    }
    void TearDown() override { relay_close(rs_); }
    // The relay sends d to the client.
    void relay_says(const bytes &d)
    {
        // Goes out from the socket named in the reply, so its source address is the one the client
        // accepts datagrams from.
        sendto(srv_.udp(), d.data(), d.size(), 0, (sockaddr *)&client_, sizeof client_);
    }
    bool client_readable()
    {
        // Asserted before a receive, so that a datagram that never arrives fails the test instead
        // of blocking it.
        pollfd p = {relay_socket_no(rs_), POLLIN, 0};
        return poll(&p, 1, 2000) == 1;
    }

    FakeSocks srv_;
    Seen seen_;
    relay_sock *rs_ = nullptr;
    sockaddr_in client_;
};

TEST_F(RelayAssoc, SendWrapsPayloadInHeader)
{
    establish();
    bytes payload(100);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (unsigned char)i;
    sockaddr_in dst = addr4("10.0.0.1", 5060);
    EXPECT_EQ(relay_sendto(rs_, payload.data(), payload.size(), 0, (sockaddr *)&dst, sizeof dst), 100);
    bytes d = recv_dgram(srv_.udp());
    ASSERT_EQ(d.size(), 110u);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 10), (bytes{0, 0, 0, 1, 0x0A, 0, 0, 1, 0x13, 0xC4}));
    EXPECT_EQ(bytes(d.begin() + 10, d.end()), payload);

    // A destination that is missing, not IPv4 or too short.
    EXPECT_EQ(relay_sendto(rs_, "x", 1, 0, nullptr, 0), -1);
    EXPECT_EQ(relay_get_last_error(rs_), 22);
    EXPECT_EQ(relay_sendto(rs_, "x", 1, 0, (sockaddr *)&dst, 8), -1);
    EXPECT_EQ(relay_get_last_error(rs_), 22);
}

// Received datagrams and what the caller gets of each.
TEST_F(RelayAssoc, ReceiveTable)
{
    // One association serves the whole table, so each row also shows that the bad datagrams before
    // it did no lasting harm.
    establish();
    struct Case {
        const char *name;
        bytes dgram;
        ssize_t result;
        // A non-zero second byte comes back as the code itself, 33 means a malformed datagram, and
        // 11 one the client has dealt with and the caller need not see.
        int error;
        bytes payload;
    } cases[] = {
        {"header only", {0, 0, 0, 1, 10, 0, 0, 2, 0x13, 0xC4}, 0, 0, {}},
        {"payload", {0, 0, 0, 1, 10, 0, 0, 2, 0x13, 0xC4, 'S', 'I', 'P'}, 3, 0, {'S', 'I', 'P'}},
        {"relay error 5", {0, 5, 0, 1, 10, 0, 0, 2, 0x13, 0xC4, 'x'}, -1, 5, {}},
        {"domain address", {0, 0, 0, 3, 10, 0, 0, 2, 0x13, 0xC4, 'x'}, -1, 33, {}},
        {"IPv6 address", {0, 0, 0, 4, 10, 0, 0, 2, 0x13, 0xC4, 'x'}, -1, 33, {}},
        {"fragment", {0, 0, 1, 1, 10, 0, 0, 2, 0x13, 0xC4, 'x'}, -1, 33, {}},
        {"nine bytes", {0, 0, 0, 1, 10, 0, 0, 2, 0x13}, -1, 33, {}},
        {"empty", {}, -1, 33, {}},
        {"unknown first byte", {7, 0, 0, 1, 10, 0, 0, 2, 0x13, 0xC4, 'x'}, -1, 33, {}},
        {"keep-alive answer", {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0}, -1, 11, {}},
        {"keep-alive, other kind", {0xDB, 9, 0, 1, 0, 0, 0, 0, 0, 0}, -1, 11, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        relay_says(c.dgram);
        // An empty datagram makes the socket readable too, so that row gets past this check like
        // the others.
        ASSERT_TRUE(client_readable());
        unsigned char buf[64];
        sockaddr_in src;
        socklen_t sl = sizeof src;
        ssize_t r = relay_recvfrom(rs_, buf, sizeof buf, 0, (sockaddr *)&src, &sl);
        EXPECT_EQ(r, c.result);
        // A result of 0 is a datagram with an empty payload, not the end of a connection, and its
        // source address is filled in as usual.
        if (r >= 0) {
            EXPECT_EQ(bytes(buf, buf + r), c.payload);
            EXPECT_EQ(sl, sizeof src);
            EXPECT_EQ(src.sin_family, AF_INET);
            // This comes from the datagram's header; the socket's real sender was the relay on
            // 127.0.0.1.
            EXPECT_EQ(src.sin_addr.s_addr, addr4("10.0.0.2", 0).sin_addr.s_addr);
            EXPECT_EQ(ntohs(src.sin_port), 5060);
        } else {
            EXPECT_EQ(relay_get_last_error(rs_), c.error);
        }
    }
}

TEST_F(RelayAssoc, KeepaliveRequestIsAnswered)
{
    establish();
    relay_says({0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(client_readable());
    unsigned char buf[32];
    EXPECT_EQ(relay_recvfrom(rs_, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(relay_get_last_error(rs_), 11);
    // The answer repeats the request with the second byte set to 1. It was sent from inside
    // relay_recvfrom, so a caller has to keep receiving for requests to be answered there.
    EXPECT_EQ(recv_dgram(srv_.udp()), (bytes{0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    // Exactly one answer.
    pollfd p = {srv_.udp(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
}

// A long datagram is cut to the caller's buffer; nothing beyond it is written.
TEST_F(RelayAssoc, OversizedDatagramIsCutToBuffer)
{
    establish();
    bytes d = {0, 0, 0, 1, 10, 0, 0, 2, 0x13, 0xC4};
    for (int i = 0; i < 2000; i++)
        d.push_back((unsigned char)('a' + i % 26));
    relay_says(d);
    ASSERT_TRUE(client_readable());
    // The calls below are told of 32 bytes only. The last 8 hold 0xEE, which does not occur in the
    // letters sent, so a write past the limit would show.
    unsigned char buf[40];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(relay_recvfrom(rs_, buf, 32, 0, nullptr, nullptr), 32);
    // The payload starts behind the ten header bytes, so 32 bytes of it are d[10] to d[41].
    EXPECT_EQ(bytes(buf, buf + 32), bytes(d.begin() + 10, d.begin() + 42));
    for (int i = 32; i < 40; i++)
        EXPECT_EQ(buf[i], 0xEE);
    // Even when asked for the real length, only what fitted is reported.
    relay_says(d);
    ASSERT_TRUE(client_readable());
    // On Linux this flag makes a receive report the datagram's full length, 2010 here. A caller
    // trusting such a number would read past its buffer, so the result stays at 32.
    EXPECT_EQ(relay_recvfrom(rs_, buf, 32, MSG_TRUNC, nullptr, nullptr), 32);
    for (int i = 32; i < 40; i++)
        EXPECT_EQ(buf[i], 0xEE);
}

// Only the relay may speak on the association's socket.
TEST_F(RelayAssoc, DatagramFromStrangerIsDropped)
{
    establish();
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    // A different loopback address, so the sender does not match the relay the client learnt in
    // the handshake.
    sockaddr_in a = addr4("127.0.0.2", 0);
    ASSERT_EQ(bind(other, (sockaddr *)&a, sizeof a), 0);
    bytes fake = {0, 0, 0, 1, 10, 0, 0, 2, 0x13, 0xC4, 'x'};
    sendto(other, fake.data(), fake.size(), 0, (sockaddr *)&client_, sizeof client_);
    // The kernel does deliver the datagram, as the socket takes any sender; it is relay_recvfrom
    // that drops it.
    ASSERT_TRUE(client_readable());
    unsigned char buf[32];
    EXPECT_EQ(relay_recvfrom(rs_, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(relay_get_last_error(rs_), 11);
    // A stranger's keep-alive answer does not hide a lost relay.
    rs_->ka_miss = 5;
    bytes ans = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    sendto(other, ans.data(), ans.size(), 0, (sockaddr *)&client_, sizeof client_);
    ASSERT_TRUE(client_readable());
    relay_recvfrom(rs_, buf, sizeof buf, 0, nullptr, nullptr);
    // Had the answer counted, ka_miss would be 0 and a relay that had gone silent would look
    // alive.
    EXPECT_EQ(rs_->ka_miss, 5);
    close(other);
}

// With the private login every payload byte travels XORed with K's low
// byte; the header never is.
TEST_F(RelayAssoc, PrivateLoginScramblesPayloads)
{
    establish(0xDB, 1);
    unsigned char x = (unsigned char)rs_->session_key;
    // With 0 the scrambled and the clear payload would be equal and the checks below would prove
    // nothing.
    ASSERT_NE(x, 0);
    const char text[] = "INVITE sip:1@x SIP/2.0";
    sockaddr_in dst = addr4("10.0.0.1", 5060);
    // The terminating zero is left out, so 22 bytes of text go in and 32 with the header reach the
    // relay.
    ASSERT_EQ(relay_sendto(rs_, text, sizeof text - 1, 0, (sockaddr *)&dst, sizeof dst), (ssize_t)sizeof text - 1);
    bytes d = recv_dgram(srv_.udp());
    ASSERT_EQ(d.size(), 10 + sizeof text - 1);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 10), (bytes{0, 0, 0, 1, 0x0A, 0, 0, 1, 0x13, 0xC4}));
    for (size_t i = 0; i < sizeof text - 1; i++)
        EXPECT_EQ(d[10 + i], (unsigned char)(text[i] ^ x));

    // The way back: the relay scrambles, the caller gets clear text.
    bytes back = {0, 0, 0, 1, 10, 0, 0, 1, 0x13, 0xC4};
    // XOR undoes itself: (ch ^ x) ^ x is ch again, so one operation serves both directions.
    for (char ch : std::string("SIP/2.0 200 OK"))
        back.push_back((unsigned char)(ch ^ x));
    relay_says(back);
    ASSERT_TRUE(client_readable());
    char buf[64];
    ssize_t r = relay_recvfrom(rs_, buf, sizeof buf, 0, nullptr, nullptr);
    ASSERT_EQ(r, 14);
    EXPECT_EQ(std::string(buf, (size_t)r), "SIP/2.0 200 OK");
}

// A reply naming 0.0.0.0 means the server's own address.
TEST_F(RelayAssoc, UnspecifiedBoundAddressMeansServer)
{
    sockaddr_in ep = srv_.endpoint();
    ep.sin_addr.s_addr = htonl(INADDR_ANY);
    // establish() also waits for the first keep-alive on the UDP socket, so it succeeds only if
    // the client really sends to the replaced address.
    establish(0x02, 0, reply(0, ep));
    EXPECT_EQ(rs_->udp_addr.sin_addr.s_addr, srv_.server().sin_addr.s_addr);
    EXPECT_EQ(rs_->udp_addr.sin_port, srv_.endpoint().sin_port);
}

// ---- keep-alive -----------------------------------------------------------

TEST_F(RelayAssoc, SixUnansweredKeepalivesLoseTheRelay)
{
    establish();
    // The bind sent the first; five more are allowed, the seventh fails.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(relay_keepalive(rs_), 0) << i;
    // The count stood at 1 after the bind and five calls took it to 6, the most that may go
    // unanswered. The failure does not reset it, so the next call fails as well.
    EXPECT_EQ(relay_keepalive(rs_), -1);
    EXPECT_EQ(relay_keepalive(rs_), -1);

    // An answer datagram resets the count.
    relay_says({0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(client_readable());
    char buf[16];
    relay_recvfrom(rs_, buf, sizeof buf, 0, nullptr, nullptr);
    // Reset to 0 and not to 1, as no request follows, which is why six calls succeed this time.
    EXPECT_EQ(rs_->ka_miss, 0);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(relay_keepalive(rs_), 0) << i;
    EXPECT_EQ(relay_keepalive(rs_), -1);

    // Each round put one request on each path.
    const bytes ka = {0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    int n = 0;
    // Ends when 2 s pass without a datagram; the cap of 100 guards against a client that never
    // stops sending.
    for (bytes d; !(d = recv_dgram(srv_.udp())).empty() && n < 100; n++)
        EXPECT_EQ(d, ka);
    // 5 + 2 + 6 + 1 calls since establish() took the first one away. The three that returned -1
    // are among them, so a lost relay is still being asked.
    EXPECT_EQ(n, 14);
}

// The control connection: requests are answered there, answers reset the
// count, and a message split over two reads is still one message.
TEST_F(RelayAssoc, ControlConnectionKeepalive)
{
    establish();
    int ctl = srv_.conn();
    const bytes req = {0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const bytes ans = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(ctl, req);
    // Lets the bytes arrive first, since relay_keepalive is expected to find them already waiting.
    usleep(50000);
    EXPECT_EQ(relay_keepalive(rs_), 0);
    // The answer comes before the client's own request, so the call deals with what it has
    // received before it sends.
    EXPECT_EQ(read_n(ctl, 10), ans);
    EXPECT_EQ(read_n(ctl, 10), req);

    for (int i = 0; i < 3; i++)
        relay_keepalive(rs_);
    // One from the bind, one from the call above and three from the loop. The server's request did
    // not reset the count; only an answer does.
    EXPECT_EQ(rs_->ka_miss, 5);
    write_all(ctl, bytes(ans.begin(), ans.begin() + 4));
    usleep(50000);
    relay_keepalive(rs_); // half a message: nothing yet
    EXPECT_EQ(rs_->ka_miss, 6);
    write_all(ctl, bytes(ans.begin() + 4, ans.end()));
    usleep(50000);
    // The last six bytes complete the answer. It is handled before the limit is checked, so the
    // call succeeds although the count stood at 6; it drops to 0 and this call's own request makes
    // it 1.
    EXPECT_EQ(relay_keepalive(rs_), 0);
    EXPECT_EQ(rs_->ka_miss, 1);
}

// ---- header codec ---------------------------------------------------------

TEST(RelayHeader, PackAndParseTable)
{
    // Each row is used both ways: the address is packed and compared with wire, then wire is
    // parsed and compared with the address. The rows with all bits clear and all bits set cover
    // both ends of the range.
    struct Case {
        const char *ip;
        int port;
        bytes wire;
    } cases[] = {
        {"10.0.0.1", 5060, {0, 0, 0, 1, 0x0A, 0, 0, 1, 0x13, 0xC4}},
        {"0.0.0.0", 0, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"255.255.255.255", 65535, {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"192.168.1.20", 1, {0, 0, 0, 1, 192, 168, 1, 20, 0, 1}},
    };
    for (const auto &c : cases) {
        sockaddr_in a = addr4(c.ip, c.port);
        unsigned char out[10];
        relay_udp_header_pack(out, &a);
        EXPECT_EQ(bytes(out, out + 10), c.wire) << c.ip;
        sockaddr_in back;
        // A header without payload is enough for a data result; the ten bytes are the minimum.
        EXPECT_EQ(relay_udp_header_parse(c.wire.data(), c.wire.size(), &back), RELAY_DGRAM_DATA);
        EXPECT_EQ(back.sin_family, AF_INET);
        EXPECT_EQ(back.sin_addr.s_addr, a.sin_addr.s_addr);
        EXPECT_EQ(back.sin_port, a.sin_port);
    }

    // Only IPv4 is spoken; other address types, fragments and short input
    // are malformed; a second byte other than 0 is the relay's error.
    struct Bad {
        bytes wire;
        // One number carries every outcome: 33 for malformed input, the relay's own code as it
        // came (0xFF gives 255), or a constant for each kind of keep-alive.
        int result;
    } bad[] = {
        {{0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0}, 33},
        {{0, 0, 0, 4, 0, 0, 0, 0, 0, 0}, 33},
        {{0, 0, 2, 1, 0, 0, 0, 0, 0, 0}, 33},
        {{0, 0, 0, 1, 0, 0, 0, 0, 0}, 33},
        {{1, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 33},
        {{0, 0xFF, 0, 1, 0, 0, 0, 0, 0, 0}, 255},
        {{0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0}, RELAY_DGRAM_KA_REQUEST},
        {{0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0}, RELAY_DGRAM_KA_ANSWER},
        {{0xDB, 2, 0, 1, 0, 0, 0, 0, 0, 0}, RELAY_DGRAM_KA_OTHER},
    };
    for (const auto &b : bad)
        EXPECT_EQ(relay_udp_header_parse(b.wire.data(), b.wire.size(), nullptr), b.result);
    // A null pointer is malformed input whatever length comes with it. The null in last place
    // means the caller does not want the address, as in the loop above.
    EXPECT_EQ(relay_udp_header_parse(nullptr, 10, nullptr), 33);
}

} // namespace
