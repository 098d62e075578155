// The program's steps of the start-up: the phone of the process, with its
// lines bound, and its configuration, address, sockets and timers, plugged
// into app_init's hooks.
#include "steps.h"

#include <stdio.h>

#include "line.h"
#include "log.h"
#include "phone.h"
#include "stack_handlers.h"
#include "startup.h"

namespace {

// One static phone serves the whole process. The hooks reach it through app_get_phone(a), while
// app_phone hands out its address directly, whether or not a start has run.
phone g_app_phone;

int hook_trans_remove(app *a) { return phone_trans_remove(app_get_phone(a)); }

// phone_init has to come first because app_bind_osip takes the osip object it leaves in the phone.
// When it fails, nothing has been bound yet, so there is nothing to undo here.
int hook_phone_init(app *a)
{
    if (phone_init(&g_app_phone, a) != 0)
        return -1;
    g_app_phone.line_ops = &line_phone_ops;
    lines_set_callback(&g_app_phone);
    app_bind_osip(a, g_app_phone.osip);
    a->hooks.trans_remove = hook_trans_remove;
    return 0;
}

// Takes things down in reverse: the app lets go of the osip object and the transaction hook before
// phone_destroy runs. An app without a phone is left alone.
void hook_phone_destroy(app *a)
{
    if (app_get_phone(a)) {
        app_bind_osip(a, nullptr);
        a->hooks.trans_remove = nullptr;
        phone_destroy(&g_app_phone);
    }
}

void hook_set_relay(app *a, relay_sock *rs)
{
    if (phone *p = app_get_phone(a))
        p->relay = rs;
}

int hook_config_keys(app *a) { return phone_set_config_from_syscfg(app_get_phone(a)); }
int hook_config_options(app *a, cmd_options *o) { return phone_set_config(app_get_phone(a), o); }
int hook_set_addr(app *a) { return phone_set_addr(app_get_phone(a), a->resolver); }

const char *hook_registrar(app *a)
{
    phone *p = app_get_phone(a);
    return p ? p->registrar : nullptr;
}

const char *hook_client(app *a)
{
    phone *p = app_get_phone(a);
    return p ? p->client_addr : nullptr;
}

// As snprintf counts, the result is the length of the uncut text, so a value of size or more means
// buf was cut. A missing phone or path gives an empty string and 0.
int hook_line_paths(app *a, int which, char *buf, size_t size)
{
    phone *p = app_get_phone(a);
    const char *paths = p ? (which == 0 ? p->line_ui_paths : p->line_mg_paths) : nullptr;
    return snprintf(buf, size, "%s", paths ? paths : "");
}

int hook_create_socket(app *a, klist *socks) { return phone_create_socket(app_get_phone(a), socks); }
int hook_set_timer(app *a, ktimer *timers) { return phone_set_timer(app_get_phone(a), timers); }

// Walks phone, first group, first line, and gives -1 as soon as one of them is missing.
int hook_first_line_ui_cmd(app *a, const char *word)
{
    phone *p = app_get_phone(a);
    group *g = p ? static_cast<group *>(klist_first(&p->groups)) : nullptr;
    line *l = g ? static_cast<line *>(klist_first(&g->lines)) : nullptr;
    return l ? line_ui_cmd(l, word) : -1;
}

} // namespace

extern "C" phone *app_phone(void) { return &g_app_phone; }

// The sleep hook is not set here, so it keeps its value and a null there still means the system's
// sleep.
extern "C" void startup_hooks_install(void)
{
    startup_hooks &h = g_startup_hooks;
    h.phone_init = hook_phone_init;
    h.phone_destroy = hook_phone_destroy;
    h.phone_set_relay = hook_set_relay;
    h.phone_set_config_from_syscfg = hook_config_keys;
    h.phone_set_config = hook_config_options;
    h.phone_set_addr = hook_set_addr;
    h.phone_registrar = hook_registrar;
    h.phone_client = hook_client;
    h.line_paths = hook_line_paths;
    h.phone_create_socket = hook_create_socket;
    h.phone_set_timer = hook_set_timer;
    h.first_line_ui_cmd = hook_first_line_ui_cmd;
}
