// sipagent module stun.
#ifndef SRC_STUN_H
#define SRC_STUN_H

#endif
