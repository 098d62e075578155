// gsmsim: runs the GSM module stand-in on a pseudo-terminal linked at
// $GW_ROOT/dev/ttyS0 (or --link PATH). Network events are typed on standard
// input or written to a control FIFO (--fifo PATH), one command a line:
//
//   ring [NUMBER]      RING, then +CLIP with the number when given
//   clip NUMBER        +CLIP alone
//   nocarrier | busy | noanswer
//   answer             the dialled party answers (+CPAS reports 4); without
//                      a dialled call ringing it does nothing
//   autoanswer MS|off  every dialled call answers by itself MS ms after its
//                      ATD (also --answer-after MS)
//   sms SENDER TEXT    +CMT from SENDER followed by its text line
//   line TEXT          any response line
//   creg N | csq N     registration value / signal for later answers
//   model on|off       answer AT+CGMM or stay silent to it
//   silent on|off      answer nothing at all
//   quit
//
// Every received command is logged with a time stamp ("RX ..."), and so is
// every call event given to the module ("EV ..."; standard error, or --log
// FILE).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gsmsim.h"
#include "gw_paths.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void usage()
{
    fprintf(stderr,
            "usage: gsmsim [--link PATH] [--fifo PATH] [--log FILE] [--model TEXT] [--creg N] [--csq N]\n"
            "              [--answer-after MS]\n");
}

std::string arg_rest(const std::string &s, size_t from)
{
    while (from < s.size() && s[from] == ' ')
        from++;
    return from < s.size() ? s.substr(from) : std::string();
}

bool on_off(const std::string &s) { return s == "on" || s == "1" || s == "yes"; }

// One control command; false ends the program.
bool control(GsmSim &sim, const std::string &cmdline)
{
    size_t sp = cmdline.find(' ');
    std::string word = cmdline.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : arg_rest(cmdline, sp);
    if (word.empty())
        return true;
    if (word == "quit" || word == "exit")
        return false;
    if (word == "ring")
        sim.ring(rest);
    else if (word == "clip")
        sim.line("+CLIP: \"" + rest + "\",129,,,,0");
    else if (word == "nocarrier")
        sim.no_carrier();
    else if (word == "busy")
        sim.busy();
    else if (word == "noanswer")
        sim.no_answer();
    else if (word == "answer") {
        if (!sim.remote_answer())
            fprintf(stderr, "gsmsim: answer: no dialled call is ringing\n");
    }
    else if (word == "autoanswer")
        sim.answer_after_ms = rest == "off" ? -1 : atoi(rest.c_str());
    else if (word == "sms") {
        size_t sp2 = rest.find(' ');
        if (sp2 == std::string::npos) {
            fprintf(stderr, "gsmsim: sms SENDER TEXT\n");
            return true;
        }
        sim.sms(rest.substr(0, sp2), arg_rest(rest, sp2));
    } else if (word == "line")
        sim.line(rest);
    else if (word == "creg")
        sim.creg = atoi(rest.c_str());
    else if (word == "csq")
        sim.csq = atoi(rest.c_str());
    else if (word == "model")
        sim.answer_model = on_off(rest);
    else if (word == "silent")
        sim.silent = on_off(rest);
    else
        fprintf(stderr, "gsmsim: unknown command %s\n", word.c_str());
    return true;
}

// Reads what fd has and runs every complete line; false on quit.
bool read_control(GsmSim &sim, int fd, std::string &pending, bool &eof)
{
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0)
        eof = true;
    if (n <= 0)
        return true;
    pending.append(buf, (size_t)n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        if (!control(sim, l))
            return false;
    }
    if (pending.size() > 4096)
        pending.clear();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    GsmSim sim;
    std::string link = gw_path(GW_PATH_TTYS0);
    std::string fifo;
    FILE *log = stderr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--link")
            link = next();
        else if (a == "--fifo")
            fifo = next();
        else if (a == "--log") {
            log = fopen(next(), "a");
            if (!log) {
                perror("gsmsim: log");
                return 1;
            }
        } else if (a == "--model")
            sim.model = next();
        else if (a == "--creg")
            sim.creg = atoi(next());
        else if (a == "--csq")
            sim.csq = atoi(next());
        else if (a == "--answer-after")
            sim.answer_after_ms = atoi(next());
        else {
            usage();
            return 2;
        }
    }
    sim.log = log;
    if (sim.open(link) != 0) {
        fprintf(stderr, "gsmsim: cannot set up %s: %s\n", link.c_str(), strerror(errno));
        return 1;
    }
    fprintf(stderr, "gsmsim: %s -> %s\n", link.c_str(), sim.slave_name().c_str());

    int ctl = -1, ctl_keep = -1;
    if (!fifo.empty()) {
        if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
            perror("gsmsim: fifo");
            return 1;
        }
        ctl = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // A writing end of our own: the reader never sees end of file when a
        // writer goes away.
        ctl_keep = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (ctl < 0 || ctl_keep < 0) {
            perror("gsmsim: fifo");
            return 1;
        }
    }

    std::string in_pending, ctl_pending;
    bool stdin_eof = false;
    while (!g_stop) {
        struct pollfd p[3];
        int n = 0;
        p[n++] = {sim.master_fd(), POLLIN, 0};
        int in_ix = -1, ctl_ix = -1;
        if (!stdin_eof) {
            in_ix = n;
            p[n++] = {0, POLLIN, 0};
        }
        if (ctl >= 0) {
            ctl_ix = n;
            p[n++] = {ctl, POLLIN, 0};
        }
        // A dialled call that answers by itself is looked at every 20 ms.
        if (poll(p, (nfds_t)n, sim.answer_after_ms >= 0 ? 20 : 1000) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[0].revents & POLLIN)
            sim.service();
        sim.tick();
        if (in_ix >= 0 && (p[in_ix].revents & (POLLIN | POLLHUP))) {
            if (!read_control(sim, 0, in_pending, stdin_eof))
                break;
        }
        if (ctl_ix >= 0 && (p[ctl_ix].revents & POLLIN)) {
            bool eof = false;
            if (!read_control(sim, ctl, ctl_pending, eof))
                break;
        }
    }
    sim.close();
    if (ctl >= 0)
        close(ctl);
    if (ctl_keep >= 0)
        close(ctl_keep);
    if (!fifo.empty())
        unlink(fifo.c_str());
    return 0;
}
