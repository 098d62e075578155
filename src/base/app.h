// The root record of sipagent and its main loop.
#ifndef SRC_APP_H
#define SRC_APP_H

#include <stdint.h>
#include <sys/time.h>

#include "klist.h"
#include "ksock.h"
#include "ktimer.h"
#include "obj.h"

#ifdef __cplusplus
extern "C" {
#endif

struct app;
struct resolver;

typedef int (*resolver_done_fn)(int status, uint32_t addr, void *data);

// Where the SIP stack, the resolver and the phone plug into the main loop.
// The loop calls each step that is set and skips an unset one; app_init fills
// them once those modules are built. Every step gets the app record.
struct app_hooks {
    // Queued transaction events, run in this order.
    int (*ict_execute)(struct app *a);
    int (*nict_execute)(struct app *a);
    int (*ist_execute)(struct app *a);
    int (*nist_execute)(struct app *a);
    // Fills the time until the stack's next transaction timer (0 when due
    // now) and returns 0. Unset, or another result: no transaction timer runs.
    int (*timers_gettimeout)(struct app *a, struct timeval *wait);
    // The resolver sends queued queries and expires lookups.
    int (*resolver_run)(struct app *a);
    // Frees at most one finished transaction; gives how many still wait,
    // and the pass after does not sleep while any does.
    int (*trans_remove)(struct app *a);
    // Transaction timers, fired in this order after the poll.
    int (*timers_ict_execute)(struct app *a);
    int (*timers_ist_execute)(struct app *a);
    int (*timers_nict_execute)(struct app *a);
    int (*timers_nist_execute)(struct app *a);
    // Name lookups for ksock_dns_sendto: the cached IPv4 address (network
    // order) or 0; and the start of an asynchronous lookup, 0 or -1.
    uint32_t (*resolver_lookup)(struct resolver *r, const char *name);
    int (*resolver_go)(struct resolver *r, const char *name, void *data, resolver_done_fn done);
};

typedef struct app {
    obj_header hdr; // "app", no parent, no magic
    ktimer timers;  // every ktimer of the process
    klist socks;    // ascending by descriptor: ksock entries
    struct app_hooks hooks;
    struct resolver *resolver; // the process's resolver, parent this record (app_init)
} app;

// The process's one instance.
extern app ast_app;

struct osip;

// Fills the stack's hooks with the passes of this SIP stack context, in the
// loop's order; a null context clears them. The process has one context, so
// the binding is process-wide. 0, or -1 for no app.
int app_bind_osip(app *a, struct osip *osip);

// The frame's share of the start-up: clears the record, names it, initialises
// the socket list and the timer list; 0 or -1.
int app_frame_init(app *a);

// The poll limit of a pass in ms: the smaller of the stack's next timer and
// the next ktimer expiry, at most INT32_MAX.
int app_time_limit(app *a);

// One pass of the main loop. With the fake clock on, the poll does not wait.
int app_run_once(app *a);

// The main loop; never returns.
void app_run(app *a) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
