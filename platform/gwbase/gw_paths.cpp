/*
 * Puts the root prefix, read from the environment once and then cached, in front of fixed paths.
 * gw_path keeps each joined text in a map and hands out the same pointer on repeat calls, while
 * gw_pathf formats into the caller's buffer and stores nothing.
 */
#include "gw_paths.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace {

struct path_state {
    bool loaded = false;
    std::string root;
    // unique_ptr keeps each interned text at a fixed address.
    std::unordered_map<std::string, std::unique_ptr<std::string>> interned;
};

path_state &state()
{
    static path_state s;
    if (!s.loaded) {
        const char *r = getenv("GW_ROOT");
        s.root = r ? r : "";
        // "/tmp/gw//" becomes "/tmp/gw" and "/" becomes "", so a path that starts with '/' joins
        // without a doubled slash.
        while (!s.root.empty() && s.root.back() == '/')
            s.root.pop_back();
        s.loaded = true;
    }
    return s;
}

} // namespace

extern "C" const char *gw_root(void)
{
    return state().root.c_str();
}

extern "C" const char *gw_path(const char *fixed)
{
    if (!fixed)
        return nullptr;
    path_state &s = state();
    auto it = s.interned.find(fixed);
    if (it != s.interned.end())
        return it->second->c_str();
    auto full = std::make_unique<std::string>(s.root + fixed);
    // Taken before the move below, which hands over the string object without relocating its text.
    const char *p = full->c_str();
    s.interned.emplace(fixed, std::move(full));
    return p;
}

extern "C" int gw_pathf(char *buf, size_t size, const char *fmt, ...)
{
    if (!buf || !fmt || size == 0)
        return -1;
    char rel[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(rel, sizeof rel, fmt, ap);
    va_end(ap);
    // A result of 512 or more means the text was cut, and a cut path could name another file.
    if (n < 0 || (size_t)n >= sizeof rel)
        return -1;
    int m = snprintf(buf, size, "%s%s", gw_root(), rel);
    if (m < 0 || (size_t)m >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

extern "C" void gw_paths_reset(void)
{
    path_state &s = state();
    s.loaded = false;
    s.interned.clear();
}
