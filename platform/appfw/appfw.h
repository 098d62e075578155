// ata's application framework: one poll loop with descriptor callbacks,
// millisecond timers, the 40 ms interval timer and the log.
//
// Everything runs on the caller's one thread: callbacks run one at a time,
// each to completion. Timers count on the monotonic clock (gw_now_ms), so
// tests drive them with the fake clock and appfw_run_once.
#ifndef APPFW_H
#define APPFW_H

#ifdef __cplusplus
extern "C" {
#endif

// Event bits of register_sock and of a descriptor callback.
#define APPFW_EV_READ  0x1
#define APPFW_EV_WRITE 0x2
#define APPFW_EV_ERROR 0x8

// Log levels of __debug_log.
#define APPFW_LOG_SYS_ERROR   1
#define APPFW_LOG_FAILED      2
#define APPFW_LOG_CHECK_POINT 3
#define APPFW_LOG_TRACE       4

typedef int (*appfw_sock_cb)(void *context, int events, int fd);
typedef int (*appfw_timer_cb)(void *context);

// Keeps name (or the program's base name when null) for log lines and
// ignores SIGPIPE. flags: none defined, pass 0. 0.
int app_init(int argc, char **argv, int flags, const char *name);
// Runs the loop until appfw_stop. 0, or -1 when poll fails for a reason
// other than a signal.
int app_run(void);

// Watches fd for the events (APPFW_EV_READ, APPFW_EV_WRITE); callback gets
// the bits that are ready. A descriptor that reports hang-up or an error
// gets one callback with APPFW_EV_ERROR (and APPFW_EV_READ when data is
// also readable) and is then no longer watched, so a dead descriptor cannot
// make the loop spin; registering it again watches it again. Registering a
// watched fd replaces its context and callback. 0, or -1 for fd < 0 or a
// null callback.
int register_sock(int fd, int events, void *context, appfw_sock_cb callback);
// Stops watching fd. 0, or -1 when it was not registered.
int unregister_sock(int fd);

// A stopped timer; callback(context) runs at each expiry. The callback's
// result is ignored. Null when out of memory.
void *create_timer(int interval_ms, void *context, appfw_timer_cb callback);
// Arms one expiry, interval from now, whatever n is; a running timer starts
// again from now. An interval of 0 expires on the next pass of the loop.
// There is no repetition: a callback that wants another expiry starts its
// timer again. 0, or -1 for an unknown handle.
int start_timer(void *timer, int n);
// Disarms: no expiry follows. 0, or -1 for an unknown handle.
int stop_timer(void *timer);
// The interval of the next start (a running timer keeps its expiry).
int set_timer_interval(void *timer, int interval_ms);
// Releases the timer; the handle is invalid afterwards (calls with it give
// -1 as long as no new timer has taken its address). Safe inside any
// callback, the timer's own included.
int destroy_timer(void *timer);

// The one interval timer. start_itimer(first, interval): callback after
// first ms, then every interval ms (interval <= 0: once), on a fixed
// cadence. A loop pass that finds several ticks due catches up with at most
// 4 calls; ticks further behind are dropped and the cadence keeps its phase.
int register_itimer(void *context, appfw_timer_cb callback);
int start_itimer(int first_ms, int interval_ms);
int stop_itimer(void);

// One log line on standard error: wall-clock time, program name, level
// word, file:line, function, then the message with its control bytes other
// than line ends and tabs escaped (gw_escape.h). %m and errno are kept:
// errno is the caller's when the message is formatted and afterwards.
void __debug_log(int level, const char *function, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#define APPFW_SYS_ERROR()   __debug_log(APPFW_LOG_SYS_ERROR, __func__, __FILE__, __LINE__, "SYS ERROR: %m")
#define APPFW_FAILED()      __debug_log(APPFW_LOG_FAILED, __func__, __FILE__, __LINE__, "FAILED")
#define APPFW_CHECK_POINT() __debug_log(APPFW_LOG_CHECK_POINT, __func__, __FILE__, __LINE__, "CHECK POINT")
#define APPFW_TRACE(...)    __debug_log(APPFW_LOG_TRACE, __func__, __FILE__, __LINE__, __VA_ARGS__)

// Lines of a level above max_level are not written (default 4: all).
void appfw_set_log_level(int max_level);
// Tests: send log lines (without the newline) to sink instead of standard
// error; null restores standard error.
typedef void (*appfw_log_sink)(void *context, int level, const char *line);
void appfw_set_log_sink(appfw_log_sink sink, void *context);

// One pass of the loop: poll the descriptors (waiting at most max_wait_ms,
// -1 = until the next timer or event), run their callbacks, the due timers
// and the interval timer. Timers started during the pass wait for the next
// one. The number of callbacks run, or -1 when poll failed or when called
// from inside a callback.
int appfw_run_once(int max_wait_ms);
// Makes app_run return after the current pass.
void appfw_stop(void);
// Tests: forgets every descriptor and timer (freeing the timers), the
// interval timer, the stop request and the log settings.
void appfw_reset(void);
// The name given to app_init ("" before).
const char *appfw_name(void);
// Tests: milliseconds until the timer expires (0 when due), or -1 when it
// is stopped or not a timer.
long long appfw_timer_due_in(void *timer);
// Tests: the number of timers created and not destroyed.
int appfw_timer_count(void);
// Tests: 1 while the interval timer runs, else 0.
int appfw_itimer_running(void);
// Tests: 1 while fd is watched (registered and not hung up), else 0.
int appfw_sock_watched(int fd);

#ifdef __cplusplus
}
#endif

#endif
