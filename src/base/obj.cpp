#include "obj.h"

#include <strings.h>

extern "C" void obj_header_init(void *record, const char *type, void *parent, obj_destroy_fn destroy)
{
    if (!record)
        return;
    obj_header *h = static_cast<obj_header *>(record);
    h->type = type;
    h->parent = static_cast<obj_header *>(parent);
    h->magic = OBJ_MAGIC_INPLACE;
    h->destroy = destroy;
}

extern "C" void *obj_find_parent(void *record, const char *name)
{
    if (!name)
        return nullptr;
    // A parent chain is a tree path; the bound only stops a corrupted cycle.
    int depth = 0;
    for (obj_header *h = static_cast<obj_header *>(record); h && depth < 1024; h = h->parent, ++depth) {
        if (h->type && strcasecmp(h->type, name) == 0)
            return h;
    }
    return nullptr;
}
