// sipagent's end of the UI protocol: the receive, send and error handlers of
// a line's UI socket, the table of received words, and the CCP/1.0 builders.
#include "uitrans.h"

#include <ctype.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "gw_escape.h"
#include "alias.h"
#include "line.h"
#include "log.h"
#include "options.h"

// ---------------------------------------------------------------- CCP/1.0

extern "C" int build_ccp_message(char *buffer, const char *name, const char *body)
{
    if (!buffer)
        return -1;
    // The closing '\n' follows the body's own, so a body ending in a line end leaves a blank line
    // as the end of the message: "STATE" with "a: b\n" gives "STATE CCP/1.0\na: b\n\n". A result
    // of CCP_MESSAGE_SIZE or more means that the text was cut, so it must not be used unchecked as
    // a length to send.
    return snprintf(buffer, CCP_MESSAGE_SIZE, "%s CCP/1.0\n%s\n", name ? name : "", body ? body : "");
}

// The state line and the body are first joined in a local text, which then becomes the body of a
// STATE message; a null state name is sent as UNKNOWN.
extern "C" int build_state_message(char *buffer, const char *state_name, const char *body)
{
    char text[CCP_MESSAGE_SIZE];
    snprintf(text, sizeof text, "phone-state: %s\n%s\n", state_name ? state_name : "UNKNOWN", body ? body : "");
    return build_ccp_message(buffer, "STATE", text);
}

extern "C" int build_cdr(char *buffer, const char *direction, const char *number, const char *name, long start,
                         long duration)
{
    char text[CCP_INFO_BODY_SIZE];
    snprintf(text, sizeof text, "info-type: CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %ld\nduration: %ld\n",
             direction ? direction : "", number ? number : "", name ? name : "", start, duration);
    return build_ccp_message(buffer, "INFO", text);
}

extern "C" int build_register_state(char *buffer, const char *state)
{
    char text[CCP_INFO_BODY_SIZE];
    snprintf(text, sizeof text, "info-type: REGISTER\nstate: %s\n", state ? state : "");
    return build_ccp_message(buffer, "INFO", text);
}

// ---------------------------------------------------------------- SIP texts in words

namespace {

// Copies the characters that keep accepts until out is full, with one place held back for the NUL:
// size 4 and "12-345" under the number filter give "123". Dropped characters take no room. With
// size 0 nothing is written, not even the NUL.
template <typename Keep> char *clean_into(char *out, size_t size, const char *text, Keep keep)
{
    if (!out || size == 0)
        return out;
    size_t n = 0;
    for (const char *s = text ? text : ""; *s && n + 1 < size; ++s)
        if (keep(static_cast<unsigned char>(*s)))
            out[n++] = *s;
    out[n] = '\0';
    return out;
}

// Bytes from 0x80 up pass, so UTF-8 names stay whole. They arrive as unsigned char, since a
// negative char would fail the test here and is not allowed in isdigit.
bool printable(unsigned char c) { return c >= 0x20 && c != 0x7f; }

} // namespace

extern "C" char *ui_clean_text(char *out, size_t size, const char *text)
{
    return clean_into(out, size, text, printable);
}

extern "C" char *ui_clean_token(char *out, size_t size, const char *text)
{
    return clean_into(out, size, text, [](unsigned char c) { return printable(c) && c != ' ' && c != '"'; });
}

extern "C" char *ui_clean_number(char *out, size_t size, const char *text)
{
    return clean_into(out, size, text, [](unsigned char c) { return isdigit(c) || c == '*' || c == '#' || c == '+'; });
}

// ---------------------------------------------------------------- words

namespace {

// A line without a UI peer talks over standard input and output; receive, send and error handlers
// all branch on this.
bool console_line(const line *l) { return !l->ui_peer; }

// Words whose text must stay out of the log: SMS texts and DTMF keys (a
// caller's password may be among them).
bool private_word(const char *text) { return strncmp(text, "MSG", 3) == 0 || strncmp(text, "DTMF", 4) == 0; }

// The text from position n on, or "" when the text is shorter.
const char *from(const char *text, size_t n) { return strnlen(text, n) >= n ? text + n : ""; }

// The state goes in by address, so the engine can move the line on in place. The handler runs
// inside this call: whatever it needs from the word must be stored in the line first.
void raise(line *l, uint32_t event) { state_proc_event(line_state_handle, event, &l->state, l); }

// A copy of the text less its last character; "" for an empty text.
char *copy_less_last(const char *text)
{
    // The last character is normally the line end, by now turned into a blank, but it is cut
    // whatever it is: "Bob " gives "Bob", and "Bob" would give "Bo".
    size_t n = strlen(text);
    if (n > 0)
        --n;
    char *out = static_cast<char *>(malloc(n + 1));
    if (out) {
        memcpy(out, text, n);
        out[n] = '\0';
    }
    return out;
}

// Finds which of the digits 1 to 4 follows base; length counts base and digit together. "hf2" with
// length 3 gives 2, while "hf" alone or "hf7" gives 0. Text after the digit is not looked at.
int digit_of(const char *text, const char *base, size_t length)
{
    char word[16];
    for (int d = 1; d <= 4; ++d) {
        snprintf(word, sizeof word, "%s%d", base, d);
        if (strncmp(text, word, length) == 0)
            return d;
    }
    return 0;
}

void on_hf(line *l, const char *text)
{
    l->pending_index = digit_of(text, "hf", 3);
    raise(l, LUE_HOOK_FLASH);
}

void on_retrieve(line *l, const char *text)
{
    // The table compares only the nine characters of ":retrieve", so the word arrives here with or
    // without a digit; without one the index is 0.
    l->pending_index = digit_of(text, ":retrieve", 10);
    raise(l, LUE_RETRIEVE);
}

void on_ced(line *l, const char *)
{
    if (l->t38)
        raise(l, LUE_T38);
}

// Position 9 skips the word and one separator: "DISPATCH 3" hands on "3", and a bare "DISPATCH"
// hands on "".
void on_dispatch(line *l, const char *text) { process_dispatch(l, from(text, 9)); }

void on_msg(line *l, const char *text)
{
    // The text usually lies in the shared gs_buffer; the copy stays intact if that buffer is
    // filled again during the call.
    std::string copy(from(text, 4));
    alias_message(l, copy.c_str());
}

void on_ntf(line *l, const char *text)
{
    std::string copy(from(text, 4));
    alias_notify(l, copy.c_str());
}

void on_rpid(line *l, const char *text)
{
    // The old name goes first, so an RPID word without a name clears it. A new name belongs to the
    // line, which frees it at the next RPID.
    free(l->rpid);
    l->rpid = nullptr;
    // A caller name that is empty once the line end is gone sets nothing.
    char *v = copy_less_last(from(text, 5));
    if (v && *v)
        l->rpid = v;
    else
        free(v);
}

// The third character decides: "HWF" reports a failure, anything else after "HW" counts as
// success. Testing the first two characters before it keeps the read inside the string.
void on_hw(line *l, const char *text) { raise(l, text[0] && text[1] && text[2] == 'F' ? LUE_HW_FAIL : LUE_HW_OK); }

void on_pnum(line *, const char *text)
{
    char *digits = copy_less_last(from(text, 5));
    if (!digits)
        return;
    // The old digits are released only once the copy exists, so they survive a lack of memory. An
    // empty number is stored as "", unlike an empty caller name.
    free(gs_dial_digits);
    gs_dial_digits = digits;
}

// One row of the word table. Matching is by prefix: only the first compared characters count, so
// "hd" also takes "hd " with its converted line end. A new word that begins with an existing one
// must stand before it.
struct ui_word {
    const char *word;
    size_t compared;
    int event; // raised when action is null; -1: nothing
    void (*action)(line *, const char *);
};

// In matching order; the first word that matches decides.
const ui_word kWords[] = {
    {"hd", 2, LUE_HOOK_ON, nullptr},
    {"hu", 2, LUE_HOOK_OFF, nullptr},
    {"hf", 2, -1, on_hf},
    {"ssack", 5, -1, nullptr},
    {":hold", 5, LUE_HOLD, nullptr},
    {":transfer", 9, LUE_TRANSFER, nullptr},
    {":conf", 5, LUE_CONF, nullptr},
    {":logout", 7, LUE_LOGOUT, nullptr},
    {":login", 6, LUE_LOGIN, nullptr},
    {":btransfer", 10, LUE_BLIND_TRANSFER, nullptr},
    {":retrieve", 9, -1, on_retrieve},
    {"ced", 3, -1, on_ced},
    {"DISPATCH", 8, -1, on_dispatch},
    {"MSG", 3, -1, on_msg},
    {"NTF", 3, -1, on_ntf},
    {"DND", 3, LUE_DND, nullptr},
    {"RPID", 4, -1, on_rpid},
    {"HW", 2, -1, on_hw},
    {"mdebug", 6, -1, nullptr},
    {"PNUM", 4, -1, on_pnum},
};

} // namespace

extern "C" int process_dispatch(line *l, const char *text)
{
    if (!l || !text || !gi_dispatch)
        return 0;
    // The position is the number in the word less one, so the order here is part of the protocol:
    // "3" raises LUE_DISPATCHING_KEEP_WAIT.
    static const uint32_t events[] = {LUE_DISPATCHING_KEEP_HOLD, LUE_DISPATCHING_KEEP_REJECT, LUE_DISPATCHING_KEEP_WAIT,
                                      LUE_DISPATCHING_DROP_ANSWER, LUE_DISPATCHING_HOLD_ANSWER};
    // Text that is no number gives 0 and falls outside the range, so it raises nothing; a trailing
    // blank does no harm.
    long v = strtol(text, nullptr, 10);
    if (v >= 1 && v <= 5)
        raise(l, events[v - 1]);
    return 0;
}

extern "C" int ui_trans_process(line *l, char *text)
{
    if (!l || !text)
        return 0;
    // An SMS text may span several lines, so its line ends are kept. In other words they become
    // blanks, in the caller's buffer itself.
    if (strncmp(text, "MSG", 3) != 0) {
        for (char *p = text; *p; ++p) {
            if (*p == '\n') {
                klog("remove '\\n' at %d", static_cast<int>(p - text));
                *p = ' ';
            }
        }
    }
    if (private_word(text))
        klog("receive ui: %.3s (%d bytes)", text, static_cast<int>(strlen(text)));
    else
        klog("receive ui: %s", text);
    // A match ends the search even when its row does nothing, as with "ssack" and "mdebug";
    // otherwise such words would be taken for dialled input below.
    for (const ui_word &w : kWords) {
        if (strncmp(text, w.word, w.compared) != 0)
            continue;
        if (w.action)
            w.action(l, text);
        else if (w.event >= 0)
            raise(l, static_cast<uint32_t>(w.event));
        return 0;
    }
    if (!*text)
        return 0;
    // Text that matches no word is what the user keyed. The line owns the copy, and handlers such
    // as on_ct_dial_lue_input read it from there, so it has to be in place before the event.
    // Without memory no event is raised.
    free(l->ui_input);
    l->ui_input = strdup(text);
    if (l->ui_input)
        raise(l, LUE_INPUT);
    return 0;
}

// ---------------------------------------------------------------- handlers

namespace {

void log_received(int n, int fd, const char *sender, const char *text)
{
    if (private_word(text))
        klog("receive %d bytes from UI socket=%d addr=%s: %.3s", n, fd, sender, text);
    else
        klog("receive %d bytes from UI socket=%d addr=%s: %s", n, fd, sender, text);
}

// The part of a console line read so far without its end.
std::string g_console_pending;

// One line of standard input (with its '\n', or the last one without) as a
// word; gs_buffer holds it while the word is taken.
void console_word(line *l, int fd, const std::string &text)
{
    memset(gs_buffer, 0, GS_BUFFER_SIZE);
    memcpy(gs_buffer, text.data(), text.size());
    log_received(static_cast<int>(text.size()), fd, "", gs_buffer);
    ui_trans_process(l, gs_buffer);
}

// Console mode: every line of a read is a word; at the end of the input (or
// an error) standard input leaves the loop, which would otherwise find it
// readable on every pass.
int console_recv(ksock *entry, line *l)
{
    const size_t room = GS_BUFFER_SIZE - 1;
    std::string chunk(room, '\0');
    ssize_t n = read(entry->fd, &chunk[0], room);
    // Nothing to read yet is no error: the entry keeps its descriptor and the pending text waits
    // for the next read.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    const int fd = entry->fd;
    if (n <= 0) {
        if (n < 0)
            klog("receive error:%s", strerror(errno));
        klog("end of standard input: the console takes no more words");
        // The input may end without a '\n'; what is left is still taken as a word before the
        // descriptor is given up.
        if (!g_console_pending.empty())
            console_word(l, fd, g_console_pending);
        g_console_pending.clear();
        entry->fd = -1; // removed by the loop; standard input stays open
        l->ui_fd = -1;
        return n < 0 ? -1 : 0;
    }
    // A read can stop in the middle of a line. After "hd\nh" the word "hd\n" is taken and "h"
    // stays; "u\n" in the next read completes "hu\n".
    g_console_pending.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
        size_t lf = g_console_pending.find('\n', start);
        // A line longer than a word can be is taken in pieces.
        if (lf == std::string::npos && g_console_pending.size() - start >= room)
            lf = start + room - 1;
        if (lf == std::string::npos)
            break;
        console_word(l, fd, g_console_pending.substr(start, lf + 1 - start));
        start = lf + 1;
    }
    g_console_pending.erase(0, start);
    return 0;
}

} // namespace

extern "C" int ui_trans_recv(ksock *entry)
{
    line *l = entry ? static_cast<line *>(entry->context) : nullptr;
    if (!l || !gs_buffer)
        return -1;
    if (console_line(l))
        return console_recv(entry, l);
    memset(gs_buffer, 0, GS_BUFFER_SIZE);
    const int room = GS_BUFFER_SIZE - 1; // a terminating NUL always fits
    // One byte more than sun_path, because a socket path may fill that field with no NUL of its
    // own.
    char sender[sizeof(((struct sockaddr_un *)nullptr)->sun_path) + 1] = "";
    struct sockaddr_storage from_addr;
    socklen_t from_len = sizeof from_addr;
    memset(&from_addr, 0, sizeof from_addr);
    ssize_t n = recvfrom(entry->fd, gs_buffer, room, 0, reinterpret_cast<struct sockaddr *>(&from_addr), &from_len);
    // Kept at once, since later calls such as klog may change errno.
    const int err = errno;
    if (n < 0) {
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        klog("receive error:%s", strerror(err));
        return -1;
    }
    if (from_addr.ss_family == AF_UNIX) {
        const struct sockaddr_un *un = reinterpret_cast<const struct sockaddr_un *>(&from_addr);
        // Only the bytes after the family field belong to the path. An unnamed sender has none,
        // which leaves sender as "".
        size_t path_len =
            from_len > offsetof(struct sockaddr_un, sun_path) ? from_len - offsetof(struct sockaddr_un, sun_path) : 0;
        if (path_len > sizeof un->sun_path)
            path_len = sizeof un->sun_path;
        memcpy(sender, un->sun_path, path_len);
        sender[path_len] = '\0';
    }
    struct sockaddr_in in;
    // A peer that does not parse as an internet address is taken as a socket path, and the
    // datagram must then come from exactly that path. A dropped datagram is no error for the loop.
    bool path_peer = parse_sockaddr_in(l->ui_peer, &in) != 0;
    if (path_peer && (from_addr.ss_family != AF_UNIX || strcmp(sender, l->ui_peer) != 0)) {
        klog("drop %d bytes from a foreign sender on UI socket=%d", static_cast<int>(n), entry->fd);
        return 0;
    }
    // At most room bytes were read, so this index is at worst the last of the buffer.
    gs_buffer[n] = '\0';
    log_received(static_cast<int>(n), entry->fd, sender, gs_buffer);
    return ui_trans_process(l, gs_buffer);
}

extern "C" int ui_trans_send(ksock *entry)
{
    if (!entry)
        return -1;
    // The buffer is only looked at here and stays queued until it has been written.
    send_buf *b = static_cast<send_buf *>(klist_first(&entry->send_queue));
    if (!b)
        return 0;
    line *l = static_cast<line *>(entry->context);
    if (l && console_line(l)) {
        std::string text(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->length));
        // The NUL that ends a word becomes a line end, so each word shows on a line of its own.
        for (char &c : text)
            if (c == '\0')
                c = '\n';
        // The words carry callers' names and numbers from SIP.
        fprintf(stdout, "\033[1;36m%s\033[m", gw_escaped(text, GW_ESCAPE_KEEP_LINES).c_str());
        // Output to a pipe is buffered in blocks; without the flush a word could stay unseen until
        // much later.
        fflush(stdout);
        klist_pop(&entry->send_queue);
        send_buf_destroy(b);
        return 0;
    }
    char addr[sizeof(((struct sockaddr_un *)nullptr)->sun_path) + 1] = "connected peer";
    if (b->addr && b->addr->sa_family == AF_UNIX) {
        const struct sockaddr_un *un = reinterpret_cast<const struct sockaddr_un *>(b->addr);
        // The precision bounds the copy, as sun_path need not end in a NUL.
        snprintf(addr, sizeof addr, "%.*s", static_cast<int>(sizeof un->sun_path), un->sun_path);
    }
    const char *text = reinterpret_cast<const char *>(b->data);
    // The data may be printed or compared as a string only if a NUL lies within its length. The
    // test below therefore asks for this before private_word; without a NUL just the byte count is
    // logged.
    bool terminated = b->length > 0 && memchr(b->data, '\0', static_cast<size_t>(b->length));
    if (!terminated || private_word(text)) {
        klog("send msg:(%d bytes) to ui socket=%d addr:%s", b->length, entry->fd, addr);
    } else if (gi_old_ui == UI_DIALECT_CCP) {
        klog("send msg to ui socket=%d addr:%s\n%s\n", entry->fd, addr, text);
    } else {
        klog("send msg:%s to ui socket=%d addr:%s", text, entry->fd, addr);
    }
    return ksock_send_one(entry);
}

extern "C" int ui_trans_error(ksock *entry)
{
    // A pipe or terminal on standard input hangs up instead of turning
    // readable: its end of input is read here.
    line *l = entry ? static_cast<line *>(entry->context) : nullptr;
    // The end of input sets the descriptor to -1, so the check keeps a later report from reading
    // again. Errors on a line with a peer are passed over with 0.
    if (l && console_line(l) && entry->fd >= 0 && gs_buffer)
        return console_recv(entry, l);
    return 0;
}
