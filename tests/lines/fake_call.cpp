/*
 * Backs the call getters with plain records, so a test sets a field and the line reads it back. A
 * record from fake_call_new ends once, either in fake_call_free or in call_destroy, which counts
 * and then frees. Every getter gives null or 0 for a null call.
 */
#include "fake_call.h"

#include <stdlib.h>
#include <string.h>

int g_fake_calls_destroyed = 0;

test_call *fake_call_new(const char *call_id, const char *user, const char *display)
{
    test_call *c = new test_call;
    // Zeroed, since just the Call-ID and remote address are filled in below.
    c->dialog = static_cast<osip_dialog_t *>(calloc(1, sizeof(osip_dialog_t)));
    c->dialog->call_id = call_id ? strdup(call_id) : nullptr;
    osip_from_t *from = nullptr;
    osip_from_init(&from);
    if (display)
        from->displayname = strdup(display);
    osip_uri_t *url = nullptr;
    osip_uri_init(&url);
    if (user)
        url->username = strdup(user);
    url->host = strdup("example.net");
    // The From header owns the URL from here on, so osip_from_free releases both.
    from->url = url;
    c->dialog->remote_uri = from;
    return c;
}

// Frees the record and its dialog alone; the transaction, account, contact and name strings are
// borrowed and stay with whoever set them.
void fake_call_free(test_call *c)
{
    if (!c)
        return;
    if (c->dialog) {
        free(c->dialog->call_id);
        osip_from_free(c->dialog->remote_uri);
        free(c->dialog);
    }
    delete c;
}

extern "C" int call_destroy(void *p)
{
    // Counted before the null check, so a null pointer raises it too.
    ++g_fake_calls_destroyed;
    fake_call_free(static_cast<test_call *>(p));
    return 0;
}
extern "C" osip_dialog_t *call_get_dialog(struct call *cl) { test_call *c = as_fake(cl); return c ? c->dialog : nullptr; }
extern "C" osip_transaction_t *call_get_inv_trans(struct call *cl) { test_call *c = as_fake(cl); return c ? c->inv_trans : nullptr; }
extern "C" int call_get_pending_kind(struct call *cl) { test_call *c = as_fake(cl); return c ? c->pending_kind : 0; }
extern "C" alias *call_get_alias(struct call *cl) { test_call *c = as_fake(cl); return c ? c->account : nullptr; }
extern "C" contact *call_get_contact(struct call *cl) { test_call *c = as_fake(cl); return c ? c->number : nullptr; }
extern "C" const char *call_get_pai_user(struct call *cl) { test_call *c = as_fake(cl); return c ? c->pai_user : nullptr; }
extern "C" const char *call_get_pai_display(struct call *cl) { test_call *c = as_fake(cl); return c ? c->pai_display : nullptr; }
extern "C" const char *call_get_rpid_name(struct call *cl) { test_call *c = as_fake(cl); return c ? c->rpid_name : nullptr; }
