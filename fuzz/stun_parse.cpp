// Received STUN datagrams: parse, and re-encode what was read.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        // The parser prints one line per bad datagram.
        return freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    // An exact-size heap copy so that a read past the end is seen.
    char *buf = static_cast<char *>(malloc(size ? size : 1));
    if (size)
        memcpy(buf, data, size);
    StunMessage msg;
    if (stunParseMessage(buf, (unsigned)size, &msg, (size & 1) != 0)) {
        char out[2048];
        // Parsed strings can have any size below 256; encoding needs whole words.
        msg.hasUsername = msg.hasUsername && msg.username.sizeValue % 4 == 0;
        msg.hasPassword = msg.hasPassword && msg.password.sizeValue % 4 == 0;
        stunEncodeMessage(&msg, out, sizeof out, nullptr, (size & 2) != 0);
    }
    free(buf);
    return 0;
}
