// Group mode messages: a text datagram with a first line naming the
// message, attribute lines "name: value", an empty line and an optional
// body of "Content-Length" bytes.
#ifndef ATA_UIMSG_H
#define ATA_UIMSG_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

#define UIMSG_NAME_SIZE 32    // names: at most 31 characters
#define UIMSG_VALUE_SIZE 128  // values: at most 127 characters, longer ones cut
#define UIMSG_MAX_ATTRS 16
#define UIMSG_MAX_LINE 511
#define UIMSG_MAX_DATAGRAM 512

struct uimsg_attr {
    char name[UIMSG_NAME_SIZE];
    char value[UIMSG_VALUE_SIZE];
};

struct uimsg {
    char name[UIMSG_NAME_SIZE];
    uimsg_attr attrs[UIMSG_MAX_ATTRS];
    int body_len;        // from "Content-Length", 0 without one
    char *body;          // heap, body_len + 2 bytes, zero-filled; null without a body
    int attr_count;
};

// The receive state of a group socket: one datagram at a time.
struct uimsg_reader {
    char *cursor;   // next unread byte of buf
    int remaining;  // bytes left after cursor
    char buf[UIMSG_MAX_DATAGRAM];
};

// Parses one datagram into msg (which it clears first). 1 for a message, 0
// when the first line is empty (no message), -1 when the datagram is
// rejected (bad line, over-long name, bad Content-Length, header block cut
// off by the end of the datagram). msg owns nothing unless 1 is returned.
int uimsg_parse(const char *data, size_t length, uimsg *msg);
void uimsg_free(uimsg *msg);
// The value of the last attribute whose name begins with prefix (compared
// without regard to case), or null.
const char *uimsg_attr_value(const uimsg *msg, const char *prefix);

// Receives one datagram from the non-blocking socket into the reader
// (retrying EAGAIN at most 5 more times), remembers its sender and parses
// it. Datagrams larger than the buffer are dropped. 1, 0 or -1 as
// uimsg_parse; -1 also when nothing could be received.
int receive_and_parse_uimsg(int sock, uimsg_reader *reader, uimsg *msg, sockaddr_in *from, socklen_t *from_len);

// "%s %s ui/1.0\n" with the name twice, the body unchanged and "\n\n", into
// out. The length written, or -1 when it does not fit.
int pack_event(char *out, size_t size, const char *name, const char *body);
// "Content-Length: %d\n" into out; the length written, or -1.
int add_content_len(char *out, size_t size, int length);

#endif
