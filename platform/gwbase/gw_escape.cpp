/*
 * Walks the input one piece at a time: escape_at picks the escape for the bytes at hand, and
 * gw_escape copies it, or the plain byte, while there is room. The full length is counted even
 * without a buffer, so a caller can measure first and write on a second call.
 */
#include "gw_escape.h"

#include <stdio.h>
#include <string.h>

namespace {

// The escape of one byte (or of a C1 control's two bytes) into esc; its
// length, or 0 when the byte passes unchanged.
size_t escape_at(const unsigned char *p, size_t left, int flags, char esc[9], size_t *used)
{
    *used = 1;
    const unsigned char c = p[0];
    const char *name = nullptr;
    switch (c) {
    case '\\':
        name = (flags & GW_ESCAPE_BACKSLASH) ? "\\\\" : nullptr;
        break;
    case '\n':
        name = (flags & GW_ESCAPE_KEEP_LINES) ? nullptr : "\\n";
        break;
    case '\r':
        // A CR is kept only when its LF is inside the input, so one at the very end is escaped.
        name = (flags & GW_ESCAPE_KEEP_LINES) && left > 1 && p[1] == '\n' ? nullptr : "\\r";
        break;
    case '\t':
        name = (flags & GW_ESCAPE_KEEP_LINES) ? nullptr : "\\t";
        break;
    default:
        if (c < 0x20 || c == 0x7f)
            return static_cast<size_t>(snprintf(esc, 9, "\\x%02X", c));
        // Both bytes are taken together, so C2 85 becomes the eight characters \xC2\x85, which
        // with the NUL fill esc exactly.
        if (c == 0xc2 && left > 1 && p[1] >= 0x80 && p[1] <= 0x9f) {
            *used = 2;
            return static_cast<size_t>(snprintf(esc, 9, "\\x%02X\\x%02X", c, p[1]));
        }
        return 0;
    }
    if (!name)
        return 0;
    // No NUL is copied; the caller goes by the returned length.
    memcpy(esc, name, 2);
    return 2;
}

} // namespace

extern "C" size_t gw_escape(char *out, size_t size, const char *in, size_t len, int flags)
{
    size_t need = 0, put = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    bool room = out && size > 0;
    for (size_t i = 0; in && i < len;) {
        char esc[9];
        size_t used = 1;
        size_t n = escape_at(p + i, len - i, flags, esc, &used);
        const char *piece = n ? esc : reinterpret_cast<const char *>(p + i);
        if (!n)
            n = used;
        // The strict comparison leaves a byte for the NUL: with size 4, "ab" and LF give "ab" and
        // a return value of 4.
        if (room && put + n < size) {
            memcpy(out + put, piece, n);
            put += n;
        } else {
            room = false; // nothing after a piece that did not fit
        }
        need += n;
        i += used;
    }
    if (out && size > 0)
        out[put] = '\0';
    return need;
}
