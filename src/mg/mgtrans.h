// Handlers of a line's liveness connection to its media gateway. The
// connection carries nothing the client needs; its end means the gateway went
// away, and the line's gateway timer is armed to reconnect and make a new
// client.
//
// The line registers its connection with ksock_register(list, fd,
// mg_trans_send, mg_trans_recv, mg_trans_error, line) and names its
// reconnect callback once with mg_trans_set_restart (and mg_trans_set_down).
#ifndef SRC_MGTRANS_H
#define SRC_MGTRANS_H

#include "ksock.h"
#include "ktimer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MG_RESTART_DELAY_MS 1000

// The timer callback armed with the entry's context (the line) when the
// connection ends, in the app's timer list; null arms nothing.
void mg_trans_set_restart(ktimer_cb restart);
// Called with the entry's context and the descriptor just closed when the
// connection ends, before the reconnect is armed, so that the line lets go
// of the number; null calls nothing.
typedef void (*mg_trans_down_fn)(void *context, int fd);
void mg_trans_set_down(mg_trans_down_fn down);
// The timer list it is armed in; null (the default) means ast_app's.
void mg_trans_set_timers(ktimer *timers);

int mg_trans_send(ksock *entry);
int mg_trans_recv(ksock *entry);
int mg_trans_error(ksock *entry);

#ifdef __cplusplus
}
#endif

#endif
