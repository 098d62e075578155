// The user agent's tree built by hand for a test: a phone inside an app
// record, its groups, their lines, accounts and numbers. Each piece is
// pushed at the end of its parent's list.
#ifndef GW_PHONE_TREE_H
#define GW_PHONE_TREE_H

#include "ua.h"

// An account's settings; a text left null stays unset, as alias_create
// leaves it, and so does a number below 0.
struct AccountSpec {
    const char *server = nullptr;
    const char *proxy = nullptr;
    const char *home_domain = nullptr;
    const char *forward_number = nullptr;
    int expires = -1;
    int sub_expires = -1;
    int state = -1;
};

// A number's settings; null texts stay unset, and so does an id below 0.
// current makes it the number the account's calls use.
struct NumberSpec {
    int id = -1;
    const char *digits = nullptr;
    const char *login = nullptr;
    const char *password = nullptr;
    const char *display = nullptr;
    bool current = false;
};

// The app's frame and the phone inside it. lines is whose line records the
// phone makes and talks to: the lines module's (line_phone_ops), a test's
// own table, or null for a phone without lines. 0 or -1.
int tree_phone_init(app *a, phone *ph, const phone_line_ops *lines);
// The phone, then the app's timers and sockets.
void tree_phone_destroy(app *a, phone *ph);
group *tree_group(phone *ph);
// A line of the group, made through the phone's line table.
line *tree_line(group *g);
alias *tree_account(group *g, const AccountSpec &spec);
contact *tree_number(alias *a, const NumberSpec &spec);

#endif
