// Name-address headers (From, To, Contact, Route, Record-Route) and generic parameters.
//
// One record serves all five headers; the To, Contact, Route and
// Record-Route names are the same functions under their own names.
#ifndef OSIPPARSER2_OSIP_FROM_H
#define OSIPPARSER2_OSIP_FROM_H

#include "osip_list.h"
#include "osip_port.h"
#include "osip_uri.h"

// Header parameters share the URI parameter record.
typedef osip_uri_param_t osip_generic_param_t;

typedef struct osip_from {
    char *displayname;        // quoted names keep their quotes; "*" wildcard for Contact
    osip_uri_t *url;          // null for the Contact wildcard
    osip_list_t *parameters;  // of osip_generic_param_t, as written but blank-trimmed
} osip_from_t;

typedef osip_from_t osip_to_t;
typedef osip_from_t osip_contact_t;
typedef osip_from_t osip_route_t;
typedef osip_from_t osip_record_route_t;

#ifdef __cplusplus
extern "C" {
#endif

int osip_from_init(osip_from_t **from);
void osip_from_free(osip_from_t *from);
int osip_from_parse(osip_from_t *from, const char *hvalue);
int osip_from_to_str(const osip_from_t *from, char **dest);
int osip_from_clone(const osip_from_t *from, osip_from_t **dest);

void osip_from_set_displayname(osip_from_t *from, char *displayname);
char *osip_from_get_displayname(const osip_from_t *from);
void osip_from_set_url(osip_from_t *from, osip_uri_t *url);
osip_uri_t *osip_from_get_url(const osip_from_t *from);
// The parameter at pos and pos; -1 and null past the end.
int osip_from_param_get(const osip_from_t *from, int pos, osip_generic_param_t **dest);

// 0 when both denote the same party (host, user, tag), else -1.
int osip_from_compare(const osip_from_t *a, const osip_from_t *b);
// 0 when neither has a tag or both tags are equal; else -1.
int osip_from_tag_match(const osip_from_t *a, const osip_from_t *b);
int osip_to_tag_match(const osip_from_t *a, const osip_from_t *b);

// "*" is the wildcard: kept in the display name, no URI.
int osip_contact_parse(osip_contact_t *contact, const char *hvalue);
int osip_contact_to_str(const osip_contact_t *contact, char **dest);

char *osip_generic_param_get_name(const osip_generic_param_t *param);
void osip_generic_param_set_name(osip_generic_param_t *param, char *name);
// The value only when the parameter and its name exist.
char *osip_generic_param_get_value(const osip_generic_param_t *param);
void osip_generic_param_set_value(osip_generic_param_t *param, char *value);

// Appends every parameter of a text that starts at a semicolon; names and
// values blank-trimmed, never unescaped. -1 on a malformed parameter (those
// before it stay).
int __osip_generic_param_parseall(osip_list_t *list, const char *params);

#ifdef __cplusplus
}
#endif

// The other names of the same functions.
static inline int osip_to_init(osip_to_t **r) { return osip_from_init(r); }
static inline void osip_to_free(osip_to_t *r) { osip_from_free(r); }
static inline int osip_to_parse(osip_to_t *r, const char *v) { return osip_from_parse(r, v); }
static inline int osip_to_to_str(const osip_to_t *r, char **d) { return osip_from_to_str(r, d); }
static inline int osip_to_clone(const osip_to_t *r, osip_to_t **d) { return osip_from_clone(r, d); }
static inline int osip_contact_init(osip_contact_t **r) { return osip_from_init(r); }
static inline void osip_contact_free(osip_contact_t *r) { osip_from_free(r); }
static inline int osip_contact_clone(const osip_contact_t *r, osip_contact_t **d) { return osip_from_clone(r, d); }
static inline int osip_route_init(osip_route_t **r) { return osip_from_init(r); }
static inline void osip_route_free(osip_route_t *r) { osip_from_free(r); }
static inline int osip_route_parse(osip_route_t *r, const char *v) { return osip_from_parse(r, v); }
static inline int osip_route_to_str(const osip_route_t *r, char **d) { return osip_from_to_str(r, d); }
static inline int osip_record_route_init(osip_record_route_t **r) { return osip_from_init(r); }
static inline void osip_record_route_free(osip_record_route_t *r) { osip_from_free(r); }
static inline int osip_record_route_parse(osip_record_route_t *r, const char *v) { return osip_from_parse(r, v); }
static inline int osip_record_route_to_str(const osip_record_route_t *r, char **d) { return osip_from_to_str(r, d); }

// Generic parameters are URI parameters.
static inline int osip_generic_param_init(osip_generic_param_t **p) { return osip_uri_param_init(p); }
static inline void osip_generic_param_free(osip_generic_param_t *p) { osip_uri_param_free(p); }
static inline int osip_generic_param_add(osip_list_t *li, char *name, char *value)
{
    return osip_uri_param_add(li, name, value);
}
static inline void osip_generic_param_freelist(osip_list_t *li) { osip_uri_param_freelist(li); }
static inline int osip_generic_param_get_byname(const osip_list_t *li, const char *name, osip_generic_param_t **p)
{
    return osip_uri_param_get_byname(li, name, p);
}
static inline int osip_generic_param_clone(const osip_generic_param_t *p, osip_generic_param_t **d)
{
    return osip_uri_param_clone(p, d);
}
static inline int osip_from_param_add(osip_from_t *r, char *name, char *value)
{
    return osip_uri_param_add(r->parameters, name, value);
}
static inline int osip_from_param_get_byname(const osip_from_t *r, const char *name, osip_generic_param_t **p)
{
    return osip_uri_param_get_byname(r->parameters, name, p);
}
// Convenience for the tag parameter.
static inline int osip_from_get_tag(const osip_from_t *r, osip_generic_param_t **p)
{
    return osip_uri_param_get_byname(r->parameters, "tag", p);
}
static inline int osip_from_set_tag(osip_from_t *r, char *tag)
{
    return osip_uri_param_add(r->parameters, osip_strdup("tag"), tag);
}
static inline int osip_to_get_tag(const osip_to_t *r, osip_generic_param_t **p) { return osip_from_get_tag(r, p); }
static inline int osip_to_set_tag(osip_to_t *r, char *tag) { return osip_from_set_tag(r, tag); }

#endif
