// ata's application framework: one poll loop with descriptor callbacks,
// millisecond timers, the 40 ms interval timer and the log.
#ifndef APPFW_H
#define APPFW_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*appfw_sock_cb)(void *context, int events, int fd);
typedef int (*appfw_timer_cb)(void *context);

int app_init(int argc, char **argv, int flags, const char *name);
int app_run(void);

int register_sock(int fd, int events, void *context, appfw_sock_cb callback);

void *create_timer(int interval_ms, void *context, appfw_timer_cb callback);
int start_timer(void *timer, int n);
int stop_timer(void *timer);
int set_timer_interval(void *timer, int interval_ms);
int destroy_timer(void *timer);

int register_itimer(void *context, appfw_timer_cb callback);
int start_itimer(int first_ms, int interval_ms);
int stop_itimer(void);

void __debug_log(int level, const char *function, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#endif
