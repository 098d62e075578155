/*
 * Moves text commands between the telephone lines, their local peers and the GSM module. Text from
 * a channel's UI socket or its own FIFO ends in process_ipp_info, which raises channel events or
 * handles login, digits, dial numbers and messages itself. The shared FIFO feeds process_ipin_info
 * instead, which acts on the lines as a group or on the module. Replies leave through unix_write,
 * which needs the record that callback_create stores in the channel; a failed send there logs the
 * line out.
 */
#include "uilink.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auto_reload.h"
#include "coordinator.h"
#include "dial_plan.h"
#include "fxo.h"
#include "gpio.h"
#include "gsm.h"
#include "gw_paths.h"
#include "syscfg.h"
#include "utils.h"

// Each row holds a prefix, the number of characters compared and the event raised.
// process_ipp_info takes the first match, case-sensitively, and passes on what follows the prefix:
// "ci 123" raises IPPINFO_CI with " 123", space included. The null prefix ends the scan, so it
// must stay last.
const ipp_command COMMAND[] = {
    {"dl", 2, "IPPINFO_DL_TONE"},
    {"wt", 2, "IPPINFO_WT_TONE"},
    {"bz", 2, "IPPINFO_BZ_TONE"},
    {"rg", 2, "IPPINFO_RG"},
    {"ss", 2, "IPPINFO_SS"},
    {"hd", 2, "IPPINFO_HD"},
    {"hu", 2, "IPPINFO_HU"},
    {"ci", 2, "IPPINFO_CI"},
    {"fw", 2, "GateWayFW"},
    {"SCRI", 4, "IPPINFO_SCRI"},
    {"callstate", 9, "IPPINFO_CSTATE"},
    {"idle", 4, "IPPINFO_IDLE"},
    {"FAIL", 4, "IPPINFO_RSIP"},
    {"music", 5, "IPPINFO_MUSIC"},
    {"CONNECTED", 9, "IPPINFO_CNT"},
    {"dial", 4, "IPPINFO_DIAL"},
    {nullptr, 0, nullptr},
};

namespace {

// Counts the repeats after the first try, so a socket call is made at most 6 times.
constexpr int kRetries = 5;

int fill_unix_addr(sockaddr_un *sa, const char *path)
{
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since strcpy also writes the terminator.
    if (!path || strlen(path) >= sizeof(sa->sun_path))
        return -1;
    strcpy(sa->sun_path, path);
    return 0;
}

} // namespace

// ---- UI socket ----------------------------------------------------------

int unix_datagram_sock_create(int sock, const char *path)
{
    sockaddr_un sa;
    if (fill_unix_addr(&sa, path) < 0)
        return -1;
    bool created = false;
    if (sock == -1) {
        sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sock < 0)
            return -1;
        created = true;
    }
    // A socket file left from an earlier run would make bind fail with "address in use".
    unlink(path);
    // Only this user may talk to the line: the mode of the bound file comes
    // from the socket's own mode.
    fchmod(sock, 0600);
    if (bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof(sockaddr_un)) < 0 || chmod(path, 0600) < 0) {
        // A socket passed in by the caller stays open on failure; only one made here is closed.
        if (created)
            close(sock);
        return -1;
    }
    return sock;
}

int ipp_callback_init(ipp_callback *record, const char *path)
{
    int sock = unix_datagram_sock_create(-1, path);
    if (sock < 0) {
        ATA_FAILED();
        return -1;
    }
    record->sock = sock;
    return 0;
}

// Derives the peer's path from the line number. This fixed address is both the target of
// unix_write and the only sender that ipp_info_callback accepts.
int set_default_path(ipp_callback *record, int line)
{
    char path[128];
    if (gw_pathf(path, sizeof(path), GW_PATH_UI_CLI_FMT, line) < 0 || fill_unix_addr(&record->peer, path) < 0)
        return -1;
    record->peer_len = sizeof(sockaddr_un);
    return 0;
}

ipp_callback *callback_create(fxo_channel *channel, const char *path)
{
    auto *rec = static_cast<ipp_callback *>(calloc(1, sizeof(ipp_callback)));
    if (!rec)
        return nullptr;
    // calloc left 0 here, which is a valid descriptor; -1 marks that there is no socket yet.
    rec->sock = -1;
    if (ipp_callback_init(rec, path) < 0) {
        free(rec);
        return nullptr;
    }
    rec->channel = channel;
    // The socket is already bound by now, so undoing it takes both the close and the removal of
    // its file.
    if (set_default_path(rec, channel->line) < 0) {
        ATA_FAILED();
        close(rec->sock);
        unlink(path);
        free(rec);
        return nullptr;
    }
    // The record is the callback's context, so it must live as long as this registration.
    register_sock(rec->sock, 1, rec, ipp_info_callback);
    channel->ui = rec;
    return rec;
}

// Copies the data into a local buffer and hands over each non-empty line, terminated and without
// its newline. The text is valid only during the handler's call, which may modify it. A last piece
// without a newline is delivered as well: "a\n\nb" gives "a" and "b".
void split_lines(const char *data, size_t length, void (*handler)(void *context, char *line), void *context)
{
    char line[IPP_MAX_LINE + 1];
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        char c = data[i];
        if (c == '\n') {
            line[n] = '\0';
            if (n > 0)
                handler(context, line);
            n = 0;
            continue;
        }
        line[n++] = c;
        // The reset keeps n below IPP_MAX_LINE, so there is room for the next character and the
        // terminator.
        if (n >= IPP_MAX_LINE) {
            ATA_FAILED();
            n = 0;
        }
    }
    line[n] = '\0';
    if (n > 0)
        handler(context, line);
}

namespace {

void ipp_line(void *context, char *line)
{
    process_ipp_info(static_cast<fxo_channel *>(context), line);
}

} // namespace

int ipp_info_callback(void *context, int events, int fd)
{
    auto *rec = static_cast<ipp_callback *>(context);
    if (!(events & 1))
        return 0;
    char buf[IPP_MAX_DATAGRAM + 1];
    // The buffer has one byte more than is ever received, so the zero fill keeps the text
    // terminated when it is passed on whole.
    memset(buf, 0, sizeof(buf));
    sockaddr_un from;
    ssize_t n = -1;
    for (int attempt = 0; attempt <= kRetries; attempt++) {
        socklen_t fromlen = sizeof(from);
        memset(&from, 0, sizeof(from));
        n = recvfrom(fd, buf, IPP_MAX_DATAGRAM, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n >= 0) {
            // Only the line's own peer speaks for the line.
            if (fromlen <= offsetof(sockaddr_un, sun_path) || from.sun_family != AF_UNIX ||
                strncmp(from.sun_path, rec->peer.sun_path, sizeof(from.sun_path)) != 0) {
                ATA_CHECKPOINT();
                return 0;
            }
            break;
        }
        // Only EAGAIN is worth another try; any other error ends the loop and is logged below.
        if (errno != EAGAIN)
            break;
    }
    if (n < 0) {
        ATA_SYSERR();
        return 0;
    }
    // A message holds its header and its text on separate lines, so it must stay in one piece;
    // split_lines would part the number from the text.
    if (n >= 3 && strncmp(buf, "MSG", 3) == 0)
        process_ipp_info(rec->channel, buf);
    else
        split_lines(buf, (size_t)n, ipp_line, rec->channel);
    return 0;
}

// ---- Lines from sipagent ------------------------------------------------

namespace {

int valid_dtmf_key(char c)
{
    return isdigit((unsigned char)c) || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

// Skips two fields after "MSG" to reach the number, then takes what follows the newline as the
// text: "MSG 1 2 5551234\nHello" sends "Hello" to 5551234. It cuts the line in place, and drops
// the message without an error when the mode is not RELAY, a field is missing or the number is
// unusable.
void sms_out(char *line)
{
    const char *mode = getsyscfg("SMS_MODE");
    if (!mode || strcmp(mode, "RELAY") != 0 || line[3] != ' ')
        return;
    char *p = strchr(line + 4, ' ');
    if (!p)
        return;
    p = strchr(p + 1, ' ');
    if (!p)
        return;
    char *number = p + 1;
    char *nl = strchr(number, '\n');
    if (!nl)
        return;
    *nl = '\0';
    size_t len = strlen(number);
    // A sender that ends lines with CR LF leaves a CR, which would fail the dial-character check.
    if (len > 0 && number[len - 1] == '\r')
        number[--len] = '\0';
    if (len == 0 || !is_dial_text(number))
        return;
    send_sms(number, nl + 1, 1);
}

} // namespace

// Tries the event table first, then the words that need work of their own. The line is modified
// and its parts are passed on by pointer, so it must be writable. Unknown lines are ignored with
// 0.
int process_ipp_info(fxo_channel *ch, char *line)
{
    if (!ch || !line)
        return -1;
    line = chop(line);
    // In the password state a key is logged without its value, or the log would spell out the
    // password.
    if (strncmp(line, "MSG", 3) == 0)
        ATA_TRACE("channel %d: MSG", ch->line); // never the text of a message
    else if (strncmp(line, "DTMF", 4) == 0 && fxo_in_password_state(ch))
        ATA_TRACE("channel %d: DTMF", ch->line);
    else
        ATA_TRACE("channel %d: %s", ch->line, line);

    for (const ipp_command *c = COMMAND; c->prefix; c++) {
        if (strncmp(line, c->prefix, (size_t)c->compared) == 0) {
            ata_emit_event(ch, c->event, line + c->compared);
            return 0;
        }
    }
    if (strncmp(line, "SVRD", 4) == 0)
        return handle_SVRD_info(ch);
    if (strncmp(line, "RSIP", 4) == 0)
        return handle_RSIP_info(ch);
    if (strncmp(line, "DTMF", 4) == 0) {
        // The shortest valid form is 6 characters, such as "DTMF 5", with the key at index 5.
        if (strlen(line) < 6 || line[4] != ' ' || !valid_dtmf_key(line[5]))
            return 0;
        char key[2] = {line[5], '\0'};
        // While a password or a SIP number is being entered, keys become channel events; otherwise
        // they are sent into the GSM call as tones.
        if (ch->sip_password || ch->sip_dialing) {
            if (ch->sip_password)
                ch->ignore_dsp_keys = 1;
            dtmf_decode_detect(ch->player.ctl_fd, 0);
            // '*' and '#' sort below '9' in ASCII, so they are tested before the range check. The
            // keys A to D sort above it and raise no event here.
            if (key[0] == '*')
                ata_emit_event(ch, "StarKeyPress", key);
            else if (key[0] == '#')
                ata_emit_event(ch, "PoundKeyPress", key);
            else if (key[0] <= '9')
                ata_emit_event(ch, "DTMFKeyPress", key);
        } else {
            char cmd[16];
            snprintf(cmd, sizeof(cmd), "AT+VTS=%c", key[0]);
            gsm_push_call_cmd(cmd, -1);
        }
        return 0;
    }
    if (strncmp(line, "PDIAL", 5) == 0) {
        // The old number goes first, so a PDIAL with a refused or empty number leaves none stored
        // rather than the previous one.
        free(ch->pdial_number);
        ch->pdial_number = nullptr;
        char text[128];
        // The number starts at index 6, after "PDIAL "; a line of 6 characters or fewer counts as
        // empty text.
        ata_strlcpy(text, strlen(line) > 6 ? line + 6 : "", sizeof(text));
        const char *number = get_pdial_num(ch, text);
        // The number goes into a dial command: dial characters only.
        if (number && *number && is_dial_text(number))
            ch->pdial_number = strdup(number);
        return 0;
    }
    if (strncmp(line, "MSG", 3) == 0) {
        sms_out(line);
        return 0;
    }
    return 0;
}

namespace {

// The line logged in or out: its flag, the watchdog, its stored status and
// its LED. 0.
int set_login(fxo_channel *ch, int login, const char *watchdog, const char *status, void (*show)(led *))
{
    ch->login = login;
    set_watchdog_state(watchdog);
    char key[32];
    snprintf(key, sizeof(key), "STATUS_LINE%d", ch->line);
    setsyscfg(key, status);
    show(ch->line_led);
    return 0;
}

} // namespace

int handle_SVRD_info(fxo_channel *ch) { return set_login(ch, 1, "1000", "LOGIN", led_login); }

int handle_RSIP_info(fxo_channel *ch) { return set_login(ch, 0, "100", "LOGOUT", led_logout); }

// Runs the text through the line's PSTN dial plan and returns a static buffer: it is never null,
// and the next call overwrites it, so the caller must copy it. full_rule serves only as working
// space for the matching and is cleared again afterwards, so that no rule from this lookup stays
// in the channel.
char *get_pdial_num(fxo_channel *ch, char *text)
{
    ch->matched_rule[0] = '\0';
    ch->candidate_rule[0] = '\0';
    ch->full_rule[0] = '\0';
    ch->exact = 0;
    while (*text && isspace((unsigned char)*text))
        text++;
    char plan[128];
    get_pstn_dial_plan(ch->line, plan, sizeof(plan));
    static char number[128];
    ata_strlcpy(number, text, sizeof(number));
    dial_plan_matching(number, sizeof(number), plan, ch->full_rule);
    ch->full_rule[0] = '\0';
    ch->exact = 0;
    return number;
}

// ---- Sending ------------------------------------------------------------

int unix_write(fxo_channel *ch, const char *text, size_t length)
{
    if (!ch || !ch->ui || !text)
        return -1;
    if (strncmp(text, "MSG", 3) == 0) {
        // A relayed message: only its target is logged.
        int head = (int)strcspn(text, "\n");
        ATA_TRACE("channel id=%d login=%d text=%.*s", ch->line, ch->login, head, text);
    } else {
        ATA_TRACE("channel id=%d login=%d text=%.*s", ch->line, ch->login, (int)length, text);
    }
    char buf[IPP_MAX_DATAGRAM + 1];
    // One byte is kept for the newline, so text and newline together never exceed
    // IPP_MAX_DATAGRAM; longer text is cut.
    if (length > IPP_MAX_DATAGRAM - 1)
        length = IPP_MAX_DATAGRAM - 1;
    memcpy(buf, text, length);
    buf[length] = '\n';
    ssize_t n = -1;
    for (int attempt = 0; attempt <= kRetries; attempt++) {
        n = sendto(ch->ui->sock, buf, length + 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&ch->ui->peer), ch->ui->peer_len);
        // EAGAIN means that the peer's queue is full at the moment, so the send is repeated at
        // once, without a pause.
        if (n >= 0 || errno != EAGAIN)
            break;
    }
    if (n >= 0)
        return (int)n;
    ATA_TRACE("sock %d: %m", ch->ui->sock);
    // The processes are signalled only while the line counts as logged in. handle_RSIP_info then
    // clears that flag, so further failed sends do not signal again until the next login.
    if (ch->login)
        killall("mg", SIGTERM);
    handle_RSIP_info(ch);
    return -1;
}

int ipp_send(fxo_channel *ch, const char *text)
{
    return text ? unix_write(ch, text, strlen(text)) : -1;
}

// Walks the process directory and signals the processes of this user whose program name equals
// name exactly. Returns how many signals were sent, which may be 0, or -1 when the directory
// cannot be opened.
int killall(const char *name, int sig)
{
    const char *proc = gw_path(GW_PATH_PROC);
    DIR *d = opendir(proc);
    if (!d) {
        ATA_TRACE("cannot open /proc");
        return -1;
    }
    uid_t me = getuid();
    int count = 0;
    while (dirent *e = readdir(d)) {
        const char *pid = e->d_name;
        if (!isdigit((unsigned char)pid[0]))
            continue;
        char *end = nullptr;
        long value = strtol(pid, &end, 10);
        // The whole entry name must be a number. Zero and below are excluded because kill would
        // take them as process groups.
        if (*end || value <= 0)
            continue;
        char path[512];
        snprintf(path, sizeof(path), "%s/%s", proc, pid);
        struct stat st;
        // Only the processes of our own user.
        if (stat(path, &st) < 0 || st.st_uid != me)
            continue;
        snprintf(path, sizeof(path), "%s/%s/cmdline", proc, pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char cmd[128];
        ssize_t n = read(fd, cmd, sizeof(cmd) - 1);
        close(fd);
        if (n <= 0)
            continue;
        // The arguments in cmdline are separated by null bytes, so the string functions see only
        // the first: "/usr/bin/mg" followed by options compares as "mg".
        cmd[n] = '\0';
        const char *slash = strrchr(cmd, '/');
        const char *base = slash ? slash + 1 : cmd;
        if (strcmp(base, name) == 0 && kill((pid_t)value, sig) == 0)
            count++;
    }
    closedir(d);
    return count;
}

// ---- Command FIFO -------------------------------------------------------

namespace {

int ipin_writer = -1;

void ipin_line(void *, char *line)
{
    process_ipin_info(line);
}

long line_limit(void)
{
    const char *v = getsyscfg("TELPORT");
    return v ? strtol(v, nullptr, 0) : 8;
}

} // namespace

namespace {

// Opens a FIFO for reading and keeps a writing end open, so that the reader
// never sees end of file. Whoever can write here commands the GSM module or
// the line: the FIFO must be ours (or root's) and closed to others.
int open_private_fifo(const char *path, int *writer)
{
    // Non-blocking, because opening a FIFO for reading would otherwise wait for a writer.
    // O_NOFOLLOW refuses a symbolic link at the end of the path.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The checks use the open descriptor, so they describe the very file that will be read.
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & S_IWOTH)) {
        close(fd);
        return -1;
    }
    // This must come after the reading end is open: a non-blocking open for writing fails when the
    // FIFO has no reader.
    int wfd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (wfd < 0) {
        close(fd);
        return -1;
    }
    *writer = wfd;
    return fd;
}

} // namespace

int ipin_callback_init(void)
{
    // Unlike the channels' FIFOs, this one is not created here; it must already exist.
    int fd = open_private_fifo(gw_path(GW_PATH_IPIN), &ipin_writer);
    if (fd < 0)
        return -1;
    register_sock(fd, 1, nullptr, ipin_info_callback);
    return 0;
}

int create_channel_ipin_callback(fxo_channel *channel)
{
    char path[128];
    if (!channel || gw_pathf(path, sizeof(path), GW_PATH_IPIN_LINE_FMT, channel->line) < 0)
        return -1;
    // A FIFO left from an earlier run is reused; its type, owner and mode are checked when it is
    // opened.
    if (mkfifo(path, 0600) < 0 && errno != EEXIST) {
        ATA_SYSERR();
        return -1;
    }
    int writer = -1;
    int fd = open_private_fifo(path, &writer);
    if (fd < 0) {
        ATA_FAILED();
        return -1;
    }
    register_sock(fd, 1, channel, channel_ipin_info_callback);
    return 0;
}

// Feeds the same line handler as the UI socket, so a channel's FIFO accepts the same single-line
// commands, but without a check of the sender.
int channel_ipin_info_callback(void *context, int events, int fd)
{
    if (!(events & 1))
        return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 1) {
        ATA_SYSERR();
        return 0;
    }
    split_lines(buf, (size_t)n, ipp_line, context);
    return 0;
}

int ipin_info_callback(void *context, int events, int fd)
{
    (void)context;
    if (!(events & 1))
        return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 1) {
        ATA_SYSERR();
        return 0;
    }
    split_lines(buf, (size_t)n, ipin_line, nullptr);
    return 0;
}

// Handles one line from the shared FIFO. The link words reach the channels below the TELPORT
// limit, an AT line goes to the module's queue as it stands, and STATE writes the states to the
// trace only. Anything else is ignored with 0.
int process_ipin_info(char *line)
{
    if (!line)
        return -1;
    ATA_TRACE("%s", line);
    if (strncmp(line, "NETDOWN", 7) == 0 || strncmp(line, "UNPLUG", 6) == 0) {
        set_watchdog_state("100");
        long limit = line_limit();
        for (int i = 0; i < MAX_CHANNELS; i++) {
            fxo_channel *ch = get_channel_by_id(i);
            if (!ch || ch->line >= limit)
                continue;
            ata_emit_event(ch, "UNPLUG", nullptr);
            // Done here rather than through handle_RSIP_info because the stored status must read
            // DOWN, not LOGOUT.
            ch->login = 0;
            led_logout(ch->line_led);
            char key[32];
            snprintf(key, sizeof(key), "STATUS_LINE%d", ch->line);
            setsyscfg(key, "DOWN");
        }
    } else if (strncmp(line, "PLUG", 4) == 0) {
        set_watchdog_state("100");
        long limit = line_limit();
        for (int i = 0; i < MAX_CHANNELS; i++) {
            fxo_channel *ch = get_channel_by_id(i);
            // Only the event is raised: the login flag and the stored status are left as they are,
            // and handle_SVRD_info sets them when the login is reported.
            if (ch && ch->line < limit)
                ata_emit_event(ch, "PLUG", nullptr);
        }
    } else if (strncasecmp(line, "AT", 2) == 0) {
        gsm_push_cmd(line, 2000);
    } else if (strcmp(line, "STATE") == 0) {
        fxo_channel *ch = get_channel_by_id(0);
        if (ch)
            ATA_TRACE("ata state=%s", ch->header.state_name ? ch->header.state_name : "");
        ATA_TRACE("gsm state=%s", gsm_state_name());
    }
    return 0;
}
