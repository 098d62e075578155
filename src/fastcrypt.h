// sipagent module fastcrypt.
#ifndef SRC_FASTCRYPT_H
#define SRC_FASTCRYPT_H

#endif
