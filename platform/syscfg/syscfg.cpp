#include "syscfg.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "gw_escape.h"
#include "gw_paths.h"

namespace {

using Values = std::map<std::string, std::string>;

const char *const kLive = "live";
const char *const kSaved = "saved";
const char *const kFactory = "factory";
const char *const kLock = ".lock";

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t mtime_s = 0;
    long mtime_ns = 0;

    static FileId of(const struct stat &st)
    {
        FileId id;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime_s = st.st_mtim.tv_sec;
        id.mtime_ns = st.st_mtim.tv_nsec;
        return id;
    }
    bool operator==(const FileId &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s &&
               mtime_ns == o.mtime_ns;
    }
};

// Results handed out by getsyscfg. Each read takes the next slot, so a text
// stays valid for the next kSlots - 1 reads, and a reload of the file never
// moves it.
constexpr unsigned kSlots = 16;

struct Cache {
    bool valid = false;
    std::string path; // the file the values came from; "" when none existed
    FileId id;
    // The loaded file stays open: while its inode is in use no replacement
    // can get the same inode number, so (dev, inode) always tells a new file.
    int fd = -1;
    Values values;
    std::string slots[kSlots];
    unsigned next_slot = 0;
};

Cache &cache()
{
    static Cache c;
    return c;
}

std::string dir()
{
    return gw_path(GW_PATH_SYSCFG_DIR);
}

std::string in_dir(const char *name)
{
    return dir() + "/" + name;
}

bool is_ctl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Control bytes and backslashes escaped, so that each entry stays one line
// and reads back unchanged.
std::string escape(const std::string &v) { return gw_escaped(v, GW_ESCAPE_BACKSLASH); }

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Unknown escapes, a lone trailing backslash and "\x00" stay as written, so
// hand-written files with plain backslashes read as they look.
std::string unescape(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            continue;
        }
        char n = s[i + 1];
        switch (n) {
        case '\\': out += '\\'; i++; continue;
        case 'n': out += '\n'; i++; continue;
        case 'r': out += '\r'; i++; continue;
        case 't': out += '\t'; i++; continue;
        case 'x':
            if (i + 3 < s.size() && hexval(s[i + 2]) >= 0 && hexval(s[i + 3]) >= 0) {
                int b = hexval(s[i + 2]) * 16 + hexval(s[i + 3]);
                if (b != 0) {
                    out += (char)b;
                    i += 3;
                    continue;
                }
            }
            break;
        default:
            break;
        }
        out += c;
    }
    return out;
}

void parse(const std::string &text, Values &values)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        values[line.substr(0, eq)] = unescape(line.substr(eq + 1));
    }
}

std::string serialise(const Values &values)
{
    std::string out;
    for (const auto &kv : values) {
        out += kv.first;
        out += '=';
        out += escape(kv.second);
        out += '\n';
    }
    return out;
}

bool read_fd(int fd, std::string &out)
{
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buf, (size_t)n);
    }
}

// The file in force: the first of live, saved, factory that exists.
bool source(std::string &path, struct stat &st)
{
    for (const char *name : {kLive, kSaved, kFactory}) {
        std::string p = in_dir(name);
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            path = p;
            return true;
        }
    }
    return false;
}

void drop_fd(Cache &c)
{
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}

// Brings the cache up to date with the files: one stat when nothing changed.
void refresh()
{
    Cache &c = cache();
    for (int attempt = 0; attempt < 4; attempt++) {
        std::string path;
        struct stat st;
        if (!source(path, st)) {
            if (!c.valid || !c.path.empty()) {
                drop_fd(c);
                c.values.clear();
                c.path.clear();
                c.valid = true;
            }
            return;
        }
        if (c.valid && c.path == path && c.id == FileId::of(st))
            return;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; // replaced or removed between stat and open: look again
        struct stat fst;
        std::string text;
        if (fstat(fd, &fst) != 0 || !read_fd(fd, text)) {
            close(fd);
            continue;
        }
        Values values;
        parse(text, values);
        drop_fd(c);
        c.fd = fd;
        c.path = path;
        c.id = FileId::of(fst);
        c.values.swap(values);
        c.valid = true;
        return;
    }
    // Could not read a file that keeps being replaced: keep the last values
    // and try again on the next read.
    c.valid = false;
}

int mkdirs(const std::string &path)
{
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        pos = next + 1;
    }
    return 0;
}

bool write_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        off += (size_t)n;
    }
    return true;
}

void sync_dir()
{
    int fd = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Replaces dir/name with data: a temporary file in the same folder, then
// rename, so that readers see the old or the new file, never a part. Mode
// 0600 (mkstemp's): the store holds account passwords.
int replace_file(const char *name, const std::string &data, bool durable)
{
    std::string tmp = dir() + "/." + name + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, data) && (!durable || fsync(fd) == 0);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), in_dir(name).c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    if (durable)
        sync_dir();
    return 0;
}

// Runs fn with the store's writers shut out, in this process and others.
int locked(const std::function<int()> &fn)
{
    if (mkdirs(dir()) != 0)
        return -1;
    int fd = open(in_dir(kLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    int r = fn();
    int err = errno;
    close(fd); // releases the lock
    // Our own write replaced the file: let the next read load it.
    cache().valid = false;
    errno = err;
    return r;
}

// Read-modify-write of the running values. edit returns true when it changed
// something; an unchanged store is not rewritten.
int modify(const std::function<bool(Values &)> &edit)
{
    return locked([&]() {
        refresh();
        if (!cache().valid)
            return -1;
        Values values = cache().values;
        if (!edit(values))
            return 0;
        return replace_file(kLive, serialise(values), false);
    });
}

bool key_ok(const char *key)
{
    if (!key || !*key || key[0] == '#')
        return false;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++)
        if (*p == '=' || is_ctl(*p))
            return false;
    return true;
}

} // namespace

extern "C" int syscfg_key_valid(const char *key)
{
    return key_ok(key) ? 1 : 0;
}

extern "C" const char *getsyscfg(const char *key)
{
    if (!key_ok(key))
        return nullptr;
    int saved = errno; // a read between a failing call and its error log keeps errno
    refresh();
    errno = saved;
    Cache &c = cache();
    auto it = c.values.find(key);
    if (it == c.values.end())
        return nullptr;
    std::string &slot = c.slots[c.next_slot++ % kSlots];
    slot = it->second;
    return slot.c_str();
}

extern "C" int setsyscfg(const char *key, const char *value)
{
    if (!value)
        return unsetsyscfg(key);
    if (!key_ok(key)) {
        errno = EINVAL;
        return -1;
    }
    std::string k(key), v(value);
    return modify([&](Values &values) {
        auto it = values.find(k);
        if (it != values.end() && it->second == v)
            return false;
        values[k] = v;
        return true;
    });
}

extern "C" int unsetsyscfg(const char *key)
{
    if (!key_ok(key)) {
        errno = EINVAL;
        return -1;
    }
    std::string k(key);
    return modify([&](Values &values) { return values.erase(k) > 0; });
}

extern "C" int syscfg_save(void)
{
    return locked([]() {
        int fd = open(in_dir(kLive).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? 0 : -1; // nothing changed since the last save or reset
        std::string text;
        bool ok = read_fd(fd, text);
        int err = errno;
        close(fd);
        if (!ok) {
            errno = err;
            return -1;
        }
        return replace_file(kSaved, text, true);
    });
}

extern "C" int syscfg_reset(void)
{
    return locked([]() {
        for (const char *name : {kLive, kSaved}) {
            if (unlink(in_dir(name).c_str()) != 0 && errno != ENOENT)
                return -1;
        }
        sync_dir();
        return 0;
    });
}

extern "C" int syscfg_foreach(syscfg_visit_fn fn, void *context)
{
    if (!fn)
        return -1;
    refresh();
    // A copy: fn may call into the store.
    Values values = cache().values;
    for (const auto &kv : values) {
        int r = fn(context, kv.first.c_str(), kv.second.c_str());
        if (r != 0)
            return r;
    }
    return 0;
}

extern "C" int syscfg_dump(FILE *out)
{
    if (!out)
        return -1;
    refresh();
    std::string text = serialise(cache().values);
    return fwrite(text.data(), 1, text.size(), out) == text.size() ? 0 : -1;
}

extern "C" void syscfg_forget(void)
{
    Cache &c = cache();
    drop_fd(c);
    c.values.clear();
    c.path.clear();
    c.valid = false;
}
