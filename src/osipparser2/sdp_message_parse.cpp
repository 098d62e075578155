// SDP text: parser, printer and copy.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osip_port.h"
#include "sdp_message.h"

namespace {

// ---- reading ----

enum LineResult { kLineOk = 0, kNotMine = 1, kLineError = -1 };

// One SDP line: its type is its first character, which "=" must follow.
// On kLineOk `value` holds the text after "=" and `p` has moved to the
// next line; otherwise `p` stays where it was.
LineResult next_line(const char *&p, char type, std::string &value) {
  // The first test stops at the terminator, so p[1] is read just when p[0] is a real character. A
  // line without "=" is an error even where its type is optional, and so is the end of the text:
  // callers must test at_end before they try a further optional line.
  if (p[0] == '\0' || p[1] != '=') return kLineError;
  if (p[0] != type) return kNotMine;
  const char *v = p + 2;
  size_t n = strcspn(v, "\r\n");
  if (v[n] == '\0' || n == 0) return kLineError;  // no line end, or empty value
  value.assign(v, n);
  // v[n] is a CR or LF here, because the terminator was refused above. Stepping over it and then
  // over a following LF takes CR LF as one line end.
  const char *q = v + n + 1;
  if (*q == '\n') q++;
  p = q;
  return kLineOk;
}

// True when the next line is empty or the text ends: the parse stops there.
bool at_end(const char *p) { return *p == '\0' || *p == '\r' || *p == '\n'; }

// The copy comes from malloc because the fields it goes into are released with free. Null means
// out of memory, and callers have to check for it.
char *dup(const std::string &s) {
  char *d = static_cast<char *>(malloc(s.size() + 1));
  if (d != nullptr) memcpy(d, s.c_str(), s.size() + 1);
  return d;
}

// Cuts the next token, which `sep` ends; an empty token, or no `sep` in the
// rest of the value, is a failure. `pos` moves behind the separator.
bool token(const std::string &v, size_t &pos, char sep, std::string &out) {
  // With "IN IP4 host", pos 0 and a blank as separator, this yields "IN" and moves pos to 3. Two
  // separators in a row give e == pos and fail.
  size_t e = v.find(sep, pos);
  if (e == std::string::npos || e == pos) return false;
  out.assign(v, pos, e - pos);
  // After a separator at the very end, pos equals v.size(). rest() refuses that position, while
  // the format loop of m_line accepts it as the end of the list.
  pos = e + 1;
  return true;
}

// The rest of the value, which must not be empty.
bool rest(const std::string &v, size_t pos, std::string &out) {
  if (pos >= v.size()) return false;
  out.assign(v, pos, std::string::npos);
  return true;
}

// Heap copies of a set of fields; all or nothing.
struct Texts {
  // Entries stand in the order of the add calls, and callers pick them by index. A null entry is
  // either an absent optional field or a failed copy; `ok` tells the two apart. There is no
  // destructor on purpose of ownership: once the message has taken the pointers they must not be
  // released here, so each failure path calls release() itself.
  std::vector<char *> p;
  bool ok = true;
  char *add(const std::string &s) {
    char *d = dup(s);
    if (d == nullptr) ok = false;
    p.push_back(d);
    return d;
  }
  char *add_opt(const std::string *s) {
    if (s != nullptr) return add(*s);
    // The null placeholder keeps later indexes fixed: in m_line the protocol is p[3] with or
    // without a port count.
    p.push_back(nullptr);
    return nullptr;
  }
  void release() {
    for (char *c : p) free(c);
    p.clear();
  }
};

// Each line method tries one line type at p_ and leaves p_ alone on kNotMine, so run() can probe
// optional types in sequence. v_ is overwritten by the next successful read, hence the copies.
// level() is -1 until the first m= line and then the index of the latest media. The message is
// borrowed, and after an error it keeps what was stored so far.
class Parser {
 public:
  Parser(sdp_message *sdp, const char *text) : sdp_(sdp), p_(text) {}
  int run();

 private:
  sdp_message *sdp_;
  const char *p_;
  std::string v_;

  // Level of the lines that may stand at session or media level.
  int level() const { return osip_list_size(sdp_->m_medias) - 1; }

  LineResult line(char type) { return next_line(p_, type, v_); }

  LineResult text_line(char type, char **slot);
  LineResult list_line(char type, osip_list *li);
  LineResult o_line();
  LineResult c_line();
  LineResult b_line();
  LineResult t_line();
  LineResult r_line();
  LineResult k_line();
  LineResult a_line();
  LineResult m_line();
  LineResult i_line();
  int media_tail(bool &end);
};

LineResult Parser::text_line(char type, char **slot) {
  LineResult r = line(type);
  if (r != kLineOk) return r;
  // The copy is made before the old value is freed, so running out of memory leaves the slot
  // intact. Replacing matters for s=, which run() looks for in two places.
  char *d = dup(v_);
  if (d == nullptr) return kLineError;
  free(*slot);
  *slot = d;
  return kLineOk;
}

LineResult Parser::list_line(char type, osip_list *li) {
  LineResult r = line(type);
  if (r != kLineOk) return r;
  char *d = dup(v_);
  if (d == nullptr) return kLineError;
  int before = osip_list_size(li);
  // Success shows as a size one larger than before. With any other result the copy still belongs
  // to this method and is freed.
  if (osip_list_add(li, d, -1) != before + 1) {
    free(d);
    return kLineError;
  }
  return kLineOk;
}

LineResult Parser::o_line() {
  LineResult r = line('o');
  if (r != kLineOk) return r;
  std::string f[6];
  size_t pos = 0;
  // Five fields must each end with a blank; the sixth is whatever remains, so further blanks would
  // stay inside the address.
  for (int i = 0; i < 5; i++)
    if (!token(v_, pos, ' ', f[i])) return kLineError;
  if (!rest(v_, pos, f[5])) return kLineError;
  Texts t;
  // All six copies exist before an old field is freed, so a failed allocation leaves the previous
  // origin untouched.
  for (auto &s : f) t.add(s);
  if (!t.ok) {
    t.release();
    return kLineError;
  }
  // A second o= cannot occur (the line order has one), but stay leak-free.
  free(sdp_->o_username);
  free(sdp_->o_sess_id);
  free(sdp_->o_sess_version);
  free(sdp_->o_nettype);
  free(sdp_->o_addrtype);
  free(sdp_->o_addr);
  sdp_message_o_origin_set(sdp_, t.p[0], t.p[1], t.p[2], t.p[3], t.p[4], t.p[5]);
  return kLineOk;
}

LineResult Parser::c_line() {
  LineResult r = line('c');
  if (r != kLineOk) return r;
  std::string net, addrtype, addr, ttl, num;
  size_t pos = 0;
  if (!token(v_, pos, ' ', net) || !token(v_, pos, ' ', addrtype)) return kLineError;
  bool has_ttl = false, has_num = false;
  // The search starts behind the address type, so just slashes in the address part count.
  // "host/127/3" gives address "host", ttl "127" and number "3"; "host/127" gives a ttl and no
  // number; "host/" fails because rest() finds nothing.
  if (v_.find('/', pos) != std::string::npos) {
    if (!token(v_, pos, '/', addr)) return kLineError;
    if (v_.find('/', pos) != std::string::npos) {
      if (!token(v_, pos, '/', ttl) || !rest(v_, pos, num)) return kLineError;
      has_num = true;
    } else if (!rest(v_, pos, ttl)) {
      return kLineError;
    }
    has_ttl = true;
  } else if (!rest(v_, pos, addr)) {
    return kLineError;
  }
  Texts t;
  t.add(net);
  t.add(addrtype);
  t.add(addr);
  t.add_opt(has_ttl ? &ttl : nullptr);
  t.add_opt(has_num ? &num : nullptr);
  // level() picks the session or the current media. A nonzero result means the copies were not
  // taken over and are released; after 0 they belong to the message.
  if (!t.ok || sdp_message_c_connection_add(sdp_, level(), t.p[0], t.p[1], t.p[2], t.p[3],
                                            t.p[4]) != 0) {
    t.release();
    return kLineError;
  }
  return kLineOk;
}

LineResult Parser::b_line() {
  LineResult r = line('b');
  if (r != kLineOk) return r;
  std::string type, bw;
  size_t pos = 0;
  // The first colon splits the value: "AS:64" gives "AS" and "64". Either side being empty is an
  // error.
  if (!token(v_, pos, ':', type) || !rest(v_, pos, bw)) return kLineError;
  Texts t;
  t.add(type);
  t.add(bw);
  if (!t.ok || sdp_message_b_bandwidth_add(sdp_, level(), t.p[0], t.p[1]) != 0) {
    t.release();
    return kLineError;
  }
  return kLineOk;
}

LineResult Parser::t_line() {
  LineResult r = line('t');
  if (r != kLineOk) return r;
  std::string start, stop;
  size_t pos = 0;
  if (!token(v_, pos, ' ', start) || !rest(v_, pos, stop)) return kLineError;
  Texts t;
  t.add(start);
  t.add(stop);
  if (!t.ok || sdp_message_t_time_descr_add(sdp_, t.p[0], t.p[1]) != 0) {
    t.release();
    return kLineError;
  }
  return kLineOk;
}

LineResult Parser::r_line() {
  LineResult r = line('r');
  if (r != kLineOk) return r;
  char *d = dup(v_);
  // A repeat belongs to the latest time description, so run() calls this after a t= line has been
  // stored.
  int last = osip_list_size(sdp_->t_descrs) - 1;
  if (d == nullptr || sdp_message_r_repeat_add(sdp_, last, d) != 0) {
    // This serves both failures: a refused copy is freed, and a null one is harmless to free.
    free(d);
    return kLineError;
  }
  return kLineOk;
}

// "type:data" or "type"; for k= and a= alike.
bool split_colon(const std::string &v, std::string &first, std::string &second, bool &has) {
  size_t pos = 0;
  has = v.find(':') != std::string::npos;
  if (!has) {
    first = v;
    return true;
  }
  // "rtpmap:0 PCMU/8000" splits into "rtpmap" and "0 PCMU/8000", while "sendrecv" takes the branch
  // above with `has` false. "x:" and ":x" both fail, so a present colon means two texts that are
  // not empty.
  return token(v, pos, ':', first) && rest(v, pos, second);
}

LineResult Parser::k_line() {
  LineResult r = line('k');
  if (r != kLineOk) return r;
  std::string type, data;
  bool has = false;
  if (!split_colon(v_, type, data, has)) return kLineError;
  Texts t;
  t.add(type);
  t.add_opt(has ? &data : nullptr);
  if (!t.ok || sdp_message_k_key_set(sdp_, level(), t.p[0], t.p[1]) != 0) {
    t.release();
    return kLineError;
  }
  return kLineOk;
}

LineResult Parser::a_line() {
  LineResult r = line('a');
  if (r != kLineOk) return r;
  std::string field, value;
  bool has = false;
  if (!split_colon(v_, field, value, has)) return kLineError;
  Texts t;
  t.add(field);
  // A flag such as "sendrecv" is stored with a null value, which the printer turns back into a
  // line without a colon.
  t.add_opt(has ? &value : nullptr);
  if (!t.ok || sdp_message_a_attribute_add(sdp_, level(), t.p[0], t.p[1]) != 0) {
    t.release();
    return kLineError;
  }
  return kLineOk;
}

LineResult Parser::i_line() {
  LineResult r = line('i');
  if (r != kLineOk) return r;
  char *d = dup(v_);
  if (d == nullptr) return kLineError;
  int lvl = level();
  // The old text of this level is freed once its replacement exists, and the same level is then
  // used for the set.
  free(sdp_message_i_info_get(sdp_, lvl));
  sdp_message_i_info_set(sdp_, lvl, d);
  return kLineOk;
}

LineResult Parser::m_line() {
  LineResult r = line('m');
  if (r != kLineOk) return r;
  std::string media, port, nports, proto;
  size_t pos = 0;
  if (!token(v_, pos, ' ', media)) return kLineError;
  size_t blank = v_.find(' ', pos);
  size_t slash = v_.find('/', pos);
  // A slash counts as a port count just when it comes before the next blank. In "49170/2 RTP/AVP
  // 0" the slash is at 5 and the blank at 7, so there is a count; in "49170 RTP/AVP 0" the blank
  // at 5 precedes the slash at 9, which belongs to the protocol.
  bool has_nports = slash != std::string::npos && (blank == std::string::npos || slash < blank);
  if (has_nports) {
    if (!token(v_, pos, '/', port) || !token(v_, pos, ' ', nports)) return kLineError;
  } else if (!token(v_, pos, ' ', port)) {
    return kLineError;
  }
  // The protocol must be followed by a blank, even when no format comes after it.
  if (!token(v_, pos, ' ', proto)) return kLineError;
  // Formats: each ended by a blank, the last by the line end. Nothing after
  // the protocol's blank (the answer skeleton) means no formats; a blank at
  // the end of the list closes it.
  std::vector<std::string> fmts;
  // "0 8 101" gives "0" and "8" through token() and "101" as the rest. A doubled blank makes an
  // empty token and refuses the line.
  while (pos < v_.size()) {
    std::string f;
    if (v_.find(' ', pos) != std::string::npos) {
      if (!token(v_, pos, ' ', f)) return kLineError;
    } else {
      // This cannot fail, since the loop condition guarantees at least one character.
      rest(v_, pos, f);
      pos = v_.size();
    }
    fmts.push_back(f);
  }
  Texts t;
  t.add(media);
  t.add(port);
  t.add_opt(has_nports ? &nports : nullptr);
  t.add(proto);
  if (!t.ok) {
    t.release();
    return kLineError;
  }
  if (sdp_message_m_media_add(sdp_, t.p[0], t.p[1], t.p[2], t.p[3]) != 0) {
    t.release();
    return kLineError;
  }
  // Read after the media was added, so it is the index of the new media.
  int at = level();
  for (const std::string &f : fmts) {
    char *d = dup(f);
    if (d == nullptr || sdp_message_m_payload_add(sdp_, at, d) != 0) {
      // Just the payload at hand is freed; the media and its earlier payloads already belong to
      // the message.
      free(d);
      return kLineError;
    }
  }
  return kLineOk;
}

// The lines that may follow an m= line: i=, c=*, b=*, k=, a=*, each
// followed by the end check. Returns -1 on error, else 0 with `end` set
// when the text ended.
int Parser::media_tail(bool &end) {
  // Set first so that each early return at the end of the text reports it; it is cleared once
  // another line is known to follow.
  end = true;
  LineResult r = i_line();
  if (r == kLineError) return -1;
  // This test has to come before the next probe, because next_line reports the end of the text as
  // an error, not as kNotMine.
  if (at_end(p_)) return 0;
  while ((r = c_line()) == kLineOk)
    if (at_end(p_)) return 0;
  if (r == kLineError) return -1;
  while ((r = b_line()) == kLineOk)
    if (at_end(p_)) return 0;
  if (r == kLineError) return -1;
  r = k_line();
  if (r == kLineError) return -1;
  if (at_end(p_)) return 0;
  while ((r = a_line()) == kLineOk)
    if (at_end(p_)) return 0;
  if (r == kLineError) return -1;
  end = false;
  return 0;
}

// The line order is fixed. v=, o= and the first t= are required, so kNotMine fails there too; for
// optional lines just kLineError does. No end checks are needed before t=, as a text that stops
// earlier is incomplete and fails in next_line.
int Parser::run() {
  LineResult r;
  if (line('v') != kLineOk) return -1;
  char *ver = dup(v_);
  if (ver == nullptr) return -1;
  free(sdp_->v_version);
  sdp_->v_version = ver;

  // s= is accepted before or after o=; if both are present, the later one replaces the earlier.
  if (text_line('s', &sdp_->s_name) == kLineError) return -1;
  if (o_line() != kLineOk) return -1;
  if (text_line('s', &sdp_->s_name) == kLineError) return -1;
  if (i_line() == kLineError) return -1;
  if (text_line('u', &sdp_->u_uri) == kLineError) return -1;
  while ((r = list_line('e', sdp_->e_emails)) == kLineOk) {
  }
  if (r == kLineError) return -1;
  while ((r = list_line('p', sdp_->p_phones)) == kLineOk) {
  }
  if (r == kLineError) return -1;
  // One c= at most is read at session level; a second would meet the b= and t= steps and fail the
  // parse. Media may have several.
  if (c_line() == kLineError) return -1;
  while ((r = b_line()) == kLineOk) {
  }
  if (r == kLineError) return -1;

  if (t_line() != kLineOk) return -1;
  if (at_end(p_)) return 0;
  // Repeats are read straight after their t=, so "t= r= r= t= r=" gives two repeats to the first
  // description and one to the second.
  for (;;) {
    while ((r = r_line()) == kLineOk)
      if (at_end(p_)) return 0;
    if (r == kLineError) return -1;
    r = t_line();
    if (r == kLineError) return -1;
    if (r == kNotMine) break;
    if (at_end(p_)) return 0;
  }

  if (text_line('z', &sdp_->z_adjustments) == kLineError) return -1;
  if (at_end(p_)) return 0;
  if (k_line() == kLineError) return -1;
  if (at_end(p_)) return 0;
  while ((r = a_line()) == kLineOk)
    if (at_end(p_)) return 0;
  if (r == kLineError) return -1;

  for (;;) {
    r = m_line();
    if (r == kLineError) return -1;
    // A description may end with a bare m= line. Without this test media_tail would start on an
    // empty text and fail.
    if (r == kLineOk && at_end(p_)) return 0;
    bool end = false;
    if (media_tail(end) != 0) return -1;
    // A line that is not m= after the tail ends the description.
    if (end || r == kNotMine) return 0;
  }
}

// ---- printing ----

class Printer {
 public:
  // Frees the buffer on the error paths; after take() the pointer is null and nothing is freed.
  ~Printer() { free(buf_); }
  bool start() {
    cap_ = 4000;
    buf_ = static_cast<char *>(malloc(cap_));
    if (buf_ == nullptr) return false;
    buf_[0] = '\0';
    cur_ = buf_;
    return true;
  }
  void put(const char *s) {
    if (cur_ == nullptr) return;  // out of memory earlier
    // Buffer and capacity are passed by address so that the append can replace them, and the write
    // position is taken anew from its result. A null result sticks, so callers can chain puts and
    // ask failed() once at the end.
    cur_ = __osip_sdp_append_string(&buf_, &cap_, cur_, s);
  }
  bool failed() const { return cur_ == nullptr; }
  void line(const char *type, const char *value) {
    put(type);
    put(value);
    put("\r\n");
  }
  char *take() {
    char *b = buf_;
    buf_ = nullptr;
    return b;
  }

 private:
  char *buf_ = nullptr;
  size_t cap_ = 0;
  char *cur_ = nullptr;
};

bool print_connection(Printer &out, const sdp_connection *c) {
  // False from a print function means a required field is missing; the text written so far is then
  // dropped with the Printer.
  if (c == nullptr || c->c_nettype == nullptr || c->c_addrtype == nullptr || c->c_addr == nullptr) return false;
  out.put("c=");
  out.put(c->c_nettype);
  out.put(" ");
  out.put(c->c_addrtype);
  out.put(" ");
  out.put(c->c_addr);
  if (c->c_addr_multicast_ttl != nullptr) {
    out.put("/");
    out.put(c->c_addr_multicast_ttl);
  }
  if (c->c_addr_multicast_int != nullptr) {
    out.put("/");
    out.put(c->c_addr_multicast_int);
  }
  out.put("\r\n");
  return true;
}

bool print_bandwidths(Printer &out, osip_list *li) {
  for (sdp_bandwidth *b : osip_list_items<sdp_bandwidth>(li)) {
    if (b == nullptr || b->b_bwtype == nullptr || b->b_bandwidth == nullptr) return false;
    out.put("b=");
    out.put(b->b_bwtype);
    out.put(":");
    out.put(b->b_bandwidth);
    out.put("\r\n");
  }
  return true;
}

bool print_key(Printer &out, const sdp_key *k) {
  // No key is a normal case and prints nothing, unlike a key without a type.
  if (k == nullptr) return true;
  if (k->k_keytype == nullptr) return false;
  out.put("k=");
  out.put(k->k_keytype);
  if (k->k_keydata != nullptr) {
    out.put(":");
    out.put(k->k_keydata);
  }
  out.put("\r\n");
  return true;
}

bool print_attributes(Printer &out, osip_list *li) {
  for (sdp_attribute *a : osip_list_items<sdp_attribute>(li)) {
    if (a == nullptr || a->a_att_field == nullptr) return false;
    out.put("a=");
    out.put(a->a_att_field);
    if (a->a_att_value != nullptr) {
      out.put(":");
      out.put(a->a_att_value);
    }
    out.put("\r\n");
  }
  return true;
}

void print_texts(Printer &out, const char *type, osip_list *li) {
  for (const char *s : osip_list_items<const char>(li)) {
    // Null entries are skipped here, whereas a null entry in the structured lists fails the whole
    // print.
    if (s != nullptr) out.line(type, s);
  }
}

bool print_media(Printer &out, const sdp_media *m) {
  if (m == nullptr || m->m_media == nullptr || m->m_port == nullptr || m->m_proto == nullptr) return false;
  out.put("m=");
  out.put(m->m_media);
  out.put(" ");
  out.put(m->m_port);
  if (m->m_number_of_port != nullptr) {
    out.put("/");
    out.put(m->m_number_of_port);
  }
  out.put(" ");
  out.put(m->m_proto);
  // Without formats the line keeps its closing blank, as the answer
  // skeleton writes it, so that it reads back as a media without payloads.
  if (osip_list_size(m->m_payloads) <= 0) out.put(" ");
  for (const char *s : osip_list_items<const char>(m->m_payloads)) {
    if (s == nullptr) continue;
    out.put(" ");
    out.put(s);
  }
  out.put("\r\n");
  if (m->i_info != nullptr) out.line("i=", m->i_info);
  for (sdp_connection *c : osip_list_items<sdp_connection>(m->c_connections))
    if (!print_connection(out, c)) return false;
  // The lines follow in the order that media_tail expects, so a change here needs the same change
  // there.
  return print_bandwidths(out, m->b_bandwidths) && print_key(out, m->k_key) &&
         print_attributes(out, m->a_attributes);
}

// The order matches run(), which the clone depends on. Here, unlike in the parser, a time
// description is not demanded.
bool print_message(Printer &out, sdp_message *sdp) {
  if (sdp->v_version == nullptr || sdp->o_username == nullptr || sdp->o_sess_id == nullptr ||
      sdp->o_sess_version == nullptr || sdp->o_nettype == nullptr ||
      sdp->o_addrtype == nullptr || sdp->o_addr == nullptr)
    return false;
  out.line("v=", sdp->v_version);
  out.put("o=");
  // Same order as the fields that o_line splits.
  const char *o[] = {sdp->o_username, sdp->o_sess_id,   sdp->o_sess_version,
                     sdp->o_nettype,  sdp->o_addrtype, sdp->o_addr};
  for (int i = 0; i < 6; i++) {
    if (i > 0) out.put(" ");
    out.put(o[i]);
  }
  out.put("\r\n");
  if (sdp->s_name != nullptr) out.line("s=", sdp->s_name);
  if (sdp->i_info != nullptr) out.line("i=", sdp->i_info);
  if (sdp->u_uri != nullptr) out.line("u=", sdp->u_uri);
  print_texts(out, "e=", sdp->e_emails);
  print_texts(out, "p=", sdp->p_phones);
  if (sdp->c_connection != nullptr && !print_connection(out, sdp->c_connection)) return false;
  if (!print_bandwidths(out, sdp->b_bandwidths)) return false;
  for (sdp_time_descr *t : osip_list_items<sdp_time_descr>(sdp->t_descrs)) {
    if (t == nullptr || t->t_start_time == nullptr || t->t_stop_time == nullptr) return false;
    out.put("t=");
    out.put(t->t_start_time);
    out.put(" ");
    out.put(t->t_stop_time);
    out.put("\r\n");
    print_texts(out, "r=", t->r_repeats);
  }
  if (sdp->z_adjustments != nullptr) out.line("z=", sdp->z_adjustments);
  if (!print_key(out, sdp->k_key) || !print_attributes(out, sdp->a_attributes)) return false;
  for (sdp_media *m : osip_list_items<sdp_media>(sdp->m_medias))
    if (!print_media(out, m)) return false;
  return true;
}

}  // namespace

extern "C" {

// The message must be initialised, since its lists are used directly. It stays with the caller on
// failure too, possibly partly filled.
int sdp_message_parse(sdp_message *sdp, const char *buf) {
  if (sdp == nullptr || buf == nullptr) return -1;
  return Parser(sdp, buf).run();
}

int sdp_message_to_str(sdp_message *sdp, char **dest) {
  if (dest == nullptr) return -1;
  *dest = nullptr;
  if (sdp == nullptr) return -1;
  Printer out;
  // The order counts: the buffer must exist before printing, and memory failures show up just in
  // failed() afterwards. On success the caller owns the text.
  if (!out.start() || !print_message(out, sdp) || out.failed()) return -1;
  *dest = out.take();
  return 0;
}

// The copy is made by printing and parsing again, so it holds what the text can carry, and a
// message the parser would refuse, such as one without a t= line, cannot be cloned.
int sdp_message_clone(sdp_message *sdp, sdp_message **dest) {
  if (dest == nullptr) return -1;
  *dest = nullptr;
  sdp_message *copy = nullptr;
  if (sdp_message_init(&copy) != 0) return -1;
  char *text = nullptr;
  if (sdp_message_to_str(sdp, &text) != 0 || sdp_message_parse(copy, text) != 0) {
    // The text is null when printing failed, and the parse is then not reached; a partly filled
    // copy is freed as well.
    free(text);
    sdp_message_free(copy);
    return -1;
  }
  free(text);
  *dest = copy;
  return 0;
}

}  // extern "C"
