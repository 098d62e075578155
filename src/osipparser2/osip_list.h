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

// A walk over the nodes, each visited once; a loop of osip_list_get by
// position walks from the head every time.
//
//   osip_list_walk_t w;
//   for (void *el = osip_list_walk_first(li, &w); osip_list_walk_more(&w); el = osip_list_walk_next(&w))
//
// The list must not change during the walk except through
// osip_list_walk_remove, which takes out the current element and moves on.
typedef struct osip_list_walk {
    osip_list_t *li;
    osip_list_node_t *prev; // node before the current one; null at the head
    osip_list_node_t *node; // current node; null past the end
    int pos;                // position of the current node
} osip_list_walk_t;

// The element at position 0 (null for an empty or null list).
void *osip_list_walk_first(const osip_list_t *li, osip_list_walk_t *w);
// The next element (null past the end).
void *osip_list_walk_next(osip_list_walk_t *w);
// 1 while the walk stands on an element (which may itself be null), else 0.
int osip_list_walk_more(const osip_list_walk_t *w);
// Frees the current node (not its element) and gives the element that
// moved into its place; null past the end.
void *osip_list_walk_remove(osip_list_walk_t *w);

#ifdef __cplusplus
}

// Range over the elements for C++ callers: for (T *el : osip_list_items<T>(li)).
// The list must not change during the loop.
template <typename T> class osip_list_items {
public:
    explicit osip_list_items(const osip_list_t *li)
        : first_(li != nullptr && li->count > 0 ? li->first : nullptr), count_(li != nullptr ? li->count : 0)
    {
    }
    class iterator {
    public:
        iterator(const osip_list_node_t *node, int left) : node_(left > 0 ? node : nullptr), left_(left) {}
        T *operator*() const { return static_cast<T *>(node_->element); }
        iterator &operator++()
        {
            // Bounded by the count: the last node's next is never followed.
            node_ = --left_ > 0 ? node_->next : nullptr;
            return *this;
        }
        bool operator!=(const iterator &o) const { return node_ != o.node_; }

    private:
        const osip_list_node_t *node_;
        int left_;
    };
    iterator begin() const { return iterator(first_, count_); }
    iterator end() const { return iterator(nullptr, 0); }

private:
    const osip_list_node_t *first_;
    int count_;
};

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

// Appends deep copies of every element of src to dst; -1 when one cannot be
// copied (those copied before stay in dst). A null src copies nothing.
template <typename T>
int osip_list_clone_into(const osip_list_t *src, osip_list_t *dst, int (*clone)(const T *, T **),
                         void (*free_func)(T *))
{
    if (src == nullptr || dst == nullptr)
        return src == nullptr ? 0 : -1;
    for (const T *el : osip_list_items<const T>(src)) {
        T *copy = nullptr;
        if (clone(el, &copy) != 0)
            return -1;
        if (osip_list_add(dst, copy, -1) < 0) {
            free_func(copy);
            return -1;
        }
    }
    return 0;
}
#endif

#endif
