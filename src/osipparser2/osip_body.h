// Message bodies.
#ifndef OSIPPARSER2_OSIP_BODY_H
#define OSIPPARSER2_OSIP_BODY_H

#include "osip_list.h"

struct osip_content_type;

// One body of a message, or one part of a multipart body.
struct osip_body {
    char *body;                             // the data, NUL-terminated
    osip_list *headers;                     // part headers (osip_header), in order
    struct osip_content_type *content_type; // part Content-Type, or null
};
typedef struct osip_body osip_body_t;

#ifdef __cplusplus
extern "C" {
#endif

// Empty body with its header list; 0, or -1 when memory runs out.
int osip_body_init(osip_body **body);
// Frees the data, the part headers and the content type; null allowed.
void osip_body_free(osip_body *body);
// Deep copy (data as text, content type, headers); -1 on a failure.
int osip_body_clone(const osip_body *body, osip_body **dest);

#ifdef __cplusplus
}
#endif

#endif
