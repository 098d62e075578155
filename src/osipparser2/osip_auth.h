// Authentication headers: digest challenges (WWW-Authenticate,
// Proxy-Authenticate) and answers (Authorization, Proxy-Authorization).
// Quoted-string values are kept with their double quotes.
#ifndef OSIPPARSER2_OSIP_AUTH_H
#define OSIPPARSER2_OSIP_AUTH_H

struct osip_message;

struct osip_authorization {
    char *auth_type;
    char *username;
    char *realm;
    char *nonce;
    char *uri;
    char *response;
    char *digest;
    char *algorithm; // token
    char *cnonce;
    char *opaque;
    char *message_qop; // token, parameter "qop"
    char *nonce_count; // token, parameter "nc"
};
typedef struct osip_authorization osip_authorization_t;
typedef struct osip_authorization osip_proxy_authorization_t;

struct osip_www_authenticate {
    char *auth_type;
    char *realm;
    char *domain;
    char *nonce;
    char *opaque;
    char *stale;       // token
    char *algorithm;   // token
    char *qop_options; // quoted, parameter "qop"
};
typedef struct osip_www_authenticate osip_www_authenticate_t;
typedef struct osip_www_authenticate osip_proxy_authenticate_t;

#ifdef __cplusplus
extern "C" {
#endif

int osip_authorization_init(osip_authorization **auth);
void osip_authorization_free(osip_authorization *auth);
int osip_authorization_parse(osip_authorization *auth, const char *hvalue);
int osip_authorization_to_str(const osip_authorization *auth, char **dest);
int osip_authorization_clone(const osip_authorization *auth, osip_authorization **dest);

int osip_www_authenticate_init(osip_www_authenticate **wwwa);
void osip_www_authenticate_free(osip_www_authenticate *wwwa);
int osip_www_authenticate_parse(osip_www_authenticate *wwwa, const char *hvalue);
int osip_www_authenticate_to_str(const osip_www_authenticate *wwwa, char **dest);
int osip_www_authenticate_clone(const osip_www_authenticate *wwwa, osip_www_authenticate **dest);

// Field accessors: getters borrow, setters take over the text and do not
// free an earlier one.
#define OSIP_AUTH_ACCESSORS(rec, field)                                                                      \
    char *osip_##rec##_get_##field(const osip_##rec *auth);                                                  \
    void osip_##rec##_set_##field(osip_##rec *auth, char *value);

OSIP_AUTH_ACCESSORS(authorization, auth_type)
OSIP_AUTH_ACCESSORS(authorization, username)
OSIP_AUTH_ACCESSORS(authorization, realm)
OSIP_AUTH_ACCESSORS(authorization, nonce)
OSIP_AUTH_ACCESSORS(authorization, uri)
OSIP_AUTH_ACCESSORS(authorization, response)
OSIP_AUTH_ACCESSORS(authorization, digest)
OSIP_AUTH_ACCESSORS(authorization, algorithm)
OSIP_AUTH_ACCESSORS(authorization, cnonce)
OSIP_AUTH_ACCESSORS(authorization, opaque)
OSIP_AUTH_ACCESSORS(authorization, message_qop)
OSIP_AUTH_ACCESSORS(authorization, nonce_count)

OSIP_AUTH_ACCESSORS(www_authenticate, auth_type)
OSIP_AUTH_ACCESSORS(www_authenticate, realm)
OSIP_AUTH_ACCESSORS(www_authenticate, domain)
OSIP_AUTH_ACCESSORS(www_authenticate, nonce)
OSIP_AUTH_ACCESSORS(www_authenticate, opaque)
OSIP_AUTH_ACCESSORS(www_authenticate, stale)
OSIP_AUTH_ACCESSORS(www_authenticate, algorithm)
OSIP_AUTH_ACCESSORS(www_authenticate, qop_options)

#undef OSIP_AUTH_ACCESSORS

// One attempt to read the parameter `name` at `str` into *result: 0 with
// *next at the place to go on from (null: the value has ended), -1 when the
// header is malformed.
int __osip_quoted_string_set(const char *name, const char *str, char **result, const char **next);
int __osip_token_set(const char *name, const char *str, char **result, const char **next);

int osip_message_set_authorization(osip_message *sip, const char *hvalue);
int osip_message_set_proxy_authorization(osip_message *sip, const char *hvalue);
int osip_message_set_www_authenticate(osip_message *sip, const char *hvalue);
int osip_message_set_proxy_authenticate(osip_message *sip, const char *hvalue);
int osip_message_get_authorization(const osip_message *sip, int pos, osip_authorization **dest);
int osip_message_get_proxy_authorization(const osip_message *sip, int pos, osip_authorization **dest);
int osip_message_get_www_authenticate(const osip_message *sip, int pos, osip_www_authenticate **dest);
int osip_message_get_proxy_authenticate(const osip_message *sip, int pos, osip_www_authenticate **dest);

#ifdef __cplusplus
}
#endif

#endif
