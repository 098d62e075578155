/*
 * Keeps a singly linked list whose head holds a count and pointers to the first and last node. The
 * count rules: node pointers are followed only after a check against it, so a zeroed head is a
 * valid empty list and the last node's next is not relied on. Nodes come from rec_alloc_raw and go
 * back through rec_free with the same size; elements are released only through
 * osip_list_special_free. A walk remembers the node before the current one, so it can unlink
 * without searching from the head.
 */
#include "osip_list.h"

#include <stdlib.h>

#include "osip_msg_util.h"

int osip_list_init(osip_list_t *li)
{
    if (li == NULL)
        return -1;
    li->count = 0;
    li->first = NULL;
    li->last = NULL;
    return 0;
}

int osip_list_size(const osip_list_t *li)
{
    return li == NULL ? -1 : li->count;
}

int osip_list_eol(const osip_list_t *li, int pos)
{
    if (li == NULL)
        return -1;
    return pos < li->count ? 0 : 1;
}

int osip_list_add(osip_list_t *li, void *element, int pos)
{
    if (li == NULL)
        return -1;
    // With three elements, pos 2 inserts before the last one, while 3, 7 or -1 append.
    if (pos < 0 || pos >= li->count)
        return osipmsg::list_append(li, element) ? li->count : -1;
    osip_list_node_t *node = static_cast<osip_list_node_t *>(osipmsg::rec_alloc_raw(sizeof *node));
    if (node == NULL)
        return -1;
    node->element = element;
    node->next = NULL;
    if (pos == 0) {
        node->next = li->first;
        li->first = node;
    } else {
        // pos is below count here, so the new node lands before an existing one and last stays
        // valid.
        osip_list_node_t *prev = li->first;
        for (int i = 0; i < pos - 1; i++)
            prev = prev->next;
        node->next = prev->next;
        prev->next = node;
    }
    return ++li->count;
}

static osip_list_node_t *node_at(const osip_list_t *li, int pos)
{
    osip_list_node_t *n = li->first;
    for (int i = 0; i < pos; i++)
        n = n->next;
    return n;
}

void *osip_list_get(const osip_list_t *li, int pos)
{
    if (li == NULL || pos < 0 || pos >= li->count)
        return NULL;
    if (pos == li->count - 1)
        return li->last->element;
    return node_at(li, pos)->element;
}

int osip_list_remove(osip_list_t *li, int pos)
{
    if (li == NULL || pos < 0 || pos >= li->count)
        return -1;
    osip_list_node_t *gone;
    if (pos == 0) {
        gone = li->first;
        li->first = li->count > 1 ? gone->next : NULL;
        if (li->count == 1)
            li->last = NULL;
    } else {
        osip_list_node_t *prev = node_at(li, pos - 1);
        gone = prev->next;
        // Removing position 3 of 4 ends the list at node 2, which then becomes last.
        prev->next = pos + 1 < li->count ? gone->next : NULL;
        if (pos + 1 == li->count)
            li->last = prev;
    }
    osipmsg::rec_free(gone, sizeof *gone);
    return --li->count;
}

void osip_list_special_free(osip_list_t *li, void (*free_func)(void *))
{
    if (li == NULL)
        return;
    while (osip_list_eol(li, 0) == 0) {
        void *el = osip_list_get(li, 0);
        // The element is unlinked before free_func sees it, so the list no longer refers to it.
        osip_list_remove(li, 0);
        if (free_func != NULL)
            free_func(el);
    }
    free(li);
}

void osip_list_ofchar_free(osip_list_t *li)
{
    osip_list_special_free(li, free);
}

void *osip_list_walk_first(const osip_list_t *li, osip_list_walk_t *w)
{
    if (w == NULL)
        return NULL;
    // Writable because osip_list_walk_remove changes the list through this pointer.
    w->li = const_cast<osip_list_t *>(li);
    w->prev = NULL;
    w->pos = 0;
    w->node = li != NULL && li->count > 0 ? li->first : NULL;
    return w->node != NULL ? w->node->element : NULL;
}

void *osip_list_walk_next(osip_list_walk_t *w)
{
    if (w == NULL || w->node == NULL)
        return NULL;
    w->prev = w->node;
    w->pos++;
    // Bounded by the count: the last node's next is never followed.
    w->node = w->pos < w->li->count ? w->node->next : NULL;
    return w->node != NULL ? w->node->element : NULL;
}

// Tests the node, not the element, so a stored null does not end a loop early.
int osip_list_walk_more(const osip_list_walk_t *w) { return w != NULL && w->node != NULL ? 1 : 0; }

void *osip_list_walk_remove(osip_list_walk_t *w)
{
    if (w == NULL || w->node == NULL)
        return NULL;
    osip_list_t *li = w->li;
    osip_list_node_t *gone = w->node;
    bool was_last = w->pos + 1 >= li->count;
    osip_list_node_t *next = was_last ? NULL : gone->next;
    if (w->prev == NULL)
        li->first = next;
    else
        w->prev->next = next;
    if (was_last)
        li->last = w->prev;
    li->count--;
    osipmsg::rec_free(gone, sizeof *gone);
    // pos and prev stay as they are: after removing position 1 of 3, the old node 2 stands at
    // position 1.
    w->node = next;
    return next != NULL ? next->element : NULL;
}
