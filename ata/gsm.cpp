// The GSM module on the serial port: line reader, response lines, the AT
// command queue, the module's states and timers, calls and SMS.
#include "gsm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "ata.h"
#include "gw_clock.h"
#include "gw_paths.h"

gsm_module *gsm = nullptr;
int gsm_login = 0;

namespace {

// Longest response line kept; a longer one keeps what follows its last full
// 255 characters.
constexpr int kMaxLine = 255;
constexpr int kReadChunk = 511;
constexpr int kStatusMs = 5000;
constexpr int kCallInMs = 200;
constexpr int kStatePollMs = 1500;
constexpr int kHeartBeatMs = 1000;
constexpr int kSmsBodyDelay = 3000;
constexpr int kResetRebootMs = 2000;
constexpr int kIdleWatch = 20;  // seconds

int tty_fd = -1;
fxo_channel *tty_channel;  // the channel the port's reader serves
char line_buf[kMaxLine + 1];
int line_len;

int setup_done;           // the post-registration sequence was queued
char *sms_sender;         // sender field of the last +CMT, quotes included
int sms_text_next;        // the next line is an SMS text
std::string sms_text;     // the lines of an SMS text taken so far
constexpr size_t kSmsTextMax = 1024;
int status_turn;          // 0: ask registration next, 1: signal
int dial_refused;         // the last dial number was not a number
void *callin_timer;
// The queue's clock: when the next call command and the next set-up or
// status command may be written, and when the queue timer expires.
int64_t urgent_ready_ms;
int64_t background_ready_ms;
int64_t queue_due_ms;
void *state_poll_timer;
void *heartbeat_timer;
void *reboot_timer;

bool has_prefix(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The text without trailing CR and LF, for values that are stored.
std::string without_line_end(const char *text)
{
    std::string s(text);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

bool dial_chars(const char *text)
{
    return text && *text && is_dial_text(text);
}

void forget_sender()
{
    free(sms_sender);
    sms_sender = nullptr;
}

// The sender without its quotes.
std::string sender_number()
{
    if (!sms_sender)
        return std::string();
    std::string s = without_line_end(sms_sender);
    if (!s.empty() && s.front() == '"')
        s.erase(0, 1);
    if (!s.empty() && s.back() == '"')
        s.pop_back();
    return s;
}

int emit_to_channel(fxo_channel *channel, const char *event)
{
    return channel ? ata_emit_event(channel, event, nullptr) : -1;
}

int write_all(const char *data, size_t len)
{
    if (tty_fd < 0)
        return -1;
    size_t off = 0;
    int again = 0;
    while (off < len) {
        ssize_t n = write(tty_fd, data + off, len - off);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The port's output buffer is full: a short wait lets it drain.
        if (n < 0 && errno == EAGAIN && again++ < 50) {
            usleep(2000);
            continue;
        }
        ATA_SYSERR();
        return -1;
    }
    return (int)off;
}

// An SMS body: written whole and never logged.
int gsm_write_whole(const char *text)
{
    size_t n = strlen(text);
    ATA_TRACE("sms text (%zu bytes)", n);
    std::string out(text, n);
    out += "\r\n";
    return write_all(out.data(), out.size());
}

bool queued(const char *text)
{
    if (!gsm || !gsm->cmd_queue)
        return false;
    for (datalist_node *n = datalist_first(gsm->cmd_queue); n; n = datalist_next(n)) {
        const cmd *c = (const cmd *)datalist_itdata(n);
        if (c && c->text && strcmp(c->text, text) == 0)
            return true;
    }
    return false;
}

// The first queued command of the class, or null.
cmd *first_of(bool urgent)
{
    for (datalist_node *n = datalist_first(gsm->cmd_queue); n; n = datalist_next(n)) {
        cmd *c = (cmd *)datalist_itdata(n);
        if (c && (c->urgent != 0) == urgent)
            return c;
    }
    return nullptr;
}

void arm_queue_at(gsm_module *m, int64_t due)
{
    int64_t now = gw_now_ms();
    if (due < now)
        due = now;
    queue_due_ms = due;
    stop_timer(m->queue_timer);
    set_timer_interval(m->queue_timer, (int)(due - now));
    start_timer(m->queue_timer, 1);
}

// When the queue may write next: a call command once the pause after the
// last write allows it, otherwise a set-up or status command once its own
// pause is over; an empty queue looks again after the default pause.
int64_t next_write_ms()
{
    if (first_of(true))
        return urgent_ready_ms;
    if (first_of(false))
        return background_ready_ms > urgent_ready_ms ? background_ready_ms : urgent_ready_ms;
    return gw_now_ms() + GSM_DEFAULT_DELAY;
}

int push(const char *text, int delay, int whole, int urgent = 0)
{
    if (!text)
        return 0;
    if (!gsm || !gsm->cmd_queue)
        return -1;
    cmd *c = cmd_create(text, delay);
    if (!c) {
        ATA_SYSERR();
        return -1;
    }
    c->whole = whole;
    c->urgent = urgent;
    int at = datalist_size(gsm->cmd_queue);
    if (urgent) {
        // Behind the call commands queued before it, ahead of the rest.
        at = 0;
        for (datalist_node *n = datalist_first(gsm->cmd_queue); n; n = datalist_next(n), at++) {
            const cmd *q = (const cmd *)datalist_itdata(n);
            if (q && !q->urgent)
                break;
        }
    }
    if (datalist_insert(gsm->cmd_queue, at, c) != 0) {
        cmd_destory(c);
        return -1;
    }
    // A call command need not wait for a long pause of the set-up.
    if (urgent && gsm->queue_timer && urgent_ready_ms < queue_due_ms)
        arm_queue_at(gsm, urgent_ready_ms);
    return 0;
}

// Drops the queued commands whose text begins with prefix; SMS bodies are
// texts, not commands, whatever they begin with.
void drop_queued(const char *prefix)
{
    if (!gsm || !gsm->cmd_queue)
        return;
    datalist_node *n = datalist_first(gsm->cmd_queue);
    while (n) {
        cmd *c = (cmd *)datalist_itdata(n);
        n = datalist_next(n);
        if (c && c->text && !c->whole && has_prefix(c->text, prefix)) {
            ATA_TRACE("dropped %s", c->text);
            datalist_remove_data(gsm->cmd_queue, c);
            cmd_destory(c);
        }
    }
}

// A status question is asked once: one already queued answers for both.
int push_status(const char *text, int urgent)
{
    if (queued(text))
        return 0;
    return push(text, GSM_DEFAULT_DELAY, 0, urgent);
}

int gpio_line(const char *key, int def) { return syscfg_int(key, def); }

// ---- Timers ---------------------------------------------------------------

// One command per expiry, the call commands first. Each command's pause
// holds whatever follows it, except that a call command waits at most the
// default pause behind a set-up or status command.
int gsm_send_cmd(void *context)
{
    gsm_module *m = (gsm_module *)context;
    stop_timer(m->queue_timer);
    int64_t now = gw_now_ms();
    cmd *c = first_of(true);
    if (c && now < urgent_ready_ms)
        c = nullptr;
    if (!c && !first_of(true) && now >= background_ready_ms && now >= urgent_ready_ms)
        c = first_of(false);
    if (c) {
        if (c->whole)
            gsm_write_whole(c->text);
        else
            gsm_write(c->text);
        int hold = c->urgent || c->delay < GSM_DEFAULT_DELAY ? c->delay : GSM_DEFAULT_DELAY;
        urgent_ready_ms = now + hold;
        if (now + c->delay > background_ready_ms)
            background_ready_ms = now + c->delay;
        datalist_remove_data(m->cmd_queue, c);
        cmd_destory(c);
    }
    arm_queue_at(m, next_write_ms());
    return 0;
}

// Queues the sequence that sets the module up once it is registered.
void gsm_set_sms_mode()
{
    if (!gsm_login || setup_done)
        return;
    setup_done = 1;
    static const struct {
        const char *text;
        int delay;
    } seq[] = {
        {"AT+CSQ", 10000},     {"AT+CMGF=1", 3000}, {"AT+CNMI=2,2,,1", 2000}, {"AT+CSQ", 1000},
        {"AT%NFI=0,-12,1", 1000}, {"AT+CLIP=1", 1000}, {"AT+CCFC=0,4", 5000},   {"AT+CSQ", 1000},
    };
    for (const auto &s : seq)
        push(s.text, s.delay, 0);
    reset_cli_cf();
}

int get_gsm_info(void *context)
{
    gsm_module *m = (gsm_module *)context;
    gsm_set_sms_mode();
    push_status(status_turn ? "AT+CSQ" : "AT+CREG?", 0);
    status_turn = !status_turn;
    start_timer(m->status_timer, 1);
    return 0;
}

int gsm_state_checking(void *context)
{
    gsm_module *m = (gsm_module *)context;
    if (dial_refused) {
        // Nothing was dialled: end the call as the network would.
        dial_refused = 0;
        stop_timer(state_poll_timer);
        emit_to_channel(m->channel, "GSMDropCall");
        emit_event_to_gsm("GSMOutCall", nullptr);
        return 0;
    }
    push_status("AT+CPAS", 1);
    start_timer(state_poll_timer, 1);
    return 0;
}

int gsm_heart_beat_timer(void *context)
{
    (void)context;
    emit_event_to_gsm("GSMHeartBeat", nullptr);
    start_timer(heartbeat_timer, 1);
    return 0;
}

int gsm_call_in(void *context)
{
    (void)context;
    stop_timer(callin_timer);
    emit_event_to_gsm("GSMInCall", nullptr);
    emit_to_channel(tty_channel, "GSMIncoming");
    return 0;
}

int gsm_reboot_now(void *context)
{
    (void)context;
    stop_timer(reboot_timer);
    dev_reboot();
    return 0;
}

// Reports of the status line on the GPIO device: each one is a heartbeat.
int gsm_gpio_callback(void *context, int events, int fd)
{
    (void)context;
    if (!(events & 1))
        return 0;
    char report[4];
    ssize_t n = read(fd, report, sizeof report);
    if (n <= 0) {
        ATA_SYSERR();
        return 0;
    }
    emit_event_to_gsm("GSMHeartBeat", nullptr);
    return 0;
}

// ---- Module states --------------------------------------------------------

void enter_idle(gsm_module *m)
{
    _ata_load_state(m, "GSM IDLE STATE", gsm_idle_state, kIdleWatch, 0, nullptr);
}

void enter_incall(gsm_module *m)
{
    _ata_load_state(m, "GSM IN CALL STATE", gsm_incall_state, -1, 0, nullptr);
}

int gsm_get_model(void *object, const char *, void *argument)
{
    const char *line = (const char *)argument;
    if (!line)
        return -1;
    setsyscfg("GSM_MODEL", without_line_end(line).c_str());
    if (strncmp(line, "GTM900", 6) == 0)
        enter_idle((gsm_module *)object);
    return 0;
}

int gsm_power_h(void *object, const char *, void *)
{
    int pw = gpio_line("GSM_PW", 5);
    ATA_TRACE("power h");
    ATA_TRACE("GSM_PW=%d", pw);
    write_gpio(pw, 1);
    setup_done = 0;
    gsm_login = 0;
    _ata_load_state(object, "GSM INIT STATE", gsm_init_state, 2, 0, "GSMPWL");
    return 0;
}

int gsm_power_l(void *object, const char *, void *)
{
    write_gpio(gpio_line("GSM_PW", 5), 0);
    enter_idle((gsm_module *)object);
    return 0;
}

int gsm_module_disconnect(void *object, const char *, void *)
{
    setsyscfg("GSM_STATUS", "LOGOUT");
    gsm_login = 0;
    setup_done = 0;
    _ata_load_state(object, "GSM INIT STATE", gsm_init_state, 1, 0, "GSMPWH");
    return 0;
}

int gsm_heart_beat(void *object, const char *, void *)
{
    const char *model = getsyscfg("GSM_MODEL");
    // One question at a time: a silent module must not grow the queue.
    if ((!model || !*model) && !queued("AT+CGMM"))
        push("AT+CGMM", GSM_DEFAULT_DELAY, 0);
    enter_idle((gsm_module *)object);
    return 0;
}

int gsm_in_call(void *object, const char *, void *)
{
    _ata_load_state(object, "GSM PRE IN CALL STATE", gsm_pre_incall_state, -1, 0, nullptr);
    return 0;
}

int gsm_dial_out(void *object, const char *, void *argument)
{
    const char *number = (const char *)argument;
    start_timer(state_poll_timer, 1);
    // The number is written into the command line: only dial characters.
    if (dial_chars(number) && strlen(number) <= 127) {
        char buf[160];
        snprintf(buf, sizeof buf, "ATD%s;", number);
        push(buf, GSM_DEFAULT_DELAY, 0, 1);
    } else {
        ATA_LOG(2, "FAILED");
        ATA_TRACE("dial refused: not a number");
        dial_refused = 1;
    }
    enter_incall((gsm_module *)object);
    return 0;
}

int gsm_answer(void *object, const char *, void *)
{
    start_timer(state_poll_timer, 1);
    push("ATA", GSM_DEFAULT_DELAY, 0, 1);
    enter_incall((gsm_module *)object);
    return 0;
}

// A call that ended must not be answered or dialled afterwards by a
// command still waiting in the queue.
void drop_call_commands()
{
    drop_queued("ATA");
    drop_queued("ATD");
}

int gsm_out_call(void *object, const char *, void *)
{
    stop_timer(state_poll_timer);
    drop_call_commands();
    enter_idle((gsm_module *)object);
    return 0;
}

int gsm_drop_call(void *object, const char *, void *)
{
    stop_timer(state_poll_timer);
    dial_refused = 0;
    drop_call_commands();
    push("ATH", GSM_DEFAULT_DELAY, 0, 1);
    enter_idle((gsm_module *)object);
    return 0;
}

int gsm_in_calling(void *object, const char *, void *)
{
    enter_incall((gsm_module *)object);
    return 0;
}

// ---- SMS commands -----------------------------------------------------------

void append_part(std::string &out, const char *format, const char *value)
{
    char buf[256];
    snprintf(buf, sizeof buf, format, value ? value : "");
    out += buf;
}

void sms_info_reply()
{
    std::string reply;
    append_part(reply, "%s\n ", getsyscfg("@version"));
    append_part(reply, "LAN=%s\n ", getsyscfg("@eth0_ip"));
    append_part(reply, "PC=%s\n ", getsyscfg("@eth1_ip"));
    const char *type = getsyscfg("ENDPOINT_TYPE");
    if (type && strcmp(type, "SIP") == 0)
        append_part(reply, "PROTOCAL=SIP\n NUM=%s\n ", getsyscfg("SIP_PHONE_NUMBER"));
    else
        append_part(reply, "PROTOCAL=H323\n NUM=%s\n ", getsyscfg("H323_PHONE_NUM"));
    append_part(reply, "STATUS=%s\n ", getsyscfg("STATUS_LINE0"));
    if (reply.size() > 255)
        reply.resize(255);
    send_sms(sms_sender, reply.c_str(), 0);
    forget_sender();
}

// "INFO", "RESET" and "REBOOT" take the admin password as their argument,
// which starts at skip.
bool admin_password_given(const char *text, size_t skip)
{
    std::string t(text);
    if (!t.empty() && t.back() == '\n')
        t.pop_back();
    if (!t.empty() && t.back() == '\r')
        t.pop_back();
    const char *pw = getsyscfg("ADMIN_PASSWORD");
    if (!pw || !*pw || t.size() <= skip || strcmp(t.c_str() + skip, pw) != 0) {
        ATA_TRACE("sms command refused");
        return false;
    }
    return true;
}

void sms_admin(const char *text, size_t skip, bool reset)
{
    if (!admin_password_given(text, skip))
        return;
    if (reset) {
        ATA_LOG(4, "reseting...");
        syscfg_reset();
        // The store's files settle before the device goes down.
        set_timer_interval(reboot_timer, kResetRebootMs);
        start_timer(reboot_timer, 1);
    } else {
        ATA_LOG(4, "rebooting...");
        dev_reboot();
    }
}

void sms_relay(const char *text)
{
    const char *fw = getsyscfg("SMS_FW_NUM");
    fxo_channel *line0 = get_channel_by_id(0);
    if (!fw || !*fw || !line0) {
        // The module keeps no copy: the operator must see where it went.
        ATA_TRACE("sms dropped: %s", line0 ? "SMS_FW_NUM is not set" : "no line 0");
        return;
    }
    // The CR is the module's line end, not part of the message.
    std::string body = without_line_end(text);
    std::string msg = "MSG " + std::string(fw) + "\n" + sender_number() + "\n" + body;
    if (msg.size() > 255)
        msg.resize(255);
    ipp_send(line0, msg.c_str());
    forget_sender();
}

}  // namespace

// ---- State tables -----------------------------------------------------------

const ata_state_entry gsm_init_state[] = {
    {"ATCGMM", gsm_get_model},
    {"GSMPWH", gsm_power_h},
    {"GSMPWL", gsm_power_l},
    {nullptr, nullptr},
};

const ata_state_entry gsm_idle_state[] = {
    {"OnTimedOut", gsm_module_disconnect},
    {"GSMHeartBeat", gsm_heart_beat},
    {"GSMInCall", gsm_in_call},
    {"GSMDial", gsm_dial_out},
    {"ATCGMM", gsm_get_model},
    {nullptr, nullptr},
};

const ata_state_entry gsm_pre_incall_state[] = {
    {"GSMOutCall", gsm_out_call},
    {"GSMAnswer", gsm_answer},
    {nullptr, nullptr},
};

const ata_state_entry gsm_incall_state[] = {
    {"GSMOutCall", gsm_drop_call},
    {"GSMAnswer", gsm_answer},
    {"GSMInCalling", gsm_in_calling},
    {nullptr, nullptr},
};

// ---- Interface --------------------------------------------------------------

cmd *cmd_create(const char *text, int delay)
{
    if (!text)
        return nullptr;
    cmd *c = (cmd *)calloc(1, sizeof *c);
    if (!c)
        return nullptr;
    c->text = strdup(text);
    if (!c->text) {
        free(c);
        return nullptr;
    }
    c->delay = delay < 0 ? GSM_DEFAULT_DELAY : delay;
    return c;
}

void cmd_destory(cmd *command)
{
    if (!command)
        return;
    free(command->text);
    free(command);
}

int gsm_push_cmd(const char *text, int delay) { return push(text, delay, 0); }

int gsm_push_call_cmd(const char *text, int delay) { return push(text, delay, 0, 1); }

int gsm_query_call_state(void) { return push_status("AT+CPAS", 1); }

int gsm_write(const char *text)
{
    if (!text || !*text)
        return 0;
    char buf[GSM_MAX_CMD + 3];
    size_t n = strnlen(text, GSM_MAX_CMD);
    memcpy(buf, text, n);
    buf[n] = 0;
    ATA_TRACE("%s", buf);
    buf[n] = '\r';
    buf[n + 1] = '\n';
    return write_all(buf, n + 2);
}

int emit_event_to_gsm(const char *event, void *argument)
{
    return gsm ? ata_emit_event(gsm, event, argument) : -1;
}

int sms_mode(void)
{
    const char *m = getsyscfg("SMS_MODE");
    if (!m)
        return 0;
    if (strcmp(m, "RELAY") == 0)
        return 2;
    if (strcmp(m, "DIAL") == 0)
        return 1;
    return 0;
}

int is_sms_dial(void) { return syscfg_int("SMS_DIAL_ENABLE", 0); }

int send_sms(const char *number, const char *text, int quoted)
{
    if (!number || !text)
        return -1;
    // The number goes into the command line: a dial number, in the quotes
    // it came with when it is passed on as received.
    std::string bare(number);
    if (!quoted && bare.size() >= 2 && bare.front() == '"' && bare.back() == '"')
        bare = bare.substr(1, bare.size() - 2);
    char head[64];
    int len = snprintf(head, sizeof head, quoted ? "AT+CMGS=\"%s\"" : "AT+CMGS=%s", number);
    if (!dial_chars(bare.c_str()) || len < 0 || (size_t)len >= sizeof head) {
        ATA_LOG(2, "FAILED");
        ATA_TRACE("sms refused: the number is not a dial number");
        return -1;
    }
    // Control bytes other than LF would end or cancel the text early (Ctrl-Z,
    // ESC) or confuse the module; the body ends with exactly one Ctrl-Z.
    std::string body;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if ((*p < 0x20 && *p != '\n') || *p == 0x7f)
            continue;
        body += (char)*p;
    }
    if (body.size() > GSM_SMS_MAX) {
        size_t cut = GSM_SMS_MAX;
        // Never split a UTF-8 sequence.
        while (cut > 0 && ((unsigned char)body[cut] & 0xC0) == 0x80)
            cut--;
        body.resize(cut);
    }
    body += '\x1a';
    // Asked for by the operator or a peer: ahead of the set-up, and the
    // text right behind its command.
    if (push(head, GSM_DEFAULT_DELAY, 0, 1) != 0)
        return -1;
    return push(body.c_str(), kSmsBodyDelay, 1, 1);
}

int handle_sms_dial(const char *text)
{
    int mode = is_sms_dial();
    if (!text)
        return 0;
    if (!mode) {
        ATA_TRACE("sms dropped: SMS_MODE is DIAL and SMS_DIAL_ENABLE is 0");
        return 0;
    }
    std::string digits(text);
    if (!digits.empty() && !(digits.back() >= '0' && digits.back() <= '9'))
        digits.pop_back();
    fxo_channel *line0 = get_channel_by_id(0);
    if (!line0)
        return 0;
    std::string sender = sender_number();
    // Both end up dialled or stored as numbers.
    if (!dial_chars(sender.c_str()) || !dial_chars(digits.c_str())) {
        ATA_TRACE("sms dial ignored: sender or digits are not a number");
        forget_sender();
        return -1;
    }
    char buf[160];
    if (mode == 1) {
        snprintf(buf, sizeof buf, "PNUM %s", sender.c_str());
        ipp_send(line0, buf);
    } else if (mode == 2) {
        setsyscfg("L1_FW_NUM_TO_PSTN", sender.c_str());
        syscfg_save();
    }
    ipp_send(line0, "hd");
    const char *prefix = getsyscfg("SMS_PREFIX");
    char dial[128];
    snprintf(dial, sizeof dial, "%s%s", prefix ? prefix : "", digits.c_str());
    ipp_send(line0, dial);
    forget_sender();
    return 0;
}

int handle_sms(const char *text)
{
    if (!text || !sms_sender)
        return -1;
    if (has_prefix(text, "INFO")) {
        // The reply is an SMS at the operator's cost, to whoever the sender
        // claims to be.
        if (admin_password_given(text, 5))
            sms_info_reply();
    } else if (has_prefix(text, "RESET")) {
        sms_admin(text, 6, true);
    } else if (has_prefix(text, "REBOOT")) {
        sms_admin(text, 7, false);
    } else {
        int mode = sms_mode();
        if (mode == 1) {
            handle_sms_dial(text);
        } else if (mode == 2) {
            sms_relay(text);
        } else {
            ATA_TRACE("sms dropped: SMS_MODE is neither DIAL nor RELAY");
        }
    }
    return 0;
}

int parse_tty_info(fxo_channel *channel, const char *line)
{
    if (!line)
        return -1;
    if (sms_text_next) {
        // The line after +CMT is the text of the SMS and only that: a text
        // that reads like a response ("RING", "NO CARRIER") is no event.
        // The module ends its own lines with CR LF; a bare LF is a line
        // break inside the text, which goes on.
        size_t n = strlen(line);
        if (n == 0 || line[n - 1] != '\r') {
            if (sms_text.size() + n + 1 <= kSmsTextMax)
                sms_text.append(line, n).append("\n");
            return 0;
        }
        sms_text_next = 0;
        std::string text = sms_text + line;
        sms_text.clear();
        return handle_sms(text.c_str());
    }
    if (line[0] && strcmp(line, "\r") != 0)
        ATA_TRACE("%s", line);
    if (has_prefix(line, "RING")) {
        if (disable_in())
            return 0;
        if (channel) {
            free(channel->caller_number);
            channel->caller_number = nullptr;
        }
        if (!callin_timer)
            callin_timer = create_timer(kCallInMs, nullptr, gsm_call_in);
        start_timer(callin_timer, 1);
        reset_cli_cf();
        gsm_login = 1;
    } else if (has_prefix(line, "GTM900")) {
        emit_event_to_gsm("ATCGMM", (void *)line);
    } else if (has_prefix(line, "NO CARRIER") || has_prefix(line, "NO ANSWER") || has_prefix(line, "BUSY")) {
        emit_to_channel(channel, "GSMDropCall");
        emit_event_to_gsm("GSMOutCall", nullptr);
        gsm_login = 1;
    } else if (has_prefix(line, "+CREG")) {
        const char *comma = strchr(line, ',');
        if (!comma)
            return 0;
        long v = strtol(comma + 1, nullptr, 10);
        if (v == 1 || v == 5) {
            gsm_login = 1;
            setsyscfg("GSM_STATUS", "LOGIN");
        } else {
            gsm_login = 0;
            setsyscfg("GSM_STATUS", "LOGOUT");
        }
    } else if (has_prefix(line, "+CSQ")) {
        emit_event_to_gsm("GSMHeartBeat", nullptr);
        std::string s(line);
        size_t comma = s.find(',');
        if (comma != std::string::npos)
            s.resize(comma);
        size_t colon = s.find(':');
        if (colon != std::string::npos)
            setsyscfg("GSM_SIGNAL", without_line_end(s.c_str() + colon + 1).c_str());
    } else if (has_prefix(line, "+CPAS")) {
        emit_event_to_gsm("GSMHeartBeat", nullptr);
        const char *colon = strchr(line, ':');
        if (!colon)
            return 0;
        char *end = nullptr;
        long v = strtol(colon + 1, &end, 10);
        if (end == colon + 1)
            return 0;  // no value
        if (v == 0) {
            emit_to_channel(channel, "GSMIdle");
        } else if (v == 4) {
            stop_timer(state_poll_timer);
            emit_to_channel(channel, "GSMInCalling");
            emit_event_to_gsm("GSMInCalling", nullptr);
        } else {
            emit_to_channel(channel, "GSMInUsed");
        }
    } else if (has_prefix(line, "+CMT")) {
        // A header without a sender must not leave an older sender behind.
        forget_sender();
        sms_text.clear();
        const char *q1 = strchr(line, '"');
        if (q1) {
            const char *q2 = strchr(q1 + 1, '"');
            size_t n = q2 ? (size_t)(q2 - q1 + 1) : strlen(q1);
            sms_sender = strndup(q1, n);
        }
        sms_text_next = 1;
    } else if (has_prefix(line, "+CLIP")) {
        const char *q1 = strchr(line + 5, '"');
        const char *q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
        if (!q1 || !q2 || !channel)
            return 0;
        std::string number(q1 + 1, (size_t)(q2 - q1 - 1));
        free(channel->caller_number);
        channel->caller_number = nullptr;
        // It is passed on to the SIP side as the caller: a number or nothing.
        if (!dial_chars(number.c_str())) {
            ATA_TRACE("CID withheld or not a number");
            return 0;
        }
        channel->caller_number = strdup(number.c_str());
        ATA_TRACE("CID=%s", number.c_str());
    }
    return 0;
}

int tty_callback(void *channel, int events, int fd)
{
    if (events & 8)
        ATA_SYSERR();
    if (!(events & 1))
        return 0;
    char chunk[kReadChunk];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        if (n < 0 && errno == EAGAIN)
            ATA_SYSERR();
        return 0;
    }
    for (ssize_t i = 0; i < n; i++) {
        char c = chunk[i];
        if (c == '\n') {
            line_buf[line_len] = 0;
            line_len = 0;
            parse_tty_info((fxo_channel *)channel, line_buf);
            continue;
        }
        if (line_len == kMaxLine)
            line_len = 0;
        line_buf[line_len++] = c;
    }
    return 0;
}

int tty_init(fxo_channel *channel)
{
    if (tty_fd >= 0)
        return 0;
    const char *path = gw_path(GW_PATH_TTYS0);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // The port as found below the root, not only its name on the device.
        fprintf(stderr, "open %s: %s\n", path, strerror(errno));
        return -1;
    }
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        ATA_SYSERR();
    tcflush(fd, TCIFLUSH);
    tty_fd = fd;
    tty_channel = channel;
    line_len = 0;
    register_sock(fd, 1, channel, tty_callback);
    return 0;
}

gsm_module *gsm_init(fxo_channel *channel)
{
    // One module serves every channel: no second record, poll or pulse.
    if (gsm)
        return gsm;
    tty_init(channel);
    gsm_module *m = (gsm_module *)calloc(1, sizeof *m);
    if (!m) {
        ATA_SYSERR();
        return nullptr;
    }
    m->cmd_queue = create_datalist();
    if (!m->cmd_queue) {
        ATA_SYSERR();
        free(m);
        return nullptr;
    }
    gsm = m;
    m->channel = channel;
    ata_state_machine_init(m);

    write_gpio(gpio_line("GSM_RESET", 6), 1);

    const char *st = getsyscfg("GSM_ST");
    if (st && *st) {
        int line = gpio_line("GSM_ST", 0);
        unsigned int mask = (line >= 0 && line < 32) ? (1u << line) : 0;
        gpio_irq(mask, 1, 1, 10);
        if (gpio_fd >= 0)
            register_sock(gpio_fd, 1, m, gsm_gpio_callback);
    } else {
        heartbeat_timer = create_timer(kHeartBeatMs, m, gsm_heart_beat_timer);
        start_timer(heartbeat_timer, 1);
    }

    write_gpio(gpio_line("GSM_PW", 5), 0);

    m->status_timer = create_timer(kStatusMs, m, get_gsm_info);
    start_timer(m->status_timer, 1);

    m->queue_timer = create_timer(GSM_DEFAULT_DELAY, m, gsm_send_cmd);
    urgent_ready_ms = background_ready_ms = 0;
    arm_queue_at(m, gw_now_ms() + GSM_DEFAULT_DELAY);
    push("AT+CGMM", GSM_DEFAULT_DELAY, 0);

    state_poll_timer = create_timer(kStatePollMs, m, gsm_state_checking);
    reboot_timer = create_timer(kResetRebootMs, nullptr, gsm_reboot_now);

    _ata_load_state(m, "GSM INIT STATE", gsm_init_state, 3, 1, "GSMPWH");
    return m;
}

const char *gsm_state_name(void)
{
    return gsm && gsm->header.state_name ? gsm->header.state_name : "";
}

void gsm_reset(void)
{
    if (tty_fd >= 0)
        close(tty_fd);
    tty_fd = -1;
    tty_channel = nullptr;
    line_len = 0;
    if (gsm) {
        for (datalist_node *n = datalist_first(gsm->cmd_queue); n; n = datalist_next(n))
            cmd_destory((cmd *)datalist_itdata(n));
        datalist_free(gsm->cmd_queue);
        free(gsm);
    }
    gsm = nullptr;
    gsm_login = 0;
    setup_done = 0;
    forget_sender();
    sms_text_next = 0;
    sms_text.clear();
    status_turn = 0;
    dial_refused = 0;
    urgent_ready_ms = background_ready_ms = queue_due_ms = 0;
    callin_timer = state_poll_timer = heartbeat_timer = reboot_timer = nullptr;
}
