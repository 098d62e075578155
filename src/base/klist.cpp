/*
 * Keeps untyped item pointers in separately allocated nodes, with head, tail and count updated
 * together. Adding makes a node first and leaves the list unchanged if that fails; removal goes
 * through unlink_node, after a search by callback or straight from an end. Deleting and emptying
 * pass the item to the destroy callback, while pop and klist_remove_get give it to the caller.
 * Plain lists take only the push calls, sorted ones only klist_insert.
 */
#include "klist.h"

#include <stdlib.h>

namespace {

klist_item *new_node(void *item)
{
    klist_item *n = static_cast<klist_item *>(malloc(sizeof *n));
    if (n) {
        klist_item_init(n);
        n->item = item;
    }
    return n;
}

// Comparators may return any magnitude, while klist_insert tests for exactly 1. Reducing to -1, 0
// or 1 also lets it flip the sign without overflow, even for INT_MIN.
int sign(int v) { return (v > 0) - (v < 0); }

// Unlinks node (whose predecessor is prev, null at the head) and keeps tail right.
void unlink_node(klist *list, klist_item *prev, klist_item *node)
{
    if (prev)
        prev->next = node->next;
    else
        list->head = node->next;
    // Removing the last node moves tail back to prev, which is null if it was the sole node, so
    // head and tail become null together.
    if (list->tail == node)
        list->tail = prev;
    node->next = nullptr;
    list->count--;
}

// The first node whose item matches key under fn, with its predecessor.
klist_item *find(klist *list, const void *key, klist_cmp_fn fn, klist_item **prev_out)
{
    klist_item *prev = nullptr;
    for (klist_item *n = list->head; n; prev = n, n = n->next) {
        if (fn(n->item, key) == 0) {
            *prev_out = prev;
            return n;
        }
    }
    return nullptr;
}

void release(klist *list, void *item)
{
    // A list without a destroy callback does not own its items.
    if (list->destroy)
        list->destroy(item);
}

} // namespace

// Overwrites the fields without freeing anything, so use it on a new or emptied list. A null
// compare is accepted here, but klist_insert then refuses to work.
extern "C" int klist_init(klist *list, int kind, klist_destroy_fn destroy, klist_cmp_fn compare)
{
    if (!list || kind < KLIST_PLAIN || kind > KLIST_DESCENDING)
        return -1;
    list->head = list->tail = nullptr;
    list->count = 0;
    list->kind = kind;
    list->destroy = destroy;
    list->compare = compare;
    return 0;
}

extern "C" int klist_push(klist *list, void *item)
{
    if (!list || list->kind != KLIST_PLAIN)
        return -1;
    klist_item *n = new_node(item);
    if (!n)
        return -1;
    n->next = list->head;
    list->head = n;
    if (!list->tail)
        list->tail = n;
    list->count++;
    return 0;
}

extern "C" int klist_push_back(klist *list, void *item)
{
    if (!list || list->kind != KLIST_PLAIN)
        return -1;
    klist_item *n = new_node(item);
    if (!n)
        return -1;
    if (list->tail)
        list->tail->next = n;
    else
        list->head = n;
    list->tail = n;
    list->count++;
    return 0;
}

extern "C" int klist_insert(klist *list, void *item)
{
    if (!list || (list->kind != KLIST_ASCENDING && list->kind != KLIST_DESCENDING) || !list->compare)
        return -1;
    klist_item *n = new_node(item);
    if (!n)
        return -1;
    // Descending order reuses the ascending test with its sign flipped. Inserting 5 into 8, 5, 3
    // gives -1, 0 and then 1, so the new 5 lands between the old 5 and the 3.
    const int dir = list->kind == KLIST_ASCENDING ? 1 : -1;
    klist_item *prev = nullptr, *cur = list->head;
    // Stop only at a strictly later item, so equals keep their arrival order.
    while (cur && dir * sign(list->compare(cur->item, item)) != 1) {
        prev = cur;
        cur = cur->next;
    }
    n->next = cur;
    if (prev)
        prev->next = n;
    else
        list->head = n;
    if (!cur)
        list->tail = n;
    list->count++;
    return 0;
}

extern "C" int klist_delete(klist *list, const void *key)
{
    return list ? klist_delete_ex(list, key, list->compare) : -1;
}

extern "C" int klist_delete_ex(klist *list, const void *key, klist_cmp_fn fn)
{
    if (!list || !fn)
        return -1;
    klist_item *prev;
    klist_item *n = find(list, key, fn, &prev);
    if (!n)
        return -1;
    // The node is gone before the destroy callback runs, so the callback sees a list without this
    // item. The key is not used after the search and may be the item itself.
    unlink_node(list, prev, n);
    void *item = n->item;
    klist_item_destroy(n);
    release(list, item);
    return 0;
}

// The item is now the caller's to free; the destroy callback is not run. A null result means no
// match, or that the stored item was null.
extern "C" void *klist_remove_get(klist *list, const void *key, klist_cmp_fn fn)
{
    if (!list || !fn)
        return nullptr;
    klist_item *prev;
    klist_item *n = find(list, key, fn, &prev);
    if (!n)
        return nullptr;
    unlink_node(list, prev, n);
    void *item = n->item;
    klist_item_destroy(n);
    return item;
}

extern "C" void *klist_search(klist *list, const void *key)
{
    return list ? klist_search_ex(list, key, list->compare) : nullptr;
}

extern "C" void *klist_search_ex(klist *list, const void *key, klist_cmp_fn fn)
{
    if (!list || !fn)
        return nullptr;
    klist_item *prev;
    klist_item *n = find(list, key, fn, &prev);
    return n ? n->item : nullptr;
}

extern "C" void *klist_first(klist *list) { return list && list->head ? list->head->item : nullptr; }

extern "C" void *klist_last(klist *list) { return list && list->tail ? list->tail->item : nullptr; }

// Finds the item by pointer from the head, so a full walk takes quadratic time. If a, b, a are
// stored, the successor of a is b both times and such a walk never ends.
extern "C" void *klist_next(klist *list, void *item)
{
    if (!list)
        return nullptr;
    for (klist_item *n = list->head; n; n = n->next) {
        if (n->item == item)
            return n->next ? n->next->item : nullptr;
    }
    return nullptr;
}

extern "C" void *klist_pop(klist *list)
{
    if (!list || !list->head)
        return nullptr;
    klist_item *n = list->head;
    unlink_node(list, nullptr, n);
    void *item = n->item;
    klist_item_destroy(n);
    return item;
}

extern "C" void *klist_pop_back(klist *list)
{
    if (!list || !list->tail)
        return nullptr;
    // With no back links, the predecessor is found by walking from the head. A single node skips
    // the loop and leaves prev null.
    klist_item *prev = nullptr;
    for (klist_item *n = list->head; n != list->tail; n = n->next)
        prev = n;
    klist_item *last = list->tail;
    unlink_node(list, prev, last);
    void *item = last->item;
    klist_item_destroy(last);
    return item;
}

extern "C" int klist_do(klist *list, void *arg, klist_do_fn fn)
{
    if (!list || !fn)
        return -1;
    // The successor is taken first, so fn may unlink the node it visits.
    for (klist_item *n = list->head, *next; n; n = next) {
        // fn may remove the item it is given but not the one after it, whose node is already held
        // here.
        next = n->next;
        if (fn(n->item, arg) != 0)
            return -1;
    }
    return 0;
}

extern "C" int klist_empty(klist *list)
{
    if (!list)
        return -1;
    // Unlink before the callback so that it never sees a half-removed node.
    while (list->head) {
        klist_item *n = list->head;
        unlink_node(list, nullptr, n);
        void *item = n->item;
        klist_item_destroy(n);
        release(list, item);
    }
    return 0;
}

// The list record itself is not freed and keeps its kind and callbacks, so it can be filled again.
extern "C" int klist_destroy(klist *list) { return klist_empty(list); }

extern "C" int klist_item_init(klist_item *node)
{
    if (!node)
        return -1;
    node->item = nullptr;
    node->next = nullptr;
    return 0;
}

extern "C" int klist_item_destroy(klist_item *node)
{
    free(node);
    return 0;
}
