/*
 * Builds the tree from the top down: each maker asks the agent's own create function for a record,
 * fills it in and appends it to its parent's list. When a create function gives null, the maker
 * hands the null back and links nothing. tree_phone_init comes first, because the other makers
 * hang their records from the phone it sets up.
 */
#include "phone_tree.h"

#include <stdlib.h>
#include <string.h>

namespace {

// A given text replaces the field's; none leaves it as it was.
void set_text(char **field, const char *s)
{
    if (!s)
        return;
    // The old text is freed before s is copied, so s must not point into the field's own text.
    free(*field);
    *field = strdup(s);
}

} // namespace

int tree_phone_init(app *a, phone *ph, const phone_line_ops *lines)
{
    if (app_frame_init(a) != 0 || phone_init(ph, a) != 0)
        return -1;
    ph->line_ops = lines;
    return 0;
}

void tree_phone_destroy(app *a, phone *ph)
{
    phone_destroy(ph);
    ktimer_destroy(&a->timers);
    klist_destroy(&a->socks);
}

group *tree_group(phone *ph)
{
    group *g = group_create(ph);
    if (g)
        klist_push_back(&ph->groups, g);
    return g;
}

line *tree_line(group *g)
{
    line *l = phone_line_create(g);
    if (l)
        klist_push_back(&g->lines, l);
    return l;
}

alias *tree_account(group *g, const AccountSpec &spec)
{
    alias *a = alias_create(g);
    if (!a)
        return nullptr;
    set_text(&a->server, spec.server);
    set_text(&a->proxy, spec.proxy);
    set_text(&a->home_domain, spec.home_domain);
    set_text(&a->forward_number, spec.forward_number);
    // 0 is a setting like any other and is stored; -1 keeps the value alias_create chose.
    if (spec.expires >= 0)
        a->expires = spec.expires;
    if (spec.sub_expires >= 0)
        a->sub_expires = spec.sub_expires;
    if (spec.state >= 0)
        a->state = spec.state;
    klist_push_back(&g->aliases, a);
    return a;
}

contact *tree_number(alias *a, const NumberSpec &spec)
{
    contact *c = contact_create(a);
    if (!c)
        return nullptr;
    if (spec.id >= 0)
        c->id = spec.id;
    set_text(&c->dial_digits, spec.digits);
    set_text(&c->login, spec.login);
    set_text(&c->password, spec.password);
    set_text(&c->display_name, spec.display);
    klist_push_back(&a->contacts, c);
    // This points at the record in the list, not a copy; of several current numbers the last one
    // made wins.
    if (spec.current)
        a->cur_contact = c;
    return c;
}
