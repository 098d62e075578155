// The Via header.
#ifndef OSIPPARSER2_OSIP_VIA_H
#define OSIPPARSER2_OSIP_VIA_H

#include "osip_from.h"
#include "osip_list.h"

// Owns its texts and its parameter list; osip_via_free releases them together. A record needs
// version, protocol and host before it can be printed or cloned, while port and comment may stay
// null.
typedef struct osip_via {
    char *version;            // normally "2.0"
    char *protocol;           // transport: UDP, TCP ...
    char *host;               // sent-by host, IPv6 without brackets
    char *port;               // or null
    char *comment;            // text between parentheses, or null
    osip_list_t *parameters;  // of osip_generic_param_t
} osip_via_t;

#ifdef __cplusplus
extern "C" {
#endif

int osip_via_init(osip_via_t **via);
void osip_via_free(osip_via_t *via);
// Returns 0 or -1. Call it once on a newly initialised record, and free that record after a
// failure too.
int osip_via_parse(osip_via_t *via, const char *hvalue);
int osip_via_to_str(const osip_via_t *via, char **dest);
int osip_via_clone(const osip_via_t *via, osip_via_t **dest);
// 0 when both print to the same text.
int osip_via_match(const osip_via_t *a, const osip_via_t *b);

// The text setters ignore a null via, in which case the text remains with the caller.
void via_set_version(osip_via_t *via, char *version);
char *via_get_version(const osip_via_t *via);
void via_set_protocol(osip_via_t *via, char *protocol);
char *via_get_protocol(const osip_via_t *via);
void via_set_host(osip_via_t *via, char *host);
char *via_get_host(const osip_via_t *via);
void via_set_port(osip_via_t *via, char *port);
char *via_get_port(const osip_via_t *via);
void via_set_comment(osip_via_t *via, char *comment);
char *via_get_comment(const osip_via_t *via);

#ifdef __cplusplus
}
#endif

// Reads via->parameters without a null test, so via must come from a successful osip_via_init.
static inline int osip_via_param_add(osip_via_t *via, char *name, char *value)
{
    return osip_uri_param_add(via->parameters, name, value);
}
// The entry is reported through p; the int is the status passed on from the lookup.
static inline int osip_via_param_get_byname(const osip_via_t *via, const char *name, osip_generic_param_t **p)
{
    return osip_uri_param_get_byname(via->parameters, name, p);
}

#endif
