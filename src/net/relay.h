// SOCKS5 relay client: one UDP association through a relay server, the
// relayed datagrams with their SOCKS5 UDP header, and the keep-alive.
//
// Start-up makes the handle (relay_socket, relay_setopt 3 to 6, relay_bind
// with 0.0.0.0 port 0); the SIP socket code registers relay_socket_no() and
// announces relay_getsockname(); the transport sends and receives with
// relay_sendto / relay_recvfrom; the relay timer calls relay_keepalive.
// Every failure leaves an errno-style code in the handle (relay_get_last_error).
#ifndef SRC_RELAY_H
#define SRC_RELAY_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Options of relay_setopt; the value is passed by address.
enum {
    RELAY_OPT_TIMEOUT = 1, // int, seconds; 0 or less: no limit
    RELAY_OPT_2 = 2,       // int, stored only
    RELAY_OPT_SERVER = 3,  // struct sockaddr_in of the relay server
    RELAY_OPT_USER = 4,    // text, copied; null clears
    RELAY_OPT_PASSWD = 5,  // text, copied; null clears
    RELAY_OPT_ENCRYPT = 6, // int: offer the private login, XOR relayed payloads
};

enum { RELAY_STATE_NEW = 0, RELAY_STATE_ESTABLISHED = 4 };

// SOCKS5 commands.
enum { RELAY_CMD_CONNECT = 1, RELAY_CMD_BIND = 2, RELAY_CMD_UDP_ASSOCIATE = 3 };

// Codes of the relay's own, beside the system's errno values and the REP
// code (or error byte) of the server.
enum {
    RELAY_ERR_INVAL = 22,     // invalid argument
    RELAY_ERR_STATE = 25,     // not allowed in this state or for this type
    RELAY_ERR_AUTH = 13,      // login refused
    RELAY_ERR_TIMEOUT = 110,  // connect or handshake step timed out
    RELAY_ERR_BADDGRAM = 33,  // malformed relayed datagram
    RELAY_ERR_KEEPALIVE = 11, // a keep-alive datagram was consumed, no data
    RELAY_ERR_CLOSED = 32,    // the server closed the control connection
    RELAY_ERR_PROTO = 71,     // command reply with an address other than IPv4
};

#define RELAY_DEFAULT_TIMEOUT 20
#define RELAY_METHOD_NONE 0x00
#define RELAY_METHOD_USERPASS 0x02
#define RELAY_METHOD_PRIVATE 0xDB // also the first byte of a keep-alive
#define RELAY_UDP_HEADER_LEN 10
#define RELAY_KEEPALIVE_LEN 10
#define RELAY_KEEPALIVE_MAX_MISS 6

typedef struct relay_sock {
    int family; // AF_INET
    int type;   // SOCK_STREAM or SOCK_DGRAM
    int protocol;
    int sock;      // data socket (SOCK_STREAM: also the control connection)
    int ctrl_sock; // SOCK_DGRAM: TCP control connection, -1 until made
    int timeout;   // seconds per connect and handshake step
    int opt2;
    int cmd; // RELAY_CMD_*
    int listening;
    struct sockaddr_in server_addr;
    char *user;
    char *passwd;
    int last_error;
    int state;                   // RELAY_STATE_*
    int ka_miss;                 // keep-alives sent and not answered
    struct sockaddr_in pub_addr; // what relay_getsockname reports
    struct sockaddr_in udp_addr; // where relayed datagrams go
    unsigned char scratch[1024];
    int encrypt;
    uint32_t session_key; // private login key K; its low byte XORs payloads
    // A keep-alive message arriving in pieces on the control connection.
    unsigned char ctrl_pending[RELAY_KEEPALIVE_LEN];
    int ctrl_pending_len;
} relay_sock;

relay_sock *relay_socket(int family, int type, int protocol);
int relay_setopt(relay_sock *rs, int option, const void *value);
// addr: 0.0.0.0 or the server's address; a port of 0 is replaced by the
// chosen one, written back into addr.
int relay_bind(relay_sock *rs, struct sockaddr *addr, socklen_t len);
int relay_connect(relay_sock *rs, const struct sockaddr *addr, socklen_t len);
int relay_listen(relay_sock *rs, int backlog);
int relay_do_cmd(relay_sock *rs, const struct sockaddr *addr, socklen_t len);
int relay_getsockname(relay_sock *rs, struct sockaddr *addr, socklen_t *len);
int relay_socket_no(relay_sock *rs);
int relay_get_sock(relay_sock *rs);
void relay_set_sock(relay_sock *rs, int sock);
int relay_get_state(relay_sock *rs);
int relay_get_last_error(relay_sock *rs);
ssize_t relay_send(relay_sock *rs, const void *buf, size_t len, int flags);
ssize_t relay_recv(relay_sock *rs, void *buf, size_t len, int flags);
void _relay_close(relay_sock *rs);
void relay_close(relay_sock *rs);

// Relayed datagrams: the payload goes out behind the SOCKS5 UDP header for
// dest; a received one gives its payload (cut to size) and its sender.
ssize_t relay_sendto(relay_sock *rs, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                     socklen_t dest_len);
ssize_t relay_recvfrom(relay_sock *rs, void *buf, size_t size, int flags, struct sockaddr *src, socklen_t *src_len);
// One keep-alive round: 0, or -1 when a send failed or six went unanswered.
int relay_keepalive(relay_sock *rs);
int relay_keepalive_ack(relay_sock *rs);

// The private login request (1, ULEN, user, K, MD5 of user, K and password)
// into out; draws the session key K and sets the encrypt flag. Its length,
// or -1 (user or password missing or longer than 255, no room).
int relay_tev_auth(relay_sock *rs, unsigned char *out, size_t room);

// The 10-byte UDP header for an IPv4 destination.
void relay_udp_header_pack(unsigned char out[RELAY_UDP_HEADER_LEN], const struct sockaddr_in *dest);
// Reading the first bytes of a received datagram.
enum {
    RELAY_DGRAM_DATA = 0, // relayed data; *src filled
    RELAY_DGRAM_KA_REQUEST = -1,
    RELAY_DGRAM_KA_ANSWER = -2,
    RELAY_DGRAM_KA_OTHER = -3, // keep-alive marker with an unknown kind
};
// RELAY_DGRAM_* or a positive error code (33 malformed, else the relay's
// error byte). len is the number of bytes received.
int relay_udp_header_parse(const unsigned char *p, size_t len, struct sockaddr_in *src);

#ifdef __cplusplus
}
#endif

#endif
