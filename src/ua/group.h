// A group of lines with the accounts that serve them, and the interface of
// the line records that the user agent's modules use.
#ifndef SRC_GROUP_H
#define SRC_GROUP_H

#include "alias.h"
#include "klist.h"
#include "obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct group {
    obj_header hdr; // "group", parent the phone
    klist lines;    // of line
    klist aliases;  // of alias, configuration order, compare alias_cmp
} group;

int group_init(group *g, void *parent);
group *group_create(void *parent);
int group_destroy(void *g);

int group_register(void *g, void *timers);
int group_subscriber(void *g, void *timers);
int group_connect_ui(void *g, void *arg);
int group_connect_mg(void *g, void *arg);
int group_change_state(void *g, void *event);
int group_search_by_alias(void *g, const void *dial_digits);
alias *group_get_alias_by_id(group *g, int *id);
// The group's first registered account; in peer-to-peer mode without a
// server (gi_p2p 2), where nothing registers, its first account.
alias *get_registered_alias(group *g);

// ---- the lines of a group (records of the line module, reached through
// the phone's line table)
struct line;
struct call;
// Line events raised from here.
enum {
    LNE_TIMEOUT = 22,
    LNE_CONNECT = 24,
    LNE_DISCONNECT = 25,
    LNE_AUTH = 46,
    LNE_REAUTH = 47,
    LNE_ERRID = 48,
    LNE_REGISTRY_FAIL = 51,
};

#ifdef __cplusplus
}
#endif

#endif
