// sipagent module avscrypt.
#ifndef SRC_AVSCRYPT_H
#define SRC_AVSCRYPT_H

#endif
