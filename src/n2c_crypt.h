// sipagent module n2c_crypt.
#ifndef SRC_N2C_CRYPT_H
#define SRC_N2C_CRYPT_H

#endif
