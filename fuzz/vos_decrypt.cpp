// Received VOS datagrams, and the way back for texts that name an account.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sipagent.h"

namespace {

// Accounts 1001 and 2001 in two groups of a phone bound to the process app.
phone g_phone;

bool setup()
{
    if (app_frame_init(&ast_app) != 0 || phone_init(&g_phone, &ast_app) != 0)
        return false;
    const char *numbers[][2] = {{"1001", "pw-1001"}, {"2001", "Key"}};
    for (auto &n : numbers) {
        group *g = group_create(&g_phone);
        alias *a = alias_create(g);
        contact *c = contact_create(a);
        c->dial_digits = strdup(n[0]);
        c->password = strdup(n[1]);
        klist_push_back(&a->contacts, c);
        klist_push_back(&g->aliases, a);
        klist_push_back(&g_phone.groups, g);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size > 70000)
        return 0;
    // An exact-size heap copy so that any overrun is seen.
    char *buf = static_cast<char *>(malloc(size ? size : 1));
    if (size)
        memcpy(buf, data, size);
    int n = vos_decrypt(&buf, (int)size);
    if (n > (int)size)
        __builtin_trap();
    if (n < 0 && size && memcmp(buf, data, size) != 0)
        __builtin_trap();
    for (int i = n; n > 0 && i < (int)size; ++i)
        if (buf[i] != 0)
            __builtin_trap();
    free(buf);

    // As a text to send: what is wrapped must come back unchanged.
    if (size == 0)
        return 0;
    buf = static_cast<char *>(malloc(size));
    memcpy(buf, data, size);
    int m = vos_encrypt(&buf, (int)size);
    if (m > 0) {
        if (m != (int)size + 10 + (unsigned char)buf[9] || vos_decrypt(&buf, m) != (int)size || memcmp(buf, data, size) != 0)
            __builtin_trap();
    } else if (memcmp(buf, data, size) != 0) {
        __builtin_trap();
    }
    free(buf);
    return 0;
}
