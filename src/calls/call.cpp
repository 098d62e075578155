#include "call.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <arpa/inet.h>
#include <ctype.h>

#include <initializer_list>
#include <vector>

#include "log.h"
#include "fastcrypt.h"
#include "mgcli.h"
#include "options.h"
#include "phone.h"

// ---------------------------------------------------------------- record

extern "C" int call_init(call *c, struct line *l)
{
    if (!c)
        return -1;
    memset(c, 0, sizeof *c);
    obj_header_init(c, "call", l, call_destroy);
    c->rfc2833_pt = gi_dtmf_pt;
    c->dtmf_type = CALL_DTMF_INBAND;
    return 0;
}

extern "C" call *call_create(struct line *l)
{
    call *c = static_cast<call *>(malloc(sizeof(call)));
    if (!c)
        return nullptr;
    call_init(c, l);
    c->hdr.magic = OBJ_MAGIC_CREATED;
    if (l)
        phone_line_ui_cmd(l, "T_OB_DTMF 0");
    return c;
}

extern "C" struct line *call_get_line(call *c)
{
    return c ? static_cast<struct line *>(obj_find_parent(c->hdr.parent, "line")) : nullptr;
}

extern "C" int call_destroy(void *p)
{
    call *c = static_cast<call *>(p);
    if (!c)
        return -1;
    // The caller name given by the UI belongs to the call being ended.
    if (struct line *l = call_get_line(c))
        phone_line_drop_caller_name(l);
    if (c->call_contact && c->call_contact->i_call > 0)
        c->call_contact->i_call--;
    c->call_contact = nullptr;
    osip_dialog_free(c->dialog);
    sdp_message_free(c->remote_sdp);
    sdp_message_free(c->local_sdp);
    osip_authorization_free(c->auth);
    osip_authorization_free(c->proxy_auth);
    c->dialog = nullptr;
    c->remote_sdp = c->local_sdp = nullptr;
    c->auth = c->proxy_auth = nullptr;
    for (char **s : {&c->rpid_name, &c->pai_user, &c->pai_display, &c->dialled_user}) {
        free(*s);
        *s = nullptr;
    }
    if (c->hdr.magic == OBJ_MAGIC_CREATED)
        free(c);
    return 0;
}

// ---------------------------------------------------------------- compares

namespace {

const char *call_id_of(const call *c) { return c && c->dialog ? c->dialog->call_id : nullptr; }

} // namespace

// Calls without dialog (or Call-ID) only match themselves, so a list search
// never takes one such call for another.
extern "C" int call_cmp(void *a, const void *b)
{
    const call *x = static_cast<const call *>(a);
    const call *y = static_cast<const call *>(b);
    if (!x || !y || x == y)
        return 0;
    const char *ix = call_id_of(x);
    const char *iy = call_id_of(y);
    if (!ix || !iy)
        return 1;
    int r = strcmp(ix, iy);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

extern "C" int call_simple_cmp(void *a, const void *b) { return a == b ? 0 : 1; }

extern "C" int call_search_inv_trans_cmp(void *p, const void *tr)
{
    call *c = static_cast<call *>(p);
    if (c && tr && c->inv_trans == tr) {
        klog("match a call %p to %p", p, tr);
        return 0;
    }
    return 1;
}

extern "C" int call_search_reinv_trans_cmp(void *p, const void *tr)
{
    call *c = static_cast<call *>(p);
    if (c && tr && c->reinv_trans == tr) {
        klog("match a call %p to %p", p, tr);
        return 0;
    }
    return 1;
}

extern "C" int call_dialog_uas_cmp(void *p, const void *request)
{
    call *c = static_cast<call *>(p);
    if (!c || !c->dialog || !request)
        return 1;
    return osip_dialog_match_as_uas(c->dialog, static_cast<const osip_message_t *>(request)) == 0 ? 0 : 1;
}

extern "C" int call_dialog_uac_cmp(void *p, const void *response)
{
    call *c = static_cast<call *>(p);
    if (!c || !c->dialog || !response)
        return 1;
    return osip_dialog_match_as_uac(c->dialog, static_cast<const osip_message_t *>(response)) == 0 ? 0 : 1;
}

extern "C" int call_contact_cmp(void *p, const void *number)
{
    call *c = static_cast<call *>(p);
    return c && number && c->call_contact == number ? 0 : 1;
}

// ---------------------------------------------------------------- accessors

extern "C" osip_dialog_t *call_get_dialog(call *c) { return c ? c->dialog : nullptr; }
extern "C" osip_transaction_t *call_get_inv_trans(call *c) { return c ? c->inv_trans : nullptr; }
extern "C" int call_get_pending_kind(call *c) { return c ? c->pending_kind : 0; }
extern "C" alias *call_get_alias(call *c) { return c ? c->call_alias : nullptr; }
extern "C" contact *call_get_contact(call *c) { return c ? c->call_contact : nullptr; }
extern "C" const char *call_get_pai_user(call *c) { return c ? c->pai_user : nullptr; }
extern "C" const char *call_get_pai_display(call *c) { return c ? c->pai_display : nullptr; }
extern "C" const char *call_get_rpid_name(call *c) { return c ? c->rpid_name : nullptr; }

// ---------------------------------------------------------------- gateway media

namespace {

mgcli *mgcli_of(call *c) { return phone_line_gateway(call_get_line(c)); }

} // namespace

extern "C" channel_info *call_get_channel_info(call *c)
{
    if (!c)
        return nullptr;
    return mg_get_channel_info(mgcli_of(c), c->session_id, static_cast<uint32_t>(c->channel_id));
}
