/*
 * Gives a test its own directory tree, reached through GW_ROOT, and small helpers to read files,
 * print bytes as hex and poll. The constructor saves the old variable and points it at a fresh
 * directory; the destructor deletes the tree and restores the variable. Because the environment
 * belongs to the whole process, roots that overlap must end in reverse order.
 */
#include "test_support.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // program in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (had_old_)
        setenv("GW_ROOT", old_.c_str(), 1);
    else
        unsetenv("GW_ROOT");
    gw_paths_reset();
}

namespace {

// "etc/x" means "/etc/x": a name without its leading slash would land
// beside the root, outside what the destructor removes.
std::string below(const std::string &rel) { return !rel.empty() && rel[0] == '/' ? rel : "/" + rel; }

} // namespace

std::string GwRoot::mkdir(const std::string &relative) const
{
    const std::string rel = below(relative);
    std::string path = dir_;
    size_t pos = 0;
    // Makes one level per round: "/a/b" gives dir_/a, then dir_/a/b. A level that already exists
    // just fails in ::mkdir and the walk goes on.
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

std::string GwRoot::write(const std::string &relative, const std::string &content) const
{
    const std::string rel = below(relative);
    size_t slash = rel.rfind('/');
    // A slash at 0, as in "/x", means the root itself, which already exists.
    if (slash != std::string::npos && slash > 0)
        mkdir(rel.substr(0, slash));
    std::string path = dir_ + rel;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string GwRoot::read(const std::string &rel) const { return read_file(dir_ + below(rel)); }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool gw_require_peers()
{
    const char *v = getenv("GW_REQUIRE_PEERS");
    return v && strcmp(v, "1") == 0;
}

std::string hex_of(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool wait_until(const std::function<bool()> &pred, int ms, int step_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Tested before the deadline, so pred runs at least once even when ms is 0.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
}
