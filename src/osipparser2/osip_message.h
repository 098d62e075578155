// The SIP message record and the header table.
#ifndef OSIPPARSER2_OSIP_MESSAGE_H
#define OSIPPARSER2_OSIP_MESSAGE_H

#include "osip_list.h"
#include "osip_uri.h"
#include "osip_from.h"
#include "osip_via.h"
#include "osip_headers.h"
#include "osip_auth.h"
#include "osip_body.h"

// Text states of a message (message_property).
#define OSIP_MESSAGE_PRINTED 1 // the cached text is valid
#define OSIP_MESSAGE_CHANGED 2 // changed since the last print
#define OSIP_MESSAGE_NEW 3     // never printed

// One SIP request or response. A request has a method and status code 0; a
// response a status code and no method. Every list is allocated by
// osip_message_init (content_dispositions excepted, which stays null),
// inside the record's own allocation: osip_message_free releases the heads,
// nobody else may free them.
struct osip_message {
    char *sip_version;
    osip_uri *req_uri;
    char *sip_method;
    int status_code;
    char *reason_phrase;

    osip_list *accepts;          // osip_content_type
    osip_list *accept_encodings; // osip_accept_encoding
    osip_list *accept_languages; // osip_accept_encoding
    osip_list *alert_infos;      // osip_call_info
    osip_list *allows;           // osip_content_length, one per method
    osip_list *authorizations;   // osip_authorization
    osip_call_id *call_id;
    osip_list *call_infos;           // osip_call_info
    osip_list *contacts;             // osip_from
    osip_list *content_dispositions; // never allocated, always null
    osip_list *content_encodings;    // osip_content_length
    osip_content_length *content_length;
    osip_content_type *content_type;
    osip_cseq *cseq;
    osip_list *error_infos; // osip_call_info
    osip_from *from;
    osip_content_length *mime_version;
    osip_list *proxy_authenticates;  // osip_www_authenticate
    osip_list *proxy_authorizations; // osip_authorization
    osip_list *record_routes;        // osip_from
    osip_list *routes;               // osip_from
    osip_from *to;
    osip_list *vias;              // osip_via, topmost first
    osip_list *www_authenticates; // osip_www_authenticate
    osip_list *headers;           // osip_header, headers without a field
    osip_list *bodies;            // osip_body

    int message_property; // OSIP_MESSAGE_NEW, _CHANGED or _PRINTED
    char *message;        // the last printed text, or null
};
typedef struct osip_message osip_message_t;

#ifdef __cplusplus
extern "C" {
#endif

int osip_message_init(osip_message **sip);
void osip_message_free(osip_message *sip);
int osip_message_clone(const osip_message *sip, osip_message **dest);

// Start line. Setters take over the value, free no earlier one and leave
// the text state alone.
void osip_message_set_version(osip_message *sip, char *version);
char *osip_message_get_version(const osip_message *sip);
void osip_message_set_uri(osip_message *sip, osip_uri *uri);
osip_uri *osip_message_get_uri(const osip_message *sip);
void osip_message_set_method(osip_message *sip, char *method);
char *osip_message_get_method(const osip_message *sip);
void osip_message_set_status_code(osip_message *sip, int status_code);
int osip_message_get_status_code(const osip_message *sip);
void osip_message_set_reason_phrase(osip_message *sip, char *reason);
char *osip_message_get_reason_phrase(const osip_message *sip);

// Name-address headers and Via. From and To are single (-1 when the
// message has one); Contact, Route, Record-Route and Via are lists. A null
// or empty value does nothing and gives 0; a value that cannot be parsed
// gives -1 and stores nothing.
int osip_message_set_from(osip_message *sip, const char *hvalue);
int osip_message_set_to(osip_message *sip, const char *hvalue);
int osip_message_set_contact(osip_message *sip, const char *hvalue);
int osip_message_set_route(osip_message *sip, const char *hvalue);
int osip_message_set_record_route(osip_message *sip, const char *hvalue);
// Appends at the end: the parser keeps the received order, topmost first.
int osip_message_set_via(osip_message *sip, const char *hvalue);
// Inserts as the topmost Via.
int osip_message_append_via(osip_message *sip, const char *hvalue);
osip_from *osip_message_get_from(const osip_message *sip);
osip_from *osip_message_get_to(const osip_message *sip);
int osip_message_get_contact(const osip_message *sip, int pos, osip_from **dest);
int osip_message_get_route(const osip_message *sip, int pos, osip_from **dest);
int osip_message_get_record_route(const osip_message *sip, int pos, osip_from **dest);
int osip_message_get_via(const osip_message *sip, int pos, osip_via **dest);
// Requests only: fills a valueless rport of the topmost Via with the port
// and adds received=address when its host differs from the address.
int osip_message_fix_last_via_header(osip_message *sip, const char *ip_addr, int port);

// Text state; -1 for a null message.
int osip_message_get__property(const osip_message *sip);
// Makes the next print rebuild the text.
int osip_message_force_update(osip_message *sip);

// Header table: lower-case names (long and compact forms), sorted, each
// with the message setter that parses a value of that header.
typedef int (*osip_message_header_setter)(osip_message *sip, const char *hvalue);
struct osip_header_row {
    const char *hname;
    osip_message_header_setter setheader;
};
#define NUMBER_OF_HEADERS 31
extern const osip_header_row parser_header_table[NUMBER_OF_HEADERS];

// The table is constant; kept for the stack's start-up. Returns 0.
int parser_init(void);
// The row of a header name (any case), or -1.
int __osip_message_is_known_header(const char *hname);
// Calls the row's setter with the value and returns its result.
int __osip_message_call_method(int row, osip_message *sip, const char *hvalue);

#ifdef __cplusplus
}
#endif

#endif
