// Digest headers (Authorization, WWW-Authenticate): parse, print, clone,
// parse the printed text again.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "osipparser2.h"

template <class T>
static bool print(const T *rec, int (*to_str)(const T *, char **), std::string &out)
{
    char *t = nullptr;
    if (to_str(rec, &t) != 0) {
        if (t != nullptr)
            abort();  // a failed print gives no text
        return false;
    }
    out = t;
    osip_free(t);
    return true;
}

template <class T>
static void round_trip(const std::string &in, int (*init)(T **), int (*parse)(T *, const char *),
                       int (*to_str)(const T *, char **), int (*clone)(const T *, T **), void (*fr)(T *))
{
    T *rec = nullptr;
    if (init(&rec) != 0)
        return;
    if (parse(rec, in.c_str()) != 0) {
        fr(rec);
        return;
    }
    std::string first;
    bool printable = print(rec, to_str, first);
    T *copy = nullptr;
    if (clone(rec, &copy) == 0) {
        std::string second;
        if (print(copy, to_str, second) != printable || (printable && second != first))
            abort();  // a copy prints like its original
        fr(copy);
    }
    if (printable) {
        T *again = nullptr;
        init(&again);
        // The scheme comes back as it was (a comma behind it once grew into
        // it on every round).
        if (parse(again, first.c_str()) == 0) {
            std::string third;
            print(again, to_str, third);
            if (again->auth_type == nullptr || std::string(again->auth_type) != rec->auth_type)
                abort();
        }
        fr(again);
    }
    fr(rec);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    round_trip<osip_authorization_t>(in, osip_authorization_init, osip_authorization_parse,
                                     osip_authorization_to_str, osip_authorization_clone,
                                     osip_authorization_free);
    round_trip<osip_www_authenticate_t>(in, osip_www_authenticate_init, osip_www_authenticate_parse,
                                        osip_www_authenticate_to_str, osip_www_authenticate_clone,
                                        osip_www_authenticate_free);
    return 0;
}
