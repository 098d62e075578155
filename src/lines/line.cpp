// The line record, its list predicates, naming helpers, pending-call
// display, its UI and media gateway liveness sockets, and its timers.
#include "line.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app.h"
#include "callsearch.h"
#include "requests_out.h"
#include "call.h"
#include "localsdp.h"
#include "gw_paths.h"
#include "invite_in.h"
#include "invite_out.h"
#include "log.h"
#include "mgcli.h"
#include "mgtrans.h"
#include "options.h"
#include "osipparser2.h"
#include "phone.h"
#include "session.h"
#include "uitrans.h"

namespace {

// Null stays null, which matters to line_connect_ui: it reads a null ui_peer as a line served on
// standard input.
char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

const char *nz(const char *s) { return s ? s : ""; }

// Decides between the two address families: text that parses as an inet address fills *addr, and
// callers treat other text as a Unix socket path.
bool is_inet_peer(const char *text, struct sockaddr_in *addr) { return text && parse_sockaddr_in(text, addr) == 0; }

// The display name of an address without its quotes: the text between the
// first '"' and the next one (or the end), else the whole name.
void unquote_into(char *out, size_t size, const char *name)
{
    // Emptied first, so that a null name gives an empty string. size must be at least 1.
    out[0] = '\0';
    if (!name)
        return;
    const char *q = strchr(name, '"');
    if (!q) {
        snprintf(out, size, "%s", name);
        return;
    }
    const char *start = q + 1;
    const char *end = strchr(start, '"');
    // For "Bob" in quotes the text runs from the B to the closing quote, so n is 3; without a
    // closing quote it runs to the end of the name.
    size_t n = end ? static_cast<size_t>(end - start) : strlen(start);
    if (n >= size)
        n = size - 1;
    memcpy(out, start, n);
    out[n] = '\0';
}

// The address belongs to the call's dialog, so callers read it at once and neither free nor keep
// it. Null without a call or a dialog.
osip_from_t *remote_uri_of(struct call *c)
{
    osip_dialog_t *d = c ? call_get_dialog(c) : nullptr;
    return d ? d->remote_uri : nullptr;
}

} // namespace

// ---------------------------------------------------------------- codec list

extern "C" int line_media_init(line *l)
{
    // Runs after line_connect_mg_timer has fetched mg_info. It makes the negotiator here when
    // line_init could not, and returns 0 even when that fails.
    if (!l)
        return 0;
    if (!l->rfc3264 && osip_rfc3264_init(&l->rfc3264) != 0) {
        l->rfc3264 = nullptr;
        return 0;
    }
    // Without gateway information the list is built from a null device array with count 0.
    media_gateway_info *mgi = l->mg_info;
    int n = mgi ? mgi->device_count : 0;
    media_codec_list_build(l->rfc3264, mgi ? mgi->devices : nullptr, n);
    return 0;
}

// ---------------------------------------------------------------- record

extern "C" int line_init(line *l, void *group)
{
    if (!obj_clear(l, "line", group, line_destroy))
        return -1;
    // A new line in LS_IDLE_ERROR is not matched by line_search_idle, so it is not picked as idle
    // until an event moves it on; line_search_error_idle does match it.
    l->state = (gi_old_ui == 2 && gi_omode == 2) ? LS_START_IN_PROGRESS : LS_IDLE_ERROR;
    // No socket until line_connect_ui makes one (0 would be standard input).
    l->ui_fd = -1;
    l->mgcli = nullptr;
    l->mg_info = nullptr;
    // Both lists get the destructor of their items, which is why line_destroy hands them to
    // klist_destroy without walking them itself.
    klist_init(&l->pending_calls, KLIST_PLAIN, call_destroy, call_cmp);
    klist_init(&l->ct_sessions, KLIST_PLAIN, ct_session_destroy, nullptr);
    // A failure is not final: the pointer stays null and line_media_init tries again once the
    // gateway is connected.
    if (osip_rfc3264_init(&l->rfc3264) != 0) {
        klog("rfc3264 init error!");
        l->rfc3264 = nullptr;
        return -1;
    }
    return 0;
}

// The result is not null: the process exits when memory runs out. The result of line_init is not
// passed on.
extern "C" line *line_create(void *group)
{
    line *l = static_cast<line *>(malloc(sizeof(line)));
    if (!l) {
        klog("line create, malloc fail! %m");
        klog("%s %s(): %d", __FILE__, __func__, __LINE__);
        exit(-1);
    }
    line_init(l, group);
    l->hdr.magic = OBJ_MAGIC_CREATED;
    return l;
}

// Takes void * so that it fits as the destructor given to obj_clear. Pointers are cleared once
// their objects are gone, and obj_release comes last because the fields are still read before it.
extern "C" int line_destroy(void *p)
{
    line *l = static_cast<line *>(p);
    if (!l)
        return -1;
    if (l->rfc3264)
        osip_rfc3264_free(l->rfc3264);
    l->rfc3264 = nullptr;
    klist_destroy(&l->pending_calls);
    klist_destroy(&l->ct_sessions);
    // The current call is held by its own pointer, apart from the two lists, and so needs its own
    // call_destroy.
    if (l->current_call)
        call_destroy(l->current_call);
    l->current_call = nullptr;
    if (l->mgcli && l->mgcli->ops && l->mgcli->ops->release)
        l->mgcli->ops->release(l->mgcli);
    l->mgcli = nullptr;
    // These strings are owned by the line and must come from malloc or strdup. A new owned string
    // field has to be added to this list.
    for (char **s :
         {&l->ui_input, &l->dial_number, &l->transfer_target, &l->mg_addr, &l->ui_peer, &l->ui_path, &l->rpid}) {
        free(*s);
        *s = nullptr;
    }
    return obj_release(l);
}

// May be called again: the old strings are freed first, so the arguments must not be the line's
// own strings. Open sockets are left as they are; new addresses count from the next
// line_connect_ui or line_connect_mg_timer.
extern "C" int line_set_config(line *l, int id, const char *ui_peer, const char *ui_path, const char *mg_addr, int t38)
{
    if (!l)
        return -1;
    l->id = id;
    l->t38 = t38;
    free(l->ui_peer);
    free(l->ui_path);
    free(l->mg_addr);
    l->ui_peer = dup_or_null(ui_peer);
    l->ui_path = dup_or_null(ui_path);
    l->mg_addr = dup_or_null(mg_addr);
    return 0;
}

extern "C" struct call *line_get_current_call(line *l) { return l ? l->current_call : nullptr; }

// A line without an "app" ancestor falls back to the global ast_app, so line_timers and line_socks
// have an app to work on in either case.
extern "C" app *line_app(line *l)
{
    app *a = static_cast<app *>(obj_find_parent(l, "app"));
    return a ? a : &ast_app;
}

extern "C" ktimer *line_timers(line *l) { return &line_app(l)->timers; }

extern "C" klist *line_socks(line *l) { return &line_app(l)->socks; }

// ---------------------------------------------------------------- predicates

static bool idle_state(const line *l) { return l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD; }

// The search predicates answer like a comparison: 0 is a match, 1 is none. With gi_user_type 2 a
// line in LS_DIAL also counts as idle.
extern "C" int line_search_idle(void *p, const void *)
{
    line *l = static_cast<line *>(p);
    if (!l)
        return 1;
    if (idle_state(l) || (gi_user_type == 2 && l->state == LS_DIAL))
        return 0;
    return 1;
}

// id points to an int. The line must have that id and be idle; the LS_DIAL exception of
// line_search_idle does not apply here.
extern "C" int line_search_default_and_idle(void *p, const void *id)
{
    line *l = static_cast<line *>(p);
    if (!l || !id)
        return 1;
    return (l->id == *static_cast<const int *>(id) && idle_state(l)) ? 0 : 1;
}

extern "C" int match_idle_line_by_id(void *p, const void *id) { return line_search_default_and_idle(p, id); }

// Matches LS_IDLE and LS_IDLE_ERROR, but not LS_IDLE_IN_HELD, which idle_state accepts.
extern "C" int line_search_error_idle(void *p, const void *)
{
    line *l = static_cast<line *>(p);
    return (l && (l->state == LS_IDLE || l->state == LS_IDLE_ERROR)) ? 0 : 1;
}

// Visitor that leaves the least loaded line in *slot, which must start as null. The strict
// comparison keeps the earlier line on a tie: counts 2, 1, 1 leave the second line.
extern "C" int line_search_min_pending(void *p, void *slot)
{
    line *l = static_cast<line *>(p);
    line **best = static_cast<line **>(slot);
    if (!l || !best)
        return 0;
    if (!*best || l->pending_calls.count < (*best)->pending_calls.count)
        *best = l;
    return 0;
}

// Looks at the line's current call and not at its pending calls; a null line is no match.
extern "C" int line_search_dialog_uac(void *p, const void *response)
{
    return p ? call_dialog_uac_cmp(static_cast<line *>(p)->current_call, response) : 1;
}

extern "C" int line_search_dialog_uas(void *p, const void *request)
{
    return p ? call_dialog_uas_cmp(static_cast<line *>(p)->current_call, request) : 1;
}

// Compares the transaction by pointer. A null trans is refused first, since it would otherwise
// equal the empty slot of a call that has no transaction.
extern "C" int line_search_trans_cmp(void *p, const void *trans)
{
    line *l = static_cast<line *>(p);
    if (!l || !l->current_call || !trans)
        return 1;
    return call_get_inv_trans(l->current_call) == trans ? 0 : 1;
}

// Takes a call, not a line, so it suits a list of calls.
extern "C" int line_search_replaces(void *c, const void *replaces)
{
    if (!c || !replaces)
        return 1;
    osip_dialog_t *d = call_get_dialog(static_cast<struct call *>(c));
    if (!d || !d->call_id)
        return 1;
    // Compares as many characters as the Call-ID has, because tags follow it in the value: Call-ID
    // abc1 matches "abc1;to-tag=x;from-tag=y" on its first 4. The tags are not compared here.
    return strncmp(d->call_id, static_cast<const char *>(replaces), strlen(d->call_id)) == 0 ? 0 : 1;
}

extern "C" int line_search_notin_dial(void *p, const void *)
{
    line *l = static_cast<line *>(p);
    return (l && l->state != LS_DIAL && l->state != LS_DIALING) ? 0 : 1;
}

// The state handler may end or replace the current call while it runs, so callers must read
// l->current_call again afterwards. The result is 0 whatever the handler did.
extern "C" int line_change_state(line *l, int event)
{
    if (l)
        state_proc_event(line_state_handle, static_cast<uint32_t>(event), &l->state, l);
    return 0;
}

// List visitor: event points to an int that must stay valid for the whole walk; a null event
// changes nothing.
extern "C" int line_change_state_walk(void *p, void *event)
{
    if (event)
        line_change_state(static_cast<line *>(p), *static_cast<int *>(event));
    return 0;
}

// ---------------------------------------------------------------- naming

// The names come from SIP headers and go into words for ata: they are given
// without control characters, and user names also without blanks and quotes
// (an escaped "%0A" in a URI user must not start a second word).
extern "C" const char *call_get_user_name(struct call *c)
{
    // The result lives in a static buffer until the next call of this function. To use the names
    // of two calls together, copy the first one.
    static char buffer[LINE_NAME_BUFFER_SIZE];
    osip_from_t *r = remote_uri_of(c);
    if (!r || !r->url || !r->url->username)
        return "";
    return ui_clean_token(buffer, sizeof buffer, r->url->username);
}

extern "C" const char *call_get_display_name(struct call *c)
{
    static char buffer[LINE_NAME_BUFFER_SIZE];
    buffer[0] = '\0';
    osip_from_t *r = remote_uri_of(c);
    if (!r || !r->displayname)
        return "";
    // The quotes are removed into a separate buffer, and the cleaned text then goes into the
    // static one that is returned.
    char raw[LINE_NAME_BUFFER_SIZE];
    unquote_into(raw, sizeof raw, r->displayname);
    return ui_clean_text(buffer, sizeof buffer, raw);
}

extern "C" const char *line_get_user_name(line *l)
{
    if (!l)
        return "";
    struct call *c = l->current_call;
    if (c && call_get_dialog(c)) {
        // With a dialog, the asserted identity's user comes first, then the Remote-Party-ID name,
        // then the user of the dialog's remote address.
        const char *v = call_get_pai_user(c);
        if (!v)
            v = call_get_rpid_name(c);
        if (!v) {
            osip_from_t *r = remote_uri_of(c);
            v = (r && r->url) ? r->url->username : nullptr;
        }
        static char buffer[LINE_NAME_BUFFER_SIZE];
        return ui_clean_token(buffer, sizeof buffer, v);
    }
    // Before a dialog exists the dialled number stands in. This is the line's own string, not a
    // copy, so it lasts only as long as dial_number does.
    return nz(l->dial_number);
}

// Unlike line_get_user_name this has no fallback to the dialled number: without a call or dialog
// the name is empty. An asserted display name takes precedence over the dialog's.
extern "C" const char *line_get_display_name(line *l)
{
    static char buffer[LINE_NAME_BUFFER_SIZE];
    buffer[0] = '\0';
    if (!l || !l->current_call || !call_get_dialog(l->current_call))
        return "";
    const char *pai = call_get_pai_display(l->current_call);
    if (pai)
        return ui_clean_text(buffer, sizeof buffer, pai);
    osip_from_t *r = remote_uri_of(l->current_call);
    if (!r || !r->displayname)
        return "";
    char raw[LINE_NAME_BUFFER_SIZE];
    unquote_into(raw, sizeof raw, r->displayname);
    return ui_clean_text(buffer, sizeof buffer, raw);
}

extern "C" int get_line_id(line *l)
{
    if (!l)
        return -1;
    // gi_mul_svr takes precedence over gi_mul_num. The two count differently: an account with i_id
    // 3 gives 2, while a contact with id 0 gives 1. -1 means that the line has no such number now.
    if (gi_mul_svr)
        return l->call_alias ? l->call_alias->i_id - 1 : -1;
    if (gi_mul_num) {
        contact *ct = l->current_call ? call_get_contact(l->current_call) : nullptr;
        return ct ? ct->id + 1 : -1;
    }
    return -1;
}

extern "C" int report_used_alias_state(line *l, const char *word, const char *text)
{
    if (!l || !(gi_mul_svr || gi_mul_num))
        return 0;
    char out[512];
    int n = -1;
    alias *a = l->current_call ? call_get_alias(l->current_call) : nullptr;
    contact *ct = l->current_call ? call_get_contact(l->current_call) : nullptr;
    // Takes the account from the current call, where get_line_id reads the line's call_alias. If
    // both modes are set and the call has no account, its contact gives the number; with neither,
    // nothing is sent.
    if (gi_mul_svr && a)
        n = a->i_id - 1;
    else if (gi_mul_num && ct)
        n = ct->id + 1;
    else
        return 0;
    snprintf(out, sizeof out, "LINE%d %s %s", n, nz(word), nz(text));
    line_ui_cmd(l, out);
    return 0;
}

// Writes the record into the shared gs_buffer, overwriting the previous one, and returns its
// length without the terminator; 0 when there is no buffer.
extern "C" int build_cdr_1(line *l, const char *direction, const char *number, const char *name, long start,
                           long duration)
{
    if (!gs_buffer)
        return 0;
    int id = get_line_id(l);
    int n;
    // The id and the number are joined without a blank: id 2 and number 100 give #2100.
    if (id != -1 && (gi_mul_svr || gi_mul_num))
        n = snprintf(gs_buffer, GS_BUFFER_SIZE, "CDR %s #%d%s \"%s\" %ld %ld", nz(direction), id, nz(number), nz(name),
                     start, duration);
    else
        n = snprintf(gs_buffer, GS_BUFFER_SIZE, "CDR %s %s \"%s\" %ld %ld", nz(direction), nz(number), nz(name), start,
                     duration);
    // snprintf returns the length it wanted to write, so a cut record is reported with the length
    // that is really in the buffer.
    return n < GS_BUFFER_SIZE ? n : GS_BUFFER_SIZE - 1;
}

// ---------------------------------------------------------------- pending calls

static void ccp_append(line *l, const char *text)
{
    // Text is added behind what is already there and cut at the end of the buffer; once the buffer
    // is full, further text is dropped.
    size_t used = strnlen(l->ccp_body, sizeof l->ccp_body);
    if (used >= sizeof l->ccp_body - 1)
        return;
    snprintf(l->ccp_body + used, sizeof l->ccp_body - used, "%s", text);
}

// Visitor for klist_do in line_show_pending_call: the call is the list item, and the line receives
// the command.
extern "C" int show_pending_call(void *c, void *p)
{
    struct call *call = static_cast<struct call *>(c);
    line *l = static_cast<line *>(p);
    if (!call || !l)
        return 0;
    const char *word = call_get_pending_kind(call) == 1 ? "INCOMING" : "PENDING";
    alias *a = call_get_alias(call);
    contact *ct = call_get_contact(call);
    char out[512];
    // The account gives the number first, then the contact, with the same offsets as in
    // get_line_id. A peer-to-peer call without an account is shown as LINE1 with a fixed name; a
    // call that fits no case is not shown.
    if (gi_mul_svr && a)
        snprintf(out, sizeof out, "LINE%d %s %s", a->i_id - 1, word, call_get_user_name(call));
    else if (gi_mul_num && ct)
        snprintf(out, sizeof out, "LINE%d %s %s", ct->id + 1, word, call_get_user_name(call));
    else if (gi_p2p && !a)
        snprintf(out, sizeof out, "LINE1 %s P2P", word);
    else
        return 0;
    line_ui_cmd(l, out);
    return 0;
}

extern "C" int line_show_pending_call(line *l)
{
    if (!l)
        return -1;
    if (l->pending_calls.count > 0) {
        // The display is cleared and then rebuilt with one command per waiting call, so calls that
        // have gone since the last time disappear.
        if (gi_pending_lbc) {
            line_ui_cmd(l, "LINEX NOPEND");
            klist_do(&l->pending_calls, l, show_pending_call);
            return 0;
        }
        // In this branch one call is named, the first of the list, however many wait. Any other
        // dialect than the two below gets no command.
        const char *user = call_get_user_name(static_cast<struct call *>(klist_first(&l->pending_calls)));
        char out[512];
        if (gi_old_ui == UI_DIALECT_DEFAULT) {
            snprintf(out, sizeof out, "SCRI %s pending", user);
            line_ui_cmd(l, out);
            line_ui_cmd(l, "LED:ON");
        } else if (gi_old_ui == UI_DIALECT_CCP) {
            snprintf(out, sizeof out, "pending: %s\n", user);
            ccp_append(l, out);
        }
        return 0;
    }
    // With nothing waiting, the same commands are sent without a name to blank the display and put
    // the lamp out.
    if (gi_old_ui == UI_DIALECT_DEFAULT) {
        line_ui_cmd(l, "SCRI");
        line_ui_cmd(l, "LED:OFF");
    } else if (gi_old_ui == UI_DIALECT_CCP) {
        ccp_append(l, "pending: \n");
    }
    if (gi_mul_svr || gi_mul_num)
        line_ui_cmd(l, "LINEX NOPEND");
    return 0;
}

// ---------------------------------------------------------------- sockets

extern "C" int line_unix_addr(const char *path, struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // A path that fills sun_path completely is refused, as its terminator would not fit: with the
    // 108 bytes of Linux, 107 characters pass and 108 fail.
    if (!path || strlen(path) >= sizeof addr->sun_path)
        return -1;
    memcpy(addr->sun_path, path, strlen(path) + 1);
    return 0;
}

// The loop's sockets never block it (ksock_register keeps them so); a
// datagram socket is so from the start, since its greeting leaves at once.
static int loop_socket(int family, int type)
{
    return socket(family, type | SOCK_CLOEXEC | (type == SOCK_DGRAM ? SOCK_NONBLOCK : 0), 0);
}

static int connect_inet(const struct sockaddr_in *addr, int type)
{
    int fd = loop_socket(AF_INET, type);
    if (fd < 0) {
        klog("socket create error:%s", strerror(errno));
        return -1;
    }
    // A stream socket is still blocking here, so the result of the connection is known on return.
    // For a datagram socket this just fixes the peer, which lets later sends go without an
    // address.
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr) < 0) {
        klog("connect error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Binds with only the owner allowed to send to or through the name.
static int bind_private(int fd, const char *path)
{
    struct sockaddr_un a;
    if (line_unix_addr(path, &a) != 0) {
        // Set by hand because callers log strerror(errno) for a failed bind.
        errno = ENAMETOOLONG;
        return -1;
    }
    // A socket file left by an earlier run would make bind fail with "address already in use".
    unlink(path);
    // The mask turns the file's 0777 into 0600 at creation, leaving no moment with wider rights.
    // It holds for the whole process, so it is put back right after the bind.
    mode_t old = umask(0177);
    int r = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    int err = errno;
    umask(old);
    errno = err;
    return r;
}

// The caller owns the descriptor; -1 on failure. An inet socket comes back connected and own_path
// is not used; a Unix socket is bound to own_path but not connected, so senders must name the
// peer.
extern "C" int create_ui_socket(const char *peer, int type, const char *own_path)
{
    struct sockaddr_in in;
    if (is_inet_peer(peer, &in))
        return connect_inet(&in, type);
    int fd = loop_socket(AF_UNIX, type);
    if (fd < 0) {
        klog("socket create error:%s", strerror(errno));
        return -1;
    }
    klog("create socket %d with %s", fd, nz(own_path));
    // Without a bound name the peer would have no address to answer to, so a missing own_path
    // counts as a failure.
    if (!own_path || bind_private(fd, own_path) < 0) {
        klog("socket bind error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

extern "C" int line_connect_ui(line *l)
{
    CHECKPOINT();
    if (!l)
        return -1;
    // Without a peer the line talks over standard input, which gets no greeting.
    if (!l->ui_peer) {
        l->ui_fd = STDIN_FILENO;
    } else {
        int fd = create_ui_socket(l->ui_peer, SOCK_DGRAM, l->ui_path);
        if (fd < 0) {
            klog("socket create error!");
            return -1;
        }
        l->ui_fd = fd;
        const char *greeting = nullptr;
        size_t length = 0;
        if (gi_old_ui == UI_DIALECT_DEFAULT) {
            greeting = UI_GREETING;
            // Leaves out the terminating zero byte, which line_ui_cmd does send with its commands.
            length = sizeof UI_GREETING - 1;
        } else if (gi_old_ui == UI_DIALECT_CCP) {
            greeting = CCP_GREETING;
            length = sizeof CCP_GREETING - 1;
        }
        // Sent straight on the descriptor, as the socket is registered with the loop further down.
        // The result is ignored, so a user interface that is not up yet does not stop the line
        // from starting.
        if (greeting) {
            struct sockaddr_in in;
            struct sockaddr_un un;
            if (is_inet_peer(l->ui_peer, &in))
                (void)send(fd, greeting, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            else if (line_unix_addr(l->ui_peer, &un) == 0)
                (void)sendto(fd, greeting, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&un), sizeof un);
        }
    }
    if (ksock_register(line_socks(l), l->ui_fd, ui_trans_send, ui_trans_recv, ui_trans_error, l) != 0) {
        klog("socket create error!");
        // Standard input was not opened here and is left open.
        if (l->ui_peer)
            close(l->ui_fd);
        l->ui_fd = -1;
        return -1;
    }
    return 0;
}

// Does nothing while the line has no user interface socket. The result is 0 whether or not the
// command could be sent.
extern "C" int line_ui_cmd(line *l, const char *text)
{
    if (!l || !text || l->ui_fd < 0)
        return 0;
    // The terminating zero byte goes out with the text: "SCRI" is sent as 5 bytes.
    int length = static_cast<int>(strlen(text)) + 1;
    struct sockaddr_in in;
    struct sockaddr_un un;
    // A Unix socket is not connected, so the peer's address goes with each command; a connected
    // inet socket and standard input take none.
    if (l->ui_peer && !is_inet_peer(l->ui_peer, &in) && line_unix_addr(l->ui_peer, &un) == 0)
        ksock_sendto(line_socks(l), l->ui_fd, text, length, reinterpret_cast<struct sockaddr *>(&un), sizeof un);
    else
        ksock_sendto(line_socks(l), l->ui_fd, text, length, nullptr, 0);
    return 0;
}

extern "C" int create_mg_socket(const char *address, int type)
{
    // The address is read as the client reads it, so that the liveness
    // connection goes where the client's connections go.
    mg_address gw;
    if (mg_parse_address(address, &gw) != 0)
        return -1;
    if (gw.family == AF_INET)
        return connect_inet(&gw.in, type);
    int fd = loop_socket(AF_UNIX, type);
    if (fd < 0) {
        klog("socket create error:%s", strerror(errno));
        return -1;
    }
    // Every line binds the same client name; each bind removes the name
    // first, which leaves the sockets already connected working.
    if (bind_private(fd, gw_path(GW_PATH_MG_CLI)) < 0) {
        klog("socket bind error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    // Unlike the Unix socket of the user interface, this one is connected, so that the end of the
    // gateway shows up on it.
    struct sockaddr_un a;
    if (line_unix_addr(gw.path, &a) != 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
        klog("connect error:%s (%s)", strerror(errno), gw.path);
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// The liveness connection ended and its descriptor is closed.
void line_mg_down(void *p, int fd)
{
    line *l = static_cast<line *>(p);
    // The descriptors are compared so that a late report about an old connection does not wipe the
    // number of a newer one.
    if (l && l->mg_fd == fd)
        l->mg_fd = -1;
}

int forget_session(void *c, void *)
{
    // -1 marks a call without a gateway session; 0 would not do, as it is a valid slot.
    if (c)
        static_cast<call *>(c)->session_id = -1;
    return 0;
}

int forget_transfer_sessions(void *s, void *)
{
    ct_session *t = static_cast<ct_session *>(s);
    if (t) {
        // Either call of a transfer session may be missing; forget_session skips a null.
        forget_session(t->first_call, nullptr);
        forget_session(t->second_call, nullptr);
    }
    return 0;
}

// A new client numbers its sessions from slot 0 again: a session number
// that a call on the line keeps from an earlier client (or 0 from a call
// made while there was none) would name another call's session there.
void forget_gateway_sessions(line *l)
{
    // Covers the places where the line holds calls: the current call, the waiting ones and the
    // transfer sessions. A new place to keep calls must be added here.
    forget_session(l->current_call, nullptr);
    klist_do(&l->pending_calls, nullptr, forget_session);
    klist_do(&l->ct_sessions, nullptr, forget_transfer_sessions);
}

} // namespace

// Does not connect by itself: it installs the hooks for a restart and a lost connection, then arms
// the timer that does the work. A result of 0 therefore says nothing about the gateway.
extern "C" int line_connect_mg(line *l)
{
    if (!l)
        return 0;
    mg_trans_set_restart(line_connect_mg_timer);
    mg_trans_set_down(line_mg_down);
    ktimer_set(line_timers(l), MG_RESTART_DELAY_MS, line_connect_mg_timer, l);
    return 0;
}

// Each run builds the connection anew: liveness socket, its registration, release of the old
// client, new client, gateway information, codec list. Returns 0 when that is complete or the line
// is null, and 1 when a step failed.
extern "C" int line_connect_mg_timer(void *p)
{
    line *l = static_cast<line *>(p);
    if (!l)
        return 0;
    l->mg_fd = create_mg_socket(l->mg_addr, SOCK_STREAM);
    if (l->mg_fd < 0) {
        klog("mg connect error! (is the media gateway running? --mg names its address)");
        l->mg_fd = -1;
        return 1;
    }
    // Unwatched, the connection's end would never bring a new client.
    if (ksock_register(line_socks(l), l->mg_fd, mg_trans_send, mg_trans_recv, mg_trans_error, l) != 0) {
        klog("mg socket register error!");
        close(l->mg_fd);
        l->mg_fd = -1;
        return 1;
    }
    // The old client is kept until the new liveness connection stands. mg_info is cleared with it,
    // so that nothing reads the old client's information.
    if (l->mgcli) {
        if (l->mgcli->ops && l->mgcli->ops->release)
            l->mgcli->ops->release(l->mgcli);
        l->mgcli = nullptr;
        l->mg_info = nullptr;
    }
    // Done before the new client is made, so that no call keeps a number of the released client
    // even if the creation fails.
    forget_gateway_sessions(l);
    // The order is fixed: the information is asked through the client, and line_media_init builds
    // the codec list from that information.
    l->mgcli = create_mgcli(l->mg_addr);
    if (!l->mgcli) {
        klog("mg client create error!");
    } else if (!(l->mg_info = mg_getinfo(l->mgcli))) {
        klog("get mg info error!");
    } else if (line_media_init(l) < 0) {
        klog("init error!");
    } else {
        return 0;
    }
    // The socket is already registered here, so its entry is set to -1 along with the close; the
    // system may give the same number to another descriptor. A client made above stays in
    // l->mgcli, and the next run releases it.
    ksock *e = ksock_find(line_socks(l), l->mg_fd);
    close(l->mg_fd);
    if (e)
        e->fd = -1;
    l->mg_fd = -1;
    return 1;
}

// ---------------------------------------------------------------- timers

static int raise_on(void *p, int event)
{
    // A null line is harmless, as line_change_state ignores it. The timers below differ in the
    // event they raise; the line's state decides what it means.
    line_change_state(static_cast<line *>(p), event);
    return 0;
}

extern "C" int line_hook_off_timer(void *p)
{
    CHECKPOINT();
    return raise_on(p, LUE_HOOK_OFF);
}

extern "C" int line_hook_on_timer(void *p)
{
    CHECKPOINT();
    return raise_on(p, LUE_HOOK_ON);
}

extern "C" int line_hook_flash_timer(void *p) { return raise_on(p, LUE_HOOK_FLASH); }

extern "C" int line_ct_waiting_timeout(void *p) { return raise_on(p, LNE_CT_WT_TIMEOUT); }

extern "C" int line_call_end_timeout_timer(void *p) { return raise_on(p, LNE_LOCAL_TIMEOUT); }

// Raises the same event as line_call_end_timeout_timer. As timers are named by function and
// argument, a separate function lets this one be set and cancelled by itself.
extern "C" int line_incoming_call_noresponse_timeout(void *p)
{
    klog("incoming call no response!");
    return raise_on(p, LNE_LOCAL_TIMEOUT);
}

extern "C" int line_incoming_call_noanswer_forward(void *p) { return raise_on(p, LNE_NOANSWER_FW); }

extern "C" int lne_caller_drop_call_timer(void *p) { return raise_on(p, LNE_CALLER_DROP); }

extern "C" int lne_call_end_timer(void *p) { return raise_on(p, LNE_CALL_END); }

extern "C" int lne_indication_tone_timer(void *p)
{
    line *l = static_cast<line *>(p);
    // Takes back the other timer that raises LNE_LOCAL_TIMEOUT, so that the line does not get the
    // event a second time from it.
    if (l)
        ktimer_reset(line_timers(l), line_call_end_timeout_timer, l);
    return raise_on(p, LNE_LOCAL_TIMEOUT);
}

extern "C" int line_transfer_ex_timer(void *p) { return raise_on(p, LUE_TRANSFER_EX); }

extern "C" int mode4_lne_retrieve_timer(void *p)
{
    CHECKPOINT();
    return raise_on(p, LNE_RETRIEVE);
}

extern "C" int mode4_lne_held_timer(void *p)
{
    CHECKPOINT();
    return raise_on(p, LNE_HELD_TIMEOUT);
}

// ---------------------------------------------------------------- the phone's table

namespace {

line *create_in(group *g) { return line_create(g); }
alias *call_alias_of(line *l) { return l ? l->call_alias : nullptr; }
mgcli *gateway_of(line *l) { return l ? l->mgcli : nullptr; }
osip_rfc3264 *codecs_of(line *l) { return l ? l->rfc3264 : nullptr; }
int t38_of(line *l) { return l ? l->t38 : 0; }
// Still owned by the line: the pointer is good until drop_caller_name or line_destroy frees the
// string.
const char *caller_name_of(line *l) { return l ? l->rpid : nullptr; }
void drop_caller_name(line *l)
{
    if (!l)
        return;
    free(l->rpid);
    // Cleared so that caller_name_of reports no name afterwards and line_destroy does not free it
    // twice.
    l->rpid = nullptr;
}

} // namespace

// The entries are matched to the fields of phone_line_ops by position. Neighbours such as
// line_connect_ui and line_connect_mg have the same signature, so the compiler would not notice a
// swap; keep the order of the struct.
extern "C" const phone_line_ops line_phone_ops = {
    create_in,
    line_destroy,
    line_set_config,
    line_connect_ui,
    line_connect_mg,
    line_ui_cmd,
    line_change_state,
    line_get_current_call,
    call_alias_of,
    gateway_of,
    codecs_of,
    t38_of,
    caller_name_of,
    drop_caller_name,
    lines_search_line_by_transaction,
    call_invite_transaction_ended,
    call_request_answered,
    line_register_state,
    line_call_by_dialog_uas,
    line_process_ack,
    call_late_answer,
    call_refer_unanswered,
    line_ack_missing,
};
