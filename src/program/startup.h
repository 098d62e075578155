// sipagent's start-up: app_init builds the record tree in its fixed order,
// chooses the relay, and a failed start idles in loop().
//
// The phone, its groups, accounts and lines, the SIP socket and the media
// gateway client plug into app_init through startup_hooks, which the
// program's steps fill (steps.h); a step whose hook is unset is skipped, so
// tests can run the start-up with steps of their own.
#ifndef SRC_STARTUP_H
#define SRC_STARTUP_H

#include <netinet/in.h>
#include <stddef.h>

#include "app.h"
#include "options.h"
#include "relay.h"

#ifdef __cplusplus
extern "C" {
#endif

struct startup_hooks {
    // Step 3: phone_init on the app's phone (the SIP stack and its callbacks,
    // the stack's steps of app->hooks); 0 or -1.
    int (*phone_init)(app *a);
    // Undoes phone_init when a later step fails.
    void (*phone_destroy)(app *a);
    // Step 8: the phone takes the chosen relay association.
    void (*phone_set_relay)(app *a, relay_sock *rs);
    // Step 9: groups, lines, accounts and numbers, from the store (--envcfg,
    // --syscfg) or from the options; 0 or -1.
    int (*phone_set_config_from_syscfg)(app *a);
    int (*phone_set_config)(app *a, cmd_options *o);
    // Step 10: the local address; 0, -2 when no server is configured, other
    // results are retried every 2 s.
    int (*phone_set_addr)(app *a);
    // Step 11: the phone's registrar and client address for the settings log.
    const char *(*phone_registrar)(app *a);
    const char *(*phone_client)(app *a);
    // Step 12: the SIP socket and the lines' UI sockets in the registry.
    int (*phone_create_socket)(app *a, klist *socks);
    // Step 13: the periodic timers (gateway connections, registrations,
    // subscriptions; after the first STUN answer with a STUN server).
    int (*phone_set_timer)(app *a, ktimer *timers);
    // Step 14: line_ui_cmd on the first line of the first group.
    int (*first_line_ui_cmd)(app *a, const char *word);
    // The wait between local address attempts; null: the system's sleep.
    unsigned int (*sleep)(unsigned int seconds);
    // Step 11: the UI peer (which 0) or gateway (which 1) paths that the
    // lines use, separated by ", ", into buf (cut to size); the length.
    int (*line_paths)(app *a, int which, char *buf, size_t size);
};

extern struct startup_hooks g_startup_hooks;

// The relay association chosen at start-up; null without --relay-server.
extern relay_sock *g_relay;

// Builds the application; 0 or -1. No reachable relay server ends the
// process with exit status -1.
int app_init(app *a, cmd_options *options);

// Idles for ever: a poll on no descriptors without a time limit.
void loop(void) __attribute__((noreturn));

// With gi_p2p 2 sends "SVRD2" to the first line of the first group.
int p2p_send_dumy_login_state(app *a);

// Takes the next "host[:port]" entry of the comma-separated list at *cursor
// (cut in place; *cursor moves past it). The host's first IPv4 address and
// the port, when the entry has one, go into address. 1 entry ready, 0 list
// exhausted, -1 entry unusable (host not resolvable, bad port).
int get_next_relay_server_addr(char **cursor, struct sockaddr_in *address);

// The whole start-up of sipagent (timer keys, command line, app_init, main
// loop); returns only on a null argv.
int sipagent_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
