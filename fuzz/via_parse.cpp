// Via parser: parse, print, parse the printed text again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "osipparser2.h"

static std::string print(const osip_via_t *v)
{
    char *t = nullptr;
    if (osip_via_to_str(v, &t) != 0)
        abort();  // a parsed Via always prints
    std::string r = t;
    osip_free(t);
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    osip_via_t *v = nullptr;
    if (osip_via_init(&v) != 0)
        return 0;
    if (osip_via_parse(v, in.c_str()) != 0) {
        osip_via_free(v);
        return 0;
    }
    std::string first = print(v);

    osip_via_t *copy = nullptr;
    if (osip_via_clone(v, &copy) != 0 || osip_via_match(v, copy) != 0)
        abort();
    osip_via_free(copy);

    // Comments and parameters may hold '(' ';' '[' and the like, so the
    // printed form need not parse to the same record; it must not crash.
    osip_via_t *again = nullptr;
    osip_via_init(&again);
    if (osip_via_parse(again, first.c_str()) == 0)
        print(again);
    osip_via_free(again);
    osip_via_free(v);
    return 0;
}
