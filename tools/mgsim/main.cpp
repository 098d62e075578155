// mgsim: media gateway stand-in.
//
//   mgsim [-l LINE | -u PATH | -t IP:PORT] [-n NAME] [-c CODECS] [-o LOG]
//         [-r OP[:TEXT]]... [-s OP]...
//
// Listens on the line's gateway path (line 0 by default), a given path, or
// TCP; answers the gateway protocol and writes one line per request to LOG
// (standard output by default). -c is a comma-separated list of the codec
// names announced; -r refuses an opcode, -s leaves it unanswered.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gw_paths.h"
#include "mgsim.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

void usage()
{
    fprintf(stderr, "usage: mgsim [-l LINE | -u PATH | -t IP:PORT] [-n NAME] [-c CODECS] [-o LOG]\n"
                    "             [-r OP[:TEXT]]... [-s OP]...\n");
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> v;
    size_t b = 0;
    while (b <= s.size()) {
        size_t e = s.find(',', b);
        if (e == std::string::npos)
            e = s.size();
        if (e > b)
            v.push_back(s.substr(b, e - b));
        b = e + 1;
    }
    return v;
}

int number(const char *s)
{
    char *end;
    long v = strtol(s, &end, 10);
    if (end == s || v < 0 || v > 255)
        return -1;
    return (int)v;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    mgsim::Sim sim;
    int line = 0;
    std::string path, tcp;
    FILE *log = stdout;
    int opt;
    while ((opt = getopt(argc, argv, "l:u:t:n:c:o:r:s:h")) != -1) {
        switch (opt) {
        case 'l':
            line = atoi(optarg);
            break;
        case 'u':
            path = optarg;
            break;
        case 't':
            tcp = optarg;
            break;
        case 'n':
            sim.set_name(optarg);
            break;
        case 'c':
            sim.set_formats(split(optarg));
            break;
        case 'o':
            log = fopen(optarg, "a");
            if (!log) {
                perror(optarg);
                return 1;
            }
            break;
        case 'r': {
            std::string a = optarg;
            size_t c = a.find(':');
            int op = number(a.substr(0, c).c_str());
            if (op < 0) {
                usage();
                return 2;
            }
            sim.fault(op, mgsim::Fault::Refuse, c == std::string::npos ? "refused" : a.substr(c + 1));
            break;
        }
        case 's': {
            int op = number(optarg);
            if (op < 0) {
                usage();
                return 2;
            }
            sim.fault(op, mgsim::Fault::Silent);
            break;
        }
        default:
            usage();
            return opt == 'h' ? 0 : 2;
        }
    }
    sim.set_log(log);
    if (!tcp.empty()) {
        size_t c = tcp.rfind(':');
        std::string ip = c == std::string::npos ? tcp : tcp.substr(0, c);
        int port = c == std::string::npos ? 6221 : atoi(tcp.c_str() + c + 1);
        int p = sim.listen_tcp(ip, port);
        if (p < 0) {
            perror("listen");
            return 1;
        }
        fprintf(stderr, "mgsim: listening on %s:%d\n", ip.c_str(), p);
    } else {
        if (path.empty()) {
            char buf[256];
            if (gw_pathf(buf, sizeof buf, GW_PATH_MG_FMT, line) != 0) {
                fprintf(stderr, "mgsim: path too long\n");
                return 1;
            }
            path = buf;
        }
        if (sim.listen_unix(path) != 0) {
            perror(path.c_str());
            return 1;
        }
        fprintf(stderr, "mgsim: listening on %s\n", path.c_str());
    }
    while (!g_stop)
        sim.run_once(200);
    return 0;
}
