// The datagram scramblers (XTEA, RC4, table XOR, byte swaps, substitution,
// VOS) and the MD5 and digest routines.
// May use: base. The VOS scrambler finds an account's password through the
// lookup the user agent sets (vos_set_password_lookup).
#ifndef SRC_CRYPT_CRYPT_H
#define SRC_CRYPT_CRYPT_H

#include "avscrypt.h"
#include "digest.h"
#include "et263_encrypt.h"
#include "fastcrypt.h"
#include "md5.h"
#include "n2c_crypt.h"
#include "rc4.h"
#include "voscrypt.h"

#endif
