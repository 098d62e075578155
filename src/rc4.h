// sipagent module rc4.
#ifndef SRC_RC4_H
#define SRC_RC4_H

#endif
