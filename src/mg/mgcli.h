// Media gateway client of a line: the control connection with the gateway's
// description, up to 16 sessions (one connection each) with up to 16 cached
// channels each, and the request/reply operations on them.
//
// The rest of sipagent calls a client only through the mg_ wrappers, which
// give their failure value for a null client; the line releases a client
// through its table, client->ops->release(client).
//
// Requests are synchronous: each is sent and its reply awaited before the
// operation returns, within the time limit of mgcli_set_timeout. After a
// failed send or receive a session connection is out of step with the
// gateway; every later request on it fails until the session is closed.
#ifndef SRC_MGCLI_H
#define SRC_MGCLI_H

#include <stdint.h>

#include "mgproto.h"
#include "mgrec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MG_MAX_SESSIONS 16
#define MG_MAX_CHANNELS 16
#define MG_EVENT_DATA_MAX 248

typedef struct mgcli mgcli;

typedef struct mg_session_info {
    uint32_t session_id;                     // the slot index
    uint32_t channel_count;                  // 0 to 16
    channel_info *channels[MG_MAX_CHANNELS]; // owned, in the order opened
} mg_session_info;

typedef struct mg_session {
    mgcli *client;
    int fd;                // the session connection
    int owner;             // stored only
    int broken;            // a request failed on the connection: no more requests
    mg_session_info *info; // owned
} mg_session;

typedef struct mg_event {
    uint8_t type;       // MG_EVENT_DTMF
    int32_t session_id; // which session's connection carries it (not sent)
    uint32_t channel_id;
    uint16_t data_len;   // at most MG_EVENT_DATA_MAX
    const uint8_t *data; // DTMF: RFC 2833 payload type, then the digit character
} mg_event;

typedef struct mgcli_ops {
    int (*release)(mgcli *c);
    int (*getopt)(mgcli *c, int opt, void *value);
    int (*setopt)(mgcli *c, int opt, const void *value);
    int (*query)(mgcli *c, int what, void *result);
    media_gateway_info *(*getinfo)(mgcli *c);
    int (*create_session)(mgcli *c, int owner);
    int (*close_session)(mgcli *c, int session);
    mg_session_info *(*get_session_info)(mgcli *c, int session);
    int (*open_channel)(mgcli *c, int session, const channel_info *info, int unused);
    int (*close_channel)(mgcli *c, int session, uint32_t channel);
    channel_info *(*get_channel_info)(mgcli *c, int session, uint32_t channel);
    int (*set_channel_info)(mgcli *c, int session, uint32_t channel, const channel_info *info);
    int (*set_channel_enable)(mgcli *c, int session, uint32_t channel, int mode);
    int (*send_event)(mgcli *c, const mg_event *ev);
    int (*set_session_attr)(mgcli *c, int session, const char *name, const char *value);
} mgcli_ops;

struct mgcli {
    const mgcli_ops *ops;
    int control_fd;
    char *address;            // owned copy
    media_gateway_info *info; // owned
    mg_session *sessions[MG_MAX_SESSIONS];
};

// The one table every client is made with.
extern const mgcli_ops mgcli_ops_table;

// Connects to the address and reads the gateway's description; the client,
// or null.
mgcli *create_mgcli(const char *address);
int mgcli_init(mgcli *c, const char *address);

int mgcli_release(mgcli *c);
int mgcli_getopt(mgcli *c, int opt, void *value);
int mgcli_setopt(mgcli *c, int opt, const void *value);
int mgcli_query(mgcli *c, int what, void *result);
media_gateway_info *mgcli_getinfo(mgcli *c);
int mgcli_create_session(mgcli *c, int owner);
int mgcli_close_session(mgcli *c, int session);
mg_session_info *mgcli_get_session_info(mgcli *c, int session);
mg_session *mgcli_get_session(mgcli *c, int session);
int mgcli_open_channel(mgcli *c, int session, const channel_info *info, int unused);
int mgcli_close_channel(mgcli *c, int session, uint32_t channel);
channel_info *mgcli_get_channel_info(mgcli *c, int session, uint32_t channel);
int mgcli_set_channel_info(mgcli *c, int session, uint32_t channel, const channel_info *info);
int mgcli_set_channel_enable(mgcli *c, int session, uint32_t channel, int mode);
int mgcli_send_event(mgcli *c, const mg_event *ev);
int mgcli_set_session_attr(mgcli *c, int session, const char *name, const char *value);

// Null-checked wrappers: without a client, null or -1.
media_gateway_info *mg_getinfo(mgcli *c);
int mg_create_session(mgcli *c, int owner);
int mg_close_session(mgcli *c, int session);
int mg_open_channel(mgcli *c, int session, const channel_info *info, int unused);
int mg_close_channel(mgcli *c, int session, uint32_t channel);
channel_info *mg_get_channel_info(mgcli *c, int session, uint32_t channel);
int mg_set_channel_info(mgcli *c, int session, uint32_t channel, const channel_info *info);
int mg_set_channel_enable(mgcli *c, int session, uint32_t channel, int mode);
int mg_send_event(mgcli *c, const mg_event *ev);
int mg_set_session_attr(mgcli *c, int session, const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif
