// Helpers shared by the parser, printer and body tests.
#ifndef TESTS_OSIPPARSER2_PARSER_TEST_UTIL_H
#define TESTS_OSIPPARSER2_PARSER_TEST_UTIL_H

#include <memory>
#include <string>

#include "osipparser2.h"

namespace ptest {

struct MsgFree {
    void operator()(osip_message *m) const { osip_message_free(m); }
};
using Msg = std::unique_ptr<osip_message, MsgFree>;

inline Msg fresh()
{
    osip_message *m = nullptr;
    osip_message_init(&m);
    return Msg(m);
}

// Lines written with "\n" in the tests go on the wire as CR LF.
inline std::string crlf(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == '\n')
            r += '\r';
        r += c;
    }
    return r;
}

// Parses the text; *rc receives the parse result.
inline Msg parse(const std::string &text, int *rc = nullptr)
{
    Msg m = fresh();
    int r = osip_message_parse(m.get(), text.c_str());
    if (rc != nullptr)
        *rc = r;
    return m;
}

// The printed text, or "<null>" when the printer fails (it must then give
// no text at all).
inline std::string print(osip_message *m)
{
    char *t = reinterpret_cast<char *>(1);
    int rc = osip_message_to_str(m, &t);
    if (rc != 0)
        return t == nullptr ? "<null>" : "<fail with text>";
    std::string s = t;
    osip_free(t);
    return s;
}

}  // namespace ptest

#endif
