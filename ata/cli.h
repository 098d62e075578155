// Group mode: the client of a line. It announces the line's GSM number and
// whether the line is in use to the group server, which it finds by
// broadcast or takes from "GROUP_SVR".
#ifndef ATA_CLI_H
#define ATA_CLI_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "uimsg.h"

struct fxo_channel;

#define GROUP_SVR_PORT 45001
#define GROUP_CLI_PORT 45000  // plus the line index
#define GROUP_KEEPALIVE_MS 30000
#define GROUP_DISCOVERY_MS 6000

struct cli {
    int sock;
    uimsg_reader reader;
    fxo_channel *channel;
    char *num;               // "GSM_NUMBER"
    sockaddr_in svr_addr;
    socklen_t svr_addr_len;  // 0 until the server is known
    void *keepalive_timer;   // 30 s
    void *discovery_timer;   // 6 s, runs until a server answers
    int configured;          // the server came from "GROUP_SVR"
};

// The client of the line, or null when "GROUP_MODE" is not "CLI",
// "GSM_NUMBER" is absent or empty, or the socket cannot be made.
cli *cli_create(fxo_channel *channel);
// Sends "KeepAlive" when the server is known and starts the keep-alive
// timer again. 0, -1 for a null client or a failed send.
int keepAlive(cli *client);
int sendDiscovery(cli *client);
int cli_callback(void *context, int events, int fd);
// Tests: closes the socket and frees the client (its timers are the
// framework's, released by appfw_reset or here when still known).
void cli_destroy(cli *client);

#endif
