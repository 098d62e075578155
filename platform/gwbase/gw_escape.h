// Control bytes of an outside text made visible, for log lines and for the
// configuration store's file: a terminal that shows the text runs none of
// them, and a file entry stays on one line.
//
// LF, CR and TAB become "\n", "\r" and "\t"; every other byte below 0x20,
// DEL and the C1 controls written in UTF-8 (C2 80 to C2 9F) become "\xHH"
// per byte. Other bytes, UTF-8 included, pass as they are.
#ifndef GW_ESCAPE_H
#define GW_ESCAPE_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// A backslash becomes two, so that the escaped text reads back unchanged.
#define GW_ESCAPE_BACKSLASH 1
// Line ends (LF, and CR right before LF) and TAB stay as they are: for
// multi-line log texts such as SIP messages.
#define GW_ESCAPE_KEEP_LINES 2

// Writes the escaped form of in[0, len) into out, cut before an escape that
// would not fit, and always ends it with a NUL (size > 0). Returns the
// length of the whole escaped text, as snprintf does.
size_t gw_escape(char *out, size_t size, const char *in, size_t len, int flags);

#ifdef __cplusplus
}

inline std::string gw_escaped(const char *in, size_t len, int flags)
{
    std::string out(gw_escape(nullptr, 0, in, len, flags), '\0');
    gw_escape(&out[0], out.size() + 1, in, len, flags);
    return out;
}

inline std::string gw_escaped(const std::string &in, int flags) { return gw_escaped(in.data(), in.size(), flags); }
#endif

#endif
