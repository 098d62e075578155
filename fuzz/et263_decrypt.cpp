// Received et263 datagrams with the first byte choosing kind and depth.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "et263_encrypt.h"

// Runs the cipher twice over the bytes after the first two and traps unless that restores them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    gi_et263_crypt = 1;
    gi_et263_crypt_t = data[0] & 7;
    // Goes in steps of 4 from -8 (byte 0) to 1012 (byte 255), negative values included.
    gi_et263_crypt_l = data[1] * 4 - 8;
    et263_crypt_reset();
    std::vector<unsigned char> buf(data + 2, data + size);
    std::vector<unsigned char> orig = buf;
    et263_crypt(buf.data(), (int)buf.size());
    et263_crypt(buf.data(), (int)buf.size());
    if (buf != orig)
        __builtin_trap();
    return 0;
}
