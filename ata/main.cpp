#include <signal.h>
#include <stdio.h>

#include "ata.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Start-up (channels, GSM module, FIFO) arrives with the line controller.
    fprintf(stderr, "ata: start-up not built yet\n");
    return 0;
}
