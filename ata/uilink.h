// The line's end of the UI protocol toward sipagent, and the local command
// FIFO.
#ifndef ATA_UILINK_H
#define ATA_UILINK_H

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

struct fxo_channel;

struct ipp_callback {
    fxo_channel *channel;
    sockaddr_un peer;
    socklen_t peer_len;
    int sock;
};

struct ipp_command {
    const char *prefix;
    int compared;
    const char *event;
};
extern const ipp_command COMMAND[];

#define IPP_MAX_DATAGRAM 1023
#define IPP_MAX_LINE 255

ipp_callback *callback_create(fxo_channel *channel, const char *path);
int unix_datagram_sock_create(int sock, const char *path);
int ipp_callback_init(ipp_callback *record, const char *path);
int set_default_path(ipp_callback *record, int line);
int ipp_info_callback(void *context, int events, int fd);
int process_ipp_info(fxo_channel *channel, char *line);
int handle_SVRD_info(fxo_channel *channel);
int handle_RSIP_info(fxo_channel *channel);
char *get_pdial_num(fxo_channel *channel, char *text);
int unix_write(fxo_channel *channel, const char *text, size_t length);
// unix_write of a text.
int ipp_send(fxo_channel *channel, const char *text);
int killall(const char *name, int sig);

int ipin_callback_init(void);
int ipin_info_callback(void *context, int events, int fd);
int process_ipin_info(char *line);
// A FIFO of the line ("/tmp/ipin%d") whose lines count as lines from
// sipagent. Nothing of the system makes one.
int create_channel_ipin_callback(fxo_channel *channel);
int channel_ipin_info_callback(void *context, int events, int fd);

// Cuts received text into lines for handler: '\n' ends a line, a line that
// reaches IPP_MAX_LINE characters is logged and dropped. Exposed for tests.
void split_lines(const char *data, size_t length, void (*handler)(void *context, char *line), void *context);

#endif
