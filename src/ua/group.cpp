/*
 * Runs operations over a group's lines and accounts: registration, subscription, line events,
 * connections and searches. Registration starts either all accounts or just the first, depending
 * on gi_mul_svr, and uses the app's timer list when the caller passes none. The searches return
 * what klist expects, so they can serve as its compare functions.
 */
#include "group.h"

#include <stdlib.h>
#include <string.h>

#include "app.h"
#include "log.h"
#include "options.h"
#include "phone.h"

extern "C" int group_init(group *g, void *parent)
{
    if (!obj_clear(g, "group", parent, group_destroy))
        return -1;
    klist_init(&g->lines, KLIST_PLAIN, phone_line_destroy, nullptr);
    klist_init(&g->aliases, KLIST_PLAIN, alias_destroy, alias_cmp);
    return 0;
}

extern "C" group *group_create(void *parent) { return obj_create(group_init, parent); }

extern "C" int group_destroy(void *p)
{
    group *g = static_cast<group *>(p);
    if (!g)
        return -1;
    // Destroying a line climbs through this group to the phone's line table, so the lines must go
    // while the group is still in place.
    klist_destroy(&g->lines);
    klist_destroy(&g->aliases);
    return obj_release(g);
}

extern "C" int group_register(void *p, void *timers)
{
    group *g = static_cast<group *>(p);
    CHECKPOINT();
    // With gi_p2p at 2 there is no server to register with.
    if (!g || gi_p2p == 2)
        return 0;
    ktimer *t = static_cast<ktimer *>(timers);
    if (!t) {
        app *ap = static_cast<app *>(obj_find_parent(g, "app"));
        t = ap ? &ap->timers : nullptr;
    }
    if (!t)
        return 0;
    if (gi_mul_svr) {
        for (klist_item *n = g->aliases.head; n; n = n->next)
            alias_register(n->item, t);
        return 0;
    }
    alias *a = static_cast<alias *>(klist_first(&g->aliases));
    if (!a)
        return 0;
    // cur_expires is 0 after unregistering, so it is set back before the timer sends the next
    // REGISTER.
    a->cur_expires = a->expires;
    ktimer_set(t, 0, alias_register_timer, a);
    if (gi_reg_mode)
        ktimer_set(t, 1000, alias_options_timer, a);
    return 0;
}

extern "C" int group_subscriber(void *p, void *timers)
{
    group *g = static_cast<group *>(p);
    if (!g)
        return 0;
    for (klist_item *n = g->aliases.head; n; n = n->next)
        alias_subscriber(n->item, timers);
    return 0;
}

namespace {

// f on every line of the group (a null one has none). 0.
template <typename F> int each_line(void *p, F f)
{
    if (group *g = static_cast<group *>(p))
        for (klist_item *n = g->lines.head; n; n = n->next)
            f(static_cast<line *>(n->item));
    return 0;
}

} // namespace

extern "C" int group_change_state(void *p, void *event)
{
    // event points to an int that is read for each line, so it must stay valid until the loop
    // ends.
    if (!event)
        return 0;
    return each_line(p, [&](line *l) { phone_line_change_state(l, *static_cast<int *>(event)); });
}

extern "C" int group_connect_ui(void *p, void *)
{
    CHECKPOINT();
    return each_line(p, phone_line_connect_ui);
}

extern "C" int group_connect_mg(void *p, void *)
{
    CHECKPOINT();
    return each_line(p, phone_line_connect_mg);
}

extern "C" int group_search_by_alias(void *p, const void *dial_digits)
{
    group *g = static_cast<group *>(p);
    if (!g || !dial_digits)
        return 1;
    // 0 means found, as klist_search_ex wants it; phone_number_password uses this function to pick
    // a group.
    return klist_search_ex(&g->aliases, dial_digits, alias_search_by_dial_digits) ? 0 : 1;
}

extern "C" alias *get_registered_alias(group *g)
{
    if (!g)
        return nullptr;
    for (klist_item *i = g->aliases.head; i; i = i->next) {
        alias *a = static_cast<alias *>(i->item);
        // An account that is unregistering does not count as registered.
        if (a && a->state == ALIAS_REGISTERED)
            return a;
    }
    return gi_p2p == 2 ? static_cast<alias *>(klist_first(&g->aliases)) : nullptr;
}

extern "C" alias *group_get_alias_by_id(group *g, int *id)
{
    if (!g || !id)
        return nullptr;
    return static_cast<alias *>(klist_search_ex(&g->aliases, id, alias_id_cmp));
}
