// The call-transfer session record.
#include "session.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "call.h"

extern "C" int ct_session_init(ct_session *s, void *line)
{
    if (!s)
        return -1;
    memset(s, 0, sizeof *s);
    obj_header_init(s, "ct_session", line, ct_session_destroy);
    return 0;
}

extern "C" ct_session *ct_session_create(void *line)
{
    ct_session *s = static_cast<ct_session *>(malloc(sizeof(ct_session)));
    if (!s)
        return nullptr;
    ct_session_init(s, line);
    s->hdr.magic = OBJ_MAGIC_CREATED;
    return s;
}

extern "C" int ct_session_destroy(void *p)
{
    ct_session *s = static_cast<ct_session *>(p);
    if (!s)
        return -1;
    for (call **c : {&s->first_call, &s->second_call}) {
        if (*c)
            call_destroy(*c);
        *c = nullptr;
    }
    if (s->hdr.magic == OBJ_MAGIC_CREATED)
        free(s);
    return 0;
}
