// ata's shared pieces: the named-state engine, the block-allocated list
// `datalist`, small text routines and the device layer.
#ifndef ATA_UTILS_H
#define ATA_UTILS_H

#include <stddef.h>
#include <stdint.h>

#include "appfw.h"

#define ATA_LOG(level, ...) __debug_log((level), __FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define ATA_TRACE(...) ATA_LOG(4, __VA_ARGS__)
#define ATA_SYSERR() ATA_LOG(1, "SYS ERROR: %m")
#define ATA_FAILED() ATA_LOG(2, "FAILED")
#define ATA_CHECKPOINT() ATA_LOG(3, "CHECK POINT")

// ---- State engine -------------------------------------------------------

// A handler receives the object, the event name and the event's argument
// (a text for every event of this program, or null).
typedef int (*ata_state_handler)(void *object, const char *event, void *argument);

struct ata_state_entry {
    const char *event;
    ata_state_handler handler;
};

// Timeouts above 0 count seconds, or milliseconds with this bit set.
#define ATA_TIMEOUT_MS 0x40000000

// The header at the start of every object with states.
struct ata_state_machine {
    void *timer;
    const char *state_name;
    const ata_state_entry *table;
    char timeout_event[128];
    char state_data[128];
};

void ata_state_machine_init(void *object);
void _ata_load_state(void *object, const char *state_name, const ata_state_entry *table, int timeout, int reset,
                     const char *timeout_event);
int ata_emit_event(void *object, const char *event, void *argument);
// The timer callback of every header: emits the timeout event.
int ata_state_timeout(void *object);

void reset_state_entry(ata_state_entry *table);
void reload_state(ata_state_entry *dst, const ata_state_entry *src);
void replace_state(ata_state_entry *dst, const ata_state_entry *src);

// ---- Blocks and lists ---------------------------------------------------

struct memblk {
    memblk *next;
    size_t capacity;
    size_t remaining;
    // data area follows
};

#define MEMBLK_MAX_REQUEST 65528

struct typeinfo {
    const char *name;
    size_t size;
    int (*init)(void *item, void *argument);
    void (*free)(void *item);
    int (*copy)(void *dst, const void *src);
};

struct datalist_node {
    const typeinfo *type;
    void *data;
    datalist_node *next;
};

struct datalist {
    memblk *arena;
    int count;
    int refcount;
    datalist_node *head;
    datalist_node *tail;
    datalist_node *free_nodes;
};

extern const typeinfo __datalist_typeinfo;
extern const typeinfo __int_typeinfo;

// The block size that a fresh request of `bytes` gets (exposed for tests).
size_t memblk_block_size(size_t bytes);
void *memblk_alloc(memblk **chain, size_t bytes);
void memblk_free(datalist *list);

datalist *create_datalist(void);
int datalist_init(void *list, void *argument);
datalist *datalist_ref(datalist *list);
void datalist_free(void *list);
void *datalist_allocmem(datalist *list, size_t bytes);
int datalist_size(const datalist *list);
int datalist_append(datalist *list, void *data);
void *datalist_append_type(datalist *list, const typeinfo *type);
int datalist_insert(datalist *list, int position, void *data);
void *datalist_insert_type(datalist *list, int position, const typeinfo *type, void *argument);
int datalist_remove_data(datalist *list, void *data);
int datalist_remove(datalist *list, int position);
int datalist_getdata(const datalist *list, int position, void **out);
datalist_node *datalist_first(const datalist *list);
datalist_node *datalist_last(const datalist *list);
datalist_node *datalist_next(const datalist_node *node);
void *datalist_itdata(const datalist_node *node);
int datalist_copy(void *dst, const void *src);

void *type_create(const typeinfo *type, void *argument);
void type_free(const typeinfo *type, void *item);
int type_copy(const typeinfo *type, void *dst, const void *src);
void *type_clone(const typeinfo *type, const void *src);

// ---- Text routines ------------------------------------------------------

// Removes leading and trailing white space in place; returns the start.
char *chop(char *text);
// Copies at most size-1 bytes and always terminates (size > 0).
void ata_strlcpy(char *dst, const char *src, size_t size);
// 1 when text holds only dial characters (digits, '*', '#', '+'), else 0.
int is_dial_text(const char *text);

size_t strlen16bit(const uint16_t *s);
uint16_t *strcpy16bit(uint16_t *dst, const uint16_t *src);
int strcmp16bit(const uint16_t *a, const uint16_t *b);
uint16_t *strdup16bit(const uint16_t *s);
int strto16bit(uint16_t *dst, const char *src);
int qnstrcmp(const char *a, int alen, const char *b, int blen);
int r5_hash(const char *text, int count);

// ---- Device layer -------------------------------------------------------
//
// The DSP and GPIO devices are character devices on the board. When the
// device path is a UNIX socket instead (the stand-in of tools/devsim), the
// layer connects to it: reads and writes carry the device's records one per
// message, and each request goes over a second connection as a framed
// message with a framed answer. Otherwise the real open and ioctl are used.

// Frames of the socket form (little-endian on the wire, as on the board).
#define ATA_DEV_HELLO_DATA 'D'
#define ATA_DEV_HELLO_CTL 'C'
#define ATA_DEV_MAX_ARG 64
struct ata_dev_request {
    uint32_t request;
    uint32_t len;
    unsigned char arg[ATA_DEV_MAX_ARG];
};
struct ata_dev_answer {
    int32_t result;
    int32_t err;
    uint32_t len;
    unsigned char arg[ATA_DEV_MAX_ARG];
};

int ata_dev_open(const char *path, int flags);
// The request on the device; arg (len bytes) is sent and its answer copied
// back. The device's result, or -1 with errno.
int ata_dev_ioctl(int fd, unsigned long request, void *arg, size_t len);
int ata_dev_close(int fd);

#endif
