// Message bodies.
#ifndef OSIPPARSER2_OSIP_BODY_H
#define OSIPPARSER2_OSIP_BODY_H

#include <stddef.h>

#include "osip_list.h"

struct osip_content_type;
struct osip_message;

// One body of a message, or one part of a multipart body.
struct osip_body {
    char *body;                           // the data, NUL-terminated
    osip_list *headers;                   // part headers (osip_header), in order
    struct osip_content_type *content_type;  // part Content-Type, or null
    // Number of data bytes before the closing NUL, kept so that a binary body
    // with NUL bytes inside can be copied and printed whole. 0 when unknown
    // (a body filled by hand): the data is then taken as text.
    size_t length;
};
typedef struct osip_body osip_body_t;

#ifdef __cplusplus
extern "C" {
#endif

// Empty body with its header list; 0, or -1 when memory runs out.
int osip_body_init(osip_body **body);
// Frees the data, the part headers and the content type; null allowed.
void osip_body_free(osip_body *body);
// Deep copy (data, content type, headers); -1 on a failure.
int osip_body_clone(const osip_body *body, osip_body **dest);

// The data becomes a copy of the text; 0, or -1 for a null argument.
int osip_body_parse(osip_body *body, const char *text);
// The data becomes a copy of exactly `length` bytes followed by a NUL.
int osip_body_parse2(osip_body *body, const char *data, size_t length);
// One part of a multipart body: part headers, empty line, data.
int osip_body_parse_mime(osip_body *body, const char *text);
// Parses the text into the body's Content-Type (replacing an earlier one);
// on a parse failure the body keeps none and the result is -1.
int osip_body_set_contenttype(osip_body *body, const char *text);
// Appends a part header with copies of name and value.
int osip_body_set_header(osip_body *body, const char *name, const char *value);
// Part headers, an empty line when there are any, then the data.
int osip_body_to_str(const osip_body *body, char **dest);

// New bodies appended to the message (marking its text as changed).
int osip_message_set_body(struct osip_message *sip, const char *text);
int osip_message_set_body2(struct osip_message *sip, const char *data, size_t length);
int osip_message_set_body_mime(struct osip_message *sip, const char *text);
// The body at the position and the position; -1 and null past the end.
int osip_message_get_body(const struct osip_message *sip, int pos, osip_body **dest);

#ifdef __cplusplus
}
#endif

#endif
