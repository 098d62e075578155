// Message bodies: the record and its life cycle.
#include "osip_body.h"

#include <cstdlib>

#include "osip_headers.h"
#include "osip_msg_util.h"

using namespace osipmsg;

int osip_body_init(osip_body **body)
{
    if (body == nullptr)
        return -1;
    *body = static_cast<osip_body *>(calloc(1, sizeof(osip_body)));
    if (*body == nullptr)
        return -1;
    (*body)->headers = list_new();
    if ((*body)->headers == nullptr) {
        free(*body);
        *body = nullptr;
        return -1;
    }
    return 0;
}

void osip_body_free(osip_body *body)
{
    if (body == nullptr)
        return;
    free(body->body);
    list_free<osip_header>(body->headers, osip_header_free);
    osip_content_type_free(body->content_type);
    free(body);
}

int osip_body_clone(const osip_body *body, osip_body **dest)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (body == nullptr || body->body == nullptr || body->headers == nullptr)
        return -1;
    osip_body *c = nullptr;
    if (osip_body_init(&c) != 0)
        return -1;
    c->body = dup_str(body->body);
    if (c->body == nullptr ||
        (body->content_type != nullptr &&
         osip_content_type_clone(body->content_type, &c->content_type) != 0) ||
        list_clone_into<osip_header>(body->headers, c->headers, osip_header_clone, osip_header_free) != 0) {
        osip_body_free(c);
        return -1;
    }
    *dest = c;
    return 0;
}
