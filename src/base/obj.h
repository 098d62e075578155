// Object header shared by every record of sipagent's record tree and event
// loop, and the lookup of an ancestor by type name.
//
// Convention for a record type foo:
//   foo_init(rec, parent, ...)   fills a record in place, magic OBJ_MAGIC_INPLACE;
//   foo_create(parent, ...)      mallocs one, runs foo_init, magic OBJ_MAGIC_CREATED;
//   foo_destroy(rec)             releases what it owns and frees the record only
//                                when it was created (a record embedded in another
//                                one or on the stack is never freed by it).
#ifndef SRC_OBJ_H
#define SRC_OBJ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OBJ_MAGIC_INPLACE 0xABCDu
#define OBJ_MAGIC_CREATED 0xDCBAu

typedef int (*obj_destroy_fn)(void *record);

// The first member of every such record.
typedef struct obj_header {
    const char *type;          // "app", "phone", "ksock", ...
    struct obj_header *parent; // owning record; null for the root and unowned records
    uint32_t magic;            // OBJ_MAGIC_INPLACE, OBJ_MAGIC_CREATED, or 0 for the root
    obj_destroy_fn destroy;
} obj_header;

// Sets type, parent (a record or null), magic OBJ_MAGIC_INPLACE and destroy.
void obj_header_init(void *record, const char *type, void *parent, obj_destroy_fn destroy);

// The record itself when its type is name (any case), else the nearest
// ancestor whose type is; null when none or record is null.
void *obj_find_parent(void *record, const char *name);

#ifdef __cplusplus
}

#include <stdlib.h>
#include <string.h>

// The steps every record type repeats, for the bodies of its named
// functions.

// The start of foo_init: the record zeroed and its header set; false for a
// null record.
template <typename T> bool obj_clear(T *record, const char *type, void *parent, obj_destroy_fn destroy)
{
    if (!record)
        return false;
    memset(record, 0, sizeof *record);
    obj_header_init(record, type, parent, destroy);
    return true;
}

// foo_create: init run on a record from malloc, which is then marked
// created; null when either fails.
template <typename T, typename P> T *obj_create(int (*init)(T *, P), P parent)
{
    T *record = static_cast<T *>(malloc(sizeof(T)));
    if (!record || init(record, parent) != 0) {
        free(record);
        return nullptr;
    }
    record->hdr.magic = OBJ_MAGIC_CREATED;
    return record;
}

// The end of foo_destroy: the record freed when foo_create made it. 0.
inline int obj_release(void *record)
{
    if (static_cast<obj_header *>(record)->magic == OBJ_MAGIC_CREATED)
        free(record);
    return 0;
}
#endif

#endif
