// SIP URIs and their parameters.
//
// A sip: or sips: URI is split into its parts and unescaped on parsing,
// escaped again on printing; a URI of any other scheme is kept whole in
// `string`. The record owns every text, both lists and their elements.
#ifndef OSIPPARSER2_OSIP_URI_H
#define OSIPPARSER2_OSIP_URI_H

#include "osip_list.h"

// A name/value pair: URI parameters and headers, and the generic parameters
// of the header records. value is null for a parameter without "=".
typedef struct osip_uri_param {
    char *name;
    char *value;
} osip_uri_param_t;

typedef struct osip_uri {
    char *scheme;               // as written, without the colon
    char *username;             // unescaped
    char *password;             // unescaped
    char *host;                 // IPv6 references without brackets
    char *port;                 // text as written
    osip_list_t *parameters;    // of osip_uri_param_t
    osip_list_t *headers;       // of osip_uri_param_t, unescaped; escaped on printing
    char *string;               // everything after the colon, other schemes
} osip_uri_t;

#ifdef __cplusplus
extern "C" {
#endif

// Characters left unescaped besides letters and digits.
extern const char *userinfo_def;
extern const char *password_def;
extern const char *uri_param_def;
extern const char *header_param_def;

// Lets '#' stand unescaped in printed URIs; set once at start-up.
extern int osip_pound_as_alphanum;
void set_osip_pound_as_alphanum(int flag);
int osip_is_alphanum(int c);

int osip_uri_init(osip_uri_t **url);
void osip_uri_free(osip_uri_t *url);
int osip_uri_parse(osip_uri_t *url, const char *buf);
int osip_uri_to_str(const osip_uri_t *url, char **dest);
// osip_uri_to_str with every escape of the result decoded.
int osip_uri_to_str_canonical(const osip_uri_t *url, char **dest);
int osip_uri_clone(const osip_uri_t *url, osip_uri_t **dest);

void osip_uri_set_scheme(osip_uri_t *url, char *scheme);
char *osip_uri_get_scheme(const osip_uri_t *url);
void osip_uri_set_username(osip_uri_t *url, char *username);
char *osip_uri_get_username(const osip_uri_t *url);
void osip_uri_set_password(osip_uri_t *url, char *password);
char *osip_uri_get_password(const osip_uri_t *url);
void osip_uri_set_host(osip_uri_t *url, char *host);
char *osip_uri_get_host(const osip_uri_t *url);
void osip_uri_set_port(osip_uri_t *url, char *port);
char *osip_uri_get_port(const osip_uri_t *url);

int osip_uri_param_init(osip_uri_param_t **param);
void osip_uri_param_free(osip_uri_param_t *param);
// Takes over name and value and blank-trims them in place.
int osip_uri_param_set(osip_uri_param_t *param, char *name, char *value);
// Appends a new parameter holding name and value (ownership passes, also
// on failure).
int osip_uri_param_add(osip_list_t *list, char *name, char *value);
// Frees every parameter and the list head; null allowed.
void osip_uri_param_freelist(osip_list_t *list);
// First parameter whose name equals name without regard to case.
int osip_uri_param_get_byname(const osip_list_t *list, const char *name, osip_uri_param_t **param);
int osip_uri_param_clone(const osip_uri_param_t *param, osip_uri_param_t **dest);

// Shorthands on a URI's lists.
#define osip_uri_uparam_add(url, name, value) osip_uri_param_add((url)->parameters, (name), (value))
#define osip_uri_uparam_get_byname(url, name, dest) osip_uri_param_get_byname((url)->parameters, (name), (dest))
#define osip_uri_uheader_add(url, name, value) osip_uri_param_add((url)->headers, (name), (value))
#define osip_uri_uheader_get_byname(url, name, dest) osip_uri_param_get_byname((url)->headers, (name), (dest))

// New text with every byte that is neither alphanumeric nor in allowed
// written as %XX; null when memory runs out.
char *__osip_uri_escape_nonascii_and_nondef(const char *text, const char *allowed);
char *__osip_uri_escape_userinfo(const char *text);
char *__osip_uri_escape_password(const char *text);
char *__osip_uri_escape_uri_param(const char *text);
char *__osip_uri_escape_header_param(const char *text);
// Decodes %XX escapes in place; other characters, and a % not followed by
// two hexadecimal digits, stay as they are.
void __osip_uri_unescape(char *text);

// The first separator in text, unless stop occurs before it; else null.
const char *next_separator(const char *text, int separator, int stop);

#ifdef __cplusplus
}
#endif

#endif
