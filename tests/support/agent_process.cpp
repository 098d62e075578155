/*
 * Builds a temporary root directory, binds a datagram socket in it, and runs one program that is
 * pointed at that root. The constructor prepares the directory and the socket; store() and env()
 * gather settings, which reach the program through the factory file and its environment. Words
 * then arrive on the socket and log text through a file, both awaited with a time limit. The
 * destructor stops the program before it closes the socket and removes the tree.
 */
#include "agent_process.h"

#include <ctype.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

sockaddr_un unix_addr(const std::string &path)
{
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

std::string strip_colours(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A run of digits and semicolons after ESC [ counts as a colour code only if it ends in m,
        // as in ESC[1;31m; other or unfinished sequences are copied through.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && (isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'))
                ++j;
            if (j < text.size() && text[j] == 'm') {
                i = j;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace

AgentProcess::AgentProcess(const std::string &name) : name_(name)
{
    char tmpl[] = "/tmp/gwa.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    dir_ = d;
    for (const char *sub : {"/etc", "/etc/syscfg", "/tmp", "/dev"})
        ::mkdir((dir_ + sub).c_str(), 0755);
    std::ofstream(dir_ + "/etc/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(dir_ + "/etc/hosts") << "127.0.0.1 localhost\n";
    // The UI peer of line 0 at its default path.
    ui_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unix_addr(dir_ + "/tmp/.ippui0");
    // Bound before the program can start, so words it sends early wait in the socket until a test
    // reads them.
    bind(ui_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

AgentProcess::~AgentProcess()
{
    proc_.stop();
    if (ui_fd_ >= 0)
        close(ui_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void AgentProcess::store(const std::string &key, const std::string &value)
{
    store_ += key + "=" + value + "\n";
    std::ofstream(dir_ + "/etc/syscfg/factory", std::ios::trunc) << store_;
}

void AgentProcess::env(const std::string &key, const std::string &value) { env_.push_back(key + "=" + value); }

std::vector<std::string> AgentProcess::line_options() const
{
    return {"--no-ui", "--ui", dir_ + "/tmp/.ippui0", "--mg", dir_ + "/tmp/mg0"};
}

bool AgentProcess::start(const std::string &path, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    // Works on a copy, so a second start does not add GW_ROOT twice.
    std::vector<std::string> env = env_;
    env.push_back("GW_ROOT=" + dir_);
    return proc_.start(argv, dir_ + "/agent.log", nullptr, env);
}

std::string AgentProcess::next_word(int ms)
{
    pollfd p = {ui_fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    char buf[2048];
    ssize_t n = recv(ui_fd_, buf, sizeof buf, 0);
    if (n < 0)
        return "";
    std::string w(buf, static_cast<size_t>(n));
    while (!w.empty() && w.back() == '\0')
        w.pop_back();
    words_.push_back(w);
    return w;
}

bool AgentProcess::wait_word(const std::string &word, int ms)
{
    // Takes one waiting word at a time without blocking; those that do not match are used up, so a
    // later wait cannot find them.
    return wait_until([&] { return next_word(0) == word; }, ms, 5);
}

void AgentProcess::send_word(const std::string &text)
{
    sockaddr_un a = unix_addr(dir_ + "/tmp/.ippui_cli0");
    std::string w = text;
    w += '\0';
    sendto(ui_fd_, w.data(), w.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

std::string AgentProcess::log() const { return strip_colours(read_file(dir_ + "/agent.log")); }

size_t AgentProcess::wait_log(const std::string &text, int ms, size_t from) const
{
    size_t at = std::string::npos;
    wait_until(
        [&] {
            at = log().find(text, from);
            return at != std::string::npos;
        },
        ms, 10);
    // The offset lies past the match, so passing it as the next from finds later text only: a
    // 5-character text found at 40 gives 45. It counts bytes of the log without colours.
    return at == std::string::npos ? at : at + text.size();
}
