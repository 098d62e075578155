// Media gateway protocol: gateway addresses, stream connections and frames.
//
// Every request and reply is one frame: a 2-byte little-endian payload
// length, then the payload, whose byte 0 is the opcode. A success reply
// carries the request's opcode plus one; any other byte 0 is a refusal
// followed by a NUL-terminated text.
//
// Gateway addresses, tried in this order:
//   "unix:PATH"          local stream socket at PATH
//   "tcp:A.B.C.D[:PORT]" TCP (the text after "tcp:" is always an address)
//   any text with "/"    local stream socket at that path
//   "A.B.C.D[:PORT]"     TCP; the port defaults to MG_DEFAULT_PORT
#ifndef SRC_MGPROTO_H
#define SRC_MGPROTO_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MG_DEFAULT_PORT 6221
#define MG_INFO_REPLY_CAP 1024
#define MG_REPLY_CAP 256
#define MG_DEFAULT_TIMEOUT_MS 5000

enum mg_opcode {
    MG_OP_INFO = 1,
    MG_OP_INFO_OK = 2,
    MG_OP_OPEN_CHANNEL = 3,
    MG_OP_OPEN_CHANNEL_OK = 4,
    MG_OP_SET_CHANNEL = 5,
    MG_OP_SET_CHANNEL_OK = 6,
    MG_OP_ENABLE_CHANNEL = 7,
    MG_OP_ENABLE_CHANNEL_OK = 8,
    MG_OP_CLOSE_CHANNEL = 9,
    MG_OP_CLOSE_CHANNEL_OK = 10,
    MG_OP_EVENT = 13,
    MG_OP_EVENT_OK = 14,
    MG_OP_SESSION_ATTR = 15,
    MG_OP_SESSION_ATTR_OK = 16,
};

enum { MG_CHANNEL_OFF = 0, MG_CHANNEL_ON = 1, MG_CHANNEL_CONF = 2 };
enum { MG_EVENT_DTMF = 6 };

// A dotted IPv4 address "a.b.c.d" with an optional ":port" (taken modulo
// 65536; MG_DEFAULT_PORT without one). 0, or -1 when the text is not one.
int mg_parse_ipv4(const char *text, struct sockaddr_in *out);

// A gateway address as read by mg_parse_address.
typedef struct mg_address {
    int family;                                             // AF_UNIX or AF_INET
    struct sockaddr_in in;                                  // AF_INET
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)]; // AF_UNIX, NUL-terminated
} mg_address;

// The one reader of gateway addresses, for the client's connections and the
// line's liveness connection alike. 0, or -1 for a text that fits no form or
// a path too long for an AF_UNIX address (a cut path would name another
// socket).
int mg_parse_address(const char *text, mg_address *out);

// A connected stream socket to the gateway address, or -1.
int mgcli_connect(const char *address);
int unix_connect(const char *path);
int tcp_connect(const struct sockaddr_in *addr);

// Time limit of every send, receive and connect on the connections made by
// mgcli_connect, in ms; 0 or less waits without a limit. Process-wide.
void mgcli_set_timeout(int ms);
int mgcli_get_timeout(void);

// Sends one frame; 0, or -1 (also for len outside 1..65535).
int mgcli_send_packet(int fd, const uint8_t *payload, int len);
// Reads one whole frame and keeps its first cap bytes in buf: the number of
// bytes kept, or -1 after an end of stream, an error or the time limit.
int mgcli_recv_packet(int fd, uint8_t *buf, int cap);

#ifdef __cplusplus
}
#endif

#endif
