// Texts from peers on their way to the log: a message as the transport
// shows it (bodies cut, digest answers masked), its head as the spam
// expression sees it, and the escaping of control bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "gw_escape.h"
#include "transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string raw(reinterpret_cast<const char *>(data), size);
    (void)transport_loggable(raw.c_str());
    if (transport_spam_span(raw.c_str()) > TRANSPORT_SPAM_SPAN)
        __builtin_trap();
    for (int flags : {0, GW_ESCAPE_BACKSLASH, GW_ESCAPE_KEEP_LINES}) {
        const std::string e = gw_escaped(raw, flags);
        for (unsigned char c : e) {
            const bool kept = (flags & GW_ESCAPE_KEEP_LINES) && (c == '\n' || c == '\r' || c == '\t');
            if ((c < 0x20 || c == 0x7f) && !kept)
                __builtin_trap();
        }
        char small[7];
        gw_escape(small, sizeof small, raw.data(), raw.size(), flags);
        if (strlen(small) >= sizeof small)
            __builtin_trap();
    }
    return 0;
}
