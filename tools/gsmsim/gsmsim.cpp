/*
 * Answers AT commands on the master side of a pseudo-terminal the way a GSM modem would. service()
 * drains the master and hands each byte to take(), which gathers either a command line for
 * handle() or, after AT+CMGS, a message body for finish_sms(). Replies and network events both
 * leave through raw(), so the peer sees them in call order. call_state and outgoing_ tie the dial,
 * answer and hang-up commands to the event methods and tick(). open() has to succeed first:
 * without a master, service() and raw() return at once.
 */
#include "gsmsim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include "gw_clock.h"
#include "gw_log.h"

namespace {

bool starts_with_nocase(const std::string &s, const char *prefix)
{
    size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// Removes one enclosing pair of quotes, so "123" becomes 123. A text with a quote at one end only
// is returned unchanged.
std::string unquote(std::string s)
{
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

GsmSim::GsmSim() : clock([] { return gw_now_ms(); }) {}

GsmSim::~GsmSim() { close(); }

int GsmSim::open(const std::string &link_path)
{
    close();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0)
        return -1;
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        // close() makes system calls of its own that may change errno, so the caller's value is
        // put aside and restored.
        int e = errno;
        close();
        errno = e;
        return -1;
    }
    slave_name_ = name;
    // Holding the slave open keeps the master readable only when there is
    // data: with no slave open at all, reads on the master fail with EIO.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave_ < 0) {
        int e = errno;
        close();
        errno = e;
        return -1;
    }
    // Raw mode turns off echo and CR/LF translation. With echo on, replies written to the master
    // would come back from it as if they were commands.
    struct termios t;
    if (tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    // symlink() fails when the name already exists, so a link left by an earlier run has to go
    // first.
    unlink(link_path.c_str());
    if (symlink(name, link_path.c_str()) != 0) {
        int e = errno;
        close();
        errno = e;
        return -1;
    }
    // Stored only once the link exists, because close() unlinks whatever path is held here.
    link_path_ = link_path;
    return 0;
}

void GsmSim::close()
{
    if (!link_path_.empty()) {
        unlink(link_path_.c_str());
        link_path_.clear();
    }
    if (slave_ >= 0)
        ::close(slave_);
    if (master_ >= 0)
        ::close(master_);
    slave_ = master_ = -1;
}

int GsmSim::service()
{
    if (master_ < 0)
        return 0;
    int total = 0;
    unsigned char chunk[512];
    for (;;) {
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0)
            break;
        total += (int)n;
        for (ssize_t i = 0; i < n; i++)
            take(chunk[i]);
    }
    return total;
}

// The terminal, its link, the log and the message reference stay as they are, so +CMGS numbers go
// on rising across a reset.
void GsmSim::reset()
{
    model = "GTM900B";
    answer_model = true;
    silent = false;
    creg = 1;
    csq = 23;
    call_state = CALL_IDLE;
    outgoing_ = false;
    dialled.clear();
    commands.clear();
    sms_sent.clear();
    buf_.clear();
    in_sms_ = skip_lf_ = false;
}

void GsmSim::take(unsigned char c)
{
    // The flag lives for one byte. In CR LF the CR ends the command and the LF is dropped here,
    // before the message test, so it cannot become the first byte of an SMS body.
    bool skip = skip_lf_;
    skip_lf_ = false;
    if (skip && c == '\n')
        return;
    // Line ends belong to the body; only Ctrl-Z or ESC ends it. Bytes beyond 4096 are dropped, but
    // the end is still recognised.
    if (in_sms_) {
        if (c == 0x1A)
            finish_sms(false);
        else if (c == 0x1B)
            finish_sms(true);
        else if (sms_text_.size() < 4096)
            sms_text_ += (char)c;
        return;
    }
    if (c == '\r' || c == '\n') {
        skip_lf_ = c == '\r';
        if (!buf_.empty()) {
            std::string cmd;
            cmd.swap(buf_);
            handle(cmd);
        }
        return;
    }
    // A command line of a real module is short; an overlong one is kept
    // bounded and answered as it is (it will not match anything).
    if (buf_.size() < 1024)
        buf_ += (char)c;
}

void GsmSim::event(const std::string &text)
{
    if (log) {
        char stamp[GW_LOG_STAMP_LEN + 1];
        fprintf(log, "%s EV %s\n", gw_log_stamp(stamp, sizeof stamp), text.c_str());
        fflush(log);
    }
}

void GsmSim::record(const std::string &text)
{
    Command c{clock ? clock() : 0, text};
    commands.push_back(c);
    if (log) {
        char stamp[GW_LOG_STAMP_LEN + 1];
        fprintf(log, "%s RX %s\n", gw_log_stamp(stamp, sizeof stamp), text.c_str());
        fflush(log);
    }
}

void GsmSim::handle(const std::string &cmd)
{
    // Recorded before the silent test, so commands left unanswered still show up in commands and
    // the log.
    record(cmd);
    if (silent)
        return;
    char buf[64];
    if (starts_with_nocase(cmd, "AT+CGMM")) {
        if (!answer_model)
            return;
        reply(model);
        reply("OK");
    } else if (starts_with_nocase(cmd, "AT+CREG?")) {
        snprintf(buf, sizeof buf, "+CREG: 0,%d", creg);
        reply(buf);
        reply("OK");
    } else if (starts_with_nocase(cmd, "AT+CSQ")) {
        snprintf(buf, sizeof buf, "+CSQ: %d,99", csq);
        reply(buf);
        reply("OK");
    } else if (starts_with_nocase(cmd, "AT+CPAS")) {
        snprintf(buf, sizeof buf, "+CPAS: %d", call_state);
        reply(buf);
        reply("OK");
    } else if (starts_with_nocase(cmd, "AT+CMGS=")) {
        // The prefix AT+CMGS= is 8 characters long. From here take() treats input as message text
        // until finish_sms() clears in_sms_.
        sms_number_ = unquote(cmd.substr(8));
        sms_text_.clear();
        in_sms_ = true;
        raw("\r\n> ");
    } else if (starts_with_nocase(cmd, "ATD")) {
        // ATD123; leaves 123; after the three-letter prefix, and the closing semicolon is then
        // removed.
        dialled = cmd.substr(3);
        if (!dialled.empty() && dialled.back() == ';')
            dialled.pop_back();
        call_state = CALL_RINGING;
        outgoing_ = true;
        dialled_at_ = clock ? clock() : 0;
        reply("OK");
    } else if (starts_with_nocase(cmd, "ATA")) {
        if (call_state == CALL_RINGING)
            call_state = CALL_ACTIVE;
        reply("OK");
    } else if (starts_with_nocase(cmd, "ATH")) {
        call_state = CALL_IDLE;
        outgoing_ = false;
        reply("OK");
    } else if (starts_with_nocase(cmd, "AT")) {
        // Matches every remaining AT command, so it must stay below the specific prefixes.
        reply("OK");
    } else {
        reply("ERROR");
    }
}

void GsmSim::finish_sms(bool cancelled)
{
    in_sms_ = false;
    int64_t t = clock ? clock() : 0;
    // Cancelled messages are kept too, marked as such, but they use up no reference number.
    sms_sent.push_back(Sms{sms_number_, sms_text_, cancelled, t});
    if (log) {
        // The text itself stays out of the log.
        char stamp[GW_LOG_STAMP_LEN + 1];
        fprintf(log, "%s SMS to %s, %zu bytes%s\n", gw_log_stamp(stamp, sizeof stamp), sms_number_.c_str(),
                sms_text_.size(), cancelled ? ", cancelled" : "");
        fflush(log);
    }
    sms_text_.clear();
    if (cancelled) {
        reply("OK");
        return;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "+CMGS: %d", ++sms_ref_);
    reply(buf);
    reply("OK");
}

// Writes all bytes or gives up. A full terminal is waited for at most 20 times 50 ms, about one
// second over the whole call, and what is left then is dropped.
void GsmSim::raw(const std::string &bytes)
{
    if (master_ < 0)
        return;
    size_t off = 0;
    int waits = 0;
    while (off < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && waits++ < 20) {
            struct pollfd p = {master_, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        break;
    }
}

void GsmSim::reply(const std::string &text) { raw("\r\n" + text + "\r\n"); }

void GsmSim::line(const std::string &text) { reply(text); }

void GsmSim::ring(const std::string &number)
{
    // With outgoing_ false, neither tick() nor remote_answer() can pick up this call. Like the
    // other events, it is sent even while silent is set.
    call_state = CALL_RINGING;
    outgoing_ = false;
    event(number.empty() ? "ring" : "ring " + number);
    reply("RING");
    if (!number.empty())
        reply("+CLIP: \"" + number + "\",129,,,,0");
}

void GsmSim::no_carrier()
{
    call_state = CALL_IDLE;
    outgoing_ = false;
    event("nocarrier");
    reply("NO CARRIER");
}

void GsmSim::busy()
{
    call_state = CALL_IDLE;
    outgoing_ = false;
    event("busy");
    reply("BUSY");
}

void GsmSim::no_answer()
{
    call_state = CALL_IDLE;
    outgoing_ = false;
    event("noanswer");
    reply("NO ANSWER");
}

bool GsmSim::remote_answer()
{
    // Only a call that we dialled and that rings can be answered remotely;
    // an incoming call is answered by ATA.
    if (!outgoing_ || call_state != CALL_RINGING)
        return false;
    call_state = CALL_ACTIVE;
    event("answer");
    return true;
}

// With answer_after_ms at 3000 and ATD at clock 10000, the first tick at 13000 or later answers.
// Nothing is sent to the peer, which learns of it by asking AT+CPAS.
void GsmSim::tick()
{
    if (answer_after_ms >= 0 && outgoing_ && call_state == CALL_RINGING && clock &&
        clock() - dialled_at_ >= answer_after_ms)
        remote_answer();
}

void GsmSim::sms(const std::string &sender, const std::string &text)
{
    raw("\r\n+CMT: \"" + sender + "\",,\"26/12/25,23:59:00+32\"\r\n" + text + "\r\n");
}

// Returns copies, so the result stays valid when commands grows or is cleared.
std::vector<GsmSim::Command> GsmSim::find(const std::string &prefix) const
{
    std::vector<Command> out;
    for (const Command &c : commands)
        if (starts_with_nocase(c.text, prefix.c_str()))
            out.push_back(c);
    return out;
}
