// Gateway addresses as the configuration gives them ("SIP_LINE%d_MG", --mg):
// the one reader behind the client and the line's liveness connection.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mgproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size heap copy with its NUL, so that a read past it is seen.
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    mg_address a;
    if (mg_parse_address(text, &a) == 0) {
        if (a.family == AF_UNIX && strlen(a.path) >= sizeof a.path)
            abort();
        if (a.family != AF_UNIX && a.family != AF_INET)
            abort();
    }
    free(text);
    return 0;
}
