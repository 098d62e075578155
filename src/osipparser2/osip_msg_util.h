// Small helpers shared by the header records and the message record.
// Internal to the library.
#ifndef OSIPPARSER2_OSIP_MSG_UTIL_H
#define OSIPPARSER2_OSIP_MSG_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "osip_pool.h"
#ifdef OSIP_POOL_OFF
#include <sanitizer/asan_interface.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime's: whether p is the start of a live heap block.
extern "C" int __sanitizer_get_ownership(const volatile void *p);
#endif
#endif

#include "osip_list.h"
#include "osip_uri.h"

struct osip_message;
struct osip_from;
struct osip_via;
struct osip_call_id;
struct osip_cseq;
struct osip_content_type;
struct osip_content_length;
struct osip_call_info;
struct osip_accept_encoding;
struct osip_header;
struct osip_authorization;
struct osip_www_authenticate;
struct osip_body;

namespace osipmsg {

inline bool is_lws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// memcpy of n bytes for the short texts of header fields: up to 16 bytes
// without a call. The ranges must not overlap.
inline void copy_bytes(char *d, const char *s, size_t n)
{
    if (n > 16) {
        memcpy(d, s, n);
    } else if (n >= 8) {
        uint64_t a, b; // the first and the last eight, which may overlap
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// The texts of the records: from the pool when they fit a block, else from
// malloc. text_free takes either, so a record may hold a text that a caller
// made with malloc and handed over, and a caller may free a record's text
// with osip_free. Under AddressSanitizer every text is a heap block of its
// own, starting kTextGuard bytes in (poisoned): a text given to free()
// instead of osip_free is then reported, as it would fail with the pool.
#ifdef OSIP_POOL_OFF
constexpr size_t kTextGuard = 16;

inline char *text_alloc(size_t n)
{
    char *b = static_cast<char *>(malloc(n + kTextGuard));
    if (b == nullptr)
        return nullptr;
    ASAN_POISON_MEMORY_REGION(b, kTextGuard);
    return b + kTextGuard;
}

inline void text_free(void *p)
{
    if (p == nullptr)
        return;
    char *b = static_cast<char *>(p) - kTextGuard;
    if (__sanitizer_get_ownership(b)) {
        ASAN_UNPOISON_MEMORY_REGION(b, kTextGuard);
        free(b);
    } else {
        free(p);
    }
}
#else
inline char *text_alloc(size_t n)
{
    if (n - 1 < record_pool::kMax) { // 0 wraps around
        if (void *p = g_record_pool.take(n))
            return static_cast<char *>(p);
    }
    return static_cast<char *>(malloc(n));
}

inline void text_free(void *p)
{
    if (g_record_pool.owns(p))
        g_record_pool.give_block(p);
    else
        free(p);
}
#endif

// New text holding a copy of [b, e); null when memory runs out.
inline char *dup_range(const char *b, const char *e)
{
    size_t n = e > b ? static_cast<size_t>(e - b) : 0;
    char *p = text_alloc(n + 1);
    if (p == nullptr)
        return nullptr;
    copy_bytes(p, b, n);
    p[n] = '\0';
    return p;
}

// New text holding a copy of [b, e) without blanks (SP, HT, CR, LF) at
// either end.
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

// Header records and list nodes come from a pool of small blocks too: a
// record is freed only by its own _free function, which gives it back. The
// block is not zeroed; null when memory runs out.
inline void *rec_alloc_raw(size_t n)
{
#ifdef OSIP_POOL_OFF
    return malloc(n);
#else
    if (n - 1 < record_pool::kMax) { // 0 wraps around
        if (void *p = g_record_pool.take(n))
            return p;
    }
    return malloc(n);
#endif
}

inline void rec_free(void *p, size_t n)
{
    (void)n;
#ifdef OSIP_POOL_OFF
    free(p);
#else
    if (g_record_pool.owns(p))
        g_record_pool.give_block(p);
    else
        free(p);
#endif
}

template <class T>
T *rec_new()
{
    // Zeroed here, where the size is known to the compiler.
    void *p = rec_alloc_raw(sizeof(T));
    if (p != nullptr)
        memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

template <class T>
void rec_delete(T *p)
{
    rec_free(p, sizeof(T));
}

// Growable malloc text. There is always room for a NUL behind the text,
// which is written when the text is handed out (or asked for with c_str),
// not by every addition. A failed growth sets `bad`, after which nothing
// more is added. The record printers
// write straight into one of these: the message printer hands them its own,
// so a header costs no text of its own.
struct text_buf {
    char *p = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool bad = false;

    explicit text_buf(size_t initial)
    {
        p = static_cast<char *>(malloc(initial));
        if (p == nullptr) {
            bad = true;
            return;
        }
        cap = initial;
        p[0] = '\0';
    }
    ~text_buf() { free(p); }
    text_buf(const text_buf &) = delete;
    text_buf &operator=(const text_buf &) = delete;

    // A bad text has no room (its cap is 0), so one compare serves both.
    bool room(size_t n)
    {
        if (len + n + 1 <= cap)
            return true;
        return grow(n);
    }
    bool grow(size_t n)
    {
        if (bad)
            return false;
        size_t ncap = cap * 2;
        while (ncap < len + n + 1)
            ncap *= 2;
        char *np = static_cast<char *>(realloc(p, ncap));
        if (np == nullptr) {
            bad = true;
            cap = 0;
            return false;
        }
        p = np;
        cap = ncap;
        return true;
    }
    bool put(const char *s, size_t n)
    {
        if (!room(n))
            return false;
        copy_bytes(p + len, s, n);
        len += n;
        return true;
    }
    bool put(const char *s) { return put(s, strlen(s)); }
    bool ch(char c)
    {
        if (!room(1))
            return false;
        p[len++] = c;
        return true;
    }
    template <size_t N>
    bool lit(const char (&s)[N])
    {
        return put(s, N - 1);
    }
    // Hands the text over to the caller.
    // The text so far, NUL-terminated (null when bad).
    const char *c_str()
    {
        if (bad)
            return nullptr;
        p[len] = '\0';
        return p;
    }
    char *release()
    {
        if (!bad)
            p[len] = '\0';
        char *r = p;
        p = nullptr;
        return r;
    }
};

// Calls fn on every element in order, walking the nodes once (a lookup by
// position walks from the head each time); a null list has none. Stops
// with false when fn gives false.
template <class T, class Fn>
bool each_element(const osip_list *list, Fn fn)
{
    for (const T *el : osip_list_items<const T>(list))
        if (!fn(el))
            return false;
    return true;
}

// Appends el behind the last element of l (osip_list_add at -1); false
// when no node can be had.
inline bool list_append(osip_list *l, void *el)
{
    osip_list_node *node = static_cast<osip_list_node *>(rec_alloc_raw(sizeof *node));
    if (node == nullptr)
        return false;
    node->element = el;
    node->next = nullptr;
    if (l->count <= 0)
        l->first = node;
    else
        l->last->next = node;
    l->last = node;
    l->count++;
    return true;
}

// Appends a new parameter holding name and value, which are final (no
// trimming); 0, or -1 with both freed.
int append_param(osip_list *list, char *name, char *value);

// The result of a record printer: 0 with the text in *dest, or -1.
inline int finish_text(text_buf &out, bool ok, char **dest)
{
    if (!ok || out.bad)
        return -1;
    *dest = out.release();
    return 0;
}

// Appends text with every byte that is neither alphanumeric nor in allowed
// written as %XX.
bool put_escaped(text_buf &out, const char *text, const char *allowed);

// A host, in square brackets when it holds a colon (an IPv6 address).
inline bool put_host(text_buf &out, const char *host)
{
    size_t n = strlen(host);
    if (memchr(host, ':', n) == nullptr)
        return out.put(host, n);
    return out.ch('[') && out.put(host, n) && out.ch(']');
}

// Record printers into a text (the texts of the *_to_str functions); false
// when the record cannot be printed.
bool print_uri(text_buf &out, const osip_uri *url);
bool print_from(text_buf &out, const osip_from *from);
bool print_contact(text_buf &out, const osip_from *contact);
bool print_via(text_buf &out, const osip_via *via);
bool print_call_id(text_buf &out, const osip_call_id *callid);
bool print_cseq(text_buf &out, const osip_cseq *cseq);
bool print_content_type(text_buf &out, const osip_content_type *ct);
bool print_content_length(text_buf &out, const osip_content_length *cl);
bool print_call_info(text_buf &out, const osip_call_info *ci);
bool print_accept_encoding(text_buf &out, const osip_accept_encoding *ae);
bool print_header(text_buf &out, const osip_header *header);
bool print_authorization(text_buf &out, const osip_authorization *auth);
bool print_www_authenticate(text_buf &out, const osip_www_authenticate *wwwa);
bool print_body(text_buf &out, const osip_body *body);

// Whether a Content-Type's type is "multipart" (any case); type not null.
inline bool is_multipart(const char *type) { return (type[0] | 0x20) == 'm' && strcasecmp(type, "multipart") == 0; }

// The boundary of a multipart Content-Type, without the quotes it may be
// written in; false for another type or no boundary with a value. The parser
// and the printer take it from here, so a printed body reads back the same.
bool multipart_boundary(const osip_content_type *ct, const char **b, size_t *n);

// ";name" or ";name=value" for every parameter, as stored; with
// require_value a parameter without a value fails.
bool print_params(text_buf &out, const osip_list *params, bool require_value);

// A fresh, empty list head owned by the caller.
inline osip_list *list_new()
{
    osip_list *l = static_cast<osip_list *>(malloc(sizeof(osip_list)));
    if (l != nullptr)
        osip_list_init(l);
    return l;
}

// Frees every element with fn in order, leaving the head empty (null
// allowed). The nodes are walked once; each element is off the list before
// it is freed.
template <class T>
void list_clear(osip_list *l, void (*fn)(T *))
{
    if (l == nullptr)
        return;
    while (l->count > 0) {
        osip_list_node *node = l->first;
        T *el = static_cast<T *>(node->element);
        // Bounded by the count: the last node's next is never followed.
        if (--l->count > 0) {
            l->first = node->next;
        } else {
            l->first = nullptr;
            l->last = nullptr;
        }
        rec_free(node, sizeof *node);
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
    block *b = rec_new<block>();
    if (b == nullptr)
        return nullptr;
    // The zeroed heads are empty lists already.
    int i = 0;
    ((b->rec.*fields = &b->heads[i], ++i), ...);
    return &b->rec;
}

// Gives back a record allocated by alloc_with_lists with N heads.
template <int N, class T>
void free_with_lists(T *rec)
{
    rec_delete(reinterpret_cast<with_lists<T, N> *>(rec));
}

// Whether l is one of the heads allocated with rec by alloc_with_lists.
template <int N, class T>
bool is_own_head(const T *rec, const osip_list *l)
{
    const with_lists<T, N> *b = reinterpret_cast<const with_lists<T, N> *>(rec);
    uintptr_t p = reinterpret_cast<uintptr_t>(l);
    uintptr_t first = reinterpret_cast<uintptr_t>(&b->heads[0]);
    return p >= first && p < first + sizeof b->heads;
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

// The header table row of a name of n bytes (any case), or -1.
int header_row(const char *name, size_t n);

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
    if (parse(rec, hvalue) != 0 || !list_append(list, rec)) {
        fn(rec);
        return -1;
    }
    mark_changed(sip);
    return 0;
}

} // namespace osipmsg

#endif
