// Group mode datagrams as they arrive from the network.
#include <stddef.h>
#include <stdint.h>

#include "appfw.h"
#include "uimsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = false;
    if (!quiet) {
        appfw_set_log_level(0);
        quiet = true;
    }
    uimsg msg;
    if (uimsg_parse(reinterpret_cast<const char *>(data), size, &msg) == 1) {
        (void)uimsg_attr_value(&msg, "num");
        uimsg_free(&msg);
    }
    return 0;
}
