// Received avs datagrams.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "avscrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 70000)
        return 0;
    // An exact-size heap copy so that any overrun is seen.
    unsigned char *buf = static_cast<unsigned char *>(malloc(size ? size : 1));
    if (size)
        memcpy(buf, data, size);
    int ok = avs_decrypt(reinterpret_cast<char *>(buf), (int)size);
    if (ok == 0 && size && memcmp(buf, data, size) != 0)
        __builtin_trap();
    check_packet(data, (int)size);
    free(buf);
    return 0;
}
