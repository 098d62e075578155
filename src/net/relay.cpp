// SOCKS5 relay client (RFC 1928 with RFC 1929 login or the private login),
// relayed datagrams and the relay keep-alive.
#include "relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "gw_clock.h"
#include "gw_random.h"
#include "md5.h"

namespace {

// Runs a SOCKS5 client over one socket record: create it, set the server and login options, then
// bind or connect, which performs the whole handshake in relay_do_cmd. A stream carries the
// handshake and the payload on the same socket, while a datagram socket gets a separate TCP
// control connection. After that the send and receive calls add or strip the relay header for
// datagrams and XOR the payload with the low byte of the session key when encryption is on. The
// keep-alive counts requests without an answer, and the receive path clears that count. Failures
// mostly return -1 with the code in last_error.
void relay_log(const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

void relay_log(const char *func, const char *file, int line, const char *fmt, ...)
{
    fprintf(stderr, "%s:%s:%d: ", func, file, line);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// The error is passed in rather than read from errno, because the printing itself may change
// errno. Callers save it first for the same reason.
void relay_syserr(const char *func, const char *file, int line, int err)
{
    fprintf(stderr, "%s:%s:%d: SYS ERROR: %s\n", func, file, line, strerror(err));
}

} // namespace

// These are macros so that the function, file and line printed are those of the caller.
#define RLOG(...) relay_log(__func__, __FILE__, __LINE__, __VA_ARGS__)
#define RFAILED() fprintf(stderr, "%s:%s:%d: FAILED\n", __func__, __FILE__, __LINE__)
#define RCHECKPOINT() fprintf(stderr, "%s:%s:%d: CHECK POINT\n", __func__, __FILE__, __LINE__)
#define RSYSERR(err) relay_syserr(__func__, __FILE__, __LINE__, (err))

namespace {

// Request and answer differ in the second byte, 0 or 1. The first byte is what tells them from a
// relayed datagram, which starts with 0.
const unsigned char kKeepaliveRequest[RELAY_KEEPALIVE_LEN] = {RELAY_METHOD_PRIVATE, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const unsigned char kKeepaliveAnswer[RELAY_KEEPALIVE_LEN] = {RELAY_METHOD_PRIVATE, 1, 0, 1, 0, 0, 0, 0, 0, 0};

// The largest datagram a UDP socket can carry.
const size_t kMaxDatagram = 65535;

// Returning -1 lets callers write the failure as one return statement. The code may be an errno
// value, a RELAY_ERR_ value or the reply code of the server.
int fail(relay_sock *rs, int err)
{
    rs->last_error = err;
    return -1;
}

// Time left until deadline in ms for poll; -1 without a limit.
int time_left(int timeout, int64_t deadline)
{
    // The timeout is in seconds and serves here just to tell whether there is a limit. The
    // deadline is in milliseconds.
    if (timeout <= 0)
        return -1;
    int64_t left = deadline - gw_now_ms();
    if (left < 0)
        return 0;
    // poll takes an int, so a longer wait is capped instead of wrapping to a negative number,
    // which would mean no limit.
    return left > 0x7fffffff ? 0x7fffffff : (int)left;
}

// Waits until fd is ready for events or the deadline passes.
// 0 ready, else an error code (110 on time-out).
int wait_ready(int fd, short events, int timeout, int64_t deadline)
{
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, time_left(timeout, deadline));
        if (r < 0) {
            // The next round computes the remaining time afresh, so repeated signals do not
            // lengthen the wait.
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (r == 0)
            return RELAY_ERR_TIMEOUT;
        if (p.revents & (POLLERR | POLLNVAL)) {
            if (p.revents & POLLNVAL)
                return EBADF;
            // The pending socket error says more than the poll flag. When there is none, the
            // descriptor counts as ready and the following send or receive reports the trouble. A
            // hang-up is not treated as an error, since unread data may remain.
            int err = 0;
            socklen_t el = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err != 0)
                return err;
        }
        return 0;
    }
}

// Moves all n bytes within the timeout, move(done) handing on those from
// done on whenever fd is ready for events. 0, or an error code.
template <typename Move> int move_all(int fd, short events, size_t n, int timeout, Move move)
{
    // Seconds become milliseconds in 64 bits: a timeout of 5 ends 5000 ms from now. With 0 or less
    // the deadline is computed but not looked at.
    int64_t deadline = gw_now_ms() + (int64_t)timeout * 1000;
    size_t done = 0;
    while (done < n) {
        // poll reports a ready descriptor even with no time left, so without this check a peer
        // sending one byte at a time could stretch the transfer far beyond its limit.
        if (timeout > 0 && gw_now_ms() > deadline)
            return RELAY_ERR_TIMEOUT;
        int err = wait_ready(fd, events, timeout, deadline);
        if (err)
            return err;
        ssize_t r = move(done);
        if (r < 0) {
            // Readiness is a hint, and the call may still find nothing to do. Going round again
            // waits for the rest of the time.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return errno;
        }
        // For a receive this is the end of the stream before all n bytes came.
        if (r == 0)
            return RELAY_ERR_CLOSED;
        done += (size_t)r;
    }
    return 0;
}

// Sends all n bytes within the timeout. 0, or an error code.
int relay_sendn(int fd, const void *buf, size_t n, int timeout)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    // MSG_DONTWAIT keeps a blocking socket from waiting inside send past the deadline, and
    // MSG_NOSIGNAL turns a closed peer into an error code instead of SIGPIPE.
    return move_all(fd, POLLOUT, n, timeout,
                    [&](size_t done) { return send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

// Receives exactly n bytes within the timeout. 0, or an error code.
int relay_recvn(int fd, void *buf, size_t n, int timeout)
{
    unsigned char *p = static_cast<unsigned char *>(buf);
    // Asking for no more than the missing bytes leaves whatever follows in the stream for the next
    // read.
    return move_all(fd, POLLIN, n, timeout, [&](size_t done) { return recv(fd, p + done, n - done, MSG_DONTWAIT); });
}

// Connects fd to the server within timeout seconds. 0, or an error code.
int relay_connect_timeout(int fd, const struct sockaddr_in *server, int timeout)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &server->sin_addr, ip, sizeof ip);
    RLOG("%s:%d\n", ip, ntohs(server->sin_port));
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        int err = errno;
        RSYSERR(err);
        return err;
    }
    // connect can be given a time limit only when it returns at once, so the socket is made
    // non-blocking for this call.
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        RSYSERR(err);
        return err;
    }
    int result = 0;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(server), sizeof *server) != 0) {
        // Errors are kept in result instead of being returned, so that the code at the end still
        // restores the socket's mode.
        if (errno != EINPROGRESS) {
            result = errno;
            RSYSERR(result);
        } else {
            int64_t deadline = gw_now_ms() + (int64_t)timeout * 1000;
            for (;;) {
                // Plain writability means the connection is made, and result stays 0. Any of the
                // other flags leads to the SO_ERROR check.
                struct pollfd p = {fd, POLLIN | POLLOUT, 0};
                int r = poll(&p, 1, time_left(timeout, deadline));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0) {
                    result = errno;
                    RSYSERR(result);
                } else if (r == 0) {
                    RFAILED();
                    result = RELAY_ERR_TIMEOUT;
                } else if (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
                    int err = 0;
                    socklen_t el = sizeof err;
                    // Readable may also mean that the server has already sent something. SO_ERROR
                    // is then 0 and the connect still counts as successful.
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0)
                        err = errno;
                    RLOG("socket error %s\n", strerror(err));
                    result = err;
                }
                break;
            }
        }
    }
    // Whatever the outcome, the socket goes back to the mode it had.
    if (!(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return result;
}

// Both texts: RFC 1929 request into the scratch area. Its length, or -1.
int build_userpass(relay_sock *rs)
{
    if (!rs->user) {
        RLOG("user name missing\n");
        return -1;
    }
    if (!rs->passwd) {
        RLOG("password missing\n");
        return -1;
    }
    size_t ul = strlen(rs->user), pl = strlen(rs->passwd);
    // Each length travels in one byte, hence the limit of 255. The 3 stands for the version and
    // the two length bytes: user "bob" with a password of 6 characters takes 3 + 3 + 6 = 12 bytes.
    if (ul > 255 || pl > 255 || 3 + ul + pl > sizeof rs->scratch) {
        RFAILED();
        return -1;
    }
    unsigned char *p = rs->scratch;
    *p++ = 0x01;
    *p++ = (unsigned char)ul;
    memcpy(p, rs->user, ul);
    p += ul;
    *p++ = (unsigned char)pl;
    memcpy(p, rs->passwd, pl);
    return (int)(3 + ul + pl);
}

} // namespace

extern "C" {

// Private login request: [1, ULEN, user, K big-endian, MD5(user K password)].
// Its length, or -1. The password itself never leaves the device.
int relay_tev_auth(relay_sock *rs, unsigned char *out, size_t room)
{
    RLOG("using the new encrypt method\n");
    if (!rs->user) {
        RLOG("user name missing\n");
        return -1;
    }
    if (!rs->passwd) {
        RLOG("password missing\n");
        return -1;
    }
    size_t ul = strlen(rs->user), pl = strlen(rs->passwd);
    // The 22 bytes beside the name are 2 for version and length, 4 for K and 16 for the digest, so
    // "alice" gives 27.
    if (ul > 255 || pl > 255 || ul + 22 > room) {
        RFAILED();
        return -1;
    }
    // The low byte scrambles payloads, so it must not be 0.
    uint32_t k;
    do
        k = gw_random_u32();
    while ((k & 0xff) == 0);
    // The digest below must cover the same four bytes in the same order as they are sent, so both
    // use kb. The low byte of K is the last of them.
    unsigned char kb[4] = {(unsigned char)(k >> 24), (unsigned char)(k >> 16), (unsigned char)(k >> 8),
                           (unsigned char)k};
    unsigned char *p = out;
    *p++ = 0x01;
    *p++ = (unsigned char)ul;
    memcpy(p, rs->user, ul);
    p += ul;
    memcpy(p, kb, 4);
    p += 4;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, rs->user, ul);
    MD5Update(&ctx, kb, 4);
    MD5Update(&ctx, rs->passwd, pl);
    MD5Final(p, &ctx);
    // From here on the payload calls scramble with this key. Both fields are set before the server
    // has accepted the login, and they stay set if it refuses.
    rs->session_key = k;
    rs->encrypt = 1;
    return (int)(ul + 22);
}

relay_sock *relay_socket(int family, int type, int protocol)
{
    if (family != AF_INET)
        return nullptr;
    relay_sock *rs = static_cast<relay_sock *>(calloc(1, sizeof(relay_sock)));
    if (!rs)
        return nullptr;
    rs->sock = socket(family, type | SOCK_CLOEXEC, protocol);
    if (rs->sock < 0) {
        free(rs);
        return nullptr;
    }
    rs->family = family;
    rs->type = type;
    rs->protocol = protocol;
    // calloc left 0 here, which is a valid descriptor that _relay_close would close. -1 marks that
    // there is no control connection yet.
    rs->ctrl_sock = -1;
    rs->timeout = RELAY_DEFAULT_TIMEOUT;
    rs->state = RELAY_STATE_NEW;
    return rs;
}

int relay_setopt(relay_sock *rs, int option, const void *value)
{
    if (!rs)
        return -1;
    switch (option) {
    case RELAY_OPT_TIMEOUT:
    case RELAY_OPT_2:
    case RELAY_OPT_ENCRYPT: {
        if (!value)
            return fail(rs, RELAY_ERR_INVAL);
        int v;
        // The value comes as an untyped pointer with no promise of alignment, so it is copied
        // rather than dereferenced.
        memcpy(&v, value, sizeof v);
        if (option == RELAY_OPT_TIMEOUT)
            rs->timeout = v;
        else if (option == RELAY_OPT_2)
            rs->opt2 = v;
        else
            rs->encrypt = v;
        break;
    }
    case RELAY_OPT_SERVER: {
        if (!value)
            return fail(rs, RELAY_ERR_INVAL);
        struct sockaddr_in sa;
        memcpy(&sa, value, sizeof sa);
        if (sa.sin_family != AF_INET)
            return fail(rs, RELAY_ERR_INVAL);
        rs->server_addr = sa;
        break;
    }
    case RELAY_OPT_USER:
    case RELAY_OPT_PASSWD: {
        char *copy = nullptr;
        if (value) {
            // The copy is made before the old text is released. Out of memory thus keeps the old
            // value, and passing the currently stored string works. A null value clears the
            // option.
            copy = strdup(static_cast<const char *>(value));
            if (!copy)
                return fail(rs, ENOMEM);
        }
        char **slot = option == RELAY_OPT_USER ? &rs->user : &rs->passwd;
        if (*slot) {
            // No copy of a password stays behind in freed memory.
            memset(*slot, 0, strlen(*slot));
            free(*slot);
        }
        *slot = copy;
        break;
    }
    default:
        return fail(rs, RELAY_ERR_INVAL);
    }
    rs->last_error = 0;
    return 0;
}

int relay_bind(relay_sock *rs, struct sockaddr *addr, socklen_t len)
{
    RCHECKPOINT();
    if (!addr || len < (socklen_t)sizeof(struct sockaddr_in) || addr->sa_family != AF_INET) {
        RFAILED();
        return fail(rs, RELAY_ERR_INVAL);
    }
    struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(addr);
    if (sin->sin_addr.s_addr != htonl(INADDR_ANY) && sin->sin_addr.s_addr != rs->server_addr.sin_addr.s_addr) {
        RFAILED();
        return fail(rs, RELAY_ERR_INVAL);
    }
    if (rs->type == SOCK_STREAM) {
        rs->cmd = RELAY_CMD_BIND;
    } else if (rs->type == SOCK_DGRAM) {
        rs->cmd = RELAY_CMD_UDP_ASSOCIATE;
        if (sin->sin_port == 0) {
            // The chosen port is written back into the caller's addr. Low numbers are moved up, so
            // 80 becomes 1104, and the result is never 0.
            uint32_t port = gw_random_u32() & 0xffff;
            if (port < 1024)
                port += 1024;
            sin->sin_port = htons((uint16_t)port);
        }
    } else {
        RFAILED();
        return fail(rs, RELAY_ERR_INVAL);
    }
    return relay_do_cmd(rs, addr, len);
}

int relay_connect(relay_sock *rs, const struct sockaddr *addr, socklen_t len)
{
    if (rs->type != SOCK_STREAM || !addr || addr->sa_family != AF_INET || len < (socklen_t)sizeof(struct sockaddr_in))
        return fail(rs, RELAY_ERR_INVAL);
    rs->cmd = RELAY_CMD_CONNECT;
    return relay_do_cmd(rs, addr, len);
}

int relay_listen(relay_sock *rs, int backlog)
{
    (void)backlog;
    // The bind command already opened the port on the server, so this step needs no exchange. It
    // just marks the socket, after which relay_send and relay_recv refuse to work on it.
    if (rs->state != RELAY_STATE_ESTABLISHED || rs->type != SOCK_STREAM) {
        RFAILED();
        return fail(rs, RELAY_ERR_INVAL);
    }
    rs->listening = 1;
    return 0;
}

int relay_do_cmd(relay_sock *rs, const struct sockaddr *addr, socklen_t len)
{
    if (!addr || addr->sa_family != AF_INET || len < (socklen_t)sizeof(struct sockaddr_in)) {
        RFAILED();
        return fail(rs, RELAY_ERR_INVAL);
    }
    if (rs->type != SOCK_STREAM && rs->type != SOCK_DGRAM) {
        RFAILED();
        return fail(rs, RELAY_ERR_INVAL);
    }
    struct sockaddr_in dst;
    // addr is const and may be unaligned, while dst may still receive a port chosen below.
    memcpy(&dst, addr, sizeof dst);

    int ctl;
    if (rs->type == SOCK_DGRAM) {
        struct sockaddr_in local;
        memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        // The local UDP port must equal the one named in the command, because that is how SOCKS5
        // tells the server where the client's datagrams come from.
        if (dst.sin_port != 0) {
            local.sin_port = dst.sin_port;
            if (bind(rs->sock, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
                int err = errno;
                RSYSERR(err);
                return fail(rs, err);
            }
        } else {
            int err = 0;
            bool bound = false;
            // A random port may be taken, so up to ten are tried and err keeps the reason of the
            // last failure. Ports up to 4999 are shifted, 300 becoming 5300, which keeps the range
            // at 5000 to 65535.
            for (int i = 0; i < 10 && !bound; i++) {
                uint32_t port = gw_random_u32() & 0xffff;
                if (port <= 4999)
                    port += 5000;
                local.sin_port = htons((uint16_t)port);
                if (bind(rs->sock, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0)
                    bound = true;
                else
                    err = errno;
            }
            if (!bound) {
                RFAILED();
                return fail(rs, err);
            }
            // The command sent later must name the port that was really bound.
            dst.sin_port = local.sin_port;
        }
        // A repeated command replaces the control connection, and the old one would leak without
        // this close.
        if (rs->ctrl_sock >= 0)
            close(rs->ctrl_sock);
        // SOCKS5 ends a UDP association when its TCP connection ends, so this socket stays open
        // until the record is closed.
        rs->ctrl_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rs->ctrl_sock < 0) {
            int err = errno;
            RSYSERR(err);
            return fail(rs, err);
        }
        ctl = rs->ctrl_sock;
    } else {
        ctl = rs->sock;
    }

    // Without a positive timeout the plain connect is used, which waits as long as the system
    // does.
    if (rs->timeout > 0) {
        int err = relay_connect_timeout(ctl, &rs->server_addr, rs->timeout);
        if (err) {
            RFAILED();
            return fail(rs, err);
        }
    } else if (connect(ctl, reinterpret_cast<struct sockaddr *>(&rs->server_addr), sizeof rs->server_addr) != 0) {
        int err = errno;
        RFAILED();
        return fail(rs, err);
    }

    // Greeting.
    int err;
    // The greeting is the version, the number of methods and the methods themselves. The private
    // login is offered only when encryption was asked for, and the simple one is always offered
    // beside it.
    if (rs->encrypt) {
        RLOG("the new encrypt method enabled\n");
        static const unsigned char greet[4] = {0x05, 0x02, RELAY_METHOD_PRIVATE, RELAY_METHOD_USERPASS};
        err = relay_sendn(ctl, greet, sizeof greet, rs->timeout);
    } else {
        static const unsigned char greet[3] = {0x05, 0x01, RELAY_METHOD_USERPASS};
        err = relay_sendn(ctl, greet, sizeof greet, rs->timeout);
    }
    if (err) {
        RFAILED();
        return fail(rs, err);
    }
    unsigned char reply[10];
    if ((err = relay_recvn(ctl, reply, 2, rs->timeout)) != 0) {
        RFAILED();
        return fail(rs, err);
    }

    // Login.
    int n = -1;
    switch (reply[1]) {
    case RELAY_METHOD_NONE:
        // The server wants no login, so both the sending and the two-byte answer are skipped.
        n = 0;
        break;
    case RELAY_METHOD_USERPASS:
        RLOG("using the simple auth method\n");
        n = build_userpass(rs);
        break;
    case RELAY_METHOD_PRIVATE:
        RLOG("using the tev encrypt auth method\n");
        n = relay_tev_auth(rs, rs->scratch, sizeof rs->scratch);
        break;
    default:
        break;
    }
    // This covers a method we did not offer as well as a missing or overlong user name or
    // password. In each case no login message has been sent.
    if (n < 0) {
        RFAILED();
        return fail(rs, RELAY_ERR_AUTH);
    }
    if (n > 0) {
        err = relay_sendn(ctl, rs->scratch, (size_t)n, rs->timeout);
        // The login message holds the password or its digest.
        memset(rs->scratch, 0, (size_t)n);
        if (err) {
            RFAILED();
            return fail(rs, err);
        }
        // The login answer is two bytes, and a second byte of 0 means accepted.
        if ((err = relay_recvn(ctl, reply, 2, rs->timeout)) != 0) {
            RFAILED();
            return fail(rs, err);
        }
        if (reply[1] != 0) {
            RFAILED();
            return fail(rs, RELAY_ERR_AUTH);
        }
    }

    // Command.
    unsigned char *c = rs->scratch;
    // The request is 10 bytes: version, command, a reserved 0, address type 1 for IPv4, then
    // address and port. The last two are already in network order and are copied as they are.
    c[0] = 0x05;
    c[1] = (unsigned char)rs->cmd;
    c[2] = 0x00;
    c[3] = 0x01;
    memcpy(c + 4, &dst.sin_addr.s_addr, 4);
    memcpy(c + 8, &dst.sin_port, 2);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &dst.sin_addr, ip, sizeof ip);
    RLOG("cmd=%d %s:%d\n", rs->cmd, ip, ntohs(dst.sin_port));
    if ((err = relay_sendn(ctl, c, 10, rs->timeout)) != 0) {
        RFAILED();
        return fail(rs, err);
    }
    if ((err = relay_recvn(ctl, reply, 10, rs->timeout)) != 0) {
        RFAILED();
        RLOG("recvn error: %s\n", strerror(err));
        return fail(rs, err);
    }
    if (reply[1] != 0) {
        RFAILED();
        // The reply code itself becomes last_error, so a caller may find a small SOCKS number
        // there instead of an errno value.
        return fail(rs, reply[1]);
    }
    // Only an IPv4 reply is 10 bytes long; any other would leave the rest of
    // the reply in the stream and a wrong relay address.
    if (reply[3] != 0x01) {
        RFAILED();
        return fail(rs, RELAY_ERR_PROTO);
    }

    struct sockaddr_in bound;
    memset(&bound, 0, sizeof bound);
    bound.sin_family = AF_INET;
    memcpy(&bound.sin_addr.s_addr, reply + 4, 4);
    memcpy(&bound.sin_port, reply + 8, 2);
    const unsigned char *b = reply + 4;
    // The state has to change before relay_keepalive is called below, since that function refuses
    // any other state.
    rs->state = RELAY_STATE_ESTABLISHED;
    if (rs->type == SOCK_STREAM) {
        rs->pub_addr = bound;
        RLOG("tcp bind succeed: %d.%d.%d.%d:%d\n", b[0], b[1], b[2], b[3], ntohs(bound.sin_port));
    } else {
        // 0.0.0.0 stands for the server's own address.
        if (bound.sin_addr.s_addr == htonl(INADDR_ANY))
            bound.sin_addr = rs->server_addr.sin_addr;
        // Every relayed datagram and UDP keep-alive goes to this address from now on, and
        // relay_recvfrom accepts datagrams from its host.
        rs->udp_addr = bound;
        struct sockaddr_in local;
        socklen_t ll = sizeof local;
        memset(&local, 0, sizeof local);
        // The system is asked which port the socket really has. If that fails, the port named in
        // the command stands in for it.
        if (getsockname(rs->sock, reinterpret_cast<struct sockaddr *>(&local), &ll) != 0)
            local.sin_port = dst.sin_port;
        memset(&rs->pub_addr, 0, sizeof rs->pub_addr);
        rs->pub_addr.sin_family = AF_INET;
        // What relay_getsockname later reports for a datagram socket is the server's address with
        // our local port, not the relay port stored in udp_addr.
        rs->pub_addr.sin_addr = rs->server_addr.sin_addr;
        rs->pub_addr.sin_port = local.sin_port;
        RLOG("udp bind succeed: %d.%d.%d.%d:%d/%d\n", b[0], b[1], b[2], b[3], ntohs(local.sin_port),
             ntohs(bound.sin_port));
        // The first keep-alive goes out at once, and it already counts as one request waiting for
        // an answer. Its result does not change the outcome of the command.
        relay_keepalive(rs);
    }
    RLOG("bind socket %d\n", rs->sock);
    return 0;
}

int relay_getsockname(relay_sock *rs, struct sockaddr *addr, socklen_t *len)
{
    // *len must hold the size of the buffer on entry and receives the size of the address written.
    if (!(rs->listening || rs->state == RELAY_STATE_ESTABLISHED) || !addr || !len ||
        *len < (socklen_t)sizeof(struct sockaddr_in))
        return fail(rs, RELAY_ERR_INVAL);
    memcpy(addr, &rs->pub_addr, sizeof rs->pub_addr);
    *len = sizeof rs->pub_addr;
    return 0;
}

int relay_socket_no(relay_sock *rs) { return rs->sock; }
int relay_get_sock(relay_sock *rs) { return rs->sock; }
// The previous descriptor is not closed here, so the caller has to deal with it. The new one will
// be closed by _relay_close.
void relay_set_sock(relay_sock *rs, int sock) { rs->sock = sock; }
int relay_get_state(relay_sock *rs) { return rs->state; }
int relay_get_last_error(relay_sock *rs) { return rs->last_error; }

ssize_t relay_send(relay_sock *rs, const void *buf, size_t len, int flags)
{
    if (rs->type != SOCK_STREAM || rs->state != RELAY_STATE_ESTABLISHED || rs->listening)
        return fail(rs, RELAY_ERR_STATE);
    flags |= MSG_NOSIGNAL;
    // Unscrambled data goes straight from the caller's buffer, which avoids the copy through
    // scratch.
    if (!rs->encrypt) {
        ssize_t r = send(rs->sock, buf, len, flags);
        if (r < 0)
            return fail(rs, errno);
        return r;
    }
    const unsigned char *in = static_cast<const unsigned char *>(buf);
    unsigned char x = (unsigned char)rs->session_key;
    size_t total = 0;
    while (total < len) {
        // The caller's buffer is const, so the data is scrambled in pieces in scratch, each no
        // larger than that array.
        size_t piece = len - total < sizeof rs->scratch ? len - total : sizeof rs->scratch;
        for (size_t i = 0; i < piece; i++)
            rs->scratch[i] = in[total + i] ^ x;
        ssize_t r = send(rs->sock, rs->scratch, piece, flags);
        if (r < 0)
            return fail(rs, errno);
        total += (size_t)r;
        // A short send means the socket takes no more for now. The count tells the caller where to
        // go on, and since every byte is XORed with the same value, resuming at any offset works.
        if ((size_t)r < piece)
            break;
    }
    return (ssize_t)total;
}

ssize_t relay_recv(relay_sock *rs, void *buf, size_t len, int flags)
{
    if (rs->state != RELAY_STATE_ESTABLISHED || rs->listening)
        return fail(rs, RELAY_ERR_STATE);
    // Datagrams need their header checked and removed, so they take the other path, with the
    // sender's address left out.
    if (rs->type == SOCK_DGRAM)
        return relay_recvfrom(rs, buf, len, flags, nullptr, nullptr);
    ssize_t r = recv(rs->sock, buf, len, flags);
    if (r < 0)
        return fail(rs, errno);
    if (rs->encrypt) {
        unsigned char *p = static_cast<unsigned char *>(buf);
        unsigned char x = (unsigned char)rs->session_key;
        // XOR with the same byte undoes the scrambling. At the end of the stream r is 0, so the
        // loop does not run and 0 is returned.
        for (ssize_t i = 0; i < r; i++)
            p[i] ^= x;
    }
    return r;
}

void _relay_close(relay_sock *rs)
{
    if (!rs)
        return;
    // Descriptor 0 is a valid socket when standard input was closed.
    if (rs->sock >= 0)
        close(rs->sock);
    if (rs->ctrl_sock >= 0)
        close(rs->ctrl_sock);
    // With -1 in both fields a second call closes nothing, so relay_close may follow an earlier
    // _relay_close.
    rs->sock = -1;
    rs->ctrl_sock = -1;
}

void relay_close(relay_sock *rs)
{
    if (!rs)
        return;
    // The descriptors go first, while the record still holds them. rs itself is freed below and
    // must not be used afterwards.
    _relay_close(rs);
    free(rs->user);
    if (rs->passwd) {
        memset(rs->passwd, 0, strlen(rs->passwd));
        free(rs->passwd);
    }
    memset(rs, 0, sizeof *rs);
    free(rs);
}

void relay_udp_header_pack(unsigned char out[RELAY_UDP_HEADER_LEN], const struct sockaddr_in *dest)
{
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = 0x01;
    memcpy(out + 4, &dest->sin_addr.s_addr, 4);
    memcpy(out + 8, &dest->sin_port, 2);
}

int relay_udp_header_parse(const unsigned char *p, size_t len, struct sockaddr_in *src)
{
    if (!p || len < RELAY_UDP_HEADER_LEN)
        return RELAY_ERR_BADDGRAM;
    // Keep-alives are recognised before the header is checked, because their first byte is not the
    // 0 that a relayed datagram must have.
    if (p[0] == RELAY_METHOD_PRIVATE) {
        if (p[1] == 0)
            return RELAY_DGRAM_KA_REQUEST;
        if (p[1] == 1)
            return RELAY_DGRAM_KA_ANSWER;
        return RELAY_DGRAM_KA_OTHER;
    }
    if (p[0] != 0)
        return RELAY_ERR_BADDGRAM;
    if (p[1] != 0)
        return p[1];
    // Fragments are not reassembled, so a fragment number other than 0 is refused, as is any
    // address type but IPv4.
    if (p[2] != 0 || p[3] != 0x01)
        return RELAY_ERR_BADDGRAM;
    if (src) {
        memset(src, 0, sizeof *src);
        src->sin_family = AF_INET;
        memcpy(&src->sin_addr.s_addr, p + 4, 4);
        memcpy(&src->sin_port, p + 8, 2);
    }
    return RELAY_DGRAM_DATA;
}

ssize_t relay_sendto(relay_sock *rs, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                     socklen_t dest_len)
{
    if (rs->type != SOCK_DGRAM || rs->state != RELAY_STATE_ESTABLISHED) {
        RFAILED();
        return fail(rs, RELAY_ERR_STATE);
    }
    if (!dest || dest->sa_family != AF_INET || dest_len < (socklen_t)sizeof(struct sockaddr_in)) {
        RFAILED();
        return fail(rs, RELAY_ERR_INVAL);
    }
    // The header shares the datagram with the payload, so its length is taken off the limit before
    // anything is allocated.
    if (len > kMaxDatagram - RELAY_UDP_HEADER_LEN || (len > 0 && !buf)) {
        RFAILED();
        return fail(rs, EMSGSIZE);
    }
    struct sockaddr_in to;
    memcpy(&to, dest, sizeof to);
    std::vector<unsigned char> out(len + RELAY_UDP_HEADER_LEN);
    relay_udp_header_pack(out.data(), &to);
    if (len)
        memcpy(out.data() + RELAY_UDP_HEADER_LEN, buf, len);
    if (rs->encrypt) {
        unsigned char x = (unsigned char)rs->session_key;
        // Scrambling starts behind the header, so the destination stays readable.
        for (size_t i = RELAY_UDP_HEADER_LEN; i < out.size(); i++)
            out[i] ^= x;
    }
    ssize_t r = sendto(rs->sock, out.data(), out.size(), flags, reinterpret_cast<struct sockaddr *>(&rs->udp_addr),
                       sizeof rs->udp_addr);
    if (r < 0) {
        int err = errno;
        RSYSERR(err);
        return fail(rs, err);
    }
    // The caller counts its own bytes, so the header is taken off again and an empty payload gives
    // 0.
    return r - RELAY_UDP_HEADER_LEN;
}

ssize_t relay_recvfrom(relay_sock *rs, void *buf, size_t size, int flags, struct sockaddr *src, socklen_t *src_len)
{
    if (src && (!src_len || *src_len < (socklen_t)sizeof(struct sockaddr_in))) {
        RFAILED();
        return fail(rs, RELAY_ERR_INVAL);
    }
    if (rs->type != SOCK_DGRAM || rs->state != RELAY_STATE_ESTABLISHED) {
        RFAILED();
        return fail(rs, RELAY_ERR_STATE);
    }
    unsigned char hdr[RELAY_UDP_HEADER_LEN];
    // The header lands in hdr and the payload directly in the caller's buffer, which saves a
    // second copy. A null buf receives nothing but still lets keep-alives be handled.
    struct iovec iov[2] = {{hdr, sizeof hdr}, {buf, buf ? size : 0}};
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t r = recvmsg(rs->sock, &msg, flags);
    if (r < 0) {
        int err = errno;
        RSYSERR(err);
        return fail(rs, err);
    }
    // Only the relay speaks on this socket; anything else is dropped like a
    // keep-alive, so that nobody can inject datagrams or answer keep-alives.
    if (from.sin_family != AF_INET || (from.sin_addr.s_addr != rs->udp_addr.sin_addr.s_addr &&
                                       from.sin_addr.s_addr != rs->server_addr.sin_addr.s_addr))
        return fail(rs, RELAY_ERR_KEEPALIVE);
    struct sockaddr_in sender;
    // A datagram shorter than the header is refused by the length check inside. sender becomes the
    // original source named in the header, while from is the relay that delivered it.
    int kind = relay_udp_header_parse(hdr, (size_t)r, &sender);
    switch (kind) {
    case RELAY_DGRAM_DATA:
        break;
    case RELAY_DGRAM_KA_REQUEST:
        if (relay_keepalive_ack(rs) != 0) {
            // relay_keepalive_ack leaves its error in errno, which has to be saved before the
            // logging below can change it.
            int err = errno;
            RFAILED();
            return fail(rs, err);
        }
        // The caller gets -1 although nothing is broken: this code means that a datagram was used
        // up here and there is no payload to return.
        return fail(rs, RELAY_ERR_KEEPALIVE);
    case RELAY_DGRAM_KA_ANSWER:
        // This clears the count that relay_keepalive raises, so the socket must be read regularly
        // for the relay to be seen as alive.
        rs->ka_miss = 0;
        return fail(rs, RELAY_ERR_KEEPALIVE);
    case RELAY_DGRAM_KA_OTHER:
        return fail(rs, RELAY_ERR_KEEPALIVE);
    default:
        RFAILED();
        return fail(rs, kind);
    }
    if (src) {
        memcpy(src, &sender, sizeof sender);
        *src_len = sizeof sender;
    }
    // Accepted data has at least a full header, so this cannot go below 0. For example, 182 bytes
    // received with a 10-byte header leave 172.
    size_t n = (size_t)r - RELAY_UDP_HEADER_LEN;
    // MSG_TRUNC reports the whole length; only what fitted is ours.
    if (n > (buf ? size : 0))
        n = buf ? size : 0;
    if (rs->encrypt && n) {
        unsigned char *p = static_cast<unsigned char *>(buf);
        unsigned char x = (unsigned char)rs->session_key;
        for (size_t i = 0; i < n; i++)
            p[i] ^= x;
    }
    return (ssize_t)n;
}

int relay_keepalive_ack(relay_sock *rs)
{
    RLOG("sock=%d(udp)\n", rs->sock);
    if (sendto(rs->sock, kKeepaliveAnswer, sizeof kKeepaliveAnswer, 0,
               reinterpret_cast<struct sockaddr *>(&rs->udp_addr), sizeof rs->udp_addr) < 0) {
        int err = errno;
        RSYSERR(err);
        // The logging may have changed errno, and relay_recvfrom reads it after this returns.
        errno = err;
        return -1;
    }
    return 0;
}

int relay_keepalive(relay_sock *rs)
{
    if (rs->state != RELAY_STATE_ESTABLISHED)
        return fail(rs, RELAY_ERR_STATE);
    if (rs->type == SOCK_DGRAM && rs->ctrl_sock >= 0) {
        RLOG("sock=%d(udp)\n", rs->sock);
        // Bounded: a chatty server cannot hold the loop.
        for (int i = 0; i < 64; i++) {
            // A keep-alive may arrive in pieces, so the bytes collect in ctrl_pending and the
            // count survives between calls. If 6 of 10 bytes come now, the message is handled once
            // the other 4 have arrived.
            ssize_t r = recv(rs->ctrl_sock, rs->ctrl_pending + rs->ctrl_pending_len,
                             sizeof rs->ctrl_pending - (size_t)rs->ctrl_pending_len, MSG_DONTWAIT);
            if (r <= 0)
                break;
            rs->ctrl_pending_len += (int)r;
            if (rs->ctrl_pending_len < RELAY_KEEPALIVE_LEN)
                continue;
            // The count is reset before the message is looked at, so the next read starts a fresh
            // one whichever branch follows. m stays intact until then.
            rs->ctrl_pending_len = 0;
            unsigned char *m = rs->ctrl_pending;
            if (m[0] != RELAY_METHOD_PRIVATE)
                continue;
            if (m[1] == 0) {
                // The request is turned into its answer in place by changing one byte and is sent
                // back as it came otherwise.
                m[1] = 1;
                if (send(rs->ctrl_sock, m, RELAY_KEEPALIVE_LEN, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    int err = errno;
                    RFAILED();
                    return fail(rs, err);
                }
            } else if (m[1] == 1) {
                rs->ka_miss = 0;
            }
        }
        // The control connection gets its own request beside the one on the UDP socket, so a
        // failure here is reported at once.
        if (send(rs->ctrl_sock, kKeepaliveRequest, sizeof kKeepaliveRequest, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            int err = errno;
            RSYSERR(err);
            return fail(rs, err);
        }
    }
    ssize_t r;
    if (rs->type == SOCK_DGRAM)
        r = sendto(rs->sock, kKeepaliveRequest, sizeof kKeepaliveRequest, 0,
                   reinterpret_cast<struct sockaddr *>(&rs->udp_addr), sizeof rs->udp_addr);
    else
        r = send(rs->sock, kKeepaliveRequest, sizeof kKeepaliveRequest, MSG_NOSIGNAL);
    if (r < 0) {
        int err = errno;
        RSYSERR(err);
        return fail(rs, err);
    }
    // Each call adds one until an answer clears the count. Once it stands at the limit the call
    // returns -1 without touching last_error, which tells the caller that the relay has stopped
    // answering.
    if (rs->ka_miss < RELAY_KEEPALIVE_MAX_MISS) {
        rs->ka_miss++;
        return 0;
    }
    return -1;
}

} // extern "C"
