// Liveness connection of a line to its media gateway.
#include "mgtrans.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app.h"
#include "log.h"

namespace {

ktimer_cb g_restart = nullptr;
mg_trans_down_fn g_down = nullptr;
ktimer *g_timers = nullptr;

// The gateway went away: drop the connection and reconnect later.
void restart(ksock *entry)
{
    klog("restart mg....");
    int fd = entry->fd;
    if (fd >= 0)
        close(fd);
    entry->fd = -1;
    if (g_down)
        g_down(entry->context, fd);
    if (g_restart) {
        ktimer *t = g_timers ? g_timers : &ast_app.timers;
        ktimer_set(t, MG_RESTART_DELAY_MS, g_restart, entry->context);
    }
}

} // namespace

extern "C" void mg_trans_set_restart(ktimer_cb cb) { g_restart = cb; }

extern "C" void mg_trans_set_down(mg_trans_down_fn down) { g_down = down; }

extern "C" void mg_trans_set_timers(ktimer *timers) { g_timers = timers; }

extern "C" int mg_trans_send(ksock *) { return 0; }

extern "C" int mg_trans_recv(ksock *entry)
{
    CHECKPOINT();
    if (!entry || entry->fd < 0)
        return 0;
    // Whatever the gateway sends here is not used.
    static char buf[65535];
    ssize_t r;
    do
        r = recv(entry->fd, buf, sizeof buf, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (r <= 0)
        restart(entry);
    return 0;
}

extern "C" int mg_trans_error(ksock *entry)
{
    CHECKPOINT();
    if (entry && entry->fd != -1)
        restart(entry);
    return 0;
}
