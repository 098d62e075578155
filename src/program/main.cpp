#include "sipagent.h"

int main(int argc, char **argv)
{
    // The phone's steps of the start-up (configuration, address, sockets,
    // timers) plug into app_init before it runs.
    startup_hooks_install();
    return sipagent_main(argc, argv);
}
