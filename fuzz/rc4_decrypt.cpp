// rc4 datagrams: the first byte is the key length, then key, then data.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "rc4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t klen = data[0];
    if (klen > size - 1)
        klen = size - 1;
    std::vector<unsigned char> buf(data + 1 + klen, data + size), orig = buf;
    rc4_state s;
    rc4_setup(&s, data + 1, (int)klen);
    rc4_crypt(&s, buf.data(), (int)buf.size());
    rc4_setup(&s, data + 1, (int)klen);
    rc4_crypt(&s, buf.data(), (int)buf.size());
    if (buf != orig)
        __builtin_trap();
    return 0;
}
