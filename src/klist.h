// sipagent module klist.
#ifndef SRC_KLIST_H
#define SRC_KLIST_H

#endif
