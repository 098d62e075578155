// Asynchronous DNS A-record resolver driven by the main loop: a name cache,
// waiting lookups, one UDP socket in the socket registry and the nameservers
// of resolv.conf; names from the hosts file are cached for good. A blocking
// variant serves the start-up and the media set-up. Also an SRV lookup.
#ifndef SRC_RESOLV_H
#define SRC_RESOLV_H

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>

#include "app.h"
#include "klist.h"
#include "ksock.h"
#include "obj.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RESOLVER_MAX_NS 10
#define RESOLVER_WAIT_MS 60000    // a query waits this long for its answer
#define RESOLVER_CACHE_MS 3600000 // an answer stays cached this long

typedef struct resolver {
    obj_header hdr;        // "resolver", parent the app
    int32_t socket;        // unbound UDP socket, -1 before the start
    int32_t query_counter; // queries built so far
    klist cache;           // lookup_item, ascending by name
    klist waiting;         // wait_item, in arrival order
    klist failed;          // lookup_item (addr 0) of names whose held lookup failed, ascending
    // AF_INET, port 53; the list ends at the first entry whose address is 0.
    struct sockaddr_in nameservers[RESOLVER_MAX_NS];
} resolver;

typedef struct lookup_item {
    obj_header hdr; // "lookup_item", parent the resolver
    int64_t expiry; // gw_now_ms() value; 0 = from the hosts file, never expires
    char *name;     // owned
    uint32_t addr;  // network order
} lookup_item;

typedef struct wait_item {
    obj_header hdr;            // "wait_item", parent the resolver
    int64_t expiry;            // gw_now_ms() value
    char *name;                // owned
    void *data;                // caller's, not owned
    int32_t sent;              // 0 until the query went out
    uint16_t id;               // DNS ID of its query
    resolver_done_fn callback; // status 0 resolved (addr), 1 timed out (addr 0)
} wait_item;

int resolver_init(resolver *r, void *app);
resolver *resolver_create(void *app);
// Destroys both lists and closes the socket (unregister it first); frees
// the record only when resolver_create made it. 0, or -1 for null.
int resolver_destroy(void *r);

// Reads the nameservers and the hosts file and opens the socket; 0 or -1.
// A null hosts path gives 0 once the nameservers are read, without a socket.
int resolver_start(resolver *r, const char *config_path, const char *hosts_path);
// The cached address of name (network order), or 0.
uint32_t resolver_lookup(resolver *r, const char *name);
// Adds a waiting lookup; the callback runs from a later resolver_run or
// resolv_recv. 0, or -1 when no item can be made.
int resolver_go(resolver *r, const char *name, void *data, resolver_done_fn callback);
// Blocking lookup on a socket of its own, at most seconds long: 0 resolved
// (*addr set, network order, name cached), 1 timed out, -1 error.
int resolver_instant_go(resolver *r, const char *name, uint32_t *addr, int seconds);
// As resolver_instant_go, for callers that would otherwise ask again for
// the same dead name on every outside datagram: after a failed lookup the
// name fails at once (1) for hold_ms, then it is asked again. One entry per
// name; meant for the names of the configuration.
int resolver_instant_go_held(resolver *r, const char *name, uint32_t *addr, int seconds, int64_t hold_ms);
// The per-pass service: drops one expired cache entry, times out expired
// lookups and sends the queries not yet sent.
int resolver_run(resolver *r);

// Handlers of the resolver socket; the entry's context is the resolver.
int resolv_send(ksock *entry);
int resolv_recv(ksock *entry);
int resolv_error(ksock *entry);

int lookup_item_init(lookup_item *item, void *parent);
lookup_item *lookup_item_create(void *parent);
int lookup_item_destroy(void *item);
int wait_item_init(wait_item *item, void *parent);
wait_item *wait_item_create(void *parent);
int wait_item_destroy(void *item);

// By name: 1 item greater (or null), -1 smaller, 0 equal.
int lookup_item_cmp(void *item, const void *key);
// 0 when the entry has an expiry and it has passed.
int lookup_item_timeout_cmp(void *item, const void *key);
// 0 when the lookup's expiry has passed.
int wait_item_timeout_cmp(void *item, const void *key);
// 0 when the answer's name or one of its aliases is the lookup's name.
int wait_item_search_cmp(void *item, const void *answer);
// Sends the lookup's query to every nameserver, once.
int wait_item_do(void *item, void *resolver);

// SRV lookup of "_sip._udp.<domain>".
#define SRV_MAX_RECORDS 16

typedef struct srv_record {
    char name[256]; // target name
    uint32_t addr;  // network order, 0 until an A record names it
    uint16_t port;
    uint16_t priority;
} srv_record;

extern srv_record SRV_RECORD[SRV_MAX_RECORDS];
extern int srv_record_count;

// The address (network order) of the best SRV target of domain, or 0; its
// port in *port (5060 when none), *flag set to 3 when an address is found.
uint32_t getsrvadr(const char *domain, int *port, int *flag);
// Fills the table from the SRV query for "_sip._udp." + domain; 0 or -1.
int getsrvaddress(const char *domain);
// Runs one SRV query for name through a c-ares channel until it is idle.
int srv_ares(const char *name);
// The c-ares answer callback that fills the table.
void cares_callback(void *arg, int status, int timeouts, unsigned char *abuf, int alen);
// First and second table entry: 0, or -1 when there is none.
int get_primary_server(uint32_t *addr, uint16_t *port);
int get_secondary_server(uint32_t *addr, uint16_t *port);
// 1 for a dotted address (three dots, groups of 1 to 3 digits), else 0.
int is_ip(const char *text);
// A dotted address, else the first address of the name (network order);
// an unresolvable name ends the process.
uint32_t getaddress(const char *name);

#ifdef __cplusplus
}
#endif

#endif
