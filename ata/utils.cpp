/*
 * Runs table-driven state machines, carves small allocations out of growing blocks, keeps linked
 * lists on those blocks, and reaches devices either directly or over a socket pair. Loading a
 * state installs its event table and arms its timer; emitted events and timer expiry then go
 * through the same table lookup. A list takes its nodes, and when made by create_datalist its own
 * record too, from its arena, so freeing the arena releases them together. Device calls share one
 * process-wide map from data descriptor to control descriptor, filled on open, consulted for each
 * ioctl and cleared on close.
 */
#include "utils.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

// ---- State engine -------------------------------------------------------

void ata_state_machine_init(void *object)
{
    // The object must begin with its ata_state_machine header, because every engine function casts
    // the object pointer to it. Only the header is zeroed, and it must be done before a state is
    // loaded, since loading tests the timer field. The timer gets its real interval later, from
    // the state that is entered.
    auto *sm = static_cast<ata_state_machine *>(object);
    memset(sm, 0, sizeof(*sm));
    sm->timer = create_timer(0, object, ata_state_timeout);
}

void _ata_load_state(void *object, const char *state_name, const ata_state_entry *table, int timeout, int reset,
                     const char *timeout_event)
{
    // The old state's timer is stopped before anything else changes, so a timeout armed for the
    // previous state is not left running against the new table.
    auto *sm = static_cast<ata_state_machine *>(object);
    if (sm->timer)
        stop_timer(sm->timer);
    sm->state_name = state_name;
    sm->table = table;
    // The text is copied into the header, so the caller's string need not outlive this call.
    ata_strlcpy(sm->timeout_event, timeout_event ? timeout_event : "OnTimedOut", sizeof(sm->timeout_event));
    if (timeout > 0 && sm->timer) {
        int64_t ms;
        // With the flag set, the remaining bits are milliseconds; otherwise the value is seconds.
        // ATA_TIMEOUT_MS | 250 gives 250 ms, a plain 5 gives 5000 ms.
        if (timeout & ATA_TIMEOUT_MS)
            ms = timeout & ~ATA_TIMEOUT_MS;
        else
            ms = (int64_t)timeout * 1000;
        // The product is 64 bits wide so that it cannot overflow before this clamp: 3000000
        // seconds make 3000000000 ms, which is cut to INT_MAX.
        if (ms > INT_MAX)
            ms = INT_MAX;
        set_timer_interval(sm->timer, (int)ms);
        start_timer(sm->timer, 1);
    }
    // Without reset, state_data survives the transition, which lets a state hand values to the
    // next one.
    if (reset)
        memset(sm->state_data, 0, sizeof(sm->state_data));
}

// Looks the event up in the current table without regard to case and returns what the handler
// returns. The first matching row decides, even if its handler is null, in which case the result
// is -1, the same as for an unknown event or when no state is loaded.
int ata_emit_event(void *object, const char *event, void *argument)
{
    if (!object || !event)
        return -1;
    auto *sm = static_cast<ata_state_machine *>(object);
    const ata_state_entry *row = sm->table;
    if (!row)
        return -1;
    // The walk ends with the handler call and does not touch the table again, so a handler may
    // load another state.
    for (; row->event; row++) {
        if (strcasecmp(row->event, event) == 0)
            return row->handler ? row->handler(object, event, argument) : -1;
    }
    return -1;
}

int ata_state_timeout(void *object)
{
    auto *sm = static_cast<ata_state_machine *>(object);
    // Copy: the handler may enter a state that rewrites the header's text.
    char event[sizeof(sm->timeout_event)];
    ata_strlcpy(event, sm->timeout_event, sizeof(event));
    ata_emit_event(object, event, nullptr);
    return 0;
}

// Keeps the event names and drops the handlers, so the rows still match but ata_emit_event answers
// -1 until handlers are put back.
void reset_state_entry(ata_state_entry *table)
{
    if (!table)
        return;
    for (; table->event; table++)
        table->handler = nullptr;
}

// Replaces the whole contents of dst. It must already end in a row with a null event, which bounds
// the clearing, and needs room for all rows of src plus a terminator.
void reload_state(ata_state_entry *dst, const ata_state_entry *src)
{
    if (!dst || !src)
        return;
    ata_state_entry *d = dst;
    for (; d->event; d++)
        *d = ata_state_entry{nullptr, nullptr};
    for (d = dst; src->event; src++, d++)
        *d = *src;
    *d = ata_state_entry{nullptr, nullptr};
}

// Merges src into dst: a known event keeps its row and gets the new handler, an unknown one is
// appended. Rows A, B merged with B, C give A, B with the handler from src, and then C.
void replace_state(ata_state_entry *dst, const ata_state_entry *src)
{
    if (!dst || !src)
        return;
    for (; src->event; src++) {
        ata_state_entry *d = dst;
        for (; d->event; d++) {
            if (strcasecmp(d->event, src->event) == 0)
                break;
        }
        if (d->event) {
            d->handler = src->handler;
        } else {
            // The caller keeps room and a terminating row behind the table.
            *d = *src;
            // The append has just overwritten the old terminator, so a new one must follow before
            // the next search walks the table.
            d[1] = ata_state_entry{nullptr, nullptr};
        }
    }
}

// ---- Blocks -------------------------------------------------------------

namespace {

// Pieces handed out keep pointer alignment: lists carve their nodes here.
constexpr size_t kAlign = 8;

unsigned char *memblk_data(memblk *b)
{
    return reinterpret_cast<unsigned char *>(b) + sizeof(memblk);
}

// Number of significant bits: 0 gives 0, 1 gives 1, 4 gives 3.
int bit_length(size_t v)
{
    int n = 0;
    for (; v; v >>= 1)
        n++;
    return n;
}

} // namespace

// Picks a power of two, at least 4096, that is strictly larger than the rounded request plus
// header. A total of 4095 gives 4096, while 4096 gives 8192 and 9000 gives 16384 (9000 / 4096 = 2,
// two bits, 1 << 14).
size_t memblk_block_size(size_t bytes)
{
    size_t request = (bytes + kAlign - 1) & ~(kAlign - 1);
    // The real header size counts, so the data area always holds the request.
    return (size_t)1 << (12 + bit_length((request + sizeof(memblk)) / 4096));
}

// Hands out memory from the first block with enough room, else from a new block put at the front
// of the chain. Pieces cannot be returned singly; they live until memblk_free drops the whole
// chain.
void *memblk_alloc(memblk **chain, size_t bytes)
{
    if (!chain)
        return nullptr;
    // Rounds up to a multiple of 8, so 13 bytes take 16 and the next piece stays aligned.
    size_t request = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (request > MEMBLK_MAX_REQUEST) {
        ATA_LOG(1, "requested block size exceeds the maximun limit(%d): %d", MEMBLK_MAX_REQUEST, (int)request);
        abort();
    }
    for (memblk *b = *chain; b; b = b->next) {
        if (b->remaining >= request) {
            // Used space grows from the start of the data area, so capacity minus remaining is the
            // offset of the first unused byte.
            void *p = memblk_data(b) + (b->capacity - b->remaining);
            b->remaining -= request;
            return p;
        }
    }
    size_t size = memblk_block_size(bytes);
    auto *b = static_cast<memblk *>(calloc(1, size));
    if (!b)
        return nullptr;
    b->capacity = size - sizeof(memblk);
    b->remaining = b->capacity - request;
    b->next = *chain;
    *chain = b;
    return memblk_data(b);
}

void memblk_free(datalist *list)
{
    if (!list)
        return;
    // The chain is detached before any block is freed, because the list record may itself lie in
    // one of them.
    memblk *b = list->arena;
    list->arena = nullptr;
    while (b) {
        memblk *next = b->next;
        free(b);
        b = next;
    }
}

// ---- Lists --------------------------------------------------------------

const typeinfo __datalist_typeinfo = {"datalist", sizeof(datalist), datalist_init, datalist_free, datalist_copy};
// Without hooks, type_create yields a zeroed value and type_copy falls back to a plain memcpy of
// the size.
const typeinfo __int_typeinfo = {"int", 4, nullptr, nullptr, nullptr};

datalist *create_datalist(void)
{
    // The arena starts in a local variable since the list record is carved from it and
    // datalist_init then zeroes that record; the pointer is stored only afterwards.
    memblk *arena = nullptr;
    auto *list = static_cast<datalist *>(memblk_alloc(&arena, sizeof(datalist)));
    if (!list)
        return nullptr;
    datalist_init(list, nullptr);
    list->arena = arena;
    return list;
}

int datalist_init(void *list, void *argument)
{
    (void)argument;
    if (!list)
        return -1;
    memset(list, 0, sizeof(datalist));
    return 0;
}

// The count holds extra references only. A new list has 0, so after one datalist_ref it takes two
// datalist_free calls to release it.
datalist *datalist_ref(datalist *list)
{
    if (list)
        list->refcount++;
    return list;
}

void datalist_free(void *p)
{
    auto *list = static_cast<datalist *>(p);
    if (!list)
        return;
    if (list->refcount > 0) {
        list->refcount--;
        return;
    }
    // Items the list made itself go with it; plain items are their owners'.
    for (datalist_node *n = list->head; n; n = n->next) {
        if (n->type)
            type_free(n->type, n->data);
    }
    // The record itself may live in the arena: nothing of it is read after.
    memblk_free(list);
}

void *datalist_allocmem(datalist *list, size_t bytes)
{
    return list ? memblk_alloc(&list->arena, bytes) : nullptr;
}

int datalist_size(const datalist *list)
{
    return list ? list->count : 0;
}

namespace {

// Prefers a node recycled by unlink_node over new arena space, so repeated insertion and removal
// does not keep growing the arena. The node is zeroed because a recycled one still carries its
// free-list link.
datalist_node *take_node(datalist *list)
{
    datalist_node *n = list->free_nodes;
    if (n) {
        list->free_nodes = n->next;
    } else {
        n = static_cast<datalist_node *>(memblk_alloc(&list->arena, sizeof(datalist_node)));
        if (!n)
            return nullptr;
    }
    memset(n, 0, sizeof(*n));
    return n;
}

// Out-of-range positions are clamped: zero or less goes to the front, count or more to the end.
// The node must arrive with a null next, which the empty and end cases rely on.
void link_at(datalist *list, int position, datalist_node *n)
{
    if (!list->head) {
        list->head = list->tail = n;
    } else if (position <= 0) {
        n->next = list->head;
        list->head = n;
    } else if (position >= list->count) {
        list->tail->next = n;
        list->tail = n;
    } else {
        datalist_node *prev = list->head;
        // Stops at the node before the target: for position 2, one step leads to the second node
        // and the new one becomes the third.
        for (int i = 1; i < position; i++)
            prev = prev->next;
        n->next = prev->next;
        prev->next = n;
    }
    list->count++;
}

// prev must be the node directly before n, or null when n is the head. Only the node is recycled;
// the item it pointed to is not freed here.
void unlink_node(datalist *list, datalist_node *prev, datalist_node *n)
{
    if (prev)
        prev->next = n->next;
    else
        list->head = n->next;
    if (list->tail == n)
        list->tail = prev;
    list->count--;
    memset(n, 0, sizeof(*n));
    n->next = list->free_nodes;
    list->free_nodes = n;
}

} // namespace

int datalist_append(datalist *list, void *data)
{
    return datalist_insert(list, list ? list->count : 0, data);
}

void *datalist_append_type(datalist *list, const typeinfo *type)
{
    return datalist_insert_type(list, list ? list->count : 0, type, nullptr);
}

int datalist_insert(datalist *list, int position, void *data)
{
    if (!list)
        return -1;
    datalist_node *n = take_node(list);
    if (!n)
        return -1;
    n->data = data;
    link_at(list, position, n);
    return 0;
}

// Creates the item first and links it last, so a failure at either allocation leaves the list as
// it was. The recorded type is what later makes datalist_free release the item.
void *datalist_insert_type(datalist *list, int position, const typeinfo *type, void *argument)
{
    if (!list || !type)
        return nullptr;
    void *item = type_create(type, argument);
    if (!item)
        return nullptr;
    datalist_node *n = take_node(list);
    if (!n) {
        type_free(type, item);
        return nullptr;
    }
    n->type = type;
    n->data = item;
    link_at(list, position, n);
    return item;
}

// Compares pointers, not contents, and removes just the first match.
int datalist_remove_data(datalist *list, void *data)
{
    if (!list)
        return -1;
    datalist_node *prev = nullptr;
    for (datalist_node *n = list->head; n; prev = n, n = n->next) {
        if (n->data == data) {
            unlink_node(list, prev, n);
            return 0;
        }
    }
    return -1;
}

int datalist_remove(datalist *list, int position)
{
    if (!list || position < 0 || position >= list->count)
        return -1;
    datalist_node *prev = nullptr;
    datalist_node *n = list->head;
    for (int i = 0; i < position; i++) {
        prev = n;
        n = n->next;
    }
    unlink_node(list, prev, n);
    return 0;
}

int datalist_getdata(const datalist *list, int position, void **out)
{
    if (!list || !out || position < 0 || position >= list->count)
        return -1;
    datalist_node *n = list->head;
    for (int i = 0; i < position; i++)
        n = n->next;
    *out = n->data;
    return 0;
}

datalist_node *datalist_first(const datalist *list)
{
    return list ? list->head : nullptr;
}

datalist_node *datalist_last(const datalist *list)
{
    return list ? list->tail : nullptr;
}

datalist_node *datalist_next(const datalist_node *node)
{
    return node ? node->next : nullptr;
}

void *datalist_itdata(const datalist_node *node)
{
    return node ? node->data : nullptr;
}

// Appends to dst rather than replacing its contents. Typed items are cloned, plain ones share the
// pointer with src. On failure, the items copied so far stay in dst. A zero-filled record is a
// valid empty list, which is why type_clone can use this without calling datalist_init.
int datalist_copy(void *d, const void *s)
{
    auto *dst = static_cast<datalist *>(d);
    auto *src = static_cast<const datalist *>(s);
    if (!dst || !src)
        return -1;
    for (datalist_node *n = src->head; n; n = n->next) {
        if (n->type) {
            void *item = type_clone(n->type, n->data);
            if (!item)
                return -1;
            datalist_node *node = take_node(dst);
            if (!node) {
                type_free(n->type, item);
                return -1;
            }
            node->type = n->type;
            node->data = item;
            link_at(dst, dst->count, node);
        } else if (datalist_append(dst, n->data) < 0) {
            return -1;
        }
    }
    return dst->count;
}

void *type_create(const typeinfo *type, void *argument)
{
    if (!type || type->size == 0)
        return nullptr;
    void *item = calloc(1, type->size);
    if (!item)
        return nullptr;
    if (type->init && type->init(item, argument) < 0) {
        free(item);
        return nullptr;
    }
    return item;
}

// The hook releases what the item holds, and the item's own memory is freed here afterwards, so
// the item must come from the heap as in type_create or type_clone.
void type_free(const typeinfo *type, void *item)
{
    if (!item)
        return;
    if (type && type->free)
        type->free(item);
    free(item);
}

int type_copy(const typeinfo *type, void *dst, const void *src)
{
    if (!type || !dst || !src)
        return -1;
    if (type->copy)
        return type->copy(dst, src);
    memcpy(dst, src, type->size);
    return (int)type->size;
}

void *type_clone(const typeinfo *type, const void *src)
{
    if (!type || !src || type->size == 0)
        return nullptr;
    void *item = calloc(1, type->size);
    if (!item)
        return nullptr;
    if (type_copy(type, item, src) < 0) {
        free(item);
        return nullptr;
    }
    return item;
}

// ---- Text routines ------------------------------------------------------

char *chop(char *text)
{
    // Trims in place and returns a pointer into the same buffer, possibly past its start; a caller
    // that must free the buffer has to keep the original pointer.
    if (!text)
        return text;
    while (*text && isspace((unsigned char)*text))
        text++;
    size_t n = strlen(text);
    while (n > 0 && isspace((unsigned char)text[n - 1]))
        text[--n] = '\0';
    return text;
}

// Cuts to fit and terminates whenever size is not 0: "abcdef" into 4 bytes gives "abc". A null
// source gives an empty text. The buffers must not overlap.
void ata_strlcpy(char *dst, const char *src, size_t size)
{
    if (!dst || size == 0)
        return;
    if (!src)
        src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// An empty text passes, as no character fails the test; null does not.
int is_dial_text(const char *text)
{
    if (!text)
        return 0;
    for (; *text; text++) {
        unsigned char c = (unsigned char)*text;
        if (!isdigit(c) && c != '*' && c != '#' && c != '+')
            return 0;
    }
    return 1;
}

size_t strlen16bit(const uint16_t *s)
{
    size_t n = 0;
    while (s && s[n])
        n++;
    return n;
}

uint16_t *strcpy16bit(uint16_t *dst, const uint16_t *src)
{
    size_t i = 0;
    for (; src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

int strcmp16bit(const uint16_t *a, const uint16_t *b)
{
    for (; *a && *a == *b; a++, b++) {
    }
    return (int)*a - (int)*b;
}

uint16_t *strdup16bit(const uint16_t *s)
{
    size_t n = strlen16bit(s);
    auto *d = static_cast<uint16_t *>(malloc((n + 1) * sizeof(uint16_t)));
    if (!d)
        return nullptr;
    memcpy(d, s, n * sizeof(uint16_t));
    d[n] = 0;
    return d;
}

int strto16bit(uint16_t *dst, const char *src)
{
    int n = 0;
    // The cast avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (; src[n]; n++)
        dst[n] = (unsigned char)src[n];
    dst[n] = 0;
    return n;
}

// Zero means equal; other results are not a reliable sort order. Length, first, last and middle
// characters are tested before the full comparison, so most unequal texts are rejected cheaply.
// Two empty texts count as different.
int qnstrcmp(const char *a, int alen, const char *b, int blen)
{
    if (alen != blen)
        return alen - blen;
    if (alen <= 0 || !a || !b)
        return -1;
    if (a[0] != b[0] || a[alen - 1] != b[alen - 1])
        return -1;
    if (alen < 3)
        return 0;
    if (a[alen / 2] != b[alen / 2])
        return -1;
    return strncmp(a + 1, b + 1, alen - 2);
}

int r5_hash(const char *text, int count)
{
    if (!text || !*text || count <= 0)
        return 0;
    uint32_t hash = 0;
    for (int i = 0; i < count && text[i]; i++) {
        // The explicit signed char gives the same hash whether plain char is signed or not.
        // Unsigned arithmetic lets the sum wrap. For "a": 97 * 16 + 6 = 1558, times 11 is 17138.
        int c = (signed char)text[i];
        hash = (hash + (uint32_t)(c * 16) + (uint32_t)(c >> 4)) * 11u;
    }
    return (int)hash;
}

// ---- Device layer -------------------------------------------------------

namespace {

std::map<int, int> &ctl_fds()
{
    static std::map<int, int> fds;
    return fds;
}

// Connects and sends one byte that tells the peer which role the connection has. On failure the
// descriptor is closed and errno still names the original cause, since close could overwrite it.
int connect_seqpacket(const char *path, char hello)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(sa.sun_path)) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sockaddr_un)) < 0 ||
        send(fd, &hello, 1, MSG_NOSIGNAL) != 1) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace

int ata_dev_open(const char *path, int flags)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (stat(path, &st) < 0 || !S_ISSOCK(st.st_mode))
        return open(path, flags | O_CLOEXEC);
    int fd = connect_seqpacket(path, ATA_DEV_HELLO_DATA);
    if (fd < 0)
        return -1;
    int ctl = connect_seqpacket(path, ATA_DEV_HELLO_CTL);
    if (ctl < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Only the data side becomes non-blocking. The control side stays blocking, as ata_dev_ioctl
    // waits on it for each answer.
    if (flags & O_NONBLOCK)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ctl_fds()[fd] = ctl;
    return fd;
}

int ata_dev_ioctl(int fd, unsigned long request, void *arg, size_t len)
{
    auto it = ctl_fds().find(fd);
    if (it == ctl_fds().end())
        return ioctl(fd, request, arg);
    if (len > ATA_DEV_MAX_ARG || (len && !arg)) {
        errno = EINVAL;
        return -1;
    }
    ata_dev_request req;
    memset(&req, 0, sizeof(req));
    req.request = (uint32_t)request;
    req.len = (uint32_t)len;
    if (len)
        memcpy(req.arg, arg, len);
    int ctl = it->second;
    if (send(ctl, &req, sizeof(req), MSG_NOSIGNAL) != (ssize_t)sizeof(req))
        return -1;
    // The stand-in answers at once; a silent one must not hang the loop.
    pollfd p = {ctl, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    ata_dev_answer ans;
    memset(&ans, 0, sizeof(ans));
    ssize_t n = recv(ctl, &ans, sizeof(ans), 0);
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole answer; a different
    // size, end of connection or an excessive length becomes EIO.
    if (n != (ssize_t)sizeof(ans) || ans.len > ATA_DEV_MAX_ARG) {
        errno = EIO;
        return -1;
    }
    // Copies the shorter of the two lengths, so an answer longer than the caller's buffer cannot
    // overrun it.
    if (len)
        memcpy(arg, ans.arg, len < ans.len ? len : ans.len);
    if (ans.result < 0)
        errno = ans.err ? ans.err : EIO;
    return ans.result;
}

// Descriptors from ata_dev_open must be closed here. The kernel reuses descriptor numbers, and an
// entry left in the map would send a later device's ioctl calls to the old control connection.
int ata_dev_close(int fd)
{
    auto it = ctl_fds().find(fd);
    if (it != ctl_fds().end()) {
        close(it->second);
        ctl_fds().erase(it);
    }
    return close(fd);
}
