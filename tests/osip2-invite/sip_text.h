// Builds test messages from readable text.
#ifndef TESTS_OSIP2_INVITE_SIP_TEXT_H
#define TESTS_OSIP2_INVITE_SIP_TEXT_H

#include <memory>
#include <string>

#include "osip2.h"

struct MsgFree {
    void operator()(osip_message_t *m) const { osip_message_free(m); }
};
using Msg = std::unique_ptr<osip_message_t, MsgFree>;

// Lines end in "\n" in the source; the wire wants CRLF.
inline std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    return out;
}

// Parses the text (with "\n" line ends and no body); null when it fails.
inline Msg parse_msg(const std::string &text)
{
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0)
        return nullptr;
    if (osip_message_parse(m, crlf(text + "\n").c_str()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return Msg(m);
}

// The printed message, or "" when it cannot be printed.
inline std::string msg_text(osip_message_t *m)
{
    char *text = nullptr;
    if (m == nullptr || osip_message_to_str(m, &text) != 0 || text == nullptr)
        return "";
    std::string s(text);
    osip_free(text);
    return s;
}

#endif
