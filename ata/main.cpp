/*
 * Brings up the program's parts in a fixed order, ending the process if GPIO fails, then enters
 * the framework's loop.
 */
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "ata.h"

int main(int argc, char **argv)
{
    // With SIGCHLD ignored, ended children leave no zombies; with SIGPIPE ignored, writing to a
    // closed pipe returns an error instead of killing the process.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, 0, "ata");
    coordinator_init();
    audio_dev_init();
    ata_auto_reboot_init();
    if (gpio_init() < 0) {
        ATA_LOG(4, "gpio init failed!");
        exit(-1);
    }
    create_channels();
    if (ipin_callback_init() < 0)
        ATA_LOG(4, "create ipin callback fail!");
    load_digit_map();
    const char *group = getsyscfg("GROUP_MODE");
    if (group && strcmp(group, "SVR") == 0)
        svr_create();
    app_run();
    return 0;
}
