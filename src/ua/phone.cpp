/*
 * Builds the phone, the root of the tree of groups, lines, accounts and numbers, from
 * configuration keys or command line options, and binds it to the osip stack. phone_init comes
 * first, since the configuration functions fill the lists it sets up; a group joins the phone's
 * list once it has a line and an account. Later the stack's callbacks find accounts by walking the
 * groups, while lines are reached through the line_ops table of the phone above them. Finished
 * transactions are queued and freed afterwards, one per call of phone_trans_remove.
 */
#include "phone.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "stack_events.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "log.h"
#include "sipmsg.h"
#include "smsqueue.h"
#include "syscfg.h"
#include "transport.h"
#include "voscrypt.h"
#include "options.h"
#include <sys/stat.h>

namespace {

// The phone last set up by phone_init. The password lookup gets no phone from its caller and finds
// it through this pointer; phone_destroy clears it.
phone *g_bound_phone;

bool nonempty(const char *s) { return s && s[0]; }

// The registrar up to its first ':'.
char *host_part(const char *server)
{
    // "pbx:5070" gives pbx, and a text without a colon is copied whole. The caller owns the copy;
    // null stays null.
    if (!server)
        return nullptr;
    const char *c = strchr(server, ':');
    return c ? strndup(server, static_cast<size_t>(c - server)) : strdup(server);
}

int decimal(const char *s, int dflt)
{
    if (!nonempty(s))
        return dflt;
    // Text without a leading number gives 0, not dflt, which stands for a missing or empty text
    // only. Values beyond an int are clamped: 99999999999 becomes 2147483647 instead of wrapping.
    long long v = strtoll(s, nullptr, 10);
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    return static_cast<int>(v);
}

// The SIP port from a text (5060 when none or empty); a text that is not a
// port from 1 to 65535 is refused instead of being wrapped into one.
int local_port(phone *p, const char *text, const char *source)
{
    if (!nonempty(text)) {
        p->sip_port = 5060;
        return 0;
    }
    int port = parse_port(text);
    // After a refusal sip_port keeps its former value, and both configuration functions give up.
    if (port < 1) {
        klog("local port %s refused (%s): a port is 1 to 65535", text, source);
        return -1;
    }
    p->sip_port = port;
    return 0;
}

// Builds the key in buf, reads it and leaves the key there so that callers can log it. For example
// "SIP_CONTACT%d_LOGIN" with 2 and "_3" reads SIP_CONTACT2_LOGIN_3.
const char *cfgf(char *buf, size_t n, const char *fmt, int i, const char *suffix = "")
{
    char key[96];
    snprintf(key, sizeof key, fmt, i);
    snprintf(buf, n, "%s%s", key, suffix);
    return getcfg(buf);
}

} // namespace

extern "C" int phone_init(phone *p, app *a)
{
    if (!obj_clear(p, "phone", a, phone_destroy))
        return -1;
    // 0 would be a valid descriptor, so -1 stands for no socket.
    p->sip_sock = -1;
    p->max_forwards = 30;
    p->sip_port = 5060;
    p->last_activity = static_cast<time_t>(gw_now_ms() / 1000);
    // trans_destroy frees nothing: a transaction has to leave the stack's own lists first, which
    // phone_destroy and phone_trans_remove see to.
    klist_init(&p->trans_list, KLIST_PLAIN, trans_destroy, nullptr);
    klist_init(&p->groups, KLIST_PLAIN, group_destroy, nullptr);
    klist_init(&p->resend_list, KLIST_PLAIN, resend_msg_destroy, nullptr);
    klist_init(&p->rerecv_list, KLIST_PLAIN, rerecv_msg_destroy, nullptr);
    if (osip_init(&p->osip) < 0 || !p->osip)
        return -1;
    // Lets a stack callback, which is handed the osip object, find its way back to this phone.
    osip_set_application_context(p->osip, p);
    phone_set_callback(p);
    vos_set_password_lookup(phone_number_password);
    g_bound_phone = p;
    return 0;
}

extern "C" phone *phone_create(app *a)
{
    phone *p = static_cast<phone *>(malloc(sizeof *p));
    // Running out of memory ends the process here, so callers never get null.
    if (!p) {
        klog("malloc fail: %m");
        exit(-1);
    }
    phone_init(p, a);
    // Set after phone_init, which clears the record's header, to mark it as made on the heap.
    p->hdr.magic = OBJ_MAGIC_CREATED;
    return p;
}

extern "C" int phone_destroy(void *v)
{
    phone *p = static_cast<phone *>(v);
    if (!p)
        return -1;
    sms_queue_destroy(p);
    // The groups go while the phone and its line_ops are still intact, because phone_line_destroy
    // climbs up to that table.
    klist_destroy(&p->groups);
    klist_destroy(&p->resend_list);
    klist_destroy(&p->rerecv_list);
    // Finished transactions still queued go with the stack.
    while (osip_transaction_t *tr = static_cast<osip_transaction_t *>(klist_pop(&p->trans_list))) {
        // osip_transaction_free2 does not take the transaction off the stack's lists, so that
        // comes first; otherwise the loop below would meet a freed pointer.
        if (p->osip)
            osip_remove_transaction(p->osip, tr);
        osip_transaction_free2(tr);
    }
    // So do those still running: the program owns every transaction.
    if (p->osip) {
        osip_list_t *lists[] = {p->osip->osip_ict_transactions, p->osip->osip_ist_transactions,
                                p->osip->osip_nict_transactions, p->osip->osip_nist_transactions};
        for (osip_list_t *l : lists) {
            while (l && osip_list_size(l) > 0) {
                osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(l, 0));
                // If the stack does not remove it, the entry is unhooked by hand. Without that the
                // list would never get shorter and the loop would free the same transaction again.
                if (osip_remove_transaction(p->osip, tr) != 0)
                    osip_list_remove(l, 0);
                osip_transaction_free2(tr);
            }
        }
        osip_release(p->osip);
    }
    p->osip = nullptr;
    free(p->registrar);
    free(p->home_domain);
    free(p->proxy);
    free(p->client_addr);
    free(p->stun_server);
    free(p->outbound_proxy);
    free(p->user_agent);
    free(p->line_ui_paths);
    free(p->line_mg_paths);
    p->line_ui_paths = p->line_mg_paths = nullptr;
    // A phone set up later may have taken over the binding, so it is cleared only if it is still
    // this one.
    if (g_bound_phone == p)
        g_bound_phone = nullptr;
    return obj_release(p);
}

extern "C" phone *app_get_phone(app *a)
{
    // The bound phone is handed out only to the app it belongs to.
    if (g_bound_phone && a && g_bound_phone->hdr.parent == &a->hdr)
        return g_bound_phone;
    return nullptr;
}

extern "C" void agent_toupper(char *text)
{
    // The cast matters: toupper is undefined for the negative values a plain char can have.
    for (; text && *text; ++text)
        *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

static const char *eth0_ip()
{
    const char *ip = getsyscfg("@eth0_ip");
    return ip ? ip : "127.0.0.1";
}

// Reads the whole setup from configuration keys: first the phone's own values, then lines, then
// accounts. The groups are held in a local vector meanwhile and are handed to the phone at the
// end, if they turned out usable.
extern "C" int phone_set_config_from_syscfg(phone *p)
{
    if (!p)
        return -1;
    const char *v;
    if (nonempty(v = getcfg("SIP_REGISTRAR")))
        p->registrar = strdup(v);
    if (nonempty(v = getcfg("SIP_PROXY")))
        p->proxy = strdup(v);
    if (nonempty(v = getcfg("SIP_HOME_DOMAIN")))
        p->home_domain = strdup(v);
    v = getcfg("INBAND_DTMF");
    // INBAND_DTMF set to 1 leaves the out-of-band type as it was, whatever the type key says.
    if (!v || strcmp(v, "1") != 0) {
        const char *t = getcfg("SIP_OUTBAND_DTMF_TYPE");
        if (t)
            gi_outband_dtmf_type = decimal(t, 0);
    }
    if ((v = getcfg("DTMF_PAYLOAD_TYPE"))) {
        gi_dtmf_pt = decimal(v, 0);
        // RTP's dynamic payload types start at 96, so a lower value, or 0 from an unreadable text,
        // is raised to 96.
        if (gi_dtmf_pt <= 95)
            gi_dtmf_pt = 96;
    }
    if ((v = getcfg("SIP_MWI")))
        p->mwi = decimal(v, 0);
    if ((v = getcfg("POUND_KEY_AS_DIGIT")))
        gi_pound_key_as_digit = decimal(v, 0);
    if ((v = getcfg("SIP_P2P_ENABLE")) && strcmp(v, "1") == 0)
        gi_p2p = 1;
    if ((v = getcfg("SIP_VIRTUAL_RB_TONE")) && strcmp(v, "1") == 0)
        gi_virtual_rb_tone = 1;
    // An empty agent text means the default one.
    if (gi_user_agent && nonempty(v = getcfg("VENID"))) {
        free(p->user_agent);
        p->user_agent = strdup(v);
        agent_toupper(p->user_agent);
    }
    if (nonempty(v = getcfg("SIP_STUN_SERVER"))) {
        p->stun_server = strdup(v);
        gi_is_stun = 1;
        const char *nat = getcfg("SIP_NAT_TRAVERSAL");
        // A STUN server alone switches STUN on; a traversal mode that is set to something else
        // switches it off again. With no mode set it stays on.
        if (nonempty(nat) && strcmp(nat, "STUN") != 0) {
            free(p->stun_server);
            p->stun_server = nullptr;
            gi_is_stun = 0;
        }
    }
    // Registrar and proxy stand in for each other, and the domain is derived after that. With
    // SIP_PROXY=pbx:5070 alone, the registrar becomes pbx:5070 and the domain pbx.
    if (!p->registrar && nonempty(p->proxy))
        p->registrar = strdup(p->proxy);
    if (!p->proxy && nonempty(p->registrar))
        p->proxy = strdup(p->registrar);
    if (!p->home_domain && p->registrar)
        p->home_domain = host_part(p->registrar);
    if (nonempty(v = getcfg("SIP_PORTFWD_GW"))) {
        p->client_addr = strdup(v);
        p->port_forward = 1;
    } else {
        p->port_forward = 0;
    }
    if (local_port(p, getcfg("SIP_LOCAL_PORT"), "key SIP_LOCAL_PORT") != 0)
        return -1;
    klog("SIP_LOCAL_IP:%s SIP_LOCAL_PORT:%d", p->client_addr ? p->client_addr : "(null)", p->sip_port);

    v = getcfg("SIP_GROUP_NUM");
    if (!nonempty(v)) {
        klog("group num not set! (key SIP_GROUP_NUM)");
        return -1;
    }
    long n = strtol(v, nullptr, 10);
    // A count outside 0 to 1000 becomes 0. No line or account finds a group then, yet the function
    // still returns 0.
    if (n < 0 || n > 1000)
        n = 0;
    std::vector<group *> groups(static_cast<size_t>(n), nullptr);
    for (long i = 0; i < n; ++i)
        groups[static_cast<size_t>(i)] = group_create(p);

    char key[128];
    char ui_peer[256], ui_path[256], mg_addr[256];
    for (int i = 0;; ++i) {
        const char *gv = cfgf(key, sizeof key, "SIP_LINE%d_GROUP", i);
        long g = nonempty(gv) ? strtol(gv, nullptr, 10) : i;
        klog("%s=%s", key, gv ? gv : "(null)");
        if (g < 0 || g >= n || !groups[static_cast<size_t>(g)])
            break;
        group *gr = groups[static_cast<size_t>(g)];
        // This goes through the phone's line table, so line_ops must be set before the
        // configuration is read; without it no line is made.
        line *l = phone_line_create(gr);
        if (!l) {
            klog("line create error!");
            break;
        }
        if (nonempty(v = cfgf(key, sizeof key, "SIP_LINE%d_MG", i)))
            snprintf(mg_addr, sizeof mg_addr, "%s", v);
        else
            gw_pathf(mg_addr, sizeof mg_addr, GW_PATH_MG_FMT, i);
        if (nonempty(v = cfgf(key, sizeof key, "SIP_LINE%d_UI", i)))
            snprintf(ui_peer, sizeof ui_peer, "%s", v);
        else
            gw_pathf(ui_peer, sizeof ui_peer, GW_PATH_UI_FMT, i);
        if (nonempty(v = cfgf(key, sizeof key, "SIP_LINE%d_UI_CLI", i)))
            snprintf(ui_path, sizeof ui_path, "%s", v);
        else
            gw_pathf(ui_path, sizeof ui_path, GW_PATH_UI_CLI_FMT, i);
        // Line ids start at 1 while the keys count from 0. Only the first two lines can get T.38.
        phone_line_set_config(l, i + 1, ui_peer, ui_path, mg_addr, i < 2 ? gi_t38 : 0);
        klog("line ui cli%d:%s", i, ui_path);
        klist_push_back(&gr->lines, l);
    }

    // The first number's keys have no suffix; the other three end in _2, _3 and _4.
    static const char *const suffix[4] = {"", "_2", "_3", "_4"};
    int made = 0;
    // Twenty slots are looked at, and unlike with the lines a gap does not end the search.
    for (int j = 0; j < 20; ++j) {
        const char *gv = cfgf(key, sizeof key, "SIP_CONTACT%d_GROUP", j);
        klog("%s=%s", key, gv ? gv : "(null)");
        if (!nonempty(gv))
            continue;
        long g = strtol(gv, nullptr, 10);
        if (g < 0 || g >= n || !groups[static_cast<size_t>(g)])
            continue;
        if ((v = cfgf(key, sizeof key, "SIP_CONTACT%d_DISABLE", j)) && strcmp(v, "1") == 0)
            continue;
        group *gr = groups[static_cast<size_t>(g)];
        alias *a = alias_create(gr);
        contact *c = contact_create(a);
        if (!c) {
            klog("contact create error");
            alias_destroy(a);
            continue;
        }
        a->cur_contact = c;
        int filled = 0;
        // c is a spare record, one ahead of the filled ones; an empty slot leaves it for the next.
        // With digits in slots 0 and 2, two records are stored with ids 0 and 2, and the third
        // spare is left over after the loop.
        for (int k = 0; k < 4 && c; ++k) {
            const char *dd = cfgf(key, sizeof key, "SIP_CONTACT%d_DIAL_DIGITS", j, suffix[k]);
            if (!nonempty(dd))
                continue;
            c->dial_digits = strdup(dd);
            v = cfgf(key, sizeof key, "SIP_CONTACT%d_DISPLAY_NAME", j, suffix[k]);
            c->display_name = strdup(v ? v : "");
            v = cfgf(key, sizeof key, "SIP_CONTACT%d_LOGIN", j, suffix[k]);
            c->login = strdup(v ? v : "");
            v = cfgf(key, sizeof key, "SIP_CONTACT%d_PASSWD", j, suffix[k]);
            c->password = strdup(v ? v : "");
            // The id is the slot in the configuration, not the position in the list, so gaps stay
            // visible.
            c->id = k;
            if (klist_push_back(&a->contacts, c) != 0) {
                klog("insert alias error");
                alias_destroy(a);
                return -1;
            }
            ++filled;
            c = k < 3 ? contact_create(a) : nullptr;
        }
        // The first filled number is the current one.
        contact *first = static_cast<contact *>(klist_first(&a->contacts));
        // The spare left over was never put in the list, so destroying the account would not reach
        // it.
        if (c && c != first)
            contact_destroy(c);
        // Also replaces the pointer to a spare just destroyed: with no number filled, it becomes
        // null before alias_destroy runs.
        a->cur_contact = first;
        if (!filled) {
            klog("no dial digit error!");
            alias_destroy(a);
            continue;
        }
        const char *sv = cfgf(key, sizeof key, "SIP_CONTACT%d_SERVER", j);
        const char *pv = cfgf(key, sizeof key, "SIP_CONTACT%d_PROXY", j);
        std::string server = nonempty(sv) ? sv : "", proxy = nonempty(pv) ? pv : "";
        // The account's own server and proxy stand in for each other first. The phone's pair is
        // used only when the account has neither, so values of the two levels are not mixed.
        if (server.empty())
            server = proxy;
        if (proxy.empty())
            proxy = server;
        if (server.empty()) {
            if (p->proxy && p->registrar) {
                proxy = p->proxy;
                server = p->registrar;
            } else {
                klog("alias proxy or server not  set ");
                alias_destroy(a);
                continue;
            }
        }
        a->server = strdup(server.c_str());
        a->proxy = strdup(proxy.c_str());
        v = cfgf(key, sizeof key, "SIP_CONTACT%d_OUTBOUND_PROXY", j);
        // Empty text rather than null when there is none; has_outbound takes both as no proxy.
        a->s_outbound_proxy = strdup(nonempty(v) ? v : "");
        v = cfgf(key, sizeof key, "SIP_CONTACT%d_HOME_DOMAIN", j);
        // Needs a->server, so it has to come after that is set.
        a->home_domain = nonempty(v) ? strdup(v) : host_part(a->server);
        a->forward_mode = decimal(cfgf(key, sizeof key, "SIP_CONTACT%d_FORWARD_TYPE", j), 0);
        v = cfgf(key, sizeof key, "SIP_CONTACT%d_FORWARD_NUMBER", j);
        a->forward_number = strdup(nonempty(v) ? v : "");
        klog("server:%s domain:%s proxy:%s", a->server, a->home_domain, a->proxy);
        a->expires = decimal(cfgf(key, sizeof key, "SIP_CONTACT%d_EXPIRED", j), 300);
        a->sub_expires = decimal(cfgf(key, sizeof key, "SIP_CONTACT%d_SUBSCRIBE_EXPIRED", j), 3600);
        // In SIP an expiry of 0 ends a subscription, so 0 is replaced by the default.
        if (a->sub_expires == 0)
            a->sub_expires = 3600;
        v = cfgf(key, sizeof key, "SIP_CONTACT%d_CALL_WAIT", j);
        // Only a missing key takes the global setting; an empty one gives 0.
        a->call_waiting = v ? decimal(v, 0) : gi_is_waiting;
        a->i_id = j;
        if (gi_alias_codec)
            alias_media_init(a);
        klist_push_back(&gr->aliases, a);
        ++made;
    }

    // In peer-to-peer mode without a usable account, group 0 gets one whose number, server, proxy
    // and domain are all this device's own address.
    if (gi_p2p && made == 0 && n > 0 && groups[0]) {
        alias *a = alias_create(groups[0]);
        contact *c = contact_create(a);
        if (c) {
            c->dial_digits = strdup(eth0_ip());
            c->login = strdup("");
            c->password = strdup("");
            c->display_name = strdup("P2P");
            c->id = 0;
            a->cur_contact = c;
            klist_push_back(&a->contacts, c);
            a->server = strdup(eth0_ip());
            a->proxy = strdup(a->server);
            a->home_domain = strdup(a->server);
            a->forward_number = strdup("");
            a->expires = 300;
            a->sub_expires = 3600;
            if (gi_alias_codec)
                alias_media_init(a);
            klist_push_back(&groups[0]->aliases, a);
            gi_no_keepalive = 0;
            // 2 stands for peer-to-peer without a server: group_register then does nothing, and
            // get_registered_alias falls back to the first account.
            gi_p2p = 2;
        } else {
            alias_destroy(a);
        }
    }

    for (group *g : groups) {
        if (!g)
            continue;
        // A group needs both a line and an account to be of use; the others are freed here, since
        // the phone's list does not hold them.
        if (g->lines.count > 0 && g->aliases.count > 0)
            klist_push(&p->groups, g);
        else
            group_destroy(g);
    }
    return 0;
}

namespace {

bool is_socket(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A path template with at most one %d, formatted with i; the template's
// text is outside input, so only a plain "%d" is expanded.
void format_path(char *buf, size_t n, const char *tmpl, int i)
{
    std::string out;
    for (const char *s = tmpl; *s; ++s) {
        if (s[0] == '%' && s[1] == 'd') {
            out += std::to_string(i);
            ++s;
        } else {
            out += *s;
        }
    }
    snprintf(buf, n, "%s", out.c_str());
}

// Finds lines by probing: counting from 0, a line is made as long as both its gateway and UI paths
// are sockets. With sockets for 0, 1 and 3, the search stops at 2 and two lines exist.
int discover_lines(phone *p, group *g, cmd_options *o)
{
    char mg[256], ui[256], cli[256];
    p->line_count = 0;
    for (;;) {
        // line_count is also the index being probed, so it may grow only after the line is in the
        // list.
        const int i = p->line_count;
        if (o->mg)
            format_path(mg, sizeof mg, o->mg, i);
        else
            gw_pathf(mg, sizeof mg, GW_PATH_MG_FMT, i);
        if (o->ui)
            format_path(ui, sizeof ui, o->ui, i);
        else
            gw_pathf(ui, sizeof ui, GW_PATH_UI_FMT, i);
        if (!is_socket(mg) || !is_socket(ui))
            break;
        line *l = phone_line_create(g);
        if (!l) {
            klog("line create error!");
            return -1;
        }
        gw_pathf(cli, sizeof cli, GW_PATH_UI_CLI_FMT, i);
        phone_line_set_config(l, i + 1, ui, cli, mg, i < 2 ? gi_t38 : 0);
        if (klist_push(&g->lines, l) != 0) {
            klog("insert line error");
            // This line is not in the group yet, so it is destroyed here; the lines before it go
            // with the group, which the caller destroys.
            phone_line_destroy(l);
            return -1;
        }
        ++p->line_count;
        // A path without %d names the same socket for every index, so a second round would find it
        // again and never end.
        if ((o->mg && !strstr(o->mg, "%d")) || (o->ui && !strstr(o->ui, "%d")))
            break;
    }
    if (p->line_count == 0) {
        // The first paths looked at, which were not both sockets.
        klog("line create error, no line created! (no sockets %s and %s)", mg, ui);
        exit(-1);
    }
    return 0;
}

} // namespace

// Builds a single group with its lines and one account from the command line. After a failure the
// phone's own fields keep what was set so far, to be freed by phone_destroy.
extern "C" int phone_set_config(phone *p, cmd_options *o)
{
    if (!p || !o)
        return -1;
    // An empty agent text means the default one.
    if (o->agent && o->agent[0]) {
        free(p->user_agent);
        p->user_agent = strdup(o->agent);
        agent_toupper(p->user_agent);
    }
    if (o->server)
        p->registrar = strdup(o->server);
    if (o->proxy)
        p->proxy = strdup(o->proxy);
    if (o->domain)
        p->home_domain = strdup(o->domain);
    if (o->stun_server) {
        p->stun_server = strdup(o->stun_server);
        gi_is_stun = 1;
    }
    if (o->port_forward) {
        p->client_addr = strdup(o->port_forward);
        p->port_forward = 1;
    }
    if (local_port(p, o->local_port, "--lport") != 0)
        return -1;
    // With neither registrar nor proxy, peer-to-peer mode alone can go on: the device's own
    // address becomes the registrar, and gi_p2p goes to 2 so that nothing registers.
    if (!p->registrar && !p->proxy) {
        if (!gi_p2p) {
            klog_red("server not set! (-s or --proxy, or --p2p)");
            return -1;
        }
        p->registrar = strdup(eth0_ip());
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    // One of the two is set by now, so neither copy is made from null.
    if (!p->registrar)
        p->registrar = strdup(p->proxy);
    if (!p->proxy)
        p->proxy = strdup(p->registrar);
    if (o->obd_proxy)
        p->outbound_proxy = strdup(o->obd_proxy);
    if (!p->home_domain)
        p->home_domain = host_part(p->registrar);
    if (o->mwi)
        p->mwi = decimal(o->mwi, 0);

    group *g = group_create(p);
    if (!g) {
        klog("group create error!");
        return -1;
    }
    // Without a UI there are no sockets to probe: exactly one line is made, with id 0, no T.38 and
    // the gateway given by --mg.
    if (gi_no_ui) {
        CHECKPOINT();
        line *l = phone_line_create(g);
        if (!l) {
            klog("line create error!");
            group_destroy(g);
            return -1;
        }
        if (!o->mg) {
            klog("no mg error! (--no-ui needs --mg)");
            phone_line_destroy(l);
            group_destroy(g);
            return -1;
        }
        char cli[256];
        gw_pathf(cli, sizeof cli, GW_PATH_UI_CLI_FMT, 0);
        phone_line_set_config(l, 0, o->ui, cli, o->mg, 0);
        if (klist_push(&g->lines, l) != 0) {
            klog("insert line error");
            phone_line_destroy(l);
            group_destroy(g);
            return -1;
        }
    } else if (discover_lines(p, g, o) != 0) {
        group_destroy(g);
        return -1;
    }

    alias *a = alias_create(g);
    a->i_id = 0;
    if (gi_alias_codec)
        alias_media_init(a);
    contact *c = contact_create(a);
    if (!c) {
        klog("contact create error");
        // Until the account is pushed to the group's list, the group does not own it, so each
        // failure path destroys the account first and then the group.
        alias_destroy(a);
        group_destroy(g);
        return -1;
    }
    a->cur_contact = c;
    int given = 0;
    // Works with a spare record as in phone_set_config_from_syscfg: skipped numbers leave it
    // unused, and after the last slot none is made.
    for (int k = 0; k < CMD_NUMBERS && c; ++k) {
        if (!o->dial_digits[k])
            continue;
        c->dial_digits = strdup(o->dial_digits[k]);
        c->display_name = strdup(o->display_name[k] ? o->display_name[k] : "");
        c->login = strdup(o->login_name[k] ? o->login_name[k] : "");
        c->password = strdup(o->password[k] ? o->password[k] : "");
        c->id = k;
        if (klist_push_back(&a->contacts, c) != 0) {
            klog("insert alias error");
            alias_destroy(a);
            group_destroy(g);
            return -1;
        }
        ++given;
        c = k < CMD_NUMBERS - 1 ? contact_create(a) : nullptr;
    }
    contact *first = static_cast<contact *>(klist_first(&a->contacts));
    if (c && c != first)
        contact_destroy(c);
    a->cur_contact = first;
    // Without a number, peer-to-peer mode uses the device's address as one; any other mode has
    // nothing to register or call with and fails.
    if (!given) {
        if (!gi_p2p) {
            klog("no dial digits! (-u or --u1 to --u4, or --p2p)");
            alias_destroy(a);
            group_destroy(g);
            return -1;
        }
        // The unused spare was destroyed above, so a new record is needed.
        c = contact_create(a);
        if (!c) {
            alias_destroy(a);
            group_destroy(g);
            return -1;
        }
        c->dial_digits = strdup(eth0_ip());
        c->login = strdup("");
        c->password = strdup("");
        c->display_name = strdup("P2P");
        a->cur_contact = c;
        klist_push_back(&a->contacts, c);
    }
    a->call_waiting = gi_is_waiting;
    a->forward_number = strdup(o->forward_number ? o->forward_number : "");
    a->forward_mode = decimal(o->forward_mode, 0);
    a->expires = decimal(o->expires, 300);
    a->sub_expires = decimal(o->subscribe_expiry, 3600);
    if (a->sub_expires == 0)
        a->sub_expires = 3600;
    a->s_outbound_proxy = o->obd_proxy ? strdup(o->obd_proxy) : nullptr;
    // The account gets copies of its own, since phone_destroy frees the phone's strings
    // separately.
    if (p->registrar)
        a->server = strdup(p->registrar);
    if (p->proxy)
        a->proxy = strdup(p->proxy);
    if (p->home_domain)
        a->home_domain = strdup(p->home_domain);
    if (klist_push_back(&g->aliases, a) != 0) {
        klog("insert alias error");
        alias_destroy(a);
        group_destroy(g);
        return -1;
    }
    // The group owns the account from the push above on, so this failure path destroys just the
    // group.
    if (klist_push(&p->groups, g) != 0) {
        klog("push group error");
        group_destroy(g);
        return -1;
    }
    return 0;
}

extern "C" int phone_has_server(phone *p)
{
    if (!p)
        return 0;
    // A registrar of the phone is enough; otherwise one account with a server of its own will do.
    if (p->registrar)
        return 1;
    for (klist_item *g = p->groups.head; g; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n; n = n->next)
            if (nonempty(static_cast<alias *>(n->item)->server))
                return 1;
    return 0;
}

// ---------------------------------------------------------------- searches

namespace {

// Asks the groups in list order and returns the first account for which cmp gives 0. A null
// transaction finds nothing, instead of being compared with accounts whose slots are empty.
alias *search_alias(phone *p, osip_transaction_t *tr, klist_cmp_fn cmp)
{
    if (p && tr) {
        for (klist_item *g = p->groups.head; g; g = g->next) {
            alias *a = static_cast<alias *>(klist_search_ex(&static_cast<group *>(g->item)->aliases, tr, cmp));
            if (a)
                return a;
        }
    }
    klog("alias not found!");
    return nullptr;
}

} // namespace

extern "C" alias *phone_search_alias_by_transaction(phone *p, osip_transaction_t *tr)
{
    return search_alias(p, tr, alias_transaction_cmp);
}

extern "C" alias *phone_search_alias_by_inv_transaction(phone *p, osip_transaction_t *tr)
{
    return search_alias(p, tr, alias_inv_transaction_cmp);
}

extern "C" alias *phone_search_alias_by_sub_trans(phone *p, osip_transaction_t *tr)
{
    return search_alias(p, tr, alias_subtrans_cmp);
}

extern "C" alias *phone_search_alias_by_bye_transaction(phone *p, osip_transaction_t *tr)
{
    return search_alias(p, tr, alias_bye_transaction_cmp);
}

// Without a hop the first account with the number wins. With accounts A at pbx1 and B at pbx2 both
// holding 100, hop pbx2 gives B, while an unknown hop falls back to A.
extern "C" alias *phone_search_alias_by_user(phone *p, const char *user, const osip_uri_t *hop)
{
    if (!p || !user)
        return nullptr;
    alias *first = nullptr;
    for (klist_item *g = p->groups.head; g; g = g->next) {
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n; n = n->next) {
            alias *a = static_cast<alias *>(n->item);
            if (alias_cmp(a, user) != 0)
                continue;
            // Backup accounts may share a number: the one at the hop sent it.
            if (!hop || sipmsg_same_hop(hop->host, hop->port, a->server))
                return a;
            if (!first)
                first = a;
        }
    }
    return first;
}

// Calls, their transactions and dialogs live in the lines' records, reached
// through the line table.
extern "C" line *phone_search_line_by_transaction(phone *p, osip_transaction_t *tr)
{
    // Without a line table, or without this entry in it, no line is found; the other functions
    // here treat a missing entry alike.
    if (!p || !tr || !p->line_ops || !p->line_ops->line_by_transaction)
        return nullptr;
    return p->line_ops->line_by_transaction(p, tr);
}

// Clears the three account slots that may still name tr, so that a later search or request does
// not use it once it is freed. It does not free tr itself.
extern "C" void phone_forget_transaction(phone *p, osip_transaction_t *tr)
{
    if (!p || !tr)
        return;
    for (klist_item *g = p->groups.head; g; g = g->next) {
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n; n = n->next) {
            alias *a = static_cast<alias *>(n->item);
            for (osip_transaction_t **slot : {&a->inv_trans, &a->bye_trans, &a->sub_trans})
                if (*slot == tr)
                    *slot = nullptr;
        }
    }
}

extern "C" call *phone_search_call_by_dialog_uas(phone *p, osip_message_t *request)
{
    if (!p || !request || !p->line_ops || !p->line_ops->call_by_dialog_uas)
        return nullptr;
    for (klist_item *g = p->groups.head; g; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->lines.head; n; n = n->next)
            if (call *c = p->line_ops->call_by_dialog_uas(static_cast<line *>(n->item), request))
                return c;
    return nullptr;
}

// ---------------------------------------------------------------- VOS passwords

// The scrambler's lookup: the password of the process phone's number whose
// dial digits are id.
extern "C" const char *phone_number_password(const char *id)
{
    phone *p = app_get_phone(&ast_app);
    if (!p || !id || !*id) {
        klog("%s", "no group matched!");
        return nullptr;
    }
    // The search narrows from the group to the account to the number, because one account can hold
    // several numbers with different passwords.
    group *g = static_cast<group *>(klist_search_ex(&p->groups, id, group_search_by_alias));
    if (!g) {
        klog("%s", "no group matched!");
        return nullptr;
    }
    alias *a = static_cast<alias *>(klist_search_ex(&g->aliases, id, alias_search_by_dial_digits));
    contact *c = a ? get_contact_by_dial_digits(a, id) : nullptr;
    if (!c) {
        klog("%s", "no alias matched!");
        return nullptr;
    }
    // The text still belongs to the number: callers must not free it or keep it beyond the
    // number's life.
    return c->password;
}

// ---------------------------------------------------------------- the lines

namespace {

const phone_line_ops *ops_above(const void *record)
{
    // The cast only satisfies obj_find_parent, which takes a plain pointer.
    const phone *p =
        record ? static_cast<const phone *>(obj_find_parent(const_cast<void *>(record), "phone")) : nullptr;
    return p ? p->line_ops : nullptr;
}

// The line table's op run on record and args; otherwise when the phone
// above record has no table or its table no such op.
template <typename R, typename T, typename... P>
R line_op(T *record, R (*phone_line_ops::*op)(T *, P...), std::common_type_t<R> otherwise,
          std::common_type_t<P>... args)
{
    // The common_type wrappers keep the default and the arguments out of type deduction, so the
    // types come from the table entry alone. That is what lets a plain nullptr stand for a line, a
    // call or a text.
    const phone_line_ops *o = ops_above(record);
    return o && o->*op ? (o->*op)(record, args...) : otherwise;
}

} // namespace

// The line does not exist yet, so the phone is looked up from the group.
extern "C" line *phone_line_create(group *g) { return line_op(g, &phone_line_ops::create, nullptr); }

extern "C" int phone_line_destroy(void *l) { return line_op(l, &phone_line_ops::destroy, -1); }

namespace {

void append_path(char **list, const char *path)
{
    // Collects the paths as one text: "a" and then "b" give "a, b". The new text is built before
    // the old one is freed, because it copies from it.
    std::string all = *list ? std::string(*list) + ", " : std::string();
    all += path ? path : "(null)";
    free(*list);
    *list = strdup(all.c_str());
}

} // namespace

extern "C" int phone_line_set_config(line *l, int id, const char *ui_peer, const char *ui_path, const char *mg_addr,
                                     int t38)
{
    // The paths are noted on the phone even when the line table has no set_config; phone_destroy
    // frees both lists.
    if (phone *p = l ? static_cast<phone *>(obj_find_parent(l, "phone")) : nullptr) {
        append_path(&p->line_ui_paths, ui_peer ? ui_peer : "standard input");
        append_path(&p->line_mg_paths, mg_addr);
    }
    return line_op(l, &phone_line_ops::set_config, -1, id, ui_peer, ui_path, mg_addr, t38);
}

extern "C" int phone_line_connect_ui(line *l) { return line_op(l, &phone_line_ops::connect_ui, -1); }

extern "C" int phone_line_connect_mg(line *l) { return line_op(l, &phone_line_ops::connect_mg, -1); }

extern "C" int phone_line_ui_cmd(line *l, const char *text) { return line_op(l, &phone_line_ops::ui_cmd, -1, text); }

extern "C" int phone_line_change_state(line *l, int event)
{
    return line_op(l, &phone_line_ops::change_state, -1, event);
}

extern "C" call *phone_line_current_call(line *l) { return line_op(l, &phone_line_ops::current_call, nullptr); }

extern "C" alias *phone_line_call_alias(line *l) { return line_op(l, &phone_line_ops::call_alias, nullptr); }

extern "C" mgcli *phone_line_gateway(line *l) { return line_op(l, &phone_line_ops::gateway, nullptr); }

extern "C" osip_rfc3264 *phone_line_codecs(line *l) { return line_op(l, &phone_line_ops::codecs, nullptr); }

extern "C" int phone_line_t38(line *l) { return line_op(l, &phone_line_ops::t38, 0); }

extern "C" const char *phone_line_caller_name(line *l) { return line_op(l, &phone_line_ops::caller_name, nullptr); }

extern "C" void phone_line_drop_caller_name(line *l)
{
    // line_op has to return a value, so this void entry checks the table by hand.
    const phone_line_ops *o = ops_above(l);
    if (o && o->drop_caller_name)
        o->drop_caller_name(l);
}

extern "C" void phone_line_invite_ended(phone *p, osip_transaction_t *tr)
{
    // The phone is given here, so no climb through the parents is needed, and without a handler
    // the event is dropped.
    if (p && p->line_ops && p->line_ops->invite_ended)
        p->line_ops->invite_ended(p, tr);
}

extern "C" void phone_line_request_answered(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (p && p->line_ops && p->line_ops->request_answered)
        p->line_ops->request_answered(p, tr, answer);
}

extern "C" void phone_line_refer_unanswered(phone *p, osip_transaction_t *tr)
{
    if (p && p->line_ops && p->line_ops->refer_unanswered)
        p->line_ops->refer_unanswered(p, tr);
}

extern "C" int phone_line_late_answer(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (p && p->line_ops && p->line_ops->late_answer)
        return p->line_ops->late_answer(p, tr, answer);
    // 0 is also the result when no line module can take the answer.
    return 0;
}

extern "C" int phone_line_register_state(line *l, const char *state)
{
    return line_op(l, &phone_line_ops::register_state, -1, state);
}

// ---------------------------------------------------------------- stack binding

extern "C" int phone_set_callback(phone *p)
{
    // phone_init calls this after osip_init, since the callbacks are stored in the stack object.
    if (!p || !p->osip)
        return 0;
    osip_set_cb_send_message(p->osip, sip_send_callback);
    // Transactions of all kinds end in the same function.
    for (int k = 0; k < OSIP_TRANSACTION_KINDS; ++k)
        osip_set_kill_transaction_callback(p->osip, k, kill_transaction);
    osip_set_message_callback(p->osip, OSIP_NICT_STATUS_2XX_RECEIVED, nict_status_2xx_received);
    osip_set_message_callback(p->osip, OSIP_NICT_STATUS_4XX_RECEIVED, nict_status_4xx_received);
    // 5xx and 6xx answers share one handler, while 4xx, which includes the challenges, has its
    // own.
    osip_set_message_callback(p->osip, OSIP_NICT_STATUS_5XX_RECEIVED, nict_status_err_received);
    osip_set_message_callback(p->osip, OSIP_NICT_STATUS_6XX_RECEIVED, nict_status_err_received);
    // The INVITE client and server outcomes and the incoming requests
    // (slots 4-10, 12, 42-48) are bound with the call handlers.
    return 0;
}

// Present because klist_init is given a destroy function for this list; the transactions are freed
// where they are popped.
extern "C" int trans_destroy(void *tr)
{
    (void)tr;
    return 0;
}

extern "C" int phone_trans_queue(phone *p, osip_transaction_t *tr)
{
    if (!p || !tr)
        return -1;
    // A transaction is queued once, however many reports name it.
    if (klist_search_ex(&p->trans_list, tr, [](void *item, const void *key) { return item == key ? 0 : 1; }))
        return 0;
    return klist_push_back(&p->trans_list, tr);
}

// Frees one queued transaction per call and returns how many are left, so a caller can repeat it
// until it gets 0.
extern "C" int phone_trans_remove(phone *p)
{
    if (!p)
        return 0;
    osip_transaction_t *tr = static_cast<osip_transaction_t *>(klist_pop(&p->trans_list));
    if (tr) {
        // Taken off the stack's list before it is freed, so that the stack does not run a freed
        // transaction.
        osip_remove_transaction(p->osip, tr);
        osip_transaction_free2(tr);
    }
    return p->trans_list.count;
}
