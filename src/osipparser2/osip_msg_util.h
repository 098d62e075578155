// Small helpers shared by the header records and the message record.
// Internal to the library.
#ifndef OSIPPARSER2_OSIP_MSG_UTIL_H
#define OSIPPARSER2_OSIP_MSG_UTIL_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osip_list.h"
#include "osip_uri.h"

struct osip_message;

namespace osipmsg {

inline bool is_lws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// New heap copy of [b, e); null when memory runs out.
inline char *dup_range(const char *b, const char *e)
{
    size_t n = e > b ? static_cast<size_t>(e - b) : 0;
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr)
        return nullptr;
    if (n)
        memcpy(p, b, n);
    p[n] = '\0';
    return p;
}

// New heap copy of [b, e) without blanks (SP, HT, CR, LF) at either end.
inline char *dup_trim(const char *b, const char *e)
{
    while (b < e && is_lws(*b))
        ++b;
    while (e > b && is_lws(e[-1]))
        --e;
    return dup_range(b, e);
}

inline char *dup_str(const char *s)
{
    return s ? dup_range(s, s + strlen(s)) : nullptr;
}

// Heap copy of a std::string for callers that free it with free().
inline char *to_heap(const std::string &s)
{
    return dup_range(s.data(), s.data() + s.size());
}

// A fresh, empty list head owned by the caller.
inline osip_list *list_new()
{
    osip_list *l = static_cast<osip_list *>(malloc(sizeof(osip_list)));
    if (l != nullptr)
        osip_list_init(l);
    return l;
}

// Frees every element with fn, leaving the head empty (null allowed).
template <class T>
void list_clear(osip_list *l, void (*fn)(T *))
{
    if (l == nullptr)
        return;
    while (osip_list_size(l) > 0) {
        T *el = static_cast<T *>(osip_list_get(l, 0));
        osip_list_remove(l, 0);
        fn(el);
    }
}

// Frees every element with fn and then the head (null allowed).
template <class T>
void list_free(osip_list *l, void (*fn)(T *))
{
    list_clear(l, fn);
    free(l);
}

// A record allocated together with the heads of its lists, which then cost
// no allocation of their own. The record is the first member, so freeing
// the record frees the heads.
template <class T, int N>
struct with_lists {
    T rec;
    osip_list heads[N];
};

// Zeroed record whose list fields (given as members) point at heads of the
// same allocation, each initialised; null when memory runs out.
template <class T, class... F>
T *alloc_with_lists(F... fields)
{
    using block = with_lists<T, sizeof...(F)>;
    block *b = static_cast<block *>(calloc(1, sizeof(block)));
    if (b == nullptr)
        return nullptr;
    int i = 0;
    ((b->rec.*fields = &b->heads[i], osip_list_init(&b->heads[i]), ++i), ...);
    return &b->rec;
}

// Whether l is one of the heads allocated with rec by alloc_with_lists.
template <int N, class T>
bool is_own_head(const T *rec, const osip_list *l)
{
    const with_lists<T, N> *b = reinterpret_cast<const with_lists<T, N> *>(rec);
    for (const osip_list &h : b->heads)
        if (l == &h)
            return true;
    return false;
}

// Frees the elements of a list field of rec, and its head unless the head
// lives inside the record (a caller may have put a list of its own there).
template <int N, class T, class E>
void free_list_field(const T *rec, osip_list *l, void (*fn)(E *))
{
    if (is_own_head<N>(rec, l))
        list_clear(l, fn);
    else
        list_free(l, fn);
}

// Appends deep copies of every element of src to dst; -1 when one cannot
// be copied (those copied before stay in dst).
template <class T>
int list_clone_into(const osip_list *src, osip_list *dst, int (*clone)(const T *, T **), void (*fn)(T *))
{
    if (src == nullptr || dst == nullptr)
        return src == nullptr ? 0 : -1;
    for (int pos = 0; osip_list_eol(src, pos) == 0; ++pos) {
        T *copy = nullptr;
        if (clone(static_cast<const T *>(osip_list_get(src, pos)), &copy) != 0)
            return -1;
        if (osip_list_add(dst, copy, -1) < 0) {
            fn(copy);
            return -1;
        }
    }
    return 0;
}

// The element at pos of a message list; -1 and null past the end.
template <class T>
int list_get(const osip_list *l, int pos, T **dest)
{
    if (dest != nullptr)
        *dest = nullptr;
    if (l == nullptr || pos < 0 || osip_list_eol(l, pos) != 0)
        return -1;
    if (dest != nullptr)
        *dest = static_cast<T *>(osip_list_get(l, pos));
    return pos;
}

void param_free(osip_uri_param *p);
int param_clone(const osip_uri_param *p, osip_uri_param **dest);
// Copies a parameter list into a new list; -1 on a failure (nothing kept).
int params_clone(const osip_list *src, osip_list **dest);
// Appends ";name" or ";name=value" for every parameter; with
// require_value a parameter without a value fails (-1).
int params_print(std::string &out, const osip_list *params, bool require_value);

// Marks the message text as changed since the last print.
void mark_changed(osip_message *sip);

// Setter of a single header: a null or empty value does nothing; -1 when
// the slot is taken or the value cannot be parsed (nothing is kept).
template <class T>
int set_single(osip_message *sip, T **slot, const char *hvalue, int (*init)(T **),
               int (*parse)(T *, const char *), void (*fn)(T *))
{
    if (hvalue == nullptr || hvalue[0] == '\0')
        return 0;
    if (sip == nullptr || *slot != nullptr)
        return -1;
    T *rec = nullptr;
    if (init(&rec) != 0)
        return -1;
    if (parse(rec, hvalue) != 0) {
        fn(rec);
        return -1;
    }
    *slot = rec;
    mark_changed(sip);
    return 0;
}

// Setter of a list header: one more element per value.
template <class T>
int set_list(osip_message *sip, osip_list *list, const char *hvalue, int (*init)(T **),
             int (*parse)(T *, const char *), void (*fn)(T *))
{
    if (hvalue == nullptr || hvalue[0] == '\0')
        return 0;
    if (sip == nullptr || list == nullptr)
        return -1;
    T *rec = nullptr;
    if (init(&rec) != 0)
        return -1;
    if (parse(rec, hvalue) != 0 || osip_list_add(list, rec, -1) < 0) {
        fn(rec);
        return -1;
    }
    mark_changed(sip);
    return 0;
}

} // namespace osipmsg

#endif
