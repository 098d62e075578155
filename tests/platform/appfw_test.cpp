/*
 * Exercises the timers, descriptor callbacks, main loop and logging of appfw with GoogleTest. The
 * fixture resets the framework around each test and replaces the clock with a fake one, so expiry
 * can be checked to the millisecond. A test arms something, moves the clock, runs a pass and
 * compares the pass result, which is the number of callbacks run, with the counts the callbacks
 * left in their context records. Some callbacks also stop, restart or destroy timers, or call the
 * loop again, while a pass is in progress.
 */
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appfw.h"
#include "gw_clock.h"

namespace {

class Appfw : public ::testing::Test {
protected:
    void SetUp() override
    {
        appfw_reset();
        gw_clock_fake(5000000);
    }
    void TearDown() override
    {
        // Some tests end with timers or a log sink still pointing at locals of the finished test
        // body, so no pass and no log line may come between the body and this reset.
        appfw_reset();
        gw_clock_real();
    }
    // Advances the fake clock and runs one pass without waiting.
    static int step(int64_t ms)
    {
        // The clock moves first, so a timer that falls due exactly at the new time runs in this
        // pass.
        gw_clock_advance(ms);
        return appfw_run_once(0);
    }
};

// Context record for the timer callbacks. The field other has two uses: count_cb takes it as a
// Counter that collects the order of calls, while destroy_other and stop_other take it as a timer
// handle. A record must therefore be paired with the right callback.
struct Counter {
    int calls = 0;
    void *self = nullptr; // the timer, for callbacks that act on it
    void *other = nullptr;
    std::vector<int> order;
    int id = 0;
};

int count_cb(void *c)
{
    auto *k = static_cast<Counter *>(c);
    k->calls++;
    // The id goes into the shared record, not into this one, so that several timers leave one
    // common sequence.
    if (k->other)
        static_cast<Counter *>(k->other)->order.push_back(k->id);
    return 0;
}

TEST_F(Appfw, TimerExpiresOnceWithoutRepetition)
{
    // Whatever count is passed to start_timer, even 0, -1 or 7, the timer expires exactly once per
    // start.
    for (int n : {1, -1, 0, 7}) {
        Counter c;
        void *t = create_timer(100, &c, count_cb);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(appfw_run_once(0), 0); // created stopped
        ASSERT_EQ(start_timer(t, n), 0);
        // The boundary is exact: nothing at 99 ms, one call at 100 ms, and none in the following
        // second.
        EXPECT_EQ(step(99), 0);
        EXPECT_EQ(step(1), 1);
        EXPECT_EQ(step(1000), 0);
        EXPECT_EQ(c.calls, 1) << n;
        EXPECT_EQ(destroy_timer(t), 0);
    }
}

TEST_F(Appfw, RestartCountsFromNowAndStopDisarms)
{
    Counter c;
    void *t = create_timer(100, &c, count_cb);
    start_timer(t, 1);
    step(60);
    // Without the restart the timer would be due at 100 ms. Restarted at 60 it is due at 160, so
    // the passes at 120 and 159 find nothing and the one at 160 runs it.
    start_timer(t, 1); // running timer started again: 100 from here
    EXPECT_EQ(step(60), 0);
    EXPECT_EQ(step(39), 0);
    EXPECT_EQ(step(1), 1);

    start_timer(t, 1);
    step(50);
    EXPECT_EQ(stop_timer(t), 0);
    EXPECT_EQ(step(1000), 0);
    EXPECT_EQ(stop_timer(t), 0); // stopping a stopped timer is harmless

    // The new interval takes effect at the next start.
    EXPECT_EQ(set_timer_interval(t, 30), 0);
    start_timer(t, 1);
    EXPECT_EQ(step(29), 0);
    EXPECT_EQ(step(1), 1);
    // One call from the restarted run and one from the 30 ms run; the run that was stopped adds
    // none.
    EXPECT_EQ(c.calls, 2);
    destroy_timer(t);
}

TEST_F(Appfw, DueTimersRunInExpiryOrder)
{
    Counter log;
    Counter a, b, c;
    a.id = 1, b.id = 2, c.id = 3;
    a.other = b.other = c.other = &log;
    void *ta = create_timer(30, &a, count_cb);
    void *tb = create_timer(10, &b, count_cb);
    void *tc = create_timer(20, &c, count_cb);
    start_timer(ta, 1);
    start_timer(tb, 1);
    start_timer(tc, 1);
    // All three are due in the same pass. They run by expiry time, 10, 20 and 30 ms, not in the
    // order in which they were created or started.
    EXPECT_EQ(step(100), 3);
    EXPECT_EQ(log.order, (std::vector<int>{2, 3, 1}));
}

int destroy_self(void *c)
{
    auto *k = static_cast<Counter *>(c);
    k->calls++;
    // The timer is destroyed while its own callback is still running, so the pass must not use it
    // after the callback returns.
    EXPECT_EQ(destroy_timer(k->self), 0);
    // Still safe to touch through the framework: the handle is gone.
    EXPECT_EQ(start_timer(k->self, 1), -1);
    return 0;
}

int restart_self(void *c)
{
    auto *k = static_cast<Counter *>(c);
    k->calls++;
    // The new interval counts from the clock as it stands inside the callback.
    EXPECT_EQ(start_timer(k->self, 1), 0);
    return 0;
}

int destroy_other(void *c)
{
    auto *k = static_cast<Counter *>(c);
    k->calls++;
    EXPECT_EQ(destroy_timer(k->other), 0);
    return 0;
}

int stop_other(void *c)
{
    auto *k = static_cast<Counter *>(c);
    k->calls++;
    EXPECT_EQ(stop_timer(k->other), 0);
    return 0;
}

TEST_F(Appfw, TimerActsOnItselfInsideItsCallback)
{
    Counter d;
    d.self = create_timer(10, &d, destroy_self);
    start_timer(d.self, 1);
    EXPECT_EQ(step(10), 1);
    EXPECT_EQ(step(100), 0);
    EXPECT_EQ(d.calls, 1);
    // The callback has already destroyed the timer, so the old handle is refused instead of being
    // freed twice.
    EXPECT_EQ(destroy_timer(d.self), -1);

    // Restarted from its own callback: one expiry per interval.
    Counter r;
    r.self = create_timer(40, &r, restart_self);
    start_timer(r.self, 1);
    // Each round adds 39 + 1 = 40 ms, one full interval since the last callback, which gives five
    // calls in five rounds.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(step(39), 0);
        EXPECT_EQ(step(1), 1);
    }
    EXPECT_EQ(r.calls, 5);

    // With interval 0 the restart waits for the next pass instead of looping.
    set_timer_interval(r.self, 0);
    start_timer(r.self, 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(appfw_run_once(0), 1);
    // Five calls from the loop above and three from the passes with interval 0, one in each pass.
    EXPECT_EQ(r.calls, 8);
    destroy_timer(r.self);
}

TEST_F(Appfw, CallbackDestroysOrStopsAnotherDueTimer)
{
    using Cb = int (*)(void *);
    // The acting timer is due at 10 ms and its victim at 20, so in a pass at 50 ms the actor runs
    // first. A list of due timers fixed at the start of the pass would still call the victim.
    for (Cb act : {destroy_other, stop_other}) {
        Counter first, second;
        void *t1 = create_timer(10, &first, act);
        void *t2 = create_timer(20, &second, count_cb);
        first.other = t2;
        start_timer(t1, 1);
        start_timer(t2, 1);
        EXPECT_EQ(step(50), 1); // both were due; the second is gone or stopped
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(second.calls, 0);
        destroy_timer(t1);
        // After destroy_other this handle is already gone and the call just returns -1, so the
        // result is not checked.
        destroy_timer(t2);
    }
}

TEST_F(Appfw, BadHandlesAndArguments)
{
    Counter c;
    EXPECT_EQ(start_timer(nullptr, 1), -1);
    // The address is readable memory but was never returned by create_timer; the functions must
    // refuse it with -1.
    EXPECT_EQ(stop_timer(&c), -1); // not a timer
    EXPECT_EQ(set_timer_interval(&c, 5), -1);
    EXPECT_EQ(destroy_timer(nullptr), -1);
    EXPECT_EQ(register_sock(-1, 1, nullptr, [](void *, int, int) { return 0; }), -1);
    EXPECT_EQ(register_sock(0, 1, nullptr, nullptr), -1);
    EXPECT_EQ(unregister_sock(12345), -1);
    // A negative interval counts as 0.
    void *t = create_timer(-5, &c, count_cb);
    start_timer(t, 1);
    EXPECT_EQ(appfw_run_once(0), 1);
}

// Context for the interval timer. stop_at is the number of the call that stops the timer; 0 never
// matches, because calls is raised before the comparison.
struct Ticks {
    int calls = 0;
    int stop_at = 0;
    std::vector<int64_t> at;
};

int tick(void *c)
{
    auto *t = static_cast<Ticks *>(c);
    t->calls++;
    t->at.push_back(gw_now_ms());
    if (t->calls == t->stop_at)
        stop_itimer();
    return 0;
}

TEST_F(Appfw, IntervalTimerCadenceAndCatchUp)
{
    Ticks t;
    // The ticks lie on a grid of 40 ms steps from this moment, which the catch-up check below uses
    // to work out the next one.
    int64_t t0 = gw_now_ms();
    register_itimer(&t, tick);
    start_itimer(40, 40);
    EXPECT_EQ(step(39), 0);
    EXPECT_EQ(step(1), 1);
    EXPECT_EQ(step(40), 1);
    // This pass comes at 100 ms, between ticks. The next tick is still due at 120, not 40 ms after
    // this pass.
    EXPECT_EQ(step(20), 0);
    EXPECT_EQ(step(20), 1); // the cadence does not drift with the passes
    EXPECT_EQ(t.calls, 3);
    // 120 ms in one go: the three ticks due are made up in that pass.
    EXPECT_EQ(step(120), 3);
    EXPECT_EQ(t.calls, 6);
    // Far behind: at most 4 calls, then back on the 40 ms grid.
    EXPECT_EQ(step(1000), 4);
    int64_t now = gw_now_ms();
    // Rounds up to the next tick after now. Here now is t0 + 1240, so 1240 / 40 + 1 = 32 and the
    // next tick is at t0 + 1280. The ticks missed beyond the four calls are dropped.
    int64_t next_grid = t0 + ((now - t0) / 40 + 1) * 40;
    EXPECT_EQ(step(next_grid - now - 1), 0);
    EXPECT_EQ(step(1), 1);

    EXPECT_EQ(stop_itimer(), 0);
    EXPECT_EQ(step(400), 0);

    // Restart: first tick after the first delay again.
    start_itimer(40, 40);
    EXPECT_EQ(step(39), 0);
    EXPECT_EQ(step(1), 1);
    stop_itimer();
}

TEST_F(Appfw, IntervalTimerStoppedInsideItsCallback)
{
    Ticks t;
    t.stop_at = 2;
    register_itimer(&t, tick);
    start_itimer(40, 40);
    // The ticks at 40, 80, 120, 160 and 200 ms are due. The stop has to be noticed between two
    // catch-up calls, or the pass would go on to the limit of four.
    EXPECT_EQ(step(200), 2); // five ticks were due; the second call stopped it
    EXPECT_EQ(step(200), 0);
    EXPECT_EQ(t.calls, 2);
    // Interval 0: a single call.
    t.stop_at = 0;
    // The call count goes on from 2, and stop_at is 0 here, so the callback does not stop the
    // timer; the zero interval does.
    start_itimer(10, 0);
    EXPECT_EQ(step(100), 1);
    EXPECT_EQ(step(100), 0);
}

// Records what the last callback was given. With drain off the callback leaves the descriptor as
// it is, which shows whether the framework itself keeps from reporting it over and over.
struct SockSeen {
    int calls = 0;
    int events = 0;
    int fd = -1;
    bool drain = true;
};

int sock_cb(void *c, int events, int fd)
{
    auto *s = static_cast<SockSeen *>(c);
    s->calls++;
    s->events = events;
    s->fd = fd;
    // Reading removes the pending data; otherwise the descriptor would still be readable and be
    // reported again in the next pass.
    if (s->drain && (events & APPFW_EV_READ)) {
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        (void)n;
    }
    return 0;
}

TEST_F(Appfw, SocketCallbackOnSocketpair)
{
    int sv[2];
    // Datagram sockets keep each write as one message, so a single read in the callback empties
    // the socket.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    SockSeen s;
    ASSERT_EQ(register_sock(sv[0], 1, &s, sock_cb), 0);
    EXPECT_EQ(appfw_run_once(0), 0);
    ASSERT_EQ(write(sv[1], "hu", 2), 2);
    EXPECT_EQ(appfw_run_once(0), 1);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.events, APPFW_EV_READ);
    EXPECT_EQ(s.fd, sv[0]);
    EXPECT_EQ(appfw_run_once(0), 0); // drained
    // A waiting pass wakes for the descriptor, not for its time limit.
    ASSERT_EQ(write(sv[1], "hd", 2), 2);
    EXPECT_EQ(appfw_run_once(60000), 1);
    EXPECT_EQ(unregister_sock(sv[0]), 0);
    // Data is waiting again, but the descriptor is no longer registered, so the pass must not call
    // back.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(appfw_run_once(0), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Appfw, HungUpDescriptorIsReportedOnceAndDoesNotSpin)
{
    struct Case {
        const char *name;
        bool close_own; // own end closed while registered (poll: invalid)
        bool drain;
    } cases[] = {
        {"peer closed, reader drains", false, true},
        {"peer closed, reader ignores it", false, false},
        {"own descriptor closed", true, false},
    };
    for (const Case &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        SockSeen s;
        s.drain = c.drain;
        ASSERT_EQ(register_sock(sv[0], 1, &s, sock_cb), 0);
        close(sv[1]);
        if (c.close_own)
            close(sv[0]);
        // poll reports a hung-up or invalid descriptor again each time it is asked. A count of 1
        // after 100 passes shows that the framework stops watching it after the first report.
        for (int i = 0; i < 100; i++)
            appfw_run_once(0);
        EXPECT_EQ(s.calls, 1) << c.name;
        EXPECT_TRUE(s.events & APPFW_EV_ERROR) << c.name;
        // In the other case the number no longer belongs to an open descriptor of this test, so it
        // is neither registered nor closed again.
        if (!c.close_own) {
            // Registering again watches it again: one more report.
            register_sock(sv[0], 1, &s, sock_cb);
            for (int i = 0; i < 10; i++)
                appfw_run_once(0);
            EXPECT_EQ(s.calls, 2) << c.name;
            close(sv[0]);
        }
        // The next round's socketpair may be given the same descriptor number, so no registration
        // may be left behind for it.
        unregister_sock(sv[0]);
    }
}

int stop_loop(void *c)
{
    static_cast<Counter *>(c)->calls++;
    appfw_stop();
    return 0;
}

int nested_pass(void *c)
{
    static_cast<Counter *>(c)->calls++;
    // A pass started from inside a callback is refused with -1 and leaves the outer pass to finish
    // normally.
    EXPECT_EQ(appfw_run_once(0), -1);
    return 0;
}

TEST_F(Appfw, RunLoopUntilStopped)
{
    Counter c, keep;
    void *t = create_timer(0, &c, stop_loop);
    // This timer rearms itself, so it stays armed throughout. app_run has to return because of the
    // stop request, not because it has run out of timers.
    void *other = create_timer(5, &keep, restart_self);
    keep.self = other;
    start_timer(other, 1);
    start_timer(t, 1);
    EXPECT_EQ(app_run(), 0);
    EXPECT_EQ(c.calls, 1);
    // The stop request is used up: a second app_run runs until the next stop.
    start_timer(t, 1);
    EXPECT_EQ(app_run(), 0);
    EXPECT_EQ(c.calls, 2);

    Counter n;
    void *nt = create_timer(0, &n, nested_pass);
    start_timer(nt, 1);
    EXPECT_EQ(appfw_run_once(0), 1);
    EXPECT_EQ(n.calls, 1);
}

struct Lines {
    std::vector<std::pair<int, std::string>> got;
};

void sink(void *c, int level, const char *line)
{
    // emplace_back copies the line into a string, so the text only needs to live for the duration
    // of the call.
    static_cast<Lines *>(c)->got.emplace_back(level, line);
}

TEST_F(Appfw, LogLines)
{
    char prog[] = "/usr/bin/ata";
    char *argv[] = {prog, nullptr};
    // With no name given, the last part of the path in argv[0] is used, so /usr/bin/ata gives ata.
    // The second app_init passes the name directly.
    app_init(1, argv, 0, nullptr);
    EXPECT_STREQ(appfw_name(), "ata");
    app_init(1, argv, 0, "ata");
    Lines l;
    appfw_set_log_sink(sink, &l);

    errno = ENOENT;
    APPFW_SYS_ERROR();
    EXPECT_EQ(errno, ENOENT); // the caller's errno survives the log
    APPFW_FAILED();
    APPFW_CHECK_POINT();
    APPFW_TRACE("key: %c n=%d", '5', 42);
    // Null file, function and format must not crash the logger. The missing names are printed as
    // question marks and the message is empty.
    __debug_log(0, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(l.got.size(), 5u);
    // Both pieces are searched for anywhere in the line, so an empty text matches every line. The
    // second entry contains the path of this source and TestBody, the function GoogleTest puts a
    // test body in; moving the file means changing it here.
    struct Want {
        const char *word, *text;
    } want[] = {
        {" ata[", ": SYS ERROR: No such file or directory"},
        {" failed tests/platform/appfw_test.cpp:", "TestBody(): FAILED"},
        {" check ", ": CHECK POINT"},
        {" trace ", ": key: 5 n=42"},
        {" log ?:0 ?(): ", ""},
    };
    for (size_t i = 0; i < 5; i++) {
        const std::string &line = l.got[i].second;
        EXPECT_NE(line.find(want[i].word), std::string::npos) << line;
        EXPECT_NE(line.find(want[i].text), std::string::npos) << line;
        // The sink gets each line without a line break, so one that writes to a stream has to add
        // its own.
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    EXPECT_NE(l.got[0].second.find(" error "), std::string::npos);

    // Long messages are cut, not overrun; levels above the limit are dropped.
    std::string big(10000, 'x');
    APPFW_TRACE("%s", big.c_str());
    EXPECT_LT(l.got.back().second.size(), 2048u);
    // Check points are at the limit and still pass, while traces are above it. Of the two calls
    // below just one adds a line.
    appfw_set_log_level(APPFW_LOG_CHECK_POINT);
    size_t before = l.got.size();
    APPFW_TRACE("hidden");
    APPFW_CHECK_POINT();
    EXPECT_EQ(l.got.size(), before + 1);
}

} // namespace
