/*
 * Resolves host names to IPv4 addresses over DNS, with a sorted cache, a list of pending lookups
 * and a list of recently failed names held in one resolver object. resolver_start loads the
 * nameservers and opens the socket; resolver_go queues a lookup, resolver_run sends its query or
 * times it out, and resolv_recv matches the reply, runs the callback and caches the address. The
 * resolver_instant_go path does the same job in one blocking call on a private socket and shares
 * the cache. A separate part fills one global table from SRV answers through c-ares; getsrvaddress
 * clears, fills and sorts it.
 */
#include "resolv.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "gw_clock.h"
#include "gw_paths.h"
#include "gw_random.h"
#include "log.h"

namespace {

const int kLineMax = 99; // longest line of resolv.conf or hosts, line end included
const uint16_t kDnsPort = 53;
// Shared by resolv_recv and resolver_instant_go, so the two must not run in parallel threads.
// resolv_recv has finished reading it before it runs a callback, so a callback may start a
// blocking lookup that overwrites it.
unsigned char g_buf[65536]; // received datagrams

// Owns both the open file and the getline buffer and releases them at the end of the scope,
// whichever way the loop is left. Do not copy one: both copies would free the same buffer. getline
// may move the buffer, so take line afresh after each next().
struct line_reader {
    FILE *f;
    char *line = nullptr;
    size_t cap = 0;
    explicit line_reader(FILE *file) : f(file) {}
    ~line_reader()
    {
        free(line);
        if (f)
            fclose(f);
    }
    // Whole lines of any length; -1 at the end.
    ssize_t next() { return getline(&line, &cap, f); }
};

void chomp(char *s)
{
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = 0;
}

// Writes addr, in network order, only when the text parses; on false the caller's variable is
// untouched. A null addr makes it a pure check.
bool dotted(const char *text, uint32_t *addr)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    if (addr)
        *addr = a.s_addr;
    return true;
}

// Stores a copy of name, so the caller keeps its own string. An item that could not be completed
// or inserted is still ours and is destroyed here. An expiry of 0 marks an entry that
// lookup_item_timeout_cmp will not let expire.
int cache_add(resolver *r, const char *name, uint32_t addr, int64_t expiry)
{
    lookup_item *it = lookup_item_create(r);
    if (!it)
        return -1;
    it->name = strdup(name);
    it->addr = addr;
    it->expiry = expiry;
    if (!it->name || klist_insert(&r->cache, it) != 0) {
        lookup_item_destroy(it);
        return -1;
    }
    return 0;
}

int nameserver_count(const resolver *r)
{
    int n = 0;
    while (n < RESOLVER_MAX_NS && r->nameservers[n].sin_addr.s_addr != 0)
        n++;
    return n;
}

// Accepts a datagram only when it comes from port 53 of a configured nameserver. The length check
// comes first because a shorter source address would leave parts of from unfilled. Both sides of
// each comparison are in network order, so nothing is converted.
bool from_nameserver(const resolver *r, const struct sockaddr_in &from, socklen_t len)
{
    if (len < (socklen_t)sizeof from || from.sin_family != AF_INET || from.sin_port != htons(kDnsPort))
        return false;
    for (int i = 0; i < nameserver_count(r); i++)
        if (r->nameservers[i].sin_addr.s_addr == from.sin_addr.s_addr)
            return true;
    return false;
}

// A standard A query for name with a fresh ID from the private generator.
bool make_query(resolver *r, const char *name, unsigned char **pkt, int *len, uint16_t *id)
{
    *id = (uint16_t)(gw_random_u32() & 0xffff);
    // On success the packet belongs to the caller, who frees it with ares_free_string. The
    // argument 1 after the ID asks the server for recursion.
    r->query_counter++;
    if (ares_mkquery(name, ns_c_in, ns_t_a, *id, 1, pkt, len) != ARES_SUCCESS) {
        klog("make query error:%s", name);
        return false;
    }
    return true;
}

// The ID is the first two bytes of a DNS message, high byte first: 0x12 0x34 gives 0x1234. A
// datagram shorter than that gives 0 instead of reading stale buffer bytes.
uint16_t reply_id(const unsigned char *p, ssize_t n) { return n >= 2 ? (uint16_t)(p[0] << 8 | p[1]) : 0; }

// The address is copied bytewise because the list holds char pointers with no promised alignment.
// The result stays in network order, and 0 stands for no usable IPv4 address, which the callers
// test for.
uint32_t first_address(const struct hostent *h)
{
    uint32_t a = 0;
    if (h && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list && h->h_addr_list[0])
        memcpy(&a, h->h_addr_list[0], 4);
    return a;
}

// Compares without regard to case, as DNS names do. The aliases matter: when the asked name is a
// CNAME, c-ares puts the canonical name in h_name and the asked name among the aliases.
bool answer_names(const struct hostent *h, const char *name)
{
    if (!h || !name)
        return false;
    if (h->h_name && strcasecmp(h->h_name, name) == 0)
        return true;
    for (char **a = h->h_aliases; a && *a; a++)
        if (strcasecmp(*a, name) == 0)
            return true;
    return false;
}

} // namespace

// ---- records ----------------------------------------------------------------

namespace {

// Both item types own only their name.
template <typename T> int item_destroy(void *p)
{
    // The name is released before the object itself, since obj_release may free the memory that
    // holds the pointer. A wait_item's data is left alone because it belongs to the caller.
    T *it = static_cast<T *>(p);
    if (!it)
        return -1;
    free(it->name);
    it->name = nullptr;
    return obj_release(it);
}

} // namespace

extern "C" int lookup_item_init(lookup_item *item, void *parent)
{
    return obj_clear(item, "lookup_item", parent, lookup_item_destroy) ? 0 : -1;
}

extern "C" lookup_item *lookup_item_create(void *parent) { return obj_create(lookup_item_init, parent); }

extern "C" int lookup_item_destroy(void *p) { return item_destroy<lookup_item>(p); }

extern "C" int wait_item_init(wait_item *item, void *parent)
{
    return obj_clear(item, "wait_item", parent, wait_item_destroy) ? 0 : -1;
}

extern "C" wait_item *wait_item_create(void *parent) { return obj_create(wait_item_init, parent); }

extern "C" int wait_item_destroy(void *p) { return item_destroy<wait_item>(p); }

// Keeps the cache and failed lists ordered, and finds entries by a key item of which only the name
// is read. A missing name counts as an empty one. Unlike answer_names this compares case exactly,
// so two spellings of one host are separate entries.
extern "C" int lookup_item_cmp(void *item, const void *key)
{
    const lookup_item *a = static_cast<const lookup_item *>(item);
    const lookup_item *b = static_cast<const lookup_item *>(key);
    if (!a)
        return 1;
    if (!b)
        return -1;
    int c = strcmp(a->name ? a->name : "", b->name ? b->name : "");
    return c > 0 ? 1 : c < 0 ? -1 : 0;
}

// Follows the list convention that 0 means a match, so klist functions pick expired entries with
// it. The key is not used; the time is read anew for each item. Entries from the hosts file have
// expiry 0 and are passed over.
extern "C" int lookup_item_timeout_cmp(void *item, const void *)
{
    const lookup_item *it = static_cast<const lookup_item *>(item);
    return it && it->expiry != 0 && it->expiry < gw_now_ms() ? 0 : 1;
}

extern "C" int wait_item_timeout_cmp(void *item, const void *)
{
    const wait_item *it = static_cast<const wait_item *>(item);
    return it && it->expiry < gw_now_ms() ? 0 : 1;
}

// Takes the parsed hostent as its key, which lets resolv_recv pull each waiting lookup that the
// answer names, also when several callers asked for the same host.
extern "C" int wait_item_search_cmp(void *item, const void *answer)
{
    const wait_item *it = static_cast<const wait_item *>(item);
    return it && answer_names(static_cast<const struct hostent *>(answer), it->name) ? 0 : 1;
}

extern "C" int wait_item_do(void *p, void *rp)
{
    wait_item *it = static_cast<wait_item *>(p);
    resolver *r = static_cast<resolver *>(rp);
    if (!it || !r)
        return -1;
    if (it->sent)
        return 0;
    // A query goes out once; a lost one ends in the lookup's time-out.
    it->sent = 1;
    unsigned char *pkt = nullptr;
    int len = 0;
    // The ID is stored in the item because resolv_recv compares it with the ID of each incoming
    // reply.
    if (!make_query(r, it->name, &pkt, &len, &it->id))
        return -1;
    // The outgoing queue is reached through the app's socket registry, so the resolver must hang
    // below an app object. Without one nothing is sent and the result is -1.
    app *a = static_cast<app *>(obj_find_parent(r, "app"));
    int rc = 0;
    // A failure for one server does not stop the loop; the others still get the query, and the
    // result is -1 if at least one send failed.
    for (int i = 0; i < nameserver_count(r); i++) {
        if (!a ||
            ksock_sendto(&a->socks, r->socket, pkt, len, reinterpret_cast<const struct sockaddr *>(&r->nameservers[i]),
                         (int)sizeof r->nameservers[i]) != 0)
            rc = -1;
    }
    ares_free_string(pkt);
    return rc;
}

// ---- resolver ---------------------------------------------------------------

extern "C" int resolver_init(resolver *r, void *parent)
{
    if (!obj_clear(r, "resolver", parent, resolver_destroy))
        return -1;
    // 0 is a valid descriptor, so an unopened socket must be -1 or resolver_destroy would close a
    // descriptor that is not ours.
    r->socket = -1;
    klist_init(&r->cache, KLIST_ASCENDING, lookup_item_destroy, lookup_item_cmp);
    // Waiting lookups have no order by name: new ones go to the back, and searches pass their own
    // compare function, so none is set here.
    klist_init(&r->waiting, KLIST_PLAIN, wait_item_destroy, nullptr);
    klist_init(&r->failed, KLIST_ASCENDING, lookup_item_destroy, lookup_item_cmp);
    return 0;
}

extern "C" resolver *resolver_create(void *parent) { return obj_create(resolver_init, parent); }

extern "C" int resolver_destroy(void *p)
{
    resolver *r = static_cast<resolver *>(p);
    if (!r)
        return -1;
    // Lookups still waiting are destroyed without running their callbacks, so whatever their data
    // points to remains the caller's to release.
    klist_destroy(&r->cache);
    klist_destroy(&r->waiting);
    klist_destroy(&r->failed);
    if (r->socket >= 0)
        close(r->socket);
    r->socket = -1;
    return obj_release(r);
}

extern "C" int resolver_start(resolver *r, const char *config_path, const char *hosts_path)
{
    if (!r || !config_path)
        return -1;
    FILE *f = fopen(config_path, "r");
    if (!f) {
        klog("open config file error:%s (%s)", strerror(errno), config_path);
        return -1;
    }
    {
        line_reader rd(f);
        // Counting starts behind the entries already present, so another start adds nameservers
        // rather than replacing them.
        int count = nameserver_count(r);
        ssize_t n;
        while (count < RESOLVER_MAX_NS && (n = rd.next()) >= 0) {
            char *line = rd.line;
            // Judged before chomp, because n includes the line end. With the limit of 99, a line
            // of 98 characters plus newline passes and one of 99 plus newline is skipped. The next
            // line is still read from its beginning, as getline took the whole long one.
            bool too_long = n > kLineMax;
            chomp(line);
            klog("line = %s", line);
            if (too_long) {
                klog("the config line is too long!");
                continue;
            }
            char key[100], value[100];
            // The width 99 matches the 100-byte arrays with room for the NUL. Lines with fewer
            // than two words are skipped; words after the second are ignored.
            if (sscanf(line, "%99s %99s", key, value) != 2)
                continue;
            klog("%s:%s", key, value);
            uint32_t a;
            if (strcasecmp(key, "nameserver") == 0 && dotted(value, &a) && a != 0) {
                struct sockaddr_in &ns = r->nameservers[count++];
                memset(&ns, 0, sizeof ns);
                ns.sin_family = AF_INET;
                ns.sin_port = htons(kDnsPort);
                ns.sin_addr.s_addr = a;
            }
        }
    }
    // Nameservers alone are enough for resolver_instant_go, which opens its own socket, so this
    // early exit is a success.
    if (!hosts_path)
        return 0;

    f = fopen(hosts_path, "r");
    if (!f) {
        klog("open hosts file error:%s (%s)", strerror(errno), hosts_path);
        return -1;
    }
    {
        line_reader rd(f);
        ssize_t n;
        while ((n = rd.next()) >= 0) {
            char *line = rd.line;
            if (line[0] == '#')
                continue;
            if (n > kLineMax) {
                klog("hosts file line too long!");
                continue;
            }
            char addr[100], name[100];
            uint32_t a;
            // The first field is the address and the second the name, the reverse of a cache
            // entry. Expiry 0 keeps the entry for the life of the resolver. A line that does not
            // parse is passed over without failing the start.
            if (sscanf(line, "%99s %99s", addr, name) == 2 && name[0] && dotted(addr, &a))
                cache_add(r, name, a, 0);
        }
    }

    // A repeated start must not leak the socket of the earlier one.
    if (r->socket >= 0)
        close(r->socket);
    // Non-blocking, because resolv_recv runs inside the main loop and must return at once when no
    // datagram is there.
    r->socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (r->socket < 0) {
        klog("create resolver socket error!");
        return -1;
    }
    return 0;
}

extern "C" uint32_t resolver_lookup(resolver *r, const char *name)
{
    if (!r || !name)
        return 0;
    // A key on the stack is enough because the compare function reads only its name. The
    // const_cast is harmless for the same reason: the key is neither changed nor destroyed.
    lookup_item key;
    memset(&key, 0, sizeof key);
    key.name = const_cast<char *>(name);
    lookup_item *it = static_cast<lookup_item *>(klist_search(&r->cache, &key));
    return it ? it->addr : 0;
}

// Only queues the lookup; the query leaves with the next resolver_run. The cache is not consulted,
// so a caller that wants a cached address asks resolver_lookup first. Two calls for one name make
// two items with a query each, but a single matching answer completes both.
extern "C" int resolver_go(resolver *r, const char *name, void *data, resolver_done_fn callback)
{
    if (!r || !name)
        return -1;
    wait_item *it = wait_item_create(r);
    if (!it)
        return -1;
    it->name = strdup(name);
    it->expiry = gw_now_ms() + RESOLVER_WAIT_MS;
    it->data = data;
    it->callback = callback;
    if (!it->name || klist_push_back(&r->waiting, it) != 0) {
        wait_item_destroy(it);
        return -1;
    }
    return 0;
}

extern "C" int resolver_run(resolver *r)
{
    if (!r)
        return -1;
    // At most one expired cache entry per pass.
    klist_delete_ex(&r->cache, nullptr, lookup_item_timeout_cmp);

    // Each expired lookup is taken off the list before its callback runs, so the callback may
    // queue new lookups. A new one expires RESOLVER_WAIT_MS later, which lets this loop end.
    while (wait_item *it = static_cast<wait_item *>(klist_remove_get(&r->waiting, nullptr, wait_item_timeout_cmp))) {
        if (it->callback)
            it->callback(1, 0, it->data);
        wait_item_destroy(it);
    }

    // Runs over every waiting item on each pass; those already sent return at once from
    // wait_item_do. A failed send is not reported here and the lookup then ends by its time-out.
    for (klist_item *n = r->waiting.head; n; n = n->next)
        wait_item_do(n->item, r);
    return 0;
}

extern "C" int resolv_send(ksock *entry) { return ksock_send_one(entry); }

extern "C" int resolv_recv(ksock *entry)
{
    if (!entry)
        return -1;
    resolver *r = static_cast<resolver *>(entry->context);
    struct sockaddr_in from;
    socklen_t flen;
    ssize_t n;
    do {
        // recvfrom overwrites the length with the size it stored, so it must be set again before
        // each retry.
        flen = sizeof from;
        memset(&from, 0, sizeof from);
        n = recvfrom(entry->fd, g_buf, sizeof g_buf - 1, 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return ksock_recv_failed();
    if (n == 0) {
        klog("recv 0 byte!");
        return -1;
    }
    // Unrelated datagrams return 0, not -1: they are dropped without being reported as a socket
    // failure.
    if (!r || !from_nameserver(r, from, flen))
        return 0;
    uint16_t id = reply_id(g_buf, n);
    bool expected = false;
    // The reply must carry the ID of a query that really went out. An unsent item still has no ID
    // of its own, hence the test of sent before the comparison.
    for (klist_item *it = r->waiting.head; it && !expected; it = it->next) {
        const wait_item *w = static_cast<const wait_item *>(it->item);
        expected = w->sent && w->id == id;
    }
    if (!expected)
        return 0;

    struct hostent *host = nullptr;
    if (ares_parse_a_reply(g_buf, (int)n, &host, nullptr, nullptr) != ARES_SUCCESS || !host)
        return 0;
    uint32_t addr = first_address(host);
    // An answer without a usable address completes nothing; the lookups stay queued until another
    // server answers or they time out.
    if (addr != 0) {
        // Take the matching lookups off first: a callback may start new ones.
        std::vector<wait_item *> done;
        while (void *w = klist_remove_get(&r->waiting, host, wait_item_search_cmp))
            done.push_back(static_cast<wait_item *>(w));
        int64_t expiry = gw_now_ms() + RESOLVER_CACHE_MS;
        // These items are off the list, so this loop owns them and must destroy each one. The name
        // is cached before the item goes, since cache_add copies it from there.
        for (wait_item *w : done) {
            if (w->callback)
                w->callback(0, addr, w->data);
            cache_add(r, w->name, addr, expiry);
            wait_item_destroy(w);
        }
    }
    // Freed only now because the search above compares against the names inside host.
    ares_free_hostent(host);
    return 0;
}

extern "C" int resolv_error(ksock *) { return 0; }

extern "C" int resolver_instant_go(resolver *r, const char *name, uint32_t *addr, int seconds)
{
    if (!r || !name || !addr)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        klog("socket create error:%s", strerror(errno));
        exit(-1);
    }
    unsigned char *pkt = nullptr;
    int len = 0;
    uint16_t id;
    if (!make_query(r, name, &pkt, &len, &id)) {
        close(fd);
        return -1;
    }
    for (int i = 0; i < nameserver_count(r); i++)
        sendto(fd, pkt, (size_t)len, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(&r->nameservers[i]),
               sizeof r->nameservers[i]);
    ares_free_string(pkt);

    // The deadline is fixed once, so a stream of unrelated datagrams or interrupted calls cannot
    // stretch the wait. The cast to 64 bits comes before the multiplication to avoid an int
    // overflow.
    const int64_t deadline = gw_now_ms() + (int64_t)seconds * 1000;
    for (;;) {
        int64_t left = deadline - gw_now_ms();
        int rc = 0;
        // With no time left poll is skipped and rc stays 0, which leads into the time-out branch.
        // With seconds at 0 the call therefore returns 1 without reading a reply.
        if (left > 0) {
            struct pollfd pfd = {fd, POLLIN, 0};
            // poll takes an int of milliseconds, so longer waits are cut: 3000000 seconds are
            // 3000000000 ms, above the limit of 2147483647. The loop then polls again for the
            // rest.
            rc = poll(&pfd, 1, left > INT32_MAX ? INT32_MAX : (int)left);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0) {
                klog("poll error:%s", strerror(errno));
                close(fd);
                return -1;
            }
        }
        if (rc == 0) {
            klog(" resolve timeout");
            close(fd);
            return 1;
        }
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        memset(&from, 0, sizeof from);
        ssize_t n = recvfrom(fd, g_buf, sizeof g_buf - 1, 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            klog("recv error:%s", strerror(errno));
            close(fd);
            return -1;
        }
        // Anything else than our answer is dropped and the wait goes on.
        if (!from_nameserver(r, from, flen) || reply_id(g_buf, n) != id)
            continue;
        struct hostent *host = nullptr;
        if (ares_parse_a_reply(g_buf, (int)n, &host, nullptr, nullptr) != ARES_SUCCESS || !host)
            continue;
        uint32_t a = first_address(host);
        // Both the ID and the name must fit. The flag is worked out before host is freed, because
        // answer_names reads strings inside it.
        bool ours = a != 0 && answer_names(host, name);
        ares_free_hostent(host);
        if (!ours)
            continue;
        *addr = a;
        close(fd);
        cache_add(r, name, a, gw_now_ms() + RESOLVER_CACHE_MS);
        return 0;
    }
}

// Remembers failures in the failed list, where expiry means the time until which the name is not
// asked again. During the hold it returns 1 whatever the earlier failure was, and leaves *addr
// untouched.
extern "C" int resolver_instant_go_held(resolver *r, const char *name, uint32_t *addr, int seconds, int64_t hold_ms)
{
    if (!r || !name || !addr)
        return -1;
    lookup_item key;
    memset(&key, 0, sizeof key);
    key.name = const_cast<char *>(name);
    // The pointer stays valid across resolver_instant_go below, since that call changes the cache
    // but not the failed list.
    lookup_item *held = static_cast<lookup_item *>(klist_search(&r->failed, &key));
    if (held && gw_now_ms() < held->expiry)
        return 1;
    int rc = resolver_instant_go(r, name, addr, seconds);
    if (rc == 0) {
        if (held)
            klist_delete(&r->failed, held);
        return 0;
    }
    // An existing entry is extended in place, which keeps one entry per name and leaves the sort
    // order intact, as only the expiry changes.
    if (held) {
        held->expiry = gw_now_ms() + hold_ms;
    } else if (lookup_item *it = lookup_item_create(r)) {
        it->name = strdup(name);
        it->expiry = gw_now_ms() + hold_ms;
        // Without an entry there is simply no hold; the caller still gets the result of the
        // lookup.
        if (!it->name || klist_insert(&r->failed, it) != 0)
            lookup_item_destroy(it);
    }
    return rc;
}

// ---- SRV lookup ---------------------------------------------------------------

srv_record SRV_RECORD[SRV_MAX_RECORDS];
// Number of entries in use from the start of the table. Each getsrvaddress call with a usable
// domain replaces the table, so results must be copied out before the next one.
int srv_record_count = 0;

namespace {

const char kSrvPrefix[] = "_sip._udp";

uint16_t rd16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }

srv_record *srv_find(const char *name)
{
    for (int i = 0; i < srv_record_count; i++)
        if (strcmp(SRV_RECORD[i].name, name) == 0)
            return &SRV_RECORD[i];
    return nullptr;
}

// Ascending priority, equal priorities in answer order.
void srv_sort()
{
    // A bubble sort that swaps neighbours until a pass changes nothing. The strict comparison
    // leaves equal priorities in place: 20, 10, 10 becomes 10, 10, 20 with the two tens in their
    // old order.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int i = 0; i + 1 < srv_record_count; i++)
            if (SRV_RECORD[i].priority > SRV_RECORD[i + 1].priority) {
                srv_record t = SRV_RECORD[i];
                SRV_RECORD[i] = SRV_RECORD[i + 1];
                SRV_RECORD[i + 1] = t;
                swapped = true;
            }
    }
}

// One resource record at *pos: false when the answer is cut short or a
// name does not expand (the rest of the answer is then left unread).
bool srv_record_at(const unsigned char *abuf, int alen, int *pos, bool apply)
{
    char *rname = nullptr;
    long enclen = 0;
    // Names may be compressed with pointers back into the message, so the whole message is passed
    // along. enclen counts only the bytes used at *pos, not the expanded length.
    if (ares_expand_name(abuf + *pos, abuf, alen, &rname, &enclen) != ARES_SUCCESS) {
        klog("error: failed to expand query name");
        return false;
    }
    *pos += (int)enclen;
    // After the name come 10 fixed bytes: type 2, class 2, TTL 4 and data length 2, which is why
    // the length is read at p + 8. They must be inside the message before they are read.
    if (*pos + 10 > alen) {
        klog("error: not enough data in DNS answer 1");
        ares_free_string(rname);
        return false;
    }
    const unsigned char *p = abuf + *pos;
    int type = rd16(p), cls = rd16(p + 2), rdlen = rd16(p + 8);
    *pos += 10;
    if (*pos + rdlen > alen) {
        klog("error: not enough data in DNS answer 2");
        ares_free_string(rname);
        return false;
    }
    const unsigned char *rd = abuf + *pos;
    if (!apply) {
        // read past
    } else if (cls != ns_c_in) {
        klog("error: unsupported dnsclass (%i) in DNS answer", cls);
    } else if (type == ns_t_srv && rdlen >= 6) {
        // SRV data holds priority, weight and port in two bytes each, so the port is at offset 4
        // and the target name at 6.
        char *target = nullptr;
        long tlen = 0;
        if (ares_expand_name(rd + 6, abuf, alen, &target, &tlen) != ARES_SUCCESS) {
            klog("error: failed to expand SRV name");
        } else {
            // A target seen before is updated in place. A new one is added only while the table
            // has room and the name fits with its NUL; otherwise the record is left out and
            // reading goes on.
            srv_record *rec = srv_find(target);
            if (!rec && srv_record_count < SRV_MAX_RECORDS && strlen(target) < sizeof rec->name) {
                rec = &SRV_RECORD[srv_record_count++];
                memset(rec, 0, sizeof *rec);
                memcpy(rec->name, target, strlen(target) + 1);
            }
            if (rec) {
                rec->priority = rd16(rd);
                rec->port = rd16(rd + 4);
            }
            ares_free_string(target);
        }
    } else if (type == ns_t_a && rdlen == 4) {
        // Addresses go only to targets already in the table, so the SRV records of a message have
        // to be read before the address records that belong to them.
        for (int i = 0; i < srv_record_count; i++) {
            size_t tl = strlen(SRV_RECORD[i].name);
            if (strncasecmp(SRV_RECORD[i].name, rname, tl) == 0)
                memcpy(&SRV_RECORD[i].addr, rd, 4);
        }
    }
    *pos += rdlen;
    ares_free_string(rname);
    return true;
}

} // namespace

extern "C" void cares_callback(void *, int status, int, unsigned char *abuf, int alen)
{
    if (status != ARES_SUCCESS) {
        klog("ares failed: %s", ares_strerror(status));
        return;
    }
    // A message shorter than the fixed 12-byte header has no counts to read.
    if (!abuf || alen < NS_HFIXEDSZ)
        return;
    int qd = rd16(abuf + 4), an = rd16(abuf + 6), nsc = rd16(abuf + 8), ar = rd16(abuf + 10);
    klog("ancount: %i, nscount: %i, arcount: %i", an, nsc, ar);
    int pos = NS_HFIXEDSZ;
    for (int i = 0; i < qd; i++) {
        char *q = nullptr;
        long len = 0;
        if (ares_expand_name(abuf + pos, abuf, alen, &q, &len) != ARES_SUCCESS) {
            klog("error: failed to expand query name");
            return;
        }
        ares_free_string(q);
        // A question is a name plus 4 bytes of type and class, with no data part. For
        // _sip._udp.example.com the name takes 23 bytes, so pos goes from 12 to 39.
        pos += (int)len + NS_QFIXEDSZ;
        if (pos > alen) {
            klog("error: not enough data in DNS answer 1");
            return;
        }
    }
    // Answers, then authority records (read past), then additional records.
    for (int i = 0; i < an; i++)
        if (!srv_record_at(abuf, alen, &pos, true))
            return;
    // The authority records are of no use here but have no common length, so they must be walked
    // one by one to find where the additional records begin.
    for (int i = 0; i < nsc; i++)
        if (!srv_record_at(abuf, alen, &pos, false))
            return;
    for (int i = 0; i < ar; i++)
        if (!srv_record_at(abuf, alen, &pos, true))
            return;
}

extern "C" int srv_ares(const char *name)
{
    if (!name)
        return -1;
    ares_channel channel;
    struct ares_options opts;
    memset(&opts, 0, sizeof opts);
    opts.flags = ARES_FLAG_NOCHECKRESP;
    // The nameservers of our own resolv.conf (under the root prefix).
    opts.resolvconf_path = const_cast<char *>(gw_path(GW_PATH_RESOLV_CONF));
    // c-ares reads only the option fields named in the mask, so a new field in opts needs its bit
    // here too.
    if (ares_init_options(&channel, &opts, ARES_OPT_FLAGS | ARES_OPT_RESOLVCONF) != ARES_SUCCESS) {
        klog("error: failed to initialize ares");
        exit(-1);
    }
    ares_query(channel, name, ns_c_in, ns_t_srv, cares_callback, nullptr);
    for (;;) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        struct pollfd pfd[ARES_GETSOCK_MAXNUM];
        int n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
            short ev =
                (short)((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
            if (ev)
                pfd[n++] = {socks[i], ev, 0};
        }
        // No socket to watch means the query has finished and the callback has run, so the loop
        // may end.
        if (n == 0)
            break;
        struct timeval tv, *tvp = ares_timeout(channel, nullptr, &tv);
        // c-ares says how long it may sleep before a retry is due: 4 s and 500000 us give 4500 ms.
        // When it has no timer the wait is one second.
        int ms = tvp ? (int)(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
        int rc = poll(pfd, (nfds_t)n, ms);
        if (rc < 0 && errno != EINTR) {
            perror("ares select");
            exit(-1);
        }
        if (rc <= 0) {
            // Called without a socket, c-ares still handles its timers, which is what resends a
            // query or gives it up and so ends the loop.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        // Errors and hang-ups are passed on as readable, so that c-ares meets the failure on its
        // own read and closes the socket.
        for (int i = 0; i < n; i++)
            ares_process_fd(channel, (pfd[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfd[i].fd : ARES_SOCKET_BAD,
                            (pfd[i].revents & POLLOUT) ? pfd[i].fd : ARES_SOCKET_BAD);
    }
    ares_destroy(channel);
    return 0;
}

extern "C" int getsrvaddress(const char *domain)
{
    if (!domain)
        return -1;
    char name[512];
    // snprintf returns the length it needed, so a result of 512 or more means a cut name. With the
    // 10 characters of prefix and dot, a domain may have up to 501.
    if (snprintf(name, sizeof name, "%s.%s", kSrvPrefix, domain) >= (int)sizeof name)
        return -1;
    srv_record_count = 0;
    memset(SRV_RECORD, 0, sizeof SRV_RECORD);
    srv_ares(name);
    srv_sort();
    for (int i = 0; i < srv_record_count; i++) {
        char a[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &SRV_RECORD[i].addr, a, sizeof a);
        klog("%s %s:%d priority=%d", SRV_RECORD[i].name, a, SRV_RECORD[i].port, SRV_RECORD[i].priority);
    }
    return 0;
}

extern "C" uint32_t getsrvadr(const char *domain, int *port, int *flag)
{
    getsrvaddress(domain);
    uint32_t addr = 0;
    int p = 5060;
    // After the sort the first entry has the lowest priority number, which is the preferred one in
    // SRV. Its port is handed out even when no address record named the target; the returned 0
    // then tells the caller.
    if (srv_record_count > 0) {
        addr = SRV_RECORD[0].addr;
        p = SRV_RECORD[0].port;
    }
    if (port)
        *port = p;
    if (addr != 0) {
        if (flag)
            *flag = 3;
        klog("using SRV record: %s.%s:%i", kSrvPrefix, domain ? domain : "", p);
    }
    return addr;
}

namespace {
int srv_entry(int i, uint32_t *addr, uint16_t *port)
{
    // -1 means there is no such entry; an entry whose address is still 0 counts as present. Either
    // pointer may be null.
    if (srv_record_count <= i)
        return -1;
    if (addr)
        *addr = SRV_RECORD[i].addr;
    if (port)
        *port = SRV_RECORD[i].port;
    return 0;
}
} // namespace

extern "C" int get_primary_server(uint32_t *addr, uint16_t *port) { return srv_entry(0, addr, port); }
extern "C" int get_secondary_server(uint32_t *addr, uint16_t *port) { return srv_entry(1, addr, port); }

extern "C" int is_ip(const char *text)
{
    if (!text)
        return 0;
    int dots = 0, digits = 0;
    for (const char *p = text;; p++) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return 0;
        } else if (*p == '.' || *p == 0) {
            if (digits == 0)
                return 0;
            digits = 0;
            if (*p == 0)
                break;
            dots++;
        } else {
            return 0;
        }
    }
    return dots == 3 ? 1 : 0;
}

extern "C" uint32_t getaddress(const char *name)
{
    uint32_t a = 0;
    if (name && is_ip(name) && dotted(name, &a))
        return a;
    // gethostbyname returns static storage, so the address is copied out at once by first_address.
    // The call blocks until the system resolver has finished.
    struct hostent *h = name ? gethostbyname(name) : nullptr;
    a = first_address(h);
    if (a == 0) {
        klog("'%s' is unresolveable", name ? name : "");
        exit(-1);
    }
    return a;
}
