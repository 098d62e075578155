#include "app.h"

#include <limits.h>
#include <string.h>

#include "gw_clock.h"
#include "log.h"
#include "osip2.h"

app ast_app;

namespace {

void step(int (*hook)(app *), app *a)
{
    if (hook)
        hook(a);
}

// The stack's wait in ms, at most INT_MAX; INT_MAX when no transaction timer runs.
int stack_wait_ms(app *a)
{
    if (!a->hooks.timers_gettimeout)
        return INT_MAX;
    struct timeval tv;
    memset(&tv, 0, sizeof tv);
    if (a->hooks.timers_gettimeout(a, &tv) != 0)
        return INT_MAX;
    if (tv.tv_sec < 0)
        return 0;
    if (tv.tv_sec >= INT_MAX / 1000 + 1)
        return INT_MAX;
    int64_t ms = (int64_t)tv.tv_sec * 1000 + (tv.tv_usec > 0 ? tv.tv_usec / 1000 : 0);
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// The SIP stack context bound by app_bind_osip.
osip_t *g_osip;

int osip_ict_pass(app *) { return osip_ict_execute(g_osip); }
int osip_nict_pass(app *) { return osip_nict_execute(g_osip); }
int osip_ist_pass(app *) { return osip_ist_execute(g_osip); }
int osip_nist_pass(app *) { return osip_nist_execute(g_osip); }

int osip_wait(app *, struct timeval *wait)
{
    if (g_osip == nullptr)
        return -1;
    osip_timers_gettimeout(g_osip, wait);
    return 0;
}

int osip_timers_ict_pass(app *)
{
    osip_timers_ict_execute(g_osip);
    return 0;
}
int osip_timers_ist_pass(app *)
{
    osip_timers_ist_execute(g_osip);
    return 0;
}
int osip_timers_nict_pass(app *)
{
    osip_timers_nict_execute(g_osip);
    return 0;
}
int osip_timers_nist_pass(app *)
{
    osip_timers_nist_execute(g_osip);
    return 0;
}

} // namespace

extern "C" int app_bind_osip(app *a, struct osip *osip)
{
    if (!a)
        return -1;
    g_osip = osip;
    bool on = osip != nullptr;
    a->hooks.ict_execute = on ? osip_ict_pass : nullptr;
    a->hooks.nict_execute = on ? osip_nict_pass : nullptr;
    a->hooks.ist_execute = on ? osip_ist_pass : nullptr;
    a->hooks.nist_execute = on ? osip_nist_pass : nullptr;
    a->hooks.timers_gettimeout = on ? osip_wait : nullptr;
    a->hooks.timers_ict_execute = on ? osip_timers_ict_pass : nullptr;
    a->hooks.timers_ist_execute = on ? osip_timers_ist_pass : nullptr;
    a->hooks.timers_nict_execute = on ? osip_timers_nict_pass : nullptr;
    a->hooks.timers_nist_execute = on ? osip_timers_nist_pass : nullptr;
    return 0;
}

extern "C" int app_frame_init(app *a)
{
    if (!a)
        return -1;
    memset(a, 0, sizeof *a);
    a->hdr.type = "app"; // the root: no parent, no magic, never destroyed
    if (klist_init(&a->socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp) != 0) {
        klog("klist init error!");
        return -1;
    }
    if (ktimer_init(&a->timers, a) != 0) {
        klog("timer init error!");
        return -1;
    }
    return 0;
}

extern "C" int app_time_limit(app *a)
{
    if (!a)
        return 0;
    int limit = stack_wait_ms(a);
    int t = ktimer_get_timeout(&a->timers);
    if (t >= 0 && t < limit)
        limit = t;
    return limit;
}

extern "C" int app_run_once(app *a)
{
    if (!a)
        return -1;
    step(a->hooks.ict_execute, a);
    step(a->hooks.nict_execute, a);
    step(a->hooks.ist_execute, a);
    step(a->hooks.nist_execute, a);
    int limit = app_time_limit(a);
    step(a->hooks.resolver_run, a);
    // Finished transactions left waiting are freed on the passes that
    // follow at once: after a burst of requests, tens of thousands end
    // within seconds and the loop may have nothing else to wake it.
    const int waiting = a->hooks.trans_remove ? a->hooks.trans_remove(a) : 0;
    // On the fake clock time stands still while poll waits, so it must not.
    ksock_run(&a->socks, gw_clock_is_fake() || waiting > 0 ? 0 : limit);
    step(a->hooks.timers_ict_execute, a);
    step(a->hooks.timers_ist_execute, a);
    step(a->hooks.timers_nict_execute, a);
    step(a->hooks.timers_nist_execute, a);
    ktimer_run(&a->timers);
    return 0;
}

extern "C" void app_run(app *a)
{
    for (;;)
        app_run_once(a);
}
