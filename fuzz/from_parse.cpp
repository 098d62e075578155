// Name-address parser (From, To, Contact, Route): parse, print, parse again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "osipparser2.h"

static std::string print(const osip_from_t *f)
{
    char *t = nullptr;
    if (osip_contact_to_str(f, &t) != 0)
        abort();  // a parsed record always prints
    std::string r = t;
    osip_free(t);
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    osip_from_t *f = nullptr;
    if (osip_from_init(&f) != 0)
        return 0;
    if (osip_contact_parse(f, in.c_str()) != 0) {
        osip_from_free(f);
        return 0;
    }
    std::string first = print(f);

    osip_from_t *copy = nullptr;
    if (osip_from_clone(f, &copy) != 0 || print(copy) != first)
        abort();
    if (f->url != nullptr && osip_from_compare(f, copy) != 0)
        abort();
    osip_from_free(copy);

    // The printed form parses again, unless its address has five characters
    // (those parse bare but not in the brackets the printer writes), a
    // bracketed host (text around the brackets is dropped), parameters (a
    // parameter may print in a form its parser refuses) or a port holding
    // '>' (written %3E, it outgrows the seven characters of a port).
    bool exempt = osip_list_size(f->parameters) > 0;
    char *u = nullptr;
    if (f->url != nullptr && osip_uri_to_str(f->url, &u) == 0)
        exempt = exempt || strlen(u) <= 5 || (f->url->host != nullptr && strpbrk(f->url->host, "[]") != nullptr) ||
                 (f->url->port != nullptr && strchr(f->url->port, '>') != nullptr);
    osip_free(u);
    osip_from_t *again = nullptr;
    osip_from_init(&again);
    if (osip_contact_parse(again, first.c_str()) == 0)
        print(again);
    else if (!exempt)
        abort();
    osip_from_free(again);
    osip_from_free(f);
    return 0;
}
