/*
 * Builds a call by hand around a zeroed dialog: each string is copied to the heap, so the caller
 * keeps its own and the call owns everything that hangs from it.
 */
#include "test_calls.h"

#include <stdlib.h>
#include <string.h>

call *test_call_new(const char *call_id, const char *user, const char *display)
{
    call *c = call_create(nullptr);
    c->dialog = static_cast<osip_dialog_t *>(calloc(1, sizeof(osip_dialog_t)));
    c->dialog->call_id = call_id ? strdup(call_id) : nullptr;
    osip_from_t *from = nullptr;
    osip_from_init(&from);
    // A null display or user leaves its field unset.
    if (display)
        from->displayname = strdup(display);
    osip_uri_t *url = nullptr;
    osip_uri_init(&url);
    if (user)
        url->username = strdup(user);
    url->host = strdup("example.net");
    from->url = url;
    c->dialog->remote_uri = from;
    return c;
}
