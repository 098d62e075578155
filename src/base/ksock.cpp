/*
 * Runs a registry of descriptors, each with its handlers and a queue of outgoing buffers. The send
 * calls only copy data into a queue; ksock_run polls for writing while a queue has something to
 * send, calls the handlers, and ksock_send_one transmits one buffer per call. Datagrams for an
 * unresolved name stay with the resolver until send_buf_resolv queues them. Entries removed during
 * dispatch are marked with descriptor -1 and freed later, so the walk never stands on freed
 * memory. The registry must be a sorted klist with a compare callback, or registration fails.
 */
#include "ksock.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "app.h"
#include "gw_clock.h"
#include "log.h"

namespace {

// The registry whose handlers are running, so that an unregister from a
// handler only marks the entry instead of freeing it under the walk.
klist *g_dispatching;

// A search predicate, so 0 means a match: an entry marked with a negative descriptor. The key is
// ignored.
int dead_entry(void *item, const void *) { return static_cast<ksock *>(item)->fd < 0 ? 0 : 1; }

send_buf *make_buf(ksock *entry, const void *data, int length, const struct sockaddr *addr, int addr_len)
{
    if (length < 0 || (length > 0 && !data))
        return nullptr;
    if (addr && (addr_len <= 0 || addr_len > (int)sizeof(struct sockaddr_storage)))
        return nullptr;
    send_buf *b = send_buf_create(entry);
    if (!b)
        return nullptr;
    // Asks for at least one byte, because malloc(0) may return null and an empty datagram would
    // then look like a failure.
    b->data = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
    if (!b->data) {
        send_buf_destroy(b);
        return nullptr;
    }
    if (length > 0)
        memcpy(b->data, data, length);
    b->length = length;
    if (addr) {
        b->addr = static_cast<struct sockaddr *>(malloc(addr_len));
        if (!b->addr) {
            send_buf_destroy(b);
            return nullptr;
        }
        memcpy(b->addr, addr, addr_len);
        b->addr_len = addr_len;
    }
    return b;
}

// Takes ownership of the buffer whatever the result: on failure it is destroyed here, so callers
// must not touch it again. The parent is set anew because a resolved datagram may land on another
// entry than the one it was made for.
int queue(ksock *entry, send_buf *b)
{
    b->hdr.parent = &entry->hdr;
    if (klist_push_back(&entry->send_queue, b) != 0) {
        send_buf_destroy(b);
        return -1;
    }
    return 0;
}

// A socket the loop polls never blocks it (a peer that stops reading must
// not stop every other descriptor and timer) and is not inherited by a
// program the agent starts. Other descriptors (standard input in console
// mode) are shared with other processes and keep their flags.
void loop_flags(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int fd_fl = fcntl(fd, F_GETFD);
    if (fd_fl >= 0 && !(fd_fl & FD_CLOEXEC))
        fcntl(fd, F_SETFD, fd_fl | FD_CLOEXEC);
}

// Whether the entry's queue may be tried in this pass (not right after a
// send that found the peer's queue full), and how long until it may.
bool may_send(const ksock *e, int64_t now, int64_t *wait)
{
    *wait = 0;
    if (e->send_queue.count == 0)
        return false;
    // With retry_at_ms at 1030 and now at 1000, the wait is 30. An empty queue returned above with
    // a wait of 0, so it never shortens the poll.
    if (e->retry_at_ms > now) {
        *wait = e->retry_at_ms - now;
        return false;
    }
    return true;
}

} // namespace

extern "C" int ksock_init(ksock *entry, void *parent)
{
    if (!obj_clear(entry, "ksock", parent, ksock_destroy))
        return -1;
    if (klist_init(&entry->recv_list, KLIST_PLAIN, recv_buf_destroy, nullptr) != 0) {
        klog("recv buffer list error.");
        return -1;
    }
    if (klist_init(&entry->send_queue, KLIST_PLAIN, send_buf_destroy, nullptr) != 0) {
        klog("send buffer list error.");
        return -1;
    }
    return 0;
}

extern "C" ksock *ksock_create(void *parent)
{
    ksock *e = static_cast<ksock *>(malloc(sizeof *e));
    if (!e) {
        klog("malloc error!");
        return nullptr;
    }
    if (ksock_init(e, parent) != 0) {
        free(e);
        return nullptr;
    }
    // Marks a heap-made record, as opposed to one set up in place through ksock_init.
    e->hdr.magic = OBJ_MAGIC_CREATED;
    return e;
}

extern "C" int ksock_destroy(void *p)
{
    ksock *e = static_cast<ksock *>(p);
    if (!e)
        return -1;
    // Both lists live inside the entry and own their buffers, so they are emptied before the entry
    // is released. Unsent data is dropped, and the descriptor is not closed here.
    klist_destroy(&e->recv_list);
    klist_destroy(&e->send_queue);
    return obj_release(e);
}

extern "C" int ksock_cmp(void *a, const void *b)
{
    if (!a || !b)
        return 1;
    // Comparing instead of subtracting cannot overflow. The same function serves as sort order and
    // as the match test in ksock_find.
    int x = static_cast<ksock *>(a)->fd, y = static_cast<const ksock *>(b)->fd;
    return (x > y) - (x < y);
}

extern "C" int send_buf_init(send_buf *buf, void *parent)
{
    if (!obj_clear(buf, "send_buf", parent, send_buf_destroy))
        return -1;
    // 0 is a valid descriptor, so -1 stands for no lookup pending.
    buf->pending_fd = -1;
    return 0;
}

extern "C" send_buf *send_buf_create(void *parent)
{
    send_buf *b = static_cast<send_buf *>(malloc(sizeof *b));
    if (!b) {
        klog("malloc error!");
        return nullptr;
    }
    send_buf_init(b, parent);
    b->hdr.magic = OBJ_MAGIC_CREATED;
    return b;
}

extern "C" int send_buf_destroy(void *p)
{
    send_buf *b = static_cast<send_buf *>(p);
    if (!b)
        return -1;
    free(b->data);
    free(b->addr);
    b->data = nullptr;
    b->addr = nullptr;
    return obj_release(b);
}

extern "C" int recv_buf_init(recv_buf *buf, void *parent)
{
    return obj_clear(buf, "recv_buf", parent, recv_buf_destroy) ? 0 : -1;
}

extern "C" recv_buf *recv_buf_create(void *parent)
{
    recv_buf *b = static_cast<recv_buf *>(malloc(sizeof *b));
    if (!b) {
        klog("malloc error.");
        return nullptr;
    }
    recv_buf_init(b, parent);
    b->hdr.magic = OBJ_MAGIC_CREATED;
    return b;
}

extern "C" int recv_buf_destroy(void *p)
{
    recv_buf *b = static_cast<recv_buf *>(p);
    if (!b)
        return -1;
    free(b->data);
    free(b->extra);
    b->data = nullptr;
    b->extra = nullptr;
    return obj_release(b);
}

// Duplicates are not refused: a second entry for the same descriptor sorts after the first, and
// ksock_find keeps returning the first. The new entry's queue starts empty, so it is polled for
// reading alone until something is queued.
extern "C" int ksock_register(klist *list, int fd, ksock_handler write, ksock_handler read, ksock_handler error,
                              void *context)
{
    if (!list)
        return -1;
    ksock *e = ksock_create(nullptr);
    if (!e)
        return -1;
    loop_flags(fd);
    e->fd = fd;
    e->write = write;
    e->read = read;
    e->error = error;
    e->context = context;
    if (klist_insert(list, e) != 0) {
        klog("insert error!");
        ksock_destroy(e);
        return -1;
    }
    return 0;
}

extern "C" int ksock_unregister(klist *list, int fd)
{
    // An unknown descriptor counts as success, so unregistering twice does no harm.
    ksock *e = ksock_find(list, fd);
    if (!e)
        return 0;
    if (list == g_dispatching) {
        // Freed by the loop after the handlers, like a handler's own close.
        e->fd = -1;
        return 0;
    }
    // Matches by pointer, so exactly the entry found above is removed. klist_remove_get does not
    // run the destroy callback, hence the explicit destroy.
    void *got = klist_remove_get(list, e, [](void *item, const void *key) { return item == key ? 0 : 1; });
    if (got)
        ksock_destroy(got);
    return 0;
}

extern "C" ksock *ksock_find(klist *list, int fd)
{
    if (!list || fd < 0)
        return nullptr;
    // A throwaway key on the stack is enough, as ksock_cmp reads nothing but fd. Negative
    // descriptors were refused above, so entries marked for removal cannot be found.
    ksock key = {};
    key.fd = fd;
    return static_cast<ksock *>(klist_search_ex(list, &key, ksock_cmp));
}

extern "C" int ksock_sendto(klist *list, int fd, const void *data, int length, const struct sockaddr *addr,
                            int addr_len)
{
    ksock *e = ksock_find(list, fd);
    if (!e) {
        klog("not found!");
        return -1;
    }
    // The data and address are copied, so the caller may reuse its own memory at once. A return of
    // 0 means queued, not sent.
    send_buf *b = make_buf(e, data, length, addr, addr_len);
    if (!b)
        return -1;
    return queue(e, b);
}

extern "C" int ksock_send(klist *list, int fd, const void *data, int length)
{
    ksock *e = ksock_find(list, fd);
    if (!e) {
        klog("sock %d not found!", fd);
        return -1;
    }
    send_buf *b = make_buf(e, data, length, nullptr, 0);
    if (!b)
        return -1;
    return queue(e, b);
}

extern "C" int ksock_dns_sendto(klist *list, int fd, const void *data, int length, const char *host, uint16_t port,
                                struct resolver *resolver)
{
    ksock *e = ksock_find(list, fd);
    if (!e) {
        klog("sock = %d not found!", fd);
        return -1;
    }
    // The lookup hooks live in the app record, which is reached through the resolver's parents; a
    // resolver outside an app cannot be used here.
    app *a = static_cast<app *>(obj_find_parent(resolver, "app"));
    if (!host || !a || !a->hooks.resolver_lookup || !a->hooks.resolver_go) {
        klog("no resolver for %s", host ? host : "(null)");
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = a->hooks.resolver_lookup(resolver, host);
    if (sin.sin_addr.s_addr != 0)
        return ksock_sendto(list, fd, data, length, (struct sockaddr *)&sin, sizeof sin);

    // The copied address holds the family and port but a zero IPv4 address, which send_buf_resolv
    // fills in later.
    send_buf *b = make_buf(e, data, length, (struct sockaddr *)&sin, sizeof sin);
    if (!b)
        return -1;
    // The datagram waits in the resolver; on completion it is queued on
    // whatever entry then holds this descriptor, not on a saved pointer.
    b->pending_list = list;
    b->pending_fd = fd;
    // Once the lookup has started, the buffer belongs to send_buf_resolv. On failure it is freed
    // here, so resolver_go must not also have called the callback.
    if (a->hooks.resolver_go(resolver, host, b, send_buf_resolv) != 0) {
        send_buf_destroy(b);
        return -1;
    }
    return 0;
}

extern "C" int send_buf_resolv(int status, uint32_t addr, void *p)
{
    send_buf *b = static_cast<send_buf *>(p);
    if (!b)
        return 0;
    if (status != 0) {
        send_buf_destroy(b);
        return 0;
    }
    // The entry may have been unregistered while the lookup ran; the datagram is then dropped
    // without an error to the sender.
    ksock *e = ksock_find(b->pending_list, b->pending_fd);
    if (!e || !b->addr || b->addr_len < (int)sizeof(struct sockaddr_in)) {
        send_buf_destroy(b);
        return 0;
    }
    reinterpret_cast<struct sockaddr_in *>(b->addr)->sin_addr.s_addr = addr;
    b->pending_list = nullptr;
    b->pending_fd = -1;
    // The result can be ignored, since queue destroys the buffer itself when it fails.
    queue(e, b);
    return 0;
}

// Reads errno, so call it right after the failed receive, before anything else can change it. 0
// means there was just nothing to read; -1 is a real error.
extern "C" int ksock_recv_failed(void)
{
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    klog("recv error:%s", strerror(errno));
    return -1;
}

// An empty queue and a completed send both give 0. When sendto would block, the buffer stays at
// the head; after any other failure it is dropped, so one bad datagram cannot hold up those behind
// it. Both cases give -1.
extern "C" int ksock_send_one(ksock *entry)
{
    if (!entry)
        return -1;
    send_buf *b = static_cast<send_buf *>(klist_first(&entry->send_queue));
    if (!b)
        return 0;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed stream into an EPIPE error instead of a SIGPIPE
        // that could end the process. Without a stored address the socket's connected peer is
        // used.
        n = sendto(entry->fd, b->data, b->length, MSG_NOSIGNAL | MSG_DONTWAIT, b->addr, b->addr ? b->addr_len : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Stays queued. A datagram socket without a peer of its own polls
        // writable even while the peer's queue is full: wait a little
        // instead of trying again on every pass.
        entry->retry_at_ms = gw_now_ms() + KSOCK_RETRY_MS;
        return -1;
    }
    entry->retry_at_ms = 0;
    // Saved now because the pop and the frees below may change errno before it is logged.
    int err = errno;
    klist_pop(&entry->send_queue);
    send_buf_destroy(b);
    if (n < 0) {
        klog("send error:%s", strerror(err));
        return -1;
    }
    return 0;
}

// A handler must not run the same list again: the inner pass clears the poll slots and may free
// the entry on which the outer walk stands.
extern "C" int ksock_run(klist *list, int limit)
{
    if (!list)
        return -1;
    const int count = list->count;
    struct pollfd *pfd = static_cast<struct pollfd *>(calloc(count > 0 ? count : 1, sizeof *pfd));
    if (!pfd)
        return -1;
    int i = 0;
    const int64_t now = gw_now_ms();
    for (klist_item *n = list->head; n && i < count; n = n->next, ++i) {
        ksock *e = static_cast<ksock *>(n->item);
        int64_t wait = 0;
        pfd[i].fd = e->fd; // a negative descriptor is ignored by poll
        pfd[i].events = POLLIN | (may_send(e, now, &wait) ? POLLOUT : 0);
        // A waiting queue can only shorten the poll: limit 500 with wait 20 becomes 20, and so
        // does a negative limit, which would otherwise block without end.
        if (wait > 0 && (limit < 0 || wait < limit))
            limit = static_cast<int>(wait);
        e->poll_slot = &pfd[i];
    }
    int r;
    do {
        r = poll(pfd, count, limit);
    } while (r < 0 && errno == EINTR);

    if (r > 0) {
        // Saved and put back so that a handler may run another list inside this dispatch without
        // losing the outer mark.
        klist *outer = g_dispatching;
        g_dispatching = list;
        // Entries registered by a handler have no slot and wait for the next pass.
        for (klist_item *n = list->head; n; n = n->next) {
            ksock *e = static_cast<ksock *>(n->item);
            if (!e->poll_slot)
                continue;
            // Read handlers come before write and error handlers, so data that arrived before a
            // hang-up is offered first. poll reports the three error bits without being asked for
            // them.
            const short re = e->poll_slot->revents;
            // Once a handler has closed the descriptor, the others are skipped.
            if ((re & POLLIN) && e->read && e->fd >= 0)
                e->read(e);
            if ((re & POLLOUT) && e->write && e->fd >= 0)
                e->write(e);
            if ((re & (POLLERR | POLLHUP | POLLNVAL)) && e->error && e->fd >= 0)
                e->error(e);
        }
        g_dispatching = outer;
    }
    // The slots point into pfd, so they are cleared before it is freed, on a failed poll too.
    for (klist_item *n = list->head; n; n = n->next)
        static_cast<ksock *>(n->item)->poll_slot = nullptr;
    free(pfd);
    if (r < 0)
        return -1;
    // klist_delete_ex stops at the first match, so one marked entry goes per pass. Others wait for
    // later passes, harmless meanwhile because poll ignores their negative descriptor.
    klist_delete_ex(list, nullptr, dead_entry);
    return 0;
}
