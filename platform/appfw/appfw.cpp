/*
 * Runs a single-threaded event loop over one shared state object that holds the descriptor table,
 * the timers, the interval timer and the log settings. A pass works out how long it may sleep from
 * the earliest deadline, polls, then dispatches ready descriptors, due timers and the interval
 * timer, in that order. Callbacks may register, stop or destroy entries while a pass is under way,
 * so dispatch compares generation or sequence numbers with a snapshot before it calls anything.
 * Timer handles are plain addresses that are looked up in the set of live timers before use. The
 * log writer shares the same state and leaves errno as it found it.
 */
#include "appfw.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gw_clock.h"
#include "gw_escape.h"
#include "gw_log.h"

namespace {

// Owned by the timers set of Framework; the queue holds a second, non-owning pointer while armed
// is true. Key is meaningful for removal only while armed.
struct Timer {
    int64_t interval = 0;
    void *context = nullptr;
    appfw_timer_cb callback = nullptr;
    bool armed = false;
    // Position in the queue: (expiry, arm sequence). The sequence is unique
    // per start, so a queued entry can tell a later restart of its timer.
    std::pair<int64_t, uint64_t> key{0, 0};
    int running = 0; // nesting depth of its own callback
    bool dead = false; // destroyed while running: freed when the callback returns
};

struct Sock {
    int events = 0;
    void *context = nullptr;
    appfw_sock_cb callback = nullptr;
    uint64_t gen = 0; // changes when the entry is registered again
    bool hung = false; // reported hang-up or error: no longer polled
};

struct Itimer {
    void *context = nullptr;
    appfw_timer_cb callback = nullptr;
    bool running = false;
    int64_t next = 0;
    int64_t interval = 0;
    uint64_t gen = 0; // changes at every start and stop
};

// Upper bound on interval callbacks in one pass, so that a long stall cannot keep the loop from
// its descriptors and timers.
constexpr int kItimerCatchUp = 4;

struct Framework {
    std::string name;
    std::map<int, Sock> socks; // by descriptor: dispatch in descriptor order
    uint64_t sock_gen = 0;
    std::unordered_set<Timer *> timers;
    // Ordered by expiry, then by arm sequence: the first entry is the next to expire, and timers
    // due in the same millisecond run in the order they were started.
    std::map<std::pair<int64_t, uint64_t>, Timer *> queue;
    uint64_t arm_seq = 0;
    Itimer itimer;
    bool stop = false;
    int depth = 0; // inside appfw_run_once
    int log_level = APPFW_LOG_TRACE;
    appfw_log_sink sink = nullptr;
    void *sink_context = nullptr;
};

// Built on first use, so it also works when called from the static initializers of other source
// files.
Framework &fw()
{
    static Framework f;
    return f;
}

// The handle is looked up by address and not dereferenced, so a null or already destroyed one
// yields null instead of a read of freed memory.
Timer *find_timer(void *handle)
{
    Timer *t = static_cast<Timer *>(handle);
    return handle && fw().timers.count(t) ? t : nullptr;
}

// Must run before the key is changed or the timer is deleted, because the key is what finds the
// queue entry. Harmless on a stopped timer.
void disarm(Timer *t)
{
    if (t->armed) {
        fw().queue.erase(t->key);
        t->armed = false;
    }
}

int64_t clamp_ms(int v)
{
    return v < 0 ? 0 : v;
}

int run_socks(std::vector<pollfd> &pfds)
{
    Framework &f = fw();
    // Snapshot of what was polled: callbacks may register or replace entries.
    std::vector<uint64_t> gens;
    gens.reserve(pfds.size());
    // The list was built from socks and no callback has run since, so the lookup finds existing
    // entries and inserts none.
    for (const pollfd &p : pfds)
        gens.push_back(f.socks[p.fd].gen);
    int ran = 0;
    for (size_t i = 0; i < pfds.size(); i++) {
        short re = pfds[i].revents;
        if (!re)
            continue;
        auto it = f.socks.find(pfds[i].fd);
        // An earlier callback in this pass may have closed descriptor 7 and registered a new one
        // with the same number. The new entry has another generation, so the old poll result is
        // not delivered to it.
        if (it == f.socks.end() || it->second.gen != gens[i] || it->second.hung)
            continue;
        Sock &s = it->second;
        int ev = 0;
        if (re & POLLIN)
            ev |= APPFW_EV_READ;
        if ((re & POLLOUT) && (s.events & APPFW_EV_WRITE))
            ev |= APPFW_EV_WRITE;
        if (re & (POLLERR | POLLHUP | POLLNVAL)) {
            ev |= APPFW_EV_ERROR;
            // Set before the callback, so that a callback which registers the descriptor again
            // clears the mark and keeps it cleared.
            s.hung = true;
        }
        if (!ev)
            continue;
        // Copied out because the callback may unregister its own descriptor, which erases the
        // entry that s refers to; s is not used after the call.
        appfw_sock_cb cb = s.callback;
        void *ctx = s.context;
        cb(ctx, ev, pfds[i].fd);
        ran++;
    }
    return ran;
}

int run_timers()
{
    Framework &f = fw();
    int64_t now = gw_now_ms();
    // Due entries as they stand now; a timer started by a callback of this
    // pass gets a new sequence and waits for the next pass.
    std::vector<std::pair<Timer *, uint64_t>> due;
    for (const auto &q : f.queue) {
        if (q.first.first > now)
            break;
        due.emplace_back(q.second, q.first.second);
    }
    int ran = 0;
    for (const auto &d : due) {
        // Checked before touching it: an earlier callback may have destroyed it.
        if (!f.timers.count(d.first))
            continue;
        Timer *t = d.first;
        // A stop since the snapshot clears armed, and a restart changes the sequence. If the
        // snapshot holds sequence 5 and an earlier callback restarted the timer as 6, this expiry
        // is skipped.
        if (!t->armed || t->key.second != d.second)
            continue;
        // Disarmed first, so a start made inside the callback stays in force. The running count
        // makes destroy_timer leave the memory alone until the callback has returned.
        disarm(t);
        t->running++;
        if (t->callback)
            t->callback(t->context);
        t->running--;
        ran++;
        if (t->dead && t->running == 0)
            delete t;
    }
    return ran;
}

int run_itimer()
{
    Itimer &it = fw().itimer;
    int64_t now = gw_now_ms();
    if (!it.running || now < it.next)
        return 0;
    // A start or stop inside the callback changes the generation, which ends the catch-up loop and
    // leaves the new schedule untouched.
    uint64_t gen = it.gen;
    int calls = 0;
    while (it.running && it.gen == gen && now >= it.next && calls < kItimerCatchUp) {
        // The schedule moves on before the callback runs. A one-shot is already stopped by then,
        // so its callback can start it again.
        if (it.interval <= 0)
            it.running = false;
        else
            it.next += it.interval;
        calls++;
        if (it.callback)
            it.callback(it.context);
    }
    // The interval is positive here, since a one-shot has cleared running or been restarted under
    // a new generation. Example: next 1000, interval 40, now 1250. Four calls move next to 1160,
    // behind is 90, and 90 / 40 + 1 = 3 steps give 1280, still on the 40 ms grid.
    if (it.running && it.gen == gen && now >= it.next) {
        // Too far behind: drop the missed ticks, keep the phase.
        int64_t behind = now - it.next;
        it.next += (behind / it.interval + 1) * it.interval;
    }
    return calls;
}

// Milliseconds until the next timer or interval tick, or -1 when none.
int64_t next_wait()
{
    Framework &f = fw();
    int64_t now = gw_now_ms();
    int64_t wait = -1;
    // An overdue entry counts as 0; a negative difference would be taken for "nothing pending" and
    // could make poll sleep without limit.
    if (!f.queue.empty())
        wait = std::max<int64_t>(0, f.queue.begin()->first.first - now);
    if (f.itimer.running) {
        int64_t w = std::max<int64_t>(0, f.itimer.next - now);
        wait = wait < 0 ? w : std::min(wait, w);
    }
    return wait;
}

const char *level_word(int level)
{
    switch (level) {
    case APPFW_LOG_SYS_ERROR: return "error";
    case APPFW_LOG_FAILED: return "failed";
    case APPFW_LOG_CHECK_POINT: return "check";
    case APPFW_LOG_TRACE: return "trace";
    default: return "log";
    }
}

} // namespace

extern "C" int app_init(int argc, char **argv, int flags, const char *name)
{
    (void)flags;
    Framework &f = fw();
    if (name) {
        f.name = name;
    } else if (argc > 0 && argv && argv[0]) {
        const char *slash = strrchr(argv[0], '/');
        f.name = slash ? slash + 1 : argv[0];
    }
    if (f.name.size() > 31)
        f.name.resize(31);
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" const char *appfw_name(void)
{
    return fw().name.c_str();
}

extern "C" int appfw_run_once(int max_wait_ms)
{
    Framework &f = fw();
    // Refuses nested passes, so a callback cannot start a second dispatch in the middle of the
    // first.
    if (f.depth > 0)
        return -1;
    f.depth++;
    int64_t wait = next_wait();
    // The shorter limit wins, with -1 meaning none: a timer due in 300 and a maximum of 100 give
    // 100; no timer and 100 give 100; a timer due in 300 and -1 give 300.
    if (max_wait_ms >= 0)
        wait = wait < 0 ? max_wait_ms : std::min<int64_t>(wait, max_wait_ms);
    int timeout = wait > INT_MAX ? INT_MAX : (int)wait;

    std::vector<pollfd> pfds;
    for (const auto &s : f.socks) {
        // Poll reports hang-up and errors even when they were not asked for, so a dead descriptor
        // left in the list would end each wait at once.
        if (s.second.hung)
            continue;
        pollfd p{};
        p.fd = s.first;
        if (s.second.events & APPFW_EV_READ)
            p.events |= POLLIN;
        if (s.second.events & APPFW_EV_WRITE)
            p.events |= POLLOUT;
        pfds.push_back(p);
    }
    int ran = 0;
    int n = poll(pfds.data(), pfds.size(), timeout);
    // Saved before the callbacks run, as they may change errno; the failure path below puts it
    // back for the caller's message.
    int err = errno;
    if (n > 0)
        ran += run_socks(pfds);
    // Timers run after a timeout, a signal or a failed poll too, so trouble with descriptors does
    // not hold them up.
    ran += run_timers();
    ran += run_itimer();
    f.depth--;
    if (n < 0 && err != EINTR) {
        errno = err;
        return -1;
    }
    return ran;
}

extern "C" int app_run(void)
{
    Framework &f = fw();
    int result = 0;
    // Tested before the first pass, so a stop requested earlier makes this return at once. The
    // request is cleared on the way out and the loop can be run again.
    while (!f.stop) {
        if (appfw_run_once(-1) < 0) {
            __debug_log(APPFW_LOG_SYS_ERROR, __func__, __FILE__, __LINE__, "SYS ERROR: %m");
            result = -1;
            break;
        }
    }
    f.stop = false;
    return result;
}

extern "C" void appfw_stop(void)
{
    fw().stop = true;
}

extern "C" int register_sock(int fd, int events, void *context, appfw_sock_cb callback)
{
    if (fd < 0 || !callback)
        return -1;
    Framework &f = fw();
    Sock &s = f.socks[fd];
    s.events = events;
    s.context = context;
    s.callback = callback;
    // The counter is shared by all descriptors and survives unregistering, so a reused number does
    // not get an old generation back.
    s.gen = ++f.sock_gen;
    s.hung = false;
    return 0;
}

extern "C" int unregister_sock(int fd)
{
    return fw().socks.erase(fd) ? 0 : -1;
}

extern "C" void *create_timer(int interval_ms, void *context, appfw_timer_cb callback)
{
    Timer *t = new (std::nothrow) Timer;
    if (!t)
        return nullptr;
    t->interval = clamp_ms(interval_ms);
    t->context = context;
    t->callback = callback;
    fw().timers.insert(t);
    return t;
}

extern "C" int start_timer(void *timer, int n)
{
    (void)n; // every start arms one expiry
    Timer *t = find_timer(timer);
    if (!t)
        return -1;
    Framework &f = fw();
    // Removes the old entry while its key is still known; the new sequence then makes the key
    // unique, so the emplace cannot collide with another timer.
    disarm(t);
    t->key = {gw_now_ms() + t->interval, ++f.arm_seq};
    f.queue.emplace(t->key, t);
    t->armed = true;
    return 0;
}

extern "C" int stop_timer(void *timer)
{
    Timer *t = find_timer(timer);
    if (!t)
        return -1;
    disarm(t);
    return 0;
}

extern "C" int set_timer_interval(void *timer, int interval_ms)
{
    Timer *t = find_timer(timer);
    if (!t)
        return -1;
    t->interval = clamp_ms(interval_ms);
    return 0;
}

extern "C" int destroy_timer(void *timer)
{
    Timer *t = find_timer(timer);
    if (!t)
        return -1;
    disarm(t);
    // Leaving the set makes the handle unknown at once and lets a pass in progress skip the timer
    // if it was already collected as due.
    fw().timers.erase(t);
    if (t->running > 0)
        t->dead = true;
    else
        delete t;
    return 0;
}

extern "C" int register_itimer(void *context, appfw_timer_cb callback)
{
    Itimer &it = fw().itimer;
    it.context = context;
    it.callback = callback;
    return 0;
}

extern "C" int start_itimer(int first_ms, int interval_ms)
{
    Itimer &it = fw().itimer;
    it.running = true;
    it.next = gw_now_ms() + clamp_ms(first_ms);
    it.interval = interval_ms;
    it.gen++;
    return 0;
}

extern "C" int stop_itimer(void)
{
    Itimer &it = fw().itimer;
    it.running = false;
    // Changed on stop as well, so that a stop followed by a start inside the callback is still
    // seen as a new schedule.
    it.gen++;
    return 0;
}

extern "C" void appfw_set_log_level(int max_level)
{
    fw().log_level = max_level;
}

extern "C" void appfw_set_log_sink(appfw_log_sink sink, void *context)
{
    fw().sink = sink;
    fw().sink_context = context;
}

extern "C" void __debug_log(int level, const char *function, const char *file, int line, const char *format, ...)
{
    int saved = errno;
    Framework &f = fw();
    if (level > f.log_level) {
        errno = saved;
        return;
    }
    char stamp[GW_LOG_STAMP_LEN + 1];
    gw_log_stamp(stamp, sizeof stamp);
    char buf[2048];
    int len = snprintf(buf, sizeof buf, "%s %s[%d] %s %s:%d %s(): ", stamp,
                       f.name.empty() ? "app" : f.name.c_str(), (int)getpid(), level_word(level),
                       file ? file : "?", line, function ? function : "?");
    if (len < 0)
        len = 0;
    // snprintf returns the length it wanted, which can exceed the buffer; the clamp keeps the
    // later offsets inside it.
    if ((size_t)len >= sizeof buf)
        len = sizeof buf - 1;
    if (format) {
        char msg[sizeof buf];
        va_list ap;
        va_start(ap, format);
        errno = saved; // for %m
        int m = vsnprintf(msg, sizeof msg, format, ap);
        va_end(ap);
        // Messages carry what the GSM module, the UI peer or a group member
        // sent: their control bytes must not drive the operator's terminal.
        if (m > 0) {
            // strnlen measures what was stored: a message of 5000 bytes makes vsnprintf return
            // 5000 while msg holds 2047. When the escaped text does not fit, the length is
            // likewise taken from the buffer.
            size_t n = gw_escape(buf + len, sizeof buf - len, msg, strnlen(msg, sizeof msg), GW_ESCAPE_KEEP_LINES);
            len = (size_t)len + n >= sizeof buf ? (int)strlen(buf) : len + (int)n;
        }
    }
    buf[len] = '\0';
    if (f.sink) {
        f.sink(f.sink_context, level, buf);
    } else {
        // Leaves room for the newline: a full line of 2047 bytes loses its last one. The newline
        // may replace the terminator, since write goes by length.
        if (len > (int)sizeof buf - 2)
            len = (int)sizeof buf - 2;
        buf[len++] = '\n';
        ssize_t w = write(2, buf, (size_t)len);
        (void)w;
    }
    errno = saved;
}

extern "C" long long appfw_timer_due_in(void *timer)
{
    Timer *t = find_timer(timer);
    if (!t || !t->armed)
        return -1;
    return std::max<int64_t>(0, t->key.first - gw_now_ms());
}

extern "C" int appfw_timer_count(void)
{
    return (int)fw().timers.size();
}

extern "C" int appfw_itimer_running(void)
{
    return fw().itimer.running ? 1 : 0;
}

extern "C" int appfw_sock_watched(int fd)
{
    auto it = fw().socks.find(fd);
    return it != fw().socks.end() && !it->second.hung ? 1 : 0;
}

// Descriptors are forgotten but not closed, and earlier timer handles become invalid. The
// generation and sequence counters keep counting.
extern "C" void appfw_reset(void)
{
    Framework &f = fw();
    for (Timer *t : f.timers)
        delete t;
    f.timers.clear();
    f.queue.clear();
    f.socks.clear();
    f.itimer = Itimer();
    f.stop = false;
    f.log_level = APPFW_LOG_TRACE;
    f.sink = nullptr;
    f.sink_context = nullptr;
    f.name.clear();
}
