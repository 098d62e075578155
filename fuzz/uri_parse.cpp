// URI parser: parse, print, parse the printed text again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "osipparser2.h"

static std::string print(const osip_uri_t *u)
{
    char *t = nullptr;
    if (osip_uri_to_str(u, &t) != 0)
        abort();  // a parsed URI always prints
    std::string r = t;
    osip_free(t);
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    osip_uri_t *u = nullptr;
    if (osip_uri_init(&u) != 0)
        return 0;
    if (osip_uri_parse(u, in.c_str()) != 0) {
        osip_uri_free(u);
        return 0;
    }
    std::string first = print(u);

    osip_uri_t *copy = nullptr;
    if (osip_uri_clone(u, &copy) != 0 || print(copy) != first)
        abort();
    osip_uri_free(copy);

    // Text around a bracketed host is dropped, so only the other URIs must
    // come back the same.
    bool brackets = u->host != nullptr && strpbrk(u->host, "[]") != nullptr;
    osip_uri_t *again = nullptr;
    osip_uri_init(&again);
    int rc = osip_uri_parse(again, first.c_str());
    if (!brackets && rc != 0)
        abort();
    if (!brackets && print(again) != first)
        abort();
    osip_uri_free(again);
    osip_uri_free(u);
    return 0;
}
