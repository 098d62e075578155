// sipagent module obj.
#ifndef SRC_OBJ_H
#define SRC_OBJ_H

#endif
