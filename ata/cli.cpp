#include "cli.h"

// Completed with group mode.

cli *cli_create(fxo_channel *channel)
{
    (void)channel;
    return nullptr;
}

int keepAlive(cli *client)
{
    (void)client;
    return -1;
}
