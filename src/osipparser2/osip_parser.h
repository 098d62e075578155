// Message parser and serialiser.
#ifndef OSIPPARSER2_OSIP_PARSER_H
#define OSIPPARSER2_OSIP_PARSER_H

#include <stddef.h>

#include "osip_message.h"

// Version printed for a message that has none.
#define osip_protocol_version "SIP/2.0"

#ifdef __cplusplus
extern "C" {
#endif

// Parses one received datagram into a message fresh from osip_message_init.
// 0 when the start line and every header line were read (also when the body
// then failed); -1 otherwise, the message then holds what was read before.
int osip_message_parse(osip_message *sip, const char *buf);
// The same on the first `length` bytes of a buffer, without log lines; -1
// also when the body fails.
int osip_message_parse2(osip_message *sip, const char *buf, size_t length);

// Prints the message into a new text; -1 and null when it cannot be printed.
// A non-zero no_route leaves out the Route headers and bypasses the cached
// text.
int osip_message_to_str_route(osip_message *sip, char **dest, int no_route);
int osip_message_to_str(osip_message *sip, char **dest);
// For a message whose first body is 4 binary bytes: the text up to the
// empty line, then those bytes and a NUL.
int osip_message_to_str2_route(osip_message *sip, char **dest, int no_route);
int osip_message_to_str2(osip_message *sip, char **dest);

// Standard reason phrase of a status code, or null.
const char *osip_message_get_reason(int code);

// Start of the line after the first line end; -1 when the text ends first
// or the next line is a continuation (begins with a blank or tab).
int __osip_find_next_crlf(const char *start, const char **next);
// Position after the first empty line; -1 when the text ends first.
int __osip_find_next_crlfcrlf(const char *start, const char **pos);
// First occurrence of the pattern; -1 when there is none.
int __osip_find_next_occurence(const char *pattern, const char *text, const char **pos);

#ifdef __cplusplus
}
#endif

#endif
