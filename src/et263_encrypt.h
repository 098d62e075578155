// sipagent module et263_encrypt.
#ifndef SRC_ET263_ENCRYPT_H
#define SRC_ET263_ENCRYPT_H

#endif
