// sipagent module ktimer.
#ifndef SRC_KTIMER_H
#define SRC_KTIMER_H

#endif
