// Generic singly linked list of untyped item pointers: plain (the caller picks
// head or tail) or kept sorted by a compare callback. Items are released only
// through the list's destroy callback; pop and remove-and-get hand them back.
#ifndef SRC_KLIST_H
#define SRC_KLIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KLIST_PLAIN = 0, KLIST_ASCENDING = 1, KLIST_DESCENDING = 2 };

typedef int (*klist_destroy_fn)(void *item);
// Ordering: > 0 when item sorts after key, < 0 before, 0 equal (any magnitude).
// As a search predicate: 0 means a match.
typedef int (*klist_cmp_fn)(void *item, const void *key);
typedef int (*klist_do_fn)(void *item, void *arg);

typedef struct klist_item {
    void *item; // not owned by the node
    struct klist_item *next;
} klist_item;

typedef struct klist {
    klist_item *head;
    klist_item *tail;
    int32_t count;
    int32_t kind;
    klist_destroy_fn destroy;
    klist_cmp_fn compare;
} klist;

int klist_init(klist *list, int kind, klist_destroy_fn destroy, klist_cmp_fn compare);
int klist_push(klist *list, void *item);
int klist_push_back(klist *list, void *item);
// Sorted lists: after every item that compares equal (first in, first out).
int klist_insert(klist *list, void *item);
int klist_delete(klist *list, const void *key);
int klist_delete_ex(klist *list, const void *key, klist_cmp_fn fn);
void *klist_remove_get(klist *list, const void *key, klist_cmp_fn fn);
void *klist_search(klist *list, const void *key);
void *klist_search_ex(klist *list, const void *key, klist_cmp_fn fn);
void *klist_first(klist *list);
void *klist_last(klist *list);
void *klist_next(klist *list, void *item);
void *klist_pop(klist *list);
void *klist_pop_back(klist *list);
// Stops at the first non-zero result of fn: -1; else 0.
int klist_do(klist *list, void *arg, klist_do_fn fn);
int klist_empty(klist *list);
int klist_destroy(klist *list);
int klist_item_init(klist_item *node);
int klist_item_destroy(klist_item *node);

#ifdef __cplusplus
}
#endif

#endif
