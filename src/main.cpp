#include <signal.h>
#include <stdio.h>

#include "sipagent.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    signal(SIGPIPE, SIG_IGN);
    // Start-up (options, record tree, main loop) arrives with the process frame.
    fprintf(stderr, "sipagent: start-up not built yet\n");
    return 0;
}
