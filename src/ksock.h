// sipagent module ksock.
#ifndef SRC_KSOCK_H
#define SRC_KSOCK_H

#endif
