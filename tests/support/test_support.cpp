#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gw_paths.h"

GwRoot::GwRoot()
{
    char tmpl[] = "/tmp/gwt.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    dir_ = d;
    const char *old = getenv("GW_ROOT");
    if (old) {
        had_old_ = true;
        old_ = old;
    }
    setenv("GW_ROOT", dir_.c_str(), 1);
    gw_paths_reset();
    mkdir("/tmp");
    mkdir("/etc");
    mkdir("/dev");
}

GwRoot::~GwRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (had_old_)
        setenv("GW_ROOT", old_.c_str(), 1);
    else
        unsetenv("GW_ROOT");
    gw_paths_reset();
}

std::string GwRoot::mkdir(const std::string &rel) const
{
    std::string path = dir_;
    size_t pos = 0;
    while (pos < rel.size()) {
        size_t next = rel.find('/', pos + 1);
        if (next == std::string::npos)
            next = rel.size();
        path = dir_ + rel.substr(0, next);
        ::mkdir(path.c_str(), 0755);
        pos = next;
    }
    return dir_ + rel;
}

std::string GwRoot::write(const std::string &rel, const std::string &content) const
{
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos && slash > 0)
        mkdir(rel.substr(0, slash));
    std::string path = dir_ + rel;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string GwRoot::read(const std::string &rel) const
{
    std::ifstream in(dir_ + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool gw_require_peers()
{
    const char *v = getenv("GW_REQUIRE_PEERS");
    return v && strcmp(v, "1") == 0;
}

UdpPeer::UdpPeer(const char *ip)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, ip ? ip : "127.0.0.1", &sin.sin_addr);
    bind(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<struct sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
}

UdpPeer::~UdpPeer()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string UdpPeer::recv(int ms)
{
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    char buf[65536];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
    if (n < 0)
        return "";
    last_port_ = ntohs(from.sin_port);
    return std::string(buf, static_cast<size_t>(n));
}

void UdpPeer::send(const std::string &data, int to_port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(to_port));
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
}

int gw_free_udp_port()
{
    UdpPeer probe;
    return probe.port();
}
