// sipagent module resolv.
#ifndef SRC_RESOLV_H
#define SRC_RESOLV_H

#endif
