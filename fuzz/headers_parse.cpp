// The other header families: the first byte picks a header of the table,
// the rest is its value; the message is then cloned and every stored
// record printed.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "osipparser2.h"

// Stores one value twice in a new message, prints the stored records, then clones the message and
// prints the clone's records too. The value goes in through the parser's header table or as an
// extra header by name, and the result of storing it is ignored. Printed text is freed and not
// compared.
template <class T>
static void print_list(const osip_list_t *l, int (*to_str)(const T *, char **))
{
    for (int pos = 0; osip_list_eol(l, pos) == 0; ++pos) {
        char *t = nullptr;
        if (to_str(static_cast<const T *>(osip_list_get(l, pos)), &t) == 0)
            osip_free(t);
        else if (t != nullptr)
            abort();
    }
}

// The record may be null, since a message need not hold every header.
template <class T>
static void print_one(const T *rec, int (*to_str)(const T *, char **))
{
    char *t = nullptr;
    if (rec != nullptr && to_str(rec, &t) == 0)
        osip_free(t);
}

static void print_all(const osip_message_t *m)
{
    print_one(m->call_id, osip_call_id_to_str);
    print_one(m->cseq, osip_cseq_to_str);
    print_one(m->content_type, osip_content_type_to_str);
    print_one(m->content_length, osip_content_length_to_str);
    print_one(m->mime_version, osip_content_length_to_str);
    // The lists are untyped: T comes from the printer alone, so a wrong pairing would still
    // compile and misread the records.
    print_list(m->accepts, osip_content_type_to_str);
    print_list(m->accept_encodings, osip_accept_encoding_to_str);
    print_list(m->accept_languages, osip_accept_encoding_to_str);
    print_list(m->alert_infos, osip_call_info_to_str);
    print_list(m->call_infos, osip_call_info_to_str);
    print_list(m->error_infos, osip_call_info_to_str);
    print_list(m->allows, osip_content_length_to_str);
    print_list(m->content_encodings, osip_content_length_to_str);
    print_list(m->authorizations, osip_authorization_to_str);
    print_list(m->www_authenticates, osip_www_authenticate_to_str);
    print_list(m->headers, osip_header_to_str);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string value(reinterpret_cast<const char *>(data + 1), size - 1);
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0)
        return 0;
    // One row more than the table: 0 to NUMBER_OF_HEADERS - 1 are table indexes, NUMBER_OF_HEADERS
    // itself selects X-Fuzz.
    int row = data[0] % (NUMBER_OF_HEADERS + 1);
    // Each value is stored twice: the second hits the "already there" paths.
    for (int i = 0; i < 2; ++i) {
        if (row == NUMBER_OF_HEADERS)
            osip_message_set_header(m, "X-Fuzz", value.c_str());
        else
            __osip_message_call_method(row, m, value.c_str());
    }
    print_all(m);
    osip_message_t *copy = nullptr;
    if (osip_message_clone(m, &copy) == 0) {
        print_all(copy);
        osip_message_free(copy);
    }
    osip_message_free(m);
    return 0;
}
