// Registry of polled descriptors with their queues of outgoing datagrams.
//
// Handlers run from ksock_run, one pass at a time. A handler never destroys
// its entry: one that closes its descriptor sets entry->fd to -1 and the loop
// removes one such entry per pass. A write handler sends one queued datagram
// per pass (ksock_send_one).
#ifndef SRC_KSOCK_H
#define SRC_KSOCK_H

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>

#include "klist.h"
#include "obj.h"

#ifdef __cplusplus
extern "C" {
#endif

struct resolver;

typedef struct ksock ksock;
typedef int (*ksock_handler)(ksock *entry);

struct ksock {
    obj_header hdr;
    int32_t fd;       // -1: closed by its handler, removed by the loop
    klist recv_list;  // of recv_buf; stays empty
    klist send_queue; // of send_buf, first in first out
    ksock_handler write;
    ksock_handler read;
    ksock_handler error;
    void *context;            // the record the handlers work on
    struct pollfd *poll_slot; // this entry's element during a pass, else null
    int64_t retry_at_ms;      // after a send found the peer full: no send before this time
};

// The wait before a queue whose last send found the peer full is tried again.
#define KSOCK_RETRY_MS 20

typedef struct send_buf {
    obj_header hdr; // parent: the ksock that queues it
    uint8_t *data;  // owned copy
    int32_t length;
    struct sockaddr *addr; // owned copy, null for a connected socket
    int32_t addr_len;
    // While the destination name is being resolved: the registry and the
    // descriptor to queue on once it is known.
    klist *pending_list;
    int32_t pending_fd;
} send_buf;

typedef struct recv_buf {
    obj_header hdr;
    uint8_t *data; // owned
    int32_t length;
    void *extra; // owned
} recv_buf;

int ksock_init(ksock *entry, void *parent);
ksock *ksock_create(void *parent);
int ksock_destroy(void *entry);
int ksock_cmp(void *a, const void *b);

int send_buf_init(send_buf *buf, void *parent);
send_buf *send_buf_create(void *parent);
int send_buf_destroy(void *buf);

int recv_buf_init(recv_buf *buf, void *parent);
recv_buf *recv_buf_create(void *parent);
int recv_buf_destroy(void *buf);

// 0; -1 when the entry cannot be made or inserted (nothing stays registered).
// A socket descriptor becomes non-blocking and close-on-exec.
int ksock_register(klist *list, int fd, ksock_handler write, ksock_handler read, ksock_handler error, void *context);
int ksock_unregister(klist *list, int fd);
// The entry of fd, or null.
ksock *ksock_find(klist *list, int fd);

// Queue a copy of the datagram (and of the address) on fd's entry; 0 or -1.
int ksock_sendto(klist *list, int fd, const void *data, int length, const struct sockaddr *addr, int addr_len);
int ksock_send(klist *list, int fd, const void *data, int length);
// Destination by host name: queued at once when the resolver knows the name,
// else once the lookup completes; dropped when the lookup times out.
int ksock_dns_sendto(klist *list, int fd, const void *data, int length, const char *host, uint16_t port,
                     struct resolver *resolver);
// Completion of a lookup started by ksock_dns_sendto. status 0: addr (network
// order) is the destination; non-zero: timed out, the datagram is dropped.
int send_buf_resolv(int status, uint32_t addr, void *buf);

// Sends and destroys the head of the entry's queue. 0 when sent or nothing
// queued; -1 on a send failure (the datagram is dropped, except on EAGAIN:
// then it stays queued and the entry asks to write again after
// KSOCK_RETRY_MS).
int ksock_send_one(ksock *entry);
// What a read handler gives after its read failed (errno): 0 when nothing
// was waiting, else -1 with the error logged.
int ksock_recv_failed(void);

// One poll pass over every entry, limit in ms (-1: no limit); 0, or -1 when
// poll fails (nothing dispatched).
int ksock_run(klist *list, int limit);

#ifdef __cplusplus
}
#endif

#endif
