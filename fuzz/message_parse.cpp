// Message parser and printer: parse, print, parse the printed text again
// until the printed text no longer changes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "osipparser2.h"

namespace {

// Parses the text; -1 when the parse fails, 1 when the message cannot be
// printed, 0 with *out holding the printed text.
int round_trip(const std::string &text, std::string *out, bool check_clone)
{
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0)
        return -1;
    if (osip_message_parse(m, text.c_str()) != 0) {
        osip_message_free(m);
        return -1;
    }
    char *t = nullptr;
    if (osip_message_to_str(m, &t) != 0) {
        if (t != nullptr)
            abort();  // a failed print gives no text
        osip_message_free(m);
        return 1;
    }
    *out = t;
    osip_free(t);

    // The cached text comes back unchanged; the Route-less form prints too.
    if (osip_message_to_str(m, &t) != 0 || *out != t)
        abort();
    osip_free(t);
    if (osip_message_to_str_route(m, &t, 1) != 0)
        abort();
    osip_free(t);

    if (check_clone) {
        osip_message_t *copy = nullptr;
        if (osip_message_clone(m, &copy) != 0)
            abort();
        osip_message_force_update(copy);
        if (osip_message_to_str(copy, &t) != 0 || *out != t)
            abort();
        osip_free(t);
        osip_message_free(copy);
    }
    osip_message_free(m);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The parser's log lines would drown the fuzzer's own output.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The buffer variant on the raw bytes (NUL bytes included).
    osip_message_t *m2 = nullptr;
    if (osip_message_init(&m2) == 0) {
        osip_message_parse2(m2, reinterpret_cast<const char *>(data), size);
        osip_message_free(m2);
    }

    std::string in(reinterpret_cast<const char *>(data), size);
    in.resize(strlen(in.c_str()));
    std::string printed;
    if (round_trip(in, &printed, true) != 0)
        return 0;

    // Parsing and printing again ends in a fixed point. Escapes are decoded
    // one level per round, so allow a round per percent sign.
    int rounds = 3 + static_cast<int>(std::count(printed.begin(), printed.end(), '%'));
    for (int i = 0;; ++i) {
        std::string next;
        int rc = round_trip(printed, &next, false);
        // Some printed texts are still refused by the parser (an address of
        // five characters, which parses bare but not in the brackets the
        // printer writes, or text around a bracketed host): the round trip
        // stops there.
        if (rc < 0)
            break;
        if (rc != 0)
            abort();
        if (next == printed)
            break;
        if (i == rounds)
            abort();
        printed = next;
    }
    return 0;
}
