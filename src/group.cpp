/*
 * Owns a set of lines and a set of aliases in two lists and passes each group-wide operation on to
 * the members. Setup gives each list the destructor of its elements, so destroying the group also
 * ends its lines and aliases. Registration and subscription walk the alias list, state events and
 * the UI and media gateway connects walk the line list, and the searches look through the aliases.
 * Weak line functions at the end let the program link and run with lines that hold nothing but
 * configuration.
 */
#include "group.h"

#include <stdlib.h>
#include <string.h>

#include "app.h"
#include "log.h"
#include "options.h"

// Writes over the whole struct without freeing anything, so it is for fresh memory; a group
// already in use would lose both its lists.
extern "C" int group_init(group *g, void *parent)
{
    if (!g)
        return -1;
    memset(g, 0, sizeof *g);
    obj_header_init(g, "group", parent, group_destroy);
    klist_init(&g->lines, KLIST_PLAIN, line_destroy, nullptr);
    klist_init(&g->aliases, KLIST_PLAIN, alias_destroy, alias_cmp);
    return 0;
}

extern "C" group *group_create(void *parent)
{
    group *g = static_cast<group *>(malloc(sizeof *g));
    if (!g)
        return nullptr;
    group_init(g, parent);
    // Set after group_init, whose memset would wipe the mark. group_destroy reads it to decide
    // whether the memory is its own to free.
    g->hdr.magic = OBJ_MAGIC_CREATED;
    return g;
}

extern "C" int group_destroy(void *p)
{
    group *g = static_cast<group *>(p);
    if (!g)
        return -1;
    klist_destroy(&g->lines);
    klist_destroy(&g->aliases);
    // Only a group made by group_create is freed here. One set up by group_init inside other
    // storage has its lists emptied, and its memory stays with the owner.
    if (g->hdr.magic == OBJ_MAGIC_CREATED)
        free(g);
    return 0;
}

extern "C" int group_register(void *p, void *timers)
{
    group *g = static_cast<group *>(p);
    CHECKPOINT();
    if (!g || gi_p2p == 2)
        return 0;
    ktimer *t = static_cast<ktimer *>(timers);
    // Without a timer list from the caller, the one of the enclosing app is used. When neither
    // exists, nothing is scheduled and the result is still 0.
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
    // Outside multi-server mode just the first alias registers, even when the list holds more. Its
    // expiry is reset to the configured value before the timer that sends the registration is set
    // with delay 0.
    alias *a = static_cast<alias *>(klist_first(&g->aliases));
    if (!a)
        return 0;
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

extern "C" int group_change_state(void *p, void *event)
{
    group *g = static_cast<group *>(p);
    if (!g || !event)
        return 0;
    for (klist_item *n = g->lines.head; n; n = n->next)
        line_change_state(static_cast<line *>(n->item), *static_cast<int *>(event));
    return 0;
}

extern "C" int group_connect_ui(void *p, void *arg)
{
    group *g = static_cast<group *>(p);
    (void)arg;
    CHECKPOINT();
    if (!g)
        return 0;
    for (klist_item *n = g->lines.head; n; n = n->next)
        line_connect_ui(static_cast<line *>(n->item));
    return 0;
}

extern "C" int group_connect_mg(void *p, void *arg)
{
    group *g = static_cast<group *>(p);
    (void)arg;
    CHECKPOINT();
    if (!g)
        return 0;
    for (klist_item *n = g->lines.head; n; n = n->next)
        line_connect_mg(static_cast<line *>(n->item));
    return 0;
}

// The result is 0 for a match and 1 for none or for a missing argument, so it must not be read as
// a truth value.
extern "C" int group_search_by_alias(void *p, const void *dial_digits)
{
    group *g = static_cast<group *>(p);
    if (!g || !dial_digits)
        return 1;
    return klist_search_ex(&g->aliases, dial_digits, alias_search_by_dial_digits) ? 0 : 1;
}

extern "C" alias *group_get_alias_by_id(group *g, int *id)
{
    if (!g || !id)
        return nullptr;
    return static_cast<alias *>(klist_search_ex(&g->aliases, id, alias_id_cmp));
}

// ---------------------------------------------------------------- line stand-in
//
// Until the line module is linked in, a line is only its configuration: UI
// words and events go nowhere and no line has a call. The line module's
// definitions replace these (they are weak).

namespace {
// obj_header_init is given the address of the object itself, so hdr has to stay the first field.
struct line_standin {
    obj_header hdr;
    int id;
    int t38;
    char *ui_peer;
    char *ui_path;
    char *mg_addr;
};
} // namespace

extern "C" __attribute__((weak)) line *line_create(void *parent)
{
    // Zeroed memory leaves the three strings null, so line_set_config and line_destroy can free
    // them even if no configuration was ever set.
    line_standin *l = static_cast<line_standin *>(calloc(1, sizeof(line_standin)));
    if (!l)
        return nullptr;
    obj_header_init(l, "line", parent, line_destroy);
    l->hdr.magic = OBJ_MAGIC_CREATED;
    return reinterpret_cast<line *>(l);
}

extern "C" __attribute__((weak)) int line_destroy(void *p)
{
    line_standin *l = static_cast<line_standin *>(p);
    if (!l)
        return -1;
    free(l->ui_peer);
    free(l->ui_path);
    free(l->mg_addr);
    free(l);
    return 0;
}

extern "C" __attribute__((weak)) int line_set_config(line *p, int id, const char *ui_peer, const char *ui_path,
                                                     const char *mg_addr, int t38)
{
    line_standin *l = reinterpret_cast<line_standin *>(p);
    if (!l)
        return -1;
    l->id = id;
    l->t38 = t38;
    // The old strings go before the new ones are copied, so a caller must not pass in the line's
    // own strings.
    free(l->ui_peer);
    free(l->ui_path);
    free(l->mg_addr);
    l->ui_peer = ui_peer ? strdup(ui_peer) : nullptr;
    l->ui_path = ui_path ? strdup(ui_path) : nullptr;
    l->mg_addr = mg_addr ? strdup(mg_addr) : nullptr;
    return 0;
}

extern "C" __attribute__((weak)) int line_ui_cmd(line *l, const char *text)
{
    (void)l;
    (void)text;
    return 0;
}

extern "C" __attribute__((weak)) int line_change_state(line *l, int event)
{
    (void)l;
    (void)event;
    return 0;
}

extern "C" __attribute__((weak)) int line_connect_ui(line *l)
{
    (void)l;
    return 0;
}

extern "C" __attribute__((weak)) int line_connect_mg(line *l)
{
    (void)l;
    return 0;
}

extern "C" __attribute__((weak)) call *line_get_current_call(line *l)
{
    (void)l;
    return nullptr;
}
