// SDP records and their accessors.
#include "sdp_message.h"

#include <cstdlib>
#include <cstring>

#include "osip_port.h"

namespace {

// Returns null when memory runs out; the init functions test for that after creating their lists.
osip_list *new_list() {
  osip_list *li = static_cast<osip_list *>(calloc(1, sizeof(osip_list)));
  if (li != nullptr) osip_list_init(li);
  return li;
}

// These adapters give the free functions the void * signature that osip_list_special_free takes.
// Texts end in plain free, so whatever a caller hands over must come from malloc or a relative
// such as strdup.
void free_text(void *p) { free(p); }
void free_connection(void *p) { sdp_connection_free(static_cast<sdp_connection *>(p)); }
void free_bandwidth(void *p) { sdp_bandwidth_free(static_cast<sdp_bandwidth *>(p)); }
void free_time_descr(void *p) { sdp_time_descr_free(static_cast<sdp_time_descr *>(p)); }
void free_attribute(void *p) { sdp_attribute_free(static_cast<sdp_attribute *>(p)); }
void free_media(void *p) { sdp_media_free(static_cast<sdp_media *>(p)); }

// Accepts null so that the free functions also work on a record whose init ended with some lists
// missing.
void free_list(osip_list *li, void (*fn)(void *)) {
  if (li != nullptr) osip_list_special_free(li, fn);
}

// Appends an element; -1 (element not taken) when the list is missing or
// the node cannot be allocated.
int append(osip_list *li, void *el) {
  if (li == nullptr) return -1;
  int before = osip_list_size(li);
  // Success is judged by the size that comes back: a list of 2 has to report 3.
  if (osip_list_add(li, el, -1) != before + 1) return -1;
  return 0;
}

// The cast is unchecked, so T must be the type the list was filled with: char for text lists, the
// record type for the others. Negative positions stop here; a position past the end is left to
// osip_list_get.
template <typename T>
T *get_at(osip_list *li, int pos) {
  if (li == nullptr || pos < 0) return nullptr;
  return static_cast<T *>(osip_list_get(li, pos));
}

// Position -1 gives null here, because get_at refuses negatives. Functions that accept the session
// level must therefore test for -1 before calling.
sdp_media *media_at(sdp_message *sdp, int pos) {
  if (sdp == nullptr) return nullptr;
  return get_at<sdp_media>(sdp->m_medias, pos);
}

// The attribute list of a level: the session's for -1, else the media's.
osip_list *attributes_of(sdp_message *sdp, int pos_media) {
  if (sdp == nullptr) return nullptr;
  if (pos_media == -1) return sdp->a_attributes;
  sdp_media *m = media_at(sdp, pos_media);
  return m != nullptr ? m->a_attributes : nullptr;
}

// Follows the same level rule as attributes_of. Null stands for a missing session as well as an
// unknown media position, so a caller needs just one test.
osip_list *bandwidths_of(sdp_message *sdp, int pos_media) {
  if (sdp == nullptr) return nullptr;
  if (pos_media == -1) return sdp->b_bandwidths;
  sdp_media *m = media_at(sdp, pos_media);
  return m != nullptr ? m->b_bandwidths : nullptr;
}

}  // namespace

extern "C" {

// ---- records ----

int sdp_message_init(sdp_message **sdp) {
  if (sdp == nullptr) return -1;
  *sdp = nullptr;
  sdp_message *s = static_cast<sdp_message *>(calloc(1, sizeof(sdp_message)));
  if (s == nullptr) return -1;
  // The lists exist from the start, so an adder can append without creating one first.
  // c_connection and k_key are single records and stay null until they are set.
  s->e_emails = new_list();
  s->p_phones = new_list();
  s->b_bandwidths = new_list();
  s->t_descrs = new_list();
  s->a_attributes = new_list();
  s->m_medias = new_list();
  // calloc left members without a value at null, so sdp_message_free can take down a half-built
  // session. *sdp is still null at this point, and the caller has nothing to release.
  if (!s->e_emails || !s->p_phones || !s->b_bandwidths || !s->t_descrs || !s->a_attributes ||
      !s->m_medias) {
    sdp_message_free(s);
    return -1;
  }
  *sdp = s;
  return 0;
}

// Releases the session and what hangs from it, including its media, so pointers obtained from the
// getters are dead afterwards. The struct itself goes last because its members are read until
// then.
void sdp_message_free(sdp_message *sdp) {
  if (sdp == nullptr) return;
  free(sdp->v_version);
  free(sdp->o_username);
  free(sdp->o_sess_id);
  free(sdp->o_sess_version);
  free(sdp->o_nettype);
  free(sdp->o_addrtype);
  free(sdp->o_addr);
  free(sdp->s_name);
  free(sdp->i_info);
  free(sdp->u_uri);
  free_list(sdp->e_emails, free_text);
  free_list(sdp->p_phones, free_text);
  sdp_connection_free(sdp->c_connection);
  free_list(sdp->b_bandwidths, free_bandwidth);
  free_list(sdp->t_descrs, free_time_descr);
  free(sdp->z_adjustments);
  sdp_key_free(sdp->k_key);
  free_list(sdp->a_attributes, free_attribute);
  // Each media passes through sdp_media_free, which in turn releases that media's own lists and
  // key.
  free_list(sdp->m_medias, free_media);
  free(sdp);
}

int sdp_media_init(sdp_media **media) {
  if (media == nullptr) return -1;
  *media = nullptr;
  sdp_media *m = static_cast<sdp_media *>(calloc(1, sizeof(sdp_media)));
  if (m == nullptr) return -1;
  // Only the lists are created here; the texts of the m= line remain null until
  // sdp_message_m_media_add fills them in.
  m->m_payloads = new_list();
  m->c_connections = new_list();
  m->b_bandwidths = new_list();
  m->a_attributes = new_list();
  if (!m->m_payloads || !m->c_connections || !m->b_bandwidths || !m->a_attributes) {
    sdp_media_free(m);
    return -1;
  }
  *media = m;
  return 0;
}

// Also used on a media that never reached a session, as when init or the append in
// sdp_message_m_media_add fails, so it relies on unset members being null.
void sdp_media_free(sdp_media *media) {
  if (media == nullptr) return;
  free(media->m_media);
  free(media->m_port);
  free(media->m_number_of_port);
  free(media->m_proto);
  free_list(media->m_payloads, free_text);
  free(media->i_info);
  free_list(media->c_connections, free_connection);
  free_list(media->b_bandwidths, free_bandwidth);
  free_list(media->a_attributes, free_attribute);
  sdp_key_free(media->k_key);
  free(media);
}

// There is no list to build, so the calloc result can go straight into *conn, which is then null
// on failure.
int sdp_connection_init(sdp_connection **conn) {
  if (conn == nullptr) return -1;
  *conn = static_cast<sdp_connection *>(calloc(1, sizeof(sdp_connection)));
  return *conn != nullptr ? 0 : -1;
}

// Frees the texts along with the record. An adder that must leave the texts with its caller after
// a failure uses plain free on the record instead.
void sdp_connection_free(sdp_connection *conn) {
  if (conn == nullptr) return;
  free(conn->c_nettype);
  free(conn->c_addrtype);
  free(conn->c_addr);
  free(conn->c_addr_multicast_ttl);
  free(conn->c_addr_multicast_int);
  free(conn);
}

int sdp_bandwidth_init(sdp_bandwidth **bw) {
  if (bw == nullptr) return -1;
  *bw = static_cast<sdp_bandwidth *>(calloc(1, sizeof(sdp_bandwidth)));
  return *bw != nullptr ? 0 : -1;
}

void sdp_bandwidth_free(sdp_bandwidth *bw) {
  if (bw == nullptr) return;
  free(bw->b_bwtype);
  free(bw->b_bandwidth);
  free(bw);
}

int sdp_time_descr_init(sdp_time_descr **td) {
  if (td == nullptr) return -1;
  *td = nullptr;
  sdp_time_descr *t = static_cast<sdp_time_descr *>(calloc(1, sizeof(sdp_time_descr)));
  if (t == nullptr) return -1;
  t->r_repeats = new_list();
  // Nothing but the bare record exists yet, so plain free is enough.
  if (t->r_repeats == nullptr) {
    free(t);
    return -1;
  }
  *td = t;
  return 0;
}

// The r= texts belong to this record and go with it.
void sdp_time_descr_free(sdp_time_descr *td) {
  if (td == nullptr) return;
  free(td->t_start_time);
  free(td->t_stop_time);
  free_list(td->r_repeats, free_text);
  free(td);
}

int sdp_key_init(sdp_key **key) {
  if (key == nullptr) return -1;
  *key = static_cast<sdp_key *>(calloc(1, sizeof(sdp_key)));
  return *key != nullptr ? 0 : -1;
}

// Accepting null lets sdp_message_k_key_set call this on a level that has no key yet.
void sdp_key_free(sdp_key *key) {
  if (key == nullptr) return;
  free(key->k_keytype);
  free(key->k_keydata);
  free(key);
}

int sdp_attribute_init(sdp_attribute **attr) {
  if (attr == nullptr) return -1;
  *attr = static_cast<sdp_attribute *>(calloc(1, sizeof(sdp_attribute)));
  return *attr != nullptr ? 0 : -1;
}

void sdp_attribute_free(sdp_attribute *attr) {
  if (attr == nullptr) return;
  free(attr->a_att_field);
  free(attr->a_att_value);
  free(attr);
}

// ---- v=, o=, s=, i=, u= ----

int sdp_message_v_version_set(sdp_message *sdp, char *version) {
  if (sdp == nullptr) return -1;
  sdp->v_version = version;
  return 0;
}

char *sdp_message_v_version_get(sdp_message *sdp) { return sdp ? sdp->v_version : nullptr; }

// Writes the whole o= line at once. To change just the session version, a caller passes the
// current pointers for the other five members; a null would drop that member from the record.
int sdp_message_o_origin_set(sdp_message *sdp, char *username, char *sess_id, char *sess_version,
                             char *nettype, char *addrtype, char *addr) {
  if (sdp == nullptr) return -1;
  sdp->o_username = username;
  sdp->o_sess_id = sess_id;
  sdp->o_sess_version = sess_version;
  sdp->o_nettype = nettype;
  sdp->o_addrtype = addrtype;
  sdp->o_addr = addr;
  return 0;
}

// Null means either no session or a value that was never set; the o= getters do not tell the two
// apart.
char *sdp_message_o_username_get(sdp_message *sdp) { return sdp ? sdp->o_username : nullptr; }
char *sdp_message_o_sess_id_get(sdp_message *sdp) { return sdp ? sdp->o_sess_id : nullptr; }
char *sdp_message_o_sess_version_get(sdp_message *sdp) {
  return sdp ? sdp->o_sess_version : nullptr;
}
char *sdp_message_o_nettype_get(sdp_message *sdp) { return sdp ? sdp->o_nettype : nullptr; }
char *sdp_message_o_addrtype_get(sdp_message *sdp) { return sdp ? sdp->o_addrtype : nullptr; }
char *sdp_message_o_addr_get(sdp_message *sdp) { return sdp ? sdp->o_addr : nullptr; }

int sdp_message_s_name_set(sdp_message *sdp, char *name) {
  if (sdp == nullptr) return -1;
  sdp->s_name = name;
  return 0;
}

char *sdp_message_s_name_get(sdp_message *sdp) { return sdp ? sdp->s_name : nullptr; }

// pos chooses the level: -1 writes the session's text, 0 that of the first media. An unknown
// position fails before anything is stored.
int sdp_message_i_info_set(sdp_message *sdp, int pos, char *info) {
  if (sdp == nullptr) return -1;
  if (pos == -1) {
    sdp->i_info = info;
    return 0;
  }
  sdp_media *m = media_at(sdp, pos);
  if (m == nullptr) return -1;
  m->i_info = info;
  return 0;
}

char *sdp_message_i_info_get(sdp_message *sdp, int pos) {
  if (sdp == nullptr) return nullptr;
  if (pos == -1) return sdp->i_info;
  sdp_media *m = media_at(sdp, pos);
  return m != nullptr ? m->i_info : nullptr;
}

int sdp_message_u_uri_set(sdp_message *sdp, char *uri) {
  if (sdp == nullptr) return -1;
  sdp->u_uri = uri;
  return 0;
}

char *sdp_message_u_uri_get(sdp_message *sdp) { return sdp ? sdp->u_uri : nullptr; }

// ---- e=, p= ----

int sdp_message_e_email_add(sdp_message *sdp, char *email) {
  if (sdp == nullptr) return -1;
  // The list keeps this very pointer and sdp_message_free later frees it, so a string literal or a
  // buffer still in use elsewhere must not be passed.
  return append(sdp->e_emails, email);
}

char *sdp_message_e_email_get(sdp_message *sdp, int pos) {
  return sdp ? get_at<char>(sdp->e_emails, pos) : nullptr;
}

int sdp_message_p_phone_add(sdp_message *sdp, char *phone) {
  if (sdp == nullptr) return -1;
  return append(sdp->p_phones, phone);
}

char *sdp_message_p_phone_get(sdp_message *sdp, int pos) {
  return sdp ? get_at<char>(sdp->p_phones, pos) : nullptr;
}

// ---- c= ----

int sdp_message_c_connection_add(sdp_message *sdp, int pos_media, char *nettype, char *addrtype,
                                 char *addr, char *addr_multicast_ttl, char *addr_multicast_int) {
  if (sdp == nullptr) return -1;
  sdp_media *m = nullptr;
  // The media is looked up before anything is allocated, so a bad position fails with nothing to
  // undo. From here on, a null m means the session level.
  if (pos_media != -1) {
    m = media_at(sdp, pos_media);
    if (m == nullptr) return -1;
  }
  sdp_connection *c = nullptr;
  if (sdp_connection_init(&c) != 0) return -1;
  c->c_nettype = nettype;
  c->c_addrtype = addrtype;
  c->c_addr = addr;
  c->c_addr_multicast_ttl = addr_multicast_ttl;
  c->c_addr_multicast_int = addr_multicast_int;
  // The texts passed in must not be borrowed from the connection being replaced, since they would
  // be freed together with it.
  if (m == nullptr) {
    // The session has one connection: the one it replaces is ours to free.
    sdp_connection_free(sdp->c_connection);
    sdp->c_connection = c;
    return 0;
  }
  // A media may carry several c= lines, so here the new record joins the earlier ones instead of
  // replacing them.
  if (append(m->c_connections, c) != 0) {
    free(c);  // hand the texts back to the caller
    return -1;
  }
  return 0;
}

// At session level pos is ignored: positions 0 and 3 both return the same single connection. A
// loop that counts pos up until null therefore suits media levels only.
sdp_connection *sdp_message_connection_get(sdp_message *sdp, int pos_media, int pos) {
  if (sdp == nullptr) return nullptr;
  if (pos_media == -1) return sdp->c_connection;
  sdp_media *m = media_at(sdp, pos_media);
  return m != nullptr ? get_at<sdp_connection>(m->c_connections, pos) : nullptr;
}

// The c= getters share this pattern: find the record, then read one member. Null can mean no such
// connection or a member that is absent from it.
char *sdp_message_c_nettype_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_connection *c = sdp_message_connection_get(sdp, pos_media, pos);
  return c ? c->c_nettype : nullptr;
}

char *sdp_message_c_addrtype_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_connection *c = sdp_message_connection_get(sdp, pos_media, pos);
  return c ? c->c_addrtype : nullptr;
}

char *sdp_message_c_addr_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_connection *c = sdp_message_connection_get(sdp, pos_media, pos);
  return c ? c->c_addr : nullptr;
}

char *sdp_message_c_addr_multicast_ttl_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_connection *c = sdp_message_connection_get(sdp, pos_media, pos);
  return c ? c->c_addr_multicast_ttl : nullptr;
}

char *sdp_message_c_addr_multicast_int_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_connection *c = sdp_message_connection_get(sdp, pos_media, pos);
  return c ? c->c_addr_multicast_int : nullptr;
}

// ---- b= ----

int sdp_message_b_bandwidth_add(sdp_message *sdp, int pos_media, char *bwtype, char *bandwidth) {
  osip_list *li = bandwidths_of(sdp, pos_media);
  // Checking the level first means a bad position costs no allocation and leaves both texts
  // untouched.
  if (li == nullptr) return -1;
  sdp_bandwidth *b = nullptr;
  if (sdp_bandwidth_init(&b) != 0) return -1;
  b->b_bwtype = bwtype;
  b->b_bandwidth = bandwidth;
  if (append(li, b) != 0) {
    // Plain free drops the record alone. sdp_bandwidth_free would also destroy bwtype and
    // bandwidth, which still belong to the caller after -1.
    free(b);
    return -1;
  }
  return 0;
}

// A null list from bandwidths_of passes through get_at as null, so a bad level and a missing
// session need no test here.
sdp_bandwidth *sdp_message_bandwidth_get(sdp_message *sdp, int pos_media, int pos) {
  return get_at<sdp_bandwidth>(bandwidths_of(sdp, pos_media), pos);
}

char *sdp_message_b_bwtype_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_bandwidth *b = sdp_message_bandwidth_get(sdp, pos_media, pos);
  return b ? b->b_bwtype : nullptr;
}

char *sdp_message_b_bandwidth_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_bandwidth *b = sdp_message_bandwidth_get(sdp, pos_media, pos);
  return b ? b->b_bandwidth : nullptr;
}

// ---- t=, r=, z= ----

int sdp_message_t_time_descr_add(sdp_message *sdp, char *start, char *stop) {
  if (sdp == nullptr) return -1;
  sdp_time_descr *t = nullptr;
  if (sdp_time_descr_init(&t) != 0) return -1;
  // The record is appended while its texts are still null. If that fails, sdp_time_descr_free can
  // release it with its repeat list and leave start and stop to the caller. Setting the texts
  // earlier would free them here.
  if (append(sdp->t_descrs, t) != 0) {
    sdp_time_descr_free(t);
    return -1;
  }
  t->t_start_time = start;
  t->t_stop_time = stop;
  return 0;
}

char *sdp_message_t_start_time_get(sdp_message *sdp, int pos_td) {
  sdp_time_descr *t = sdp ? get_at<sdp_time_descr>(sdp->t_descrs, pos_td) : nullptr;
  return t ? t->t_start_time : nullptr;
}

char *sdp_message_t_stop_time_get(sdp_message *sdp, int pos_td) {
  sdp_time_descr *t = sdp ? get_at<sdp_time_descr>(sdp->t_descrs, pos_td) : nullptr;
  return t ? t->t_stop_time : nullptr;
}

// An r= line belongs to a t= line, so the time description must be added first. The first one
// added has position 0.
int sdp_message_r_repeat_add(sdp_message *sdp, int pos_time_descr, char *field) {
  sdp_time_descr *t = sdp ? get_at<sdp_time_descr>(sdp->t_descrs, pos_time_descr) : nullptr;
  if (t == nullptr) return -1;
  return append(t->r_repeats, field);
}

// Takes two positions: (0, 1) is the second repeat of the first time description.
char *sdp_message_r_repeat_get(sdp_message *sdp, int pos_time_descr, int pos_repeat) {
  sdp_time_descr *t = sdp ? get_at<sdp_time_descr>(sdp->t_descrs, pos_time_descr) : nullptr;
  return t ? get_at<char>(t->r_repeats, pos_repeat) : nullptr;
}

int sdp_message_z_adjustments_set(sdp_message *sdp, char *z_adjustments) {
  if (sdp == nullptr) return -1;
  sdp->z_adjustments = z_adjustments;
  return 0;
}

char *sdp_message_z_adjustments_get(sdp_message *sdp) {
  return sdp ? sdp->z_adjustments : nullptr;
}

// ---- k= ----

int sdp_message_k_key_set(sdp_message *sdp, int pos_media, char *keytype, char *keydata) {
  if (sdp == nullptr) return -1;
  // slot points at the member to replace, in the session or in a media, so the steps below serve
  // both levels.
  sdp_key **slot = &sdp->k_key;
  if (pos_media != -1) {
    sdp_media *m = media_at(sdp, pos_media);
    if (m == nullptr) return -1;
    slot = &m->k_key;
  }
  sdp_key *k = nullptr;
  // The new key is allocated before the old one is freed, so running out of memory leaves the
  // level with the key it had.
  if (sdp_key_init(&k) != 0) return -1;
  k->k_keytype = keytype;
  k->k_keydata = keydata;
  // The old key's texts go with it, so keytype and keydata must not be pointers borrowed from that
  // key.
  sdp_key_free(*slot);
  *slot = k;
  return 0;
}

// Resolves the level for both key getters. Null can also mean that the level exists but has no k=
// line.
static sdp_key *key_of(sdp_message *sdp, int pos_media) {
  if (sdp == nullptr) return nullptr;
  if (pos_media == -1) return sdp->k_key;
  sdp_media *m = media_at(sdp, pos_media);
  return m ? m->k_key : nullptr;
}

char *sdp_message_k_keytype_get(sdp_message *sdp, int pos_media) {
  sdp_key *k = key_of(sdp, pos_media);
  return k ? k->k_keytype : nullptr;
}

char *sdp_message_k_keydata_get(sdp_message *sdp, int pos_media) {
  sdp_key *k = key_of(sdp, pos_media);
  return k ? k->k_keydata : nullptr;
}

// ---- a= ----

int sdp_message_a_attribute_add(sdp_message *sdp, int pos_media, char *att_field,
                                char *att_value) {
  // The level is resolved before the record is allocated; for example, position 2 in a session
  // with two media fails at once.
  osip_list *li = attributes_of(sdp, pos_media);
  if (li == nullptr) return -1;
  sdp_attribute *a = nullptr;
  if (sdp_attribute_init(&a) != 0) return -1;
  a->a_att_field = att_field;
  a->a_att_value = att_value;
  if (append(li, a) != 0) {
    // Frees the record without its texts, because on failure att_field and att_value remain the
    // caller's.
    free(a);
    return -1;
  }
  return 0;
}

// Removes every attribute of the level whose name equals att_field exactly, case included.
// Attributes after a removed one move down, so positions and record pointers obtained earlier must
// be looked up again.
int sdp_message_a_attribute_del(sdp_message *sdp, int pos_media, const char *att_field) {
  osip_list *li = attributes_of(sdp, pos_media);
  if (li == nullptr || att_field == nullptr) return -1;
  osip_list_walk_t w;
  for (void *el = osip_list_walk_first(li, &w); osip_list_walk_more(&w);) {
    sdp_attribute *a = static_cast<sdp_attribute *>(el);
    if (a != nullptr && a->a_att_field != nullptr && strcmp(a->a_att_field, att_field) == 0) {
      // The walk itself unlinks the element and yields the next one, so calling
      // osip_list_walk_next as well would skip an attribute. The record is freed only after it has
      // left the list; a still holds it.
      el = osip_list_walk_remove(&w);
      sdp_attribute_free(a);
    } else {
      el = osip_list_walk_next(&w);
    }
  }
  // Finding no match also counts as success; -1 is kept for a bad level or a null name.
  return 0;
}

sdp_attribute *sdp_message_attribute_get(sdp_message *sdp, int pos_media, int pos) {
  return get_at<sdp_attribute>(attributes_of(sdp, pos_media), pos);
}

char *sdp_message_a_att_field_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_attribute *a = sdp_message_attribute_get(sdp, pos_media, pos);
  return a ? a->a_att_field : nullptr;
}

// Null is returned both for a flag attribute and for a missing one; sdp_message_attribute_get
// tells them apart.
char *sdp_message_a_att_value_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_attribute *a = sdp_message_attribute_get(sdp, pos_media, pos);
  return a ? a->a_att_value : nullptr;
}

// ---- m= ----

int sdp_message_endof_media(sdp_message *sdp, int pos_media) {
  if (sdp == nullptr) return -1;
  // The session level always exists once there is a session. For media, 0 means the position is in
  // use and -1 that it is not: with two media, 0 and 1 give 0 while 2 gives -1. A loop over media
  // can run for as long as this returns 0.
  if (pos_media == -1) return 0;
  return media_at(sdp, pos_media) != nullptr ? 0 : -1;
}

// Adds the media after the existing ones, so with two already present the new one has position 2.
// Payloads, attributes and other media lines are then added under that position.
int sdp_message_m_media_add(sdp_message *sdp, char *media, char *port, char *number_of_port,
                            char *proto) {
  if (sdp == nullptr) return -1;
  sdp_media *m = nullptr;
  if (sdp_media_init(&m) != 0) return -1;
  // As with time descriptions, the texts are assigned only after the append, so sdp_media_free on
  // failure releases the empty lists and leaves the caller's texts alone.
  if (append(sdp->m_medias, m) != 0) {
    sdp_media_free(m);
    return -1;
  }
  m->m_media = media;
  m->m_port = port;
  m->m_number_of_port = number_of_port;
  m->m_proto = proto;
  return 0;
}

// The m= getters have no session-level case: position -1 gives null, like any other position
// without a media.
char *sdp_message_m_media_get(sdp_message *sdp, int pos_media) {
  sdp_media *m = media_at(sdp, pos_media);
  return m ? m->m_media : nullptr;
}

char *sdp_message_m_port_get(sdp_message *sdp, int pos_media) {
  sdp_media *m = media_at(sdp, pos_media);
  return m ? m->m_port : nullptr;
}

char *sdp_message_m_number_of_port_get(sdp_message *sdp, int pos_media) {
  sdp_media *m = media_at(sdp, pos_media);
  return m ? m->m_number_of_port : nullptr;
}

char *sdp_message_m_proto_get(sdp_message *sdp, int pos_media) {
  sdp_media *m = media_at(sdp, pos_media);
  return m ? m->m_proto : nullptr;
}

// Payloads keep the order in which they are added, which is how the list comes to follow the m=
// line. Position -1 fails, as the session has no payloads.
int sdp_message_m_payload_add(sdp_message *sdp, int pos_media, char *payload) {
  sdp_media *m = media_at(sdp, pos_media);
  if (m == nullptr) return -1;
  return append(m->m_payloads, payload);
}

char *sdp_message_m_payload_get(sdp_message *sdp, int pos_media, int pos) {
  sdp_media *m = media_at(sdp, pos_media);
  return m ? get_at<char>(m->m_payloads, pos) : nullptr;
}

}  // extern "C"
