// Group mode: the server. It keeps the members that announce themselves and
// has the GSM network forward the calls to its own number to an idle member
// ("AT+CCFC"), moving the forwarding when that member becomes busy or
// silent.
#ifndef ATA_SVR_H
#define ATA_SVR_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "uimsg.h"
#include "utils.h"

#define GROUP_MEMBER_EXPIRY_MS 65000
#define GROUP_FORWARD_DELAY_MS 6000
#define CCFC_REGISTER 3
#define CCFC_ERASE 4

struct client;

struct svr_record {
    int sock;
    uimsg_reader reader;
    datalist *clients;  // of client, in the order of the next choice
    sockaddr_in from;   // sender of the last datagram
    socklen_t from_len;
};

struct client {
    svr_record *server;
    void *timer;  // expiry, 65 s without a word from the member
    char *num;
    int state;    // the member line's in-use value: 0 idle
    int forward;  // the server's calls are forwarded to it
};

// The one server (null unless "GROUP_MODE" is "SVR").
extern svr_record *svr;

svr_record *svr_create(void);
// Clears the forward flag of every member (no command).
void reset_cli_cf(void);
// Queues "AT+CCFC=0,<mode>,\"<number>\"" with a 6 s pause after it. A number
// that is not made of dial characters only, or too long for a command, is
// refused (logged). 0, or -1.
int call_forward(const char *number, int mode);
client *get_idle_cli(void);
client *search_exist_num(datalist *list, const char *number);
client *client_create(svr_record *server, const char *number, int state);
int cli_expiry(void *member);
int cli_keepalive(client *member, int state);
int handle_keep_alive(svr_record *server, const uimsg *msg);
int sendDiscoveryAck(svr_record *server);
int svr_callback(void *context, int events, int fd);
// Tests: frees the server and its members.
void svr_destroy(void);

#endif
