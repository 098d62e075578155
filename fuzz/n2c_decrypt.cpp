// Received n2c datagrams.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "n2c_crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 70000)
        return 0;
    char *buf = static_cast<char *>(malloc(size ? size : 1));
    if (size)
        memcpy(buf, data, size);
    int n = n2c_decrypt(&buf, (int)size);
    if (n > (int)size)
        __builtin_trap();
    // A negative result must leave the bytes untouched; they are compared through buf as it stands
    // after the call, since n2c_decrypt gets its address and may replace it.
    if (n < 0 && size && memcmp(buf, data, size) != 0)
        __builtin_trap();
    free(buf);
    return 0;
}
