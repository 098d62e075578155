// devsim: the board's DSP and GPIO devices for an ata that runs off the
// board. Usage: GW_ROOT=DIR devsim [--lines N]
// See devsim.h for the command socket and the log.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devsim.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int)
{
    stop_requested = 1;
}

} // namespace

int main(int argc, char **argv)
{
    int lines = 1;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--lines") && i + 1 < argc) {
            lines = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: GW_ROOT=DIR devsim [--lines N]\n");
            return 2;
        }
    }
    if (lines < 1 || lines > 8) {
        fprintf(stderr, "devsim: --lines takes 1 to 8\n");
        return 2;
    }
    const char *root = getenv("GW_ROOT");
    if (!root || !*root) {
        fprintf(stderr, "devsim: set GW_ROOT to the folder that ata runs under\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    DevSim sim(root, lines);
    if (sim.start() < 0)
        return 1;
    printf("ready\n");
    fflush(stdout);
    while (!stop_requested)
        sim.run_once(200);
    return 0;
}
