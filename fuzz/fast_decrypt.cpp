// Received fast frames: decipher, strip, never read or write out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fastcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<unsigned char> buf(data, data + size);
    int n = fast_frame_decode(buf.data(), (int)size);
    if (n > (int)size)
        __builtin_trap();
    std::vector<unsigned char> out(size ? size : 1);
    fast_decrypt(data, (int)size, out.data());
    return 0;
}
