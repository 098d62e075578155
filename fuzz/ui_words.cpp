// Words from the line controller: any datagram through the UI word table
// and the line's input, with and without the dispatch option, and the text
// as the body of a CCP/1.0 STATE message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "line.h"
#include "options.h"
#include "uitrans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static line l;
    static bool ready = false;
    if (!ready) {
        line_init(&l, nullptr);
        gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
        ready = true;
    }
    if (size > GS_BUFFER_SIZE - 1)
        size = GS_BUFFER_SIZE - 1;
    std::string text(reinterpret_cast<const char *>(data), size);
    gi_dispatch = size > 0 && (data[0] & 1);
    l.t38 = size > 1 && (data[1] & 1);
    l.state = size > 2 ? data[2] % LINE_STATE_COUNT : LS_IDLE;
    ui_trans_process(&l, &text[0]);
    char message[CCP_MESSAGE_SIZE];
    build_state_message(message, line_state_name(l.state), text.c_str());
    return 0;
}
