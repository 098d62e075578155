// Gateway addresses, connections and frames.
#include "mgproto.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "gw_clock.h"
#include "log.h"

namespace {

int g_timeout_ms = MG_DEFAULT_TIMEOUT_MS;

void set_timeouts(int fd)
{
    if (g_timeout_ms <= 0)
        return;
    struct timeval tv;
    tv.tv_sec = g_timeout_ms / 1000;
    tv.tv_usec = (g_timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The end of the time allowed for one frame; 0 without a limit.
int64_t frame_deadline() { return g_timeout_ms > 0 ? gw_now_ms() + g_timeout_ms : 0; }

// A peer that trickles bytes still ends at the frame's deadline (each
// receive or send is bounded by the socket's own time limit as well).
bool past(int64_t deadline)
{
    if (deadline && gw_now_ms() > deadline) {
        klog("Error:%s", "time limit");
        return true;
    }
    return false;
}

// Reads exactly n bytes (or drops them when buf is null); 0 or -1.
int read_full(int fd, uint8_t *buf, size_t n, int64_t deadline)
{
    uint8_t sink[256];
    while (n > 0) {
        if (past(deadline))
            return -1;
        uint8_t *dst = buf ? buf : sink;
        size_t want = buf ? n : (n < sizeof sink ? n : sizeof sink);
        ssize_t r = recv(fd, dst, want, MSG_WAITALL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            klog("Error:%s", strerror(errno));
            return -1;
        }
        if (r == 0)
            return -1;
        n -= (size_t)r;
        if (buf)
            buf += r;
    }
    return 0;
}

int send_full(int fd, const uint8_t *p, size_t n, int64_t deadline)
{
    while (n > 0) {
        if (past(deadline))
            return -1;
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            klog("Error:%s", r < 0 ? strerror(errno) : "short send");
            return -1;
        }
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

} // namespace

extern "C" void mgcli_set_timeout(int ms) { g_timeout_ms = ms; }

extern "C" int mgcli_get_timeout(void) { return g_timeout_ms; }

extern "C" int mg_parse_ipv4(const char *text, struct sockaddr_in *out)
{
    if (!text || !out)
        return -1;
    uint32_t parts[4];
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        if (*p < '0' || *p > '9')
            return -1;
        uint32_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (uint32_t)(*p - '0');
            if (v > 255 || ++digits > 3)
                return -1;
            p++;
        }
        parts[i] = v;
        if (i < 3) {
            if (*p != '.')
                return -1;
            p++;
        }
    }
    uint32_t port = MG_DEFAULT_PORT;
    if (*p == ':') {
        p++;
        if (*p < '0' || *p > '9')
            return -1;
        port = 0;
        while (*p >= '0' && *p <= '9') {
            port = (port * 10 + (uint32_t)(*p - '0')) % 65536u;
            p++;
        }
    }
    if (*p != '\0')
        return -1;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
    out->sin_port = htons((uint16_t)port);
    return 0;
}

extern "C" int mg_parse_address(const char *text, mg_address *out)
{
    if (!text || !out)
        return -1;
    memset(out, 0, sizeof *out);
    const char *path = nullptr;
    const char *inet = nullptr;
    if (strncmp(text, "unix:", 5) == 0)
        path = text + 5;
    else if (strncmp(text, "tcp:", 4) == 0)
        inet = text + 4;
    else if (strchr(text, '/'))
        path = text;
    else
        inet = text;
    if (inet) {
        if (mg_parse_ipv4(inet, &out->in) != 0)
            return -1;
        out->family = AF_INET;
        return 0;
    }
    size_t n = strlen(path);
    if (n == 0)
        return -1;
    if (n >= sizeof out->path) {
        klog("path too long: %zu bytes", n);
        return -1;
    }
    memcpy(out->path, path, n + 1);
    out->family = AF_UNIX;
    return 0;
}

extern "C" int unix_connect(const char *path)
{
    if (!path || !*path)
        return -1;
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    size_t n = strlen(path);
    // A cut path would name another socket.
    if (n >= sizeof sun.sun_path) {
        klog("path too long: %zu bytes", n);
        return -1;
    }
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path, n);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        klog("Error:%s", strerror(errno));
        return -1;
    }
    set_timeouts(fd);
    if (connect(fd, (struct sockaddr *)&sun, sizeof sun) != 0) {
        klog("Error:%s", strerror(errno));
        klog("close %d", fd);
        close(fd);
        return -1;
    }
    return fd;
}

extern "C" int tcp_connect(const struct sockaddr_in *addr)
{
    if (!addr)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        klog("Error:%s", strerror(errno));
        return -1;
    }
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 5;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    set_timeouts(fd);
    if (connect(fd, (const struct sockaddr *)addr, sizeof *addr) != 0) {
        klog("Error:%s", strerror(errno));
        klog("close %d", fd);
        close(fd);
        return -1;
    }
    return fd;
}

extern "C" int mgcli_connect(const char *address)
{
    mg_address a;
    if (mg_parse_address(address, &a) != 0)
        return -1;
    return a.family == AF_UNIX ? unix_connect(a.path) : tcp_connect(&a.in);
}

extern "C" int mgcli_send_packet(int fd, const uint8_t *payload, int len)
{
    if (fd < 0 || !payload || len < 1 || len > 65535)
        return -1;
    int64_t deadline = frame_deadline();
    uint8_t head[2] = {(uint8_t)len, (uint8_t)(len >> 8)};
    if (send_full(fd, head, 2, deadline) != 0)
        return -1;
    return send_full(fd, payload, (size_t)len, deadline);
}

extern "C" int mgcli_recv_packet(int fd, uint8_t *buf, int cap)
{
    if (fd < 0 || !buf || cap < 0)
        return -1;
    int64_t deadline = frame_deadline();
    uint8_t head[2];
    if (read_full(fd, head, 2, deadline) != 0)
        return -1;
    int len = head[0] | (head[1] << 8);
    int keep = len < cap ? len : cap;
    if (read_full(fd, buf, (size_t)keep, deadline) != 0)
        return -1;
    if (len > keep && read_full(fd, nullptr, (size_t)(len - keep), deadline) != 0)
        return -1;
    return keep;
}
