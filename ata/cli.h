// Group mode: the client of a line.
#ifndef ATA_CLI_H
#define ATA_CLI_H

struct fxo_channel;
struct cli;

// Completed with group mode: until then no line has a group client.
cli *cli_create(fxo_channel *channel);
int keepAlive(cli *client);

#endif
