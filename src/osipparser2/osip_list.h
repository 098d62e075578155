// The SIP stack's list, positions counted from 0.
//
// The list never owns its elements: removing one frees only its node. List
// heads are memory of their owners, initialised with osip_list_init; the
// header records keep theirs inside their own allocation and free them with
// the record. osip_list_special_free and osip_list_ofchar_free also free the
// head, so they are only for heads a caller allocated with malloc.
#ifndef OSIPPARSER2_OSIP_LIST_H
#define OSIPPARSER2_OSIP_LIST_H

typedef struct osip_list_node {
    struct osip_list_node *next;
    void *element;
} osip_list_node_t;

typedef struct osip_list {
    int count;                // positions 0 .. count - 1
    osip_list_node_t *first;  // meaningful only while count > 0
    osip_list_node_t *last;   // the node at count - 1, ditto: appends are O(1)
} osip_list_t;

#ifdef __cplusplus
extern "C" {
#endif

int osip_list_init(osip_list_t *li);
// count; -1 for a null list.
int osip_list_size(const osip_list_t *li);
// 0 while pos < count, 1 at or past the end, -1 for a null list.
int osip_list_eol(const osip_list_t *li, int pos);
// Inserts at pos (-1 or past the end appends); returns the new count, -1
// when no node could be allocated or the list is null.
int osip_list_add(osip_list_t *li, void *element, int pos);
// The element at pos, or null.
void *osip_list_get(const osip_list_t *li, int pos);
// Frees the node at pos (not its element); new count, or -1 for a bad pos.
int osip_list_remove(osip_list_t *li, int pos);
// Frees every element in order with free_func, then the head; null allowed.
void osip_list_special_free(osip_list_t *li, void (*free_func)(void *));
// The same for a list of heap strings.
void osip_list_ofchar_free(osip_list_t *li);

#ifdef __cplusplus
}

// Typed form for C++ callers: osip_list_special_free(list, osip_uri_param_free)
// without casting the function (calling through a cast pointer is undefined).
template <typename T>
inline void osip_list_special_free(osip_list_t *li, void (*free_func)(T *))
{
    if (li == nullptr)
        return;
    while (osip_list_eol(li, 0) == 0) {
        T *el = static_cast<T *>(osip_list_get(li, 0));
        osip_list_remove(li, 0);
        if (free_func != nullptr)
            free_func(el);
    }
    osip_list_special_free(li, static_cast<void (*)(void *)>(nullptr));
}
#endif

#endif
