// The call-transfer session record.
#include "session.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "call.h"
#include "log.h"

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

// ---------------------------------------------------------------- predicates

namespace {

call *first_of(void *p) { return p ? static_cast<ct_session *>(p)->first_call : nullptr; }
call *second_of(void *p) { return p ? static_cast<ct_session *>(p)->second_call : nullptr; }

} // namespace

extern "C" int ct_session_cmp_trans(void *p, const void *tr)
{
    if (!tr)
        return 1;
    for (call *c : {first_of(p), second_of(p)})
        if (c && c->inv_trans == tr)
            return 0;
    return 1;
}

extern "C" int ct_session_cmp_dialog_uac(void *p, const void *response)
{
    for (call *c : {first_of(p), second_of(p)})
        if (call_dialog_uac_cmp(c, response) == 0)
            return 0;
    return 1;
}

extern "C" int ct_session_cmp_dialog_uas(void *p, const void *request)
{
    klog("try to match uas in first call");
    if (call_dialog_uas_cmp(first_of(p), request) == 0)
        return 0;
    klog("try to match uas in second call");
    return call_dialog_uas_cmp(second_of(p), request) == 0 ? 0 : 1;
}

extern "C" int ct_session_cmp_call(void *p, const void *c)
{
    return c && (first_of(p) == c || second_of(p) == c) ? 0 : 1;
}

extern "C" int ct_session_cmp_common(void *p, const void *key) { return p && p == key ? 0 : 1; }

// ---------------------------------------------------------------- state machine

namespace {

// The states' rows come with the session handlers; until then every event
// is dropped in every state, as in CTS_FINISHED.
const state_proc_entry ct_session_state_entry[] = {
    {0, nullptr},
};

} // namespace

extern "C" {
const state_proc_handle ct_session_state_handle = {ct_session_state_entry, nullptr};
const state_proc_handle *ct_session_handle = &ct_session_state_handle;
}

extern "C" int ct_session_change_state(ct_session *s, int event)
{
    if (!s)
        return -1;
    return state_proc_event(ct_session_handle, static_cast<uint32_t>(event), &s->state, s);
}
