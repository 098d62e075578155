// The other header families: Call-ID, CSeq, Content-Type/Accept, the
// single-text headers, Call-Info/Alert-Info/Error-Info,
// Accept-Encoding/Accept-Language and the headers without a record.
#ifndef OSIPPARSER2_OSIP_HEADERS_H
#define OSIPPARSER2_OSIP_HEADERS_H

#include "osip_list.h"

struct osip_message;

// Call-ID: number@host, host optional.
struct osip_call_id {
    char *number;
    char *host; // null without an at sign; may be empty
};
typedef struct osip_call_id osip_call_id_t;

// CSeq: sequence number text and method.
struct osip_cseq {
    char *method;
    char *number; // as written, even when not a number
};
typedef struct osip_cseq osip_cseq_t;

// Content-Type, also used for each Accept value.
struct osip_content_type {
    char *type;
    char *subtype;
    osip_list *gen_params; // of osip_uri_param
};
typedef struct osip_content_type osip_content_type_t;
typedef struct osip_content_type osip_accept_t;

// One text: Content-Length, Mime-Version, one Allow method, one
// Content-Encoding value.
struct osip_content_length {
    char *value;
};
typedef struct osip_content_length osip_content_length_t;
typedef struct osip_content_length osip_allow_t;
typedef struct osip_content_length osip_mime_version_t;
typedef struct osip_content_length osip_content_encoding_t;

// Call-Info, Alert-Info, Error-Info: an address in angle brackets with
// parameters.
struct osip_call_info {
    char *element; // brackets included
    osip_list *gen_params;
};
typedef struct osip_call_info osip_call_info_t;
typedef struct osip_call_info osip_alert_info_t;
typedef struct osip_call_info osip_error_info_t;

// Accept-Encoding and Accept-Language: a token with parameters.
struct osip_accept_encoding {
    char *element;
    osip_list *gen_params;
};
typedef struct osip_accept_encoding osip_accept_encoding_t;
typedef struct osip_accept_encoding osip_accept_language_t;

// Any header without a record of its own; also the part headers of a body.
struct osip_header {
    char *hname;
    char *hvalue; // may be null
};
typedef struct osip_header osip_header_t;

#ifdef __cplusplus
extern "C" {
#endif

// ---- Call-ID
int osip_call_id_init(osip_call_id **callid);
void osip_call_id_free(osip_call_id *callid);
int osip_call_id_parse(osip_call_id *callid, const char *hvalue);
int osip_call_id_to_str(const osip_call_id *callid, char **dest);
int osip_call_id_clone(const osip_call_id *callid, osip_call_id **dest);
char *osip_call_id_get_number(const osip_call_id *callid);
char *osip_call_id_get_host(const osip_call_id *callid);
void osip_call_id_set_number(osip_call_id *callid, char *number);
void osip_call_id_set_host(osip_call_id *callid, char *host);
int osip_call_id_match(const osip_call_id *a, const osip_call_id *b);

// ---- CSeq
int osip_cseq_init(osip_cseq **cseq);
void osip_cseq_free(osip_cseq *cseq);
int osip_cseq_parse(osip_cseq *cseq, const char *hvalue);
int osip_cseq_to_str(const osip_cseq *cseq, char **dest);
int osip_cseq_clone(const osip_cseq *cseq, osip_cseq **dest);
char *osip_cseq_get_number(const osip_cseq *cseq);
char *osip_cseq_get_method(const osip_cseq *cseq);
void osip_cseq_set_number(osip_cseq *cseq, char *number);
void osip_cseq_set_method(osip_cseq *cseq, char *method);
int osip_cseq_match(const osip_cseq *a, const osip_cseq *b);

// ---- Content-Type (and Accept)
int osip_content_type_init(osip_content_type **ct);
void osip_content_type_free(osip_content_type *ct);
int osip_content_type_parse(osip_content_type *ct, const char *hvalue);
int osip_content_type_to_str(const osip_content_type *ct, char **dest);
int osip_content_type_clone(const osip_content_type *ct, osip_content_type **dest);

// ---- Content-Length (and Mime-Version, Allow, Content-Encoding)
int osip_content_length_init(osip_content_length **cl);
void osip_content_length_free(osip_content_length *cl);
int osip_content_length_parse(osip_content_length *cl, const char *hvalue);
int osip_content_length_to_str(const osip_content_length *cl, char **dest);
int osip_content_length_clone(const osip_content_length *cl, osip_content_length **dest);

// ---- Call-Info (and Alert-Info, Error-Info)
int osip_call_info_init(osip_call_info **ci);
void osip_call_info_free(osip_call_info *ci);
int osip_call_info_parse(osip_call_info *ci, const char *hvalue);
int osip_call_info_to_str(const osip_call_info *ci, char **dest);
int osip_call_info_clone(const osip_call_info *ci, osip_call_info **dest);
char *osip_call_info_get_uri(const osip_call_info *ci);
void osip_call_info_set_uri(osip_call_info *ci, char *uri);

// ---- Accept-Encoding (and Accept-Language)
int osip_accept_encoding_init(osip_accept_encoding **ae);
void osip_accept_encoding_free(osip_accept_encoding *ae);
int osip_accept_encoding_parse(osip_accept_encoding *ae, const char *hvalue);
int osip_accept_encoding_to_str(const osip_accept_encoding *ae, char **dest);
int osip_accept_encoding_clone(const osip_accept_encoding *ae, osip_accept_encoding **dest);
char *osip_accept_encoding_get_element(const osip_accept_encoding *ae);
void osip_accept_encoding_set_element(osip_accept_encoding *ae, char *element);

// ---- Other headers
int osip_header_init(osip_header **header);
void osip_header_free(osip_header *header);
int osip_header_to_str(const osip_header *header, char **dest);
int osip_header_clone(const osip_header *header, osip_header **dest);
char *osip_header_get_name(const osip_header *header);
void osip_header_set_name(osip_header *header, char *name);
char *osip_header_get_value(const osip_header *header);
void osip_header_set_value(osip_header *header, char *value);

// ---- Message setters and getters of these headers
// Single headers: -1 when the message already has one.
int osip_message_set_call_id(osip_message *sip, const char *hvalue);
int osip_message_set_cseq(osip_message *sip, const char *hvalue);
int osip_message_set_content_length(osip_message *sip, const char *hvalue);
int osip_message_set_mime_version(osip_message *sip, const char *hvalue);
// A value that cannot be parsed is dropped and still gives 0.
int osip_message_set_content_type(osip_message *sip, const char *hvalue);
// List headers: one more element per call.
int osip_message_set_accept(osip_message *sip, const char *hvalue);
int osip_message_set_allow(osip_message *sip, const char *hvalue);
int osip_message_set_call_info(osip_message *sip, const char *hvalue);
int osip_message_set_alert_info(osip_message *sip, const char *hvalue);
int osip_message_set_error_info(osip_message *sip, const char *hvalue);
int osip_message_set_content_encoding(osip_message *sip, const char *hvalue);
int osip_message_set_accept_encoding(osip_message *sip, const char *hvalue);
int osip_message_set_accept_language(osip_message *sip, const char *hvalue);

osip_call_id *osip_message_get_call_id(const osip_message *sip);
osip_cseq *osip_message_get_cseq(const osip_message *sip);
osip_content_type *osip_message_get_content_type(const osip_message *sip);
osip_content_length *osip_message_get_content_length(const osip_message *sip);
osip_content_length *osip_message_get_mime_version(const osip_message *sip);
int osip_message_get_accept(const osip_message *sip, int pos, osip_content_type **dest);
int osip_message_get_allow(const osip_message *sip, int pos, osip_content_length **dest);
int osip_message_get_call_info(const osip_message *sip, int pos, osip_call_info **dest);
int osip_message_get_alert_info(const osip_message *sip, int pos, osip_call_info **dest);
int osip_message_get_error_info(const osip_message *sip, int pos, osip_call_info **dest);
int osip_message_get_content_encoding(const osip_message *sip, int pos, osip_content_length **dest);
int osip_message_get_accept_encoding(const osip_message *sip, int pos, osip_accept_encoding **dest);
int osip_message_get_accept_language(const osip_message *sip, int pos, osip_accept_encoding **dest);

// Other headers: name and value are copied and blank-trimmed.
int osip_message_set_header(osip_message *sip, const char *hname, const char *hvalue);
int osip_message_set_topheader(osip_message *sip, const char *hname, const char *hvalue);
// The header at the position and 0; -1 and null past the end.
int osip_message_get_header(const osip_message *sip, int pos, osip_header **dest);
// First header at or after pos whose name matches without regard to case:
// its position, or -1.
int osip_message_header_get_byname(const osip_message *sip, const char *hname, int pos, osip_header **dest);

#ifdef __cplusplus
}
#endif

#endif
