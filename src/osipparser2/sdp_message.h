// SDP session descriptions.
//
// Every value is kept as the text of its SDP line; nothing is converted to
// numbers. Media positions count the m= lines from 0; position -1 is the
// session level (the lines before the first m= line).
//
// Ownership: setters and adders take over the texts and records they are
// given, except when they fail (-1), in which case the caller keeps them.
// Getters return borrowed pointers. The text setters (v=, o=, s=, i=, u=,
// z=) store the new pointer without freeing the one held before: a caller
// that replaces such a member releases the old text itself. The record
// setters (`sdp_message_c_connection_add` at -1, `sdp_message_k_key_set`)
// free the record they replace; the caller must not free it too.
#ifndef OSIPPARSER2_SDP_MESSAGE_H
#define OSIPPARSER2_SDP_MESSAGE_H

#include "osip_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sdp_connection {
  char *c_nettype;
  char *c_addrtype;
  char *c_addr;
  char *c_addr_multicast_ttl;  // NULL when absent
  char *c_addr_multicast_int;  // number of addresses, NULL when absent
} sdp_connection;

typedef struct sdp_bandwidth {
  char *b_bwtype;
  char *b_bandwidth;
} sdp_bandwidth;

typedef struct sdp_time_descr {
  char *t_start_time;
  char *t_stop_time;
  osip_list *r_repeats;  // texts
} sdp_time_descr;

typedef struct sdp_key {
  char *k_keytype;
  char *k_keydata;  // NULL when absent
} sdp_key;

typedef struct sdp_attribute {
  char *a_att_field;
  char *a_att_value;  // NULL for a flag attribute such as sendonly
} sdp_attribute;

typedef struct sdp_media {
  char *m_media;
  char *m_port;
  char *m_number_of_port;  // NULL when absent
  char *m_proto;
  osip_list *m_payloads;     // texts, in line order
  char *i_info;
  osip_list *c_connections;  // sdp_connection
  osip_list *b_bandwidths;   // sdp_bandwidth
  osip_list *a_attributes;   // sdp_attribute
  sdp_key *k_key;
} sdp_media;

typedef struct sdp_message {
  char *v_version;
  char *o_username;
  char *o_sess_id;
  char *o_sess_version;
  char *o_nettype;
  char *o_addrtype;
  char *o_addr;
  char *s_name;
  char *i_info;
  char *u_uri;
  osip_list *e_emails;      // texts
  osip_list *p_phones;      // texts
  sdp_connection *c_connection;
  osip_list *b_bandwidths;  // sdp_bandwidth
  osip_list *t_descrs;      // sdp_time_descr
  char *z_adjustments;
  sdp_key *k_key;
  osip_list *a_attributes;  // sdp_attribute
  osip_list *m_medias;      // sdp_media
} sdp_message;

// Records.
int sdp_message_init(sdp_message **sdp);
void sdp_message_free(sdp_message *sdp);
int sdp_media_init(sdp_media **media);
void sdp_media_free(sdp_media *media);
int sdp_connection_init(sdp_connection **conn);
void sdp_connection_free(sdp_connection *conn);
int sdp_bandwidth_init(sdp_bandwidth **bw);
void sdp_bandwidth_free(sdp_bandwidth *bw);
int sdp_time_descr_init(sdp_time_descr **td);
void sdp_time_descr_free(sdp_time_descr *td);
int sdp_key_init(sdp_key **key);
void sdp_key_free(sdp_key *key);
int sdp_attribute_init(sdp_attribute **attr);
void sdp_attribute_free(sdp_attribute *attr);

// Parse, print, copy.
int sdp_message_parse(sdp_message *sdp, const char *buf);
int sdp_message_to_str(sdp_message *sdp, char **dest);
int sdp_message_clone(sdp_message *sdp, sdp_message **dest);

// v=, o=, s=, i=, u=
int sdp_message_v_version_set(sdp_message *sdp, char *version);
char *sdp_message_v_version_get(sdp_message *sdp);
int sdp_message_o_origin_set(sdp_message *sdp, char *username, char *sess_id, char *sess_version,
                             char *nettype, char *addrtype, char *addr);
char *sdp_message_o_username_get(sdp_message *sdp);
char *sdp_message_o_sess_id_get(sdp_message *sdp);
char *sdp_message_o_sess_version_get(sdp_message *sdp);
char *sdp_message_o_nettype_get(sdp_message *sdp);
char *sdp_message_o_addrtype_get(sdp_message *sdp);
char *sdp_message_o_addr_get(sdp_message *sdp);
int sdp_message_s_name_set(sdp_message *sdp, char *name);
char *sdp_message_s_name_get(sdp_message *sdp);
int sdp_message_i_info_set(sdp_message *sdp, int pos, char *info);
char *sdp_message_i_info_get(sdp_message *sdp, int pos);
int sdp_message_u_uri_set(sdp_message *sdp, char *uri);
char *sdp_message_u_uri_get(sdp_message *sdp);

// e=, p=
int sdp_message_e_email_add(sdp_message *sdp, char *email);
char *sdp_message_e_email_get(sdp_message *sdp, int pos);
int sdp_message_p_phone_add(sdp_message *sdp, char *phone);
char *sdp_message_p_phone_get(sdp_message *sdp, int pos);

// c=
int sdp_message_c_connection_add(sdp_message *sdp, int pos_media, char *nettype, char *addrtype,
                                 char *addr, char *addr_multicast_ttl, char *addr_multicast_int);
sdp_connection *sdp_message_connection_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_c_nettype_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_c_addrtype_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_c_addr_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_c_addr_multicast_ttl_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_c_addr_multicast_int_get(sdp_message *sdp, int pos_media, int pos);

// b=
int sdp_message_b_bandwidth_add(sdp_message *sdp, int pos_media, char *bwtype, char *bandwidth);
sdp_bandwidth *sdp_message_bandwidth_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_b_bwtype_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_b_bandwidth_get(sdp_message *sdp, int pos_media, int pos);

// t=, r=, z=
int sdp_message_t_time_descr_add(sdp_message *sdp, char *start, char *stop);
char *sdp_message_t_start_time_get(sdp_message *sdp, int pos_td);
char *sdp_message_t_stop_time_get(sdp_message *sdp, int pos_td);
int sdp_message_r_repeat_add(sdp_message *sdp, int pos_time_descr, char *field);
char *sdp_message_r_repeat_get(sdp_message *sdp, int pos_time_descr, int pos_repeat);
int sdp_message_z_adjustments_set(sdp_message *sdp, char *z_adjustments);
char *sdp_message_z_adjustments_get(sdp_message *sdp);

// k=
int sdp_message_k_key_set(sdp_message *sdp, int pos_media, char *keytype, char *keydata);
char *sdp_message_k_keytype_get(sdp_message *sdp, int pos_media);
char *sdp_message_k_keydata_get(sdp_message *sdp, int pos_media);

// a=
int sdp_message_a_attribute_add(sdp_message *sdp, int pos_media, char *att_field, char *att_value);
int sdp_message_a_attribute_del(sdp_message *sdp, int pos_media, const char *att_field);
sdp_attribute *sdp_message_attribute_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_a_att_field_get(sdp_message *sdp, int pos_media, int pos);
char *sdp_message_a_att_value_get(sdp_message *sdp, int pos_media, int pos);

// m=
int sdp_message_endof_media(sdp_message *sdp, int pos_media);
int sdp_message_m_media_add(sdp_message *sdp, char *media, char *port, char *number_of_port,
                            char *proto);
char *sdp_message_m_media_get(sdp_message *sdp, int pos_media);
char *sdp_message_m_port_get(sdp_message *sdp, int pos_media);
char *sdp_message_m_number_of_port_get(sdp_message *sdp, int pos_media);
char *sdp_message_m_proto_get(sdp_message *sdp, int pos_media);
int sdp_message_m_payload_add(sdp_message *sdp, int pos_media, char *payload);
char *sdp_message_m_payload_get(sdp_message *sdp, int pos_media, int pos);

#ifdef __cplusplus
}
#endif

#endif
