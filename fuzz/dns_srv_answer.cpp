// DNS answers read by the SRV lookup's callback (run with -close_fd_mask=2:
// it logs every answer).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <ares.h>

#include "resolv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65535)
        return 0;
    unsigned char *buf = static_cast<unsigned char *>(malloc(size ? size : 1));
    if (size)
        memcpy(buf, data, size);
    srv_record_count = 0;
    cares_callback(nullptr, ARES_SUCCESS, 0, buf, (int)size);
    if (srv_record_count > SRV_MAX_RECORDS)
        __builtin_trap();
    free(buf);
    return 0;
}
