/*
 * Manages the record of one number: its setup, its release and the compare functions by which
 * lists find it. A record is set up in place by contact_init or on the heap by contact_create, and
 * contact_destroy ends both kinds. The record owns its strings, saved From and challenges, but not
 * reg_trans, which is merely compared.
 */
#include "contact.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"

namespace {

void free_secret(char *s)
{
    if (s) {
        // Writing through a volatile pointer keeps the compiler from dropping the wipe just
        // because the memory is freed next.
        volatile char *v = s;
        while (*v)
            *v++ = '\0';
        free(s);
    }
}

} // namespace

extern "C" int contact_init(contact *c, void *parent)
{
    if (!obj_clear(c, "contact", parent, contact_destroy))
        return -1;
    c->cseq = 1;
    c->dialog_cseq = 1;
    return 0;
}

extern "C" contact *contact_create(void *parent)
{
    contact *c = static_cast<contact *>(malloc(sizeof *c));
    if (!c) {
        klog("malloc fail: %m");
        return nullptr;
    }
    contact_init(c, parent);
    c->hdr.magic = OBJ_MAGIC_CREATED;
    return c;
}

extern "C" int contact_destroy(void *p)
{
    contact *c = static_cast<contact *>(p);
    if (!c)
        return -1;
    free(c->dial_digits);
    free(c->login);
    free_secret(c->password);
    free(c->display_name);
    free(c->call_id_number);
    free(c->nc_nonce);
    osip_from_free(c->saved_from);
    osip_www_authenticate_free(c->www_auth);
    osip_www_authenticate_free(c->proxy_auth);
    // Nulled so that the record holds no pointers to freed memory when obj_release gets it.
    c->dial_digits = c->login = c->password = c->display_name = c->call_id_number = c->nc_nonce = nullptr;
    c->saved_from = nullptr;
    c->www_auth = c->proxy_auth = nullptr;
    return obj_release(c);
}

extern "C" int contact_cmp(void *a, const void *b)
{
    const contact *x = static_cast<const contact *>(a);
    const contact *y = static_cast<const contact *>(b);
    if (!x || !y || !x->dial_digits || !y->dial_digits)
        return -1;
    // Reduces the result to -1, 0 or 1. Missing digits also give -1, so -1 does not prove an
    // order.
    int r = strcmp(x->dial_digits, y->dial_digits);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

extern "C" int contact_transaction_cmp(void *p, const void *trans)
{
    const contact *c = static_cast<const contact *>(p);
    if (!c)
        return 1;
    klog("id=%d reg_trans=%p trans=%p", c->id, static_cast<void *>(c->reg_trans), trans);
    return c->reg_trans == trans ? 0 : 1;
}

extern "C" int contact_id_cmp(void *p, const void *id)
{
    const contact *c = static_cast<const contact *>(p);
    if (!c || !id)
        return 1;
    return c->id == *static_cast<const int *>(id) ? 0 : 1;
}
