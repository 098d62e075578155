#include "startup.h"
#include "line_state.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gw_paths.h"
#include "log.h"
#include "resolv.h"

struct startup_hooks g_startup_hooks;
relay_sock *g_relay = nullptr;

namespace {

bool g_regex_ready = false;

const char *text_or_null(const char *s) { return s ? s : "(null)"; }

int hook_resolver_run(app *a) { return a->resolver ? resolver_run(a->resolver) : 0; }

void reset_server(struct sockaddr_in *server, const cmd_options *o)
{
    memset(server, 0, sizeof *server);
    server->sin_family = AF_INET;
    server->sin_port = htons((uint16_t)o->relay_port);
}

// Relay selection: the first entry of the list that grants a UDP association.
// -1 when no handle can be made; an exhausted list ends the process.
int choose_relay(cmd_options *o)
{
    klog_red("use relay server");
    struct sockaddr_in server;
    reset_server(&server, o);
    char *cursor = o->relay_servers;
    for (;;) {
        int r = get_next_relay_server_addr(&cursor, &server);
        if (r == 0)
            break;
        if (r < 0) {
            reset_server(&server, o);
            continue;
        }
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &server.sin_addr, dotted, sizeof dotted);
        klog("trying relay server: %s:%d", dotted, ntohs(server.sin_port));
        for (int attempt = 0; attempt < 5; attempt++) {
            relay_sock *rs = relay_socket(AF_INET, SOCK_DGRAM, 17);
            if (!rs) {
                klog("cannot create relay socket");
                return -1;
            }
            int encrypt = o->relay_encrypt;
            relay_setopt(rs, RELAY_OPT_SERVER, &server);
            relay_setopt(rs, RELAY_OPT_USER, o->relay_user);
            relay_setopt(rs, RELAY_OPT_PASSWD, o->relay_passwd);
            relay_setopt(rs, RELAY_OPT_ENCRYPT, &encrypt);
            struct sockaddr_in local;
            memset(&local, 0, sizeof local);
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            if (relay_bind(rs, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0) {
                g_relay = rs;
                return 0;
            }
            int err = relay_get_last_error(rs);
            relay_close(rs);
            if (err == RELAY_ERR_TIMEOUT)
                break; // this server does not answer; the next entry
        }
        reset_server(&server, o);
    }
    klog("cannot bind relay socket!");
    exit(-1);
}

} // namespace

extern "C" int get_next_relay_server_addr(char **cursor, struct sockaddr_in *address)
{
    if (!cursor || !*cursor || !**cursor || !address)
        return 0;
    char *entry = *cursor;
    char *comma = strchr(entry, ',');
    if (comma) {
        *comma = '\0';
        *cursor = comma + 1;
    } else {
        *cursor = entry + strlen(entry);
    }
    char *port = strchr(entry, ':');
    if (port)
        *port++ = '\0';

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (entry[0] == '\0' || getaddrinfo(entry, nullptr, &hints, &res) != 0 || !res) {
        if (res)
            freeaddrinfo(res);
        klog("cannot relove relay server name");
        return -1;
    }
    address->sin_family = AF_INET;
    address->sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    if (port) {
        // Anything but a port would be read as some other port.
        int n = parse_port(port);
        if (n < 0) {
            klog("bad relay server port");
            return -1;
        }
        address->sin_port = htons((uint16_t)n);
    }
    return 1;
}

extern "C" int p2p_send_dumy_login_state(app *a)
{
    if (gi_p2p != 2)
        return 0;
    // The lines plug in here; without them there is no peer to tell.
    if (!g_startup_hooks.first_line_ui_cmd)
        return 0;
    return g_startup_hooks.first_line_ui_cmd(a, "SVRD2");
}

extern "C" void loop(void)
{
    for (;;)
        poll(nullptr, 0, -1);
}

extern "C" int app_init(app *a, cmd_options *o)
{
    if (!a || !o)
        return -1;
    const startup_hooks &h = g_startup_hooks;

    // 1. The scratch buffer, made once for the process.
    if (!gs_buffer)
        gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
    else
        memset(gs_buffer, 0, GS_BUFFER_SIZE);
    if (!gs_buffer) {
        klog("no memory for the scratch buffer");
        return -1;
    }

    // 2. The root record.
    memset(a, 0, sizeof *a);
    a->hdr.type = "app";

    // 3. The phone with the SIP stack (it fills the stack's steps of a->hooks).
    if (h.phone_init && h.phone_init(a) != 0) {
        klog("phone init error!");
        return -1;
    }

    // 4. The resolver.
    a->resolver = resolver_create(a);
    if (!a->resolver) {
        klog("resolver init error!");
        return -1;
    }

    // 5. The socket registry.
    if (klist_init(&a->socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp) != 0) {
        klog("klist init error!");
        if (h.phone_destroy)
            h.phone_destroy(a);
        return -1;
    }

    // 6. Nameservers and the hosts file.
    if (resolver_start(a->resolver, gw_path(GW_PATH_RESOLV_CONF), gw_path(GW_PATH_HOSTS)) != 0) {
        klog("resolver start error! (%s and %s must be readable)", gw_path(GW_PATH_RESOLV_CONF),
             gw_path(GW_PATH_HOSTS));
        return -1;
    }
    a->hooks.resolver_run = hook_resolver_run;
    a->hooks.resolver_lookup = resolver_lookup;
    a->hooks.resolver_go = resolver_go;

    // 7. The timer list.
    if (ktimer_init(&a->timers, a) != 0) {
        klog("timer init error!");
        if (h.phone_destroy)
            h.phone_destroy(a);
        return -1;
    }

    // 8. The relay association.
    if (o->relay_servers) {
        if (choose_relay(o) != 0)
            return -1;
        if (h.phone_set_relay)
            h.phone_set_relay(a, g_relay);
    }

    // 9. Groups, lines, accounts and numbers.
    int cfg = 0;
    if (gi_syscfg_type != 0) {
        if (h.phone_set_config_from_syscfg)
            cfg = h.phone_set_config_from_syscfg(a);
    } else if (h.phone_set_config) {
        cfg = h.phone_set_config(a, o);
    }
    if (cfg != 0) {
        klog("app init error!");
        return -1;
    }

    // 10. The local address, retried while a server is configured.
    if (h.phone_set_addr) {
        for (;;) {
            int r = h.phone_set_addr(a);
            if (r == 0)
                break;
            klog("set addr error!");
            if (r == -2)
                return -1;
            if (h.sleep)
                h.sleep(2);
            else
                sleep(2);
        }
    }

    // 11. The settings; no password is shown.
    klog("Server = %s", text_or_null(h.phone_registrar ? h.phone_registrar(a) : nullptr));
    klog("Domain = %s", text_or_null(o->domain));
    klog("Proxy Server = %s", text_or_null(o->proxy));
    klog("Stun Server = %s", text_or_null(o->stun_server));
    klog("Dial Digits = %s", text_or_null(o->dial_digits[0]));
    // The paths the lines use (discovered, configured or the defaults).
    char ui[512] = "", mg[512] = "";
    if (h.line_paths) {
        h.line_paths(a, 0, ui, sizeof ui);
        h.line_paths(a, 1, mg, sizeof mg);
    }
    klog("UI = %s", ui[0] ? ui : text_or_null(o->ui));
    klog("MG = %s", mg[0] ? mg : text_or_null(o->mg));
    klog("Client = %s", text_or_null(h.phone_client ? h.phone_client(a) : nullptr));
    klog("User Name = %s", text_or_null(o->login_name[0]));
    klog("Display = %s", text_or_null(o->display_name[0]));

    // 12. The SIP socket and the UI sockets. Without its SIP socket the
    // agent could neither register nor be called, and would only seem to
    // send: that is a failed start.
    if (h.phone_create_socket && h.phone_create_socket(a, &a->socks) != 0) {
        klog("sip socket error! (is %s in use by another program?)",
             text_or_null(h.phone_client ? h.phone_client(a) : nullptr));
        return -1;
    }
    // 13. The periodic timers.
    if (h.phone_set_timer)
        h.phone_set_timer(a, &a->timers);
    // 14.
    p2p_send_dumy_login_state(a);

    // 15. The resolver's socket.
    if (ksock_register(&a->socks, a->resolver->socket, resolv_send, resolv_recv, resolv_error, a->resolver) != 0)
        klog("cannot register the resolver socket");

    // 16. The spam expression. Extended syntax without sub-matches: its
    // alternatives span header lines, so '.' must match line ends too.
    if (g_regex_ready) {
        regfree(&gt_regex);
        g_regex_ready = false;
    }
    if (regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        klog("compile spam pattern error");
        gi_spam_filter = 0;
    } else {
        g_regex_ready = true;
    }
    return 0;
}

extern "C" int sipagent_main(int argc, char **argv)
{
    if (!argv)
        return -1;
    signal(SIGPIPE, SIG_IGN);
    set_osip_default_value();
    static cmd_options options; // for the life of the process
    int parsed = parse_cmd(argc, argv, &options);
    if (parsed == CMD_HELP || parsed == CMD_USAGE_ERROR) {
        parse_cmd_usage(parsed == CMD_HELP ? stdout : stderr);
        fflush(stdout);
        exit(2);
    }
    if (parsed < 0) {
        klog("App init error! (a value of the command line was refused)");
        loop();
    }
    // Every line runs the table set that --mode chose.
    line_state_select(gi_omode);
    if (app_init(&ast_app, &options) < 0) {
        klog("App init error!");
        loop();
    }
    app_run(&ast_app);
}
