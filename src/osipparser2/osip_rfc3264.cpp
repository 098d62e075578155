// SDP offer/answer helper: local codec context, matcher and answer builder.
#include "osip_rfc3264.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "gw_escape.h"
#include "osip_port.h"

namespace {

// Fixed output: the source and lines these trace lines have always named.
const char kTraceFile[] = "../../src/osipparser2/osip_rfc3264";
constexpr int kAttFieldLine = 587;
constexpr int kCompareLine = 347;
constexpr int kMatchLine = 515;
constexpr int kRemoteMediaLine = 522;
constexpr int kMatchAudioLine = 572;

const char *nz(const char *s) { return s != nullptr ? s : "(null)"; }

// A text of an SDP as a trace shows it: the remote's control bytes escaped.
std::string shown(const char *s) { return gw_escaped(nz(s), strlen(nz(s)), 0); }

// A run of consecutive cells in the context's mline array: slot s of a group lives at first + s,
// and valid slots are 0 to slots - 1.
struct Group {
  int first;
  int slots;
};
constexpr Group kAudio{OSIP_RFC3264_AUDIO_FIRST, OSIP_RFC3264_AUDIO_SLOTS};
constexpr Group kVideo{OSIP_RFC3264_VIDEO_FIRST, OSIP_RFC3264_VIDEO_SLOTS};
constexpr Group kT38{OSIP_RFC3264_T38_FIRST, OSIP_RFC3264_T38_SLOTS};
constexpr Group kApp{OSIP_RFC3264_APP_FIRST, OSIP_RFC3264_APP_SLOTS};
// This order defines the position numbers that osip_rfc3264_get takes: audio first, then video,
// T.38 and application.
constexpr Group kGroups[] = {kAudio, kVideo, kT38, kApp};

// Stores med in a group. Slot -1 takes the first free cell and fails when the group is full; a
// given slot replaces what is there. On success the context owns med, on failure it remains the
// caller's.
int add_media(osip_rfc3264 *ctx, sdp_media *med, int slot, Group g) {
  if (ctx == nullptr) return -1;
  if (slot == -1) {
    for (int i = 0; i < g.slots; i++) {
      if (ctx->mline[g.first + i] == nullptr) {
        ctx->mline[g.first + i] = med;
        return 0;
      }
    }
    return -1;
  }
  if (slot < 0 || slot >= g.slots) return -1;
  // A reference to the cell, so the assignment below changes the array. Storing the same media
  // again must skip the free, or the cell would keep a dangling pointer.
  sdp_media *&cell = ctx->mline[g.first + slot];
  // The context owns what it holds: drop the media this one replaces.
  if (cell != med) sdp_media_free(cell);
  cell = med;
  return 0;
}

// Frees the media and empties its cell without moving later ones up, so a gap can remain in the
// group.
int del_media(osip_rfc3264 *ctx, int slot, Group g) {
  if (ctx == nullptr || slot < 0 || slot >= g.slots) return -1;
  sdp_media_free(ctx->mline[g.first + slot]);
  ctx->mline[g.first + slot] = nullptr;
  return 0;
}

// Number of media of a group for position counting: up to its first gap.
int group_count(const osip_rfc3264 *ctx, Group g) {
  // With slots 0 and 2 filled the count is 1: the media in slot 2 cannot be reached by position,
  // although the find methods, which skip gaps, still see it.
  int n = 0;
  while (n < g.slots && ctx->mline[g.first + n] != nullptr) n++;
  return n;
}

const char *first_payload(sdp_media *m) {
  return static_cast<const char *>(osip_list_get(m->m_payloads, 0));
}

// The rtpmap value of a remote payload: the first attribute named rtpmap...
// whose value starts with the payload and a blank.
const char *remote_rtpmap(sdp_media *remote_med, const char *payload, bool trace) {
  size_t plen = strlen(payload);
  for (sdp_attribute *a : osip_list_items<sdp_attribute>(remote_med->a_attributes)) {
    if (a == nullptr) continue;
    if (trace)
      fprintf(stderr, "%s:%d:%s():att_file = %s\n", kTraceFile, kAttFieldLine, "osip_rfc3264_match_audio",
              shown(a->a_att_field).c_str());
    if (a->a_att_field == nullptr || a->a_att_value == nullptr) continue;
    // Only six characters are compared, so a longer name that begins with rtpmap is accepted too.
    if (strncasecmp(a->a_att_field, "rtpmap", 6) != 0) continue;
    // The blank after the payload keeps "8" from matching "80 X/8000". Reading index plen is
    // within bounds, because the first plen characters were just found equal.
    if (strncasecmp(a->a_att_value, payload, plen) == 0 && a->a_att_value[plen] == ' ')
      return a->a_att_value;
  }
  return nullptr;
}

// Does a local media carry an rtpmap naming the remote encoding?
bool rtpmap_matches(sdp_media *local, const char *rtpmap, bool audio_rules) {
  // Both texts are compared from their first blank on, which leaves out the payload number. Remote
  // "98 iLBC/8000" thus matches local "97 iLBC/8000", as dynamic numbers may differ between the
  // two sides.
  const char *remote = strchr(rtpmap, ' ');
  for (sdp_attribute *a : osip_list_items<sdp_attribute>(local->a_attributes)) {
    if (a == nullptr || a->a_att_field == nullptr || a->a_att_value == nullptr) continue;
    if (strcasecmp(a->a_att_field, "rtpmap") != 0) continue;
    const char *mine = strchr(a->a_att_value, ' ');
    if (mine == nullptr || remote == nullptr) continue;
    size_t lm = strlen(mine), lr = strlen(remote);
    if (audio_rules) {
      // Audio compares only the shorter length, so "PCMU/8000" matches "PCMU/8000/1". Failing
      // that, 723 or 729 appearing in both is enough, as with G729/8000 and G729A/8000. Video
      // needs the whole text to be equal, ignoring case.
      if (strncasecmp(mine, remote, lm < lr ? lm : lr) == 0) return true;
      if (str_n_cmp(mine, remote, "723") || str_n_cmp(mine, remote, "729")) return true;
    } else if (lm == lr && strcasecmp(mine, remote) == 0) {
      return true;
    }
  }
  return false;
}

sdp_media *find_in(osip_rfc3264 *ctx, Group g, const char *payload, const char *rtpmap,
                   bool audio) {
  if (ctx == nullptr) return nullptr;
  for (int i = 0; i < g.slots; i++) {
    sdp_media *m = ctx->mline[g.first + i];
    if (m == nullptr) continue;
    // An rtpmap decides alone, and the payload number is then ignored. Without one, the payload
    // must equal the first payload of a local media, which suits static numbers such as 0. The
    // media returned still belongs to the context.
    if (rtpmap != nullptr) {
      if (rtpmap_matches(m, rtpmap, audio)) return m;
      continue;
    }
    const char *mine = first_payload(m);
    if (audio)
      fprintf(stderr, "%s:%d:%s():compare between %s and %s\n", kTraceFile, kCompareLine,
              "osip_rfc3264_find_audio", shown(mine).c_str(), shown(payload).c_str());
    if (mine != nullptr && payload != nullptr && strlen(mine) == strlen(payload) &&
        strcasecmp(mine, payload) == 0)
      return m;
  }
  return nullptr;
}

// Fills a table with the local media matching the remote payloads, each
// remote payload and each local media once, bounded by the capacity.
void match_into(osip_rfc3264 *ctx, sdp_media *remote_med, sdp_media **tab, int cap, bool audio) {
  if (tab == nullptr || cap <= 0) return;
  tab[0] = nullptr;
  int n = 0;
  // Keys are lower-cased because payloads are also compared without regard to case.
  std::unordered_set<std::string> seen;
  for (const char *payload : osip_list_items<const char>(remote_med->m_payloads)) {
    // One cell is reserved for the closing null, so a capacity of 3 yields at most two matches and
    // a capacity of 1 none. Matches keep the remote's order of payloads.
    if (n >= cap - 1) break;
    if (payload == nullptr) continue;
    std::string key(payload);
    for (char &ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (!seen.insert(key).second) continue;
    const char *rtpmap = remote_rtpmap(remote_med, payload, audio);
    sdp_media *found = find_in(ctx, audio ? kAudio : kVideo, payload, rtpmap, audio);
    if (found == nullptr) continue;
    bool have = false;
    // Different remote payloads can lead to one local media, for example 97 and 98 with the same
    // encoding, and it is listed once.
    for (int j = 0; j < n && !have; j++) have = tab[j] == found;
    if (have) continue;
    tab[n++] = found;
    tab[n] = nullptr;
  }
}

// Appends a piece to the skeleton when it fits (with room for the NUL).
bool put(char *buf, size_t length, size_t &len, const char *piece, size_t plen) {
  // A piece that does not fit is refused whole, leaving buf a valid string. The test is strict by
  // one byte: with length 10 and len 4, four more bytes fit but five do not.
  if (len + plen + 1 >= length) return false;
  memcpy(buf + len, piece, plen);
  len += plen;
  buf[len] = '\0';
  return true;
}

bool put(char *buf, size_t length, size_t &len, const char *piece) {
  return put(buf, length, len, piece, strlen(piece));
}

// Lists the filled slots and skips gaps. T.38 entries end in a fixed X where the others show their
// first payload.
void print_media_list(osip_rfc3264 *ctx, Group g, bool t38) {
  for (int i = 0; i < g.slots; i++) {
    sdp_media *m = ctx->mline[g.first + i];
    if (m == nullptr) continue;
    if (t38)
      printf("m=%s %s %s X\n", shown(m->m_media).c_str(), shown(m->m_port).c_str(), shown(m->m_proto).c_str());
    else
      printf("\tm=%s %s %s %s\n", shown(m->m_media).c_str(), shown(m->m_port).c_str(), shown(m->m_proto).c_str(),
             shown(first_payload(m)).c_str());
    for (sdp_attribute *a : osip_list_items<sdp_attribute>(m->a_attributes)) {
      if (a != nullptr) printf("\ta=%s:%s\n", shown(a->a_att_field).c_str(), shown(a->a_att_value).c_str());
    }
    printf("\n");
  }
}

}  // namespace

extern "C" {

// calloc leaves each slot null, which is what add_media takes as free.
int osip_rfc3264_init(osip_rfc3264 **ctx) {
  if (ctx == nullptr) return -1;
  *ctx = static_cast<osip_rfc3264 *>(calloc(1, sizeof(osip_rfc3264)));
  return *ctx != nullptr ? 0 : -1;
}

void osip_rfc3264_free(osip_rfc3264 *ctx) {
  if (ctx == nullptr) return;
  osip_rfc3264_reset_media(ctx);
  free(ctx);
}

int osip_rfc3264_reset_media(osip_rfc3264 *ctx) {
  if (ctx == nullptr) return -1;
  // Iterating by reference lets the cell itself be nulled, so the context can be filled again
  // after a reset.
  for (sdp_media *&m : ctx->mline) {
    sdp_media_free(m);
    m = nullptr;
  }
  return 0;
}

int osip_rfc3264_add_audio_media(osip_rfc3264 *ctx, sdp_media *med, int slot) {
  return add_media(ctx, med, slot, kAudio);
}
int osip_rfc3264_add_video_media(osip_rfc3264 *ctx, sdp_media *med, int slot) {
  return add_media(ctx, med, slot, kVideo);
}
int osip_rfc3264_add_t38_media(osip_rfc3264 *ctx, sdp_media *med, int slot) {
  return add_media(ctx, med, slot, kT38);
}
int osip_rfc3264_del_audio_media(osip_rfc3264 *ctx, int slot) {
  return del_media(ctx, slot, kAudio);
}
int osip_rfc3264_del_video_media(osip_rfc3264 *ctx, int slot) {
  return del_media(ctx, slot, kVideo);
}
int osip_rfc3264_del_t38_media(osip_rfc3264 *ctx, int slot) { return del_media(ctx, slot, kT38); }

// Supports a loop over positions: 0 while pos holds a media, 1 once past the last, -1 for a null
// context.
int osip_rfc3264_endof_media(osip_rfc3264 *ctx, int pos) {
  if (ctx == nullptr) return -1;
  return osip_rfc3264_get(ctx, pos) != nullptr ? 0 : 1;
}

sdp_media *osip_rfc3264_get(osip_rfc3264 *ctx, int pos) {
  if (ctx == nullptr || pos < 0) return nullptr;
  // Each group's count is taken off pos until pos falls inside a group. With two audio media and
  // one video, position 2 passes audio, becomes 0 and gives the first video media.
  for (const Group &g : kGroups) {
    int n = group_count(ctx, g);
    if (pos < n) return ctx->mline[g.first + pos];
    pos -= n;
  }
  return nullptr;
}

int osip_rfc3264_match(osip_rfc3264 *ctx, sdp_message *remote, sdp_media **audio_tab,
                       int audio_cap, sdp_media **video_tab, int video_cap, int *t38_flag,
                       int *app_flag, int pos_media) {
  // Outputs are cleared before the checks, so a caller that gets -1 still finds empty tables and
  // zero flags.
  if (audio_tab != nullptr && audio_cap > 0) audio_tab[0] = nullptr;
  if (video_tab != nullptr && video_cap > 0) video_tab[0] = nullptr;
  if (t38_flag != nullptr) *t38_flag = 0;
  if (app_flag != nullptr) *app_flag = 0;
  if (ctx == nullptr) return -1;
  fprintf(stderr, "%s:%d:%s():CHECKPOINT\n", kTraceFile, kMatchLine, "osip_rfc3264_match");
  if (remote == nullptr || pos_media < 0) return -1;
  auto *med = static_cast<sdp_media *>(osip_list_get(remote->m_medias, pos_media));
  if (med == nullptr) return -1;
  fprintf(stderr, "%s:%d:%s():remote_med->m_media=%s\n", kTraceFile, kRemoteMediaLine, "osip_rfc3264_match",
          shown(med->m_media).c_str());
  if (med->m_media == nullptr) return 0;
  if (strcasecmp(med->m_media, "audio") == 0)
    osip_rfc3264_match_audio(ctx, remote, med, audio_tab, audio_cap);
  else if (strcasecmp(med->m_media, "video") == 0)
    osip_rfc3264_match_video(ctx, remote, med, video_tab, video_cap);
  else if (strcasecmp(med->m_media, "image") == 0)
    osip_rfc3264_match_t38(ctx, remote, med, t38_flag);
  else if (strcasecmp(med->m_media, "application") == 0)
    osip_rfc3264_match_app(ctx, remote, med, app_flag);
  // An unknown media type also returns 0: success means the media was examined, not that something
  // matched. The tables tell which local media did.
  return 0;
}

int osip_rfc3264_match_audio(osip_rfc3264 *ctx, sdp_message * /*remote*/, sdp_media *remote_med,
                             sdp_media **audio_tab, int audio_cap) {
  if (ctx == nullptr || remote_med == nullptr) return -1;
  fprintf(stderr, "%s:%d:%s():CHECKPOINT!\n", kTraceFile, kMatchAudioLine, "osip_rfc3264_match_audio");
  match_into(ctx, remote_med, audio_tab, audio_cap, true);
  return 0;
}

int osip_rfc3264_match_video(osip_rfc3264 *ctx, sdp_message * /*remote*/, sdp_media *remote_med,
                             sdp_media **video_tab, int video_cap) {
  if (ctx == nullptr || remote_med == nullptr) return -1;
  match_into(ctx, remote_med, video_tab, video_cap, false);
  return 0;
}

int osip_rfc3264_match_t38(osip_rfc3264 *ctx, sdp_message * /*remote*/, sdp_media * /*med*/,
                           int *t38_flag) {
  // The flag is only ever cleared: T.38 is never reported as matched, and the same holds for
  // application media below.
  if (t38_flag != nullptr) *t38_flag = 0;
  return ctx != nullptr ? 0 : -1;
}

int osip_rfc3264_match_app(osip_rfc3264 *ctx, sdp_message * /*remote*/, sdp_media * /*med*/,
                           int *app_flag) {
  if (app_flag != nullptr) *app_flag = 0;
  return ctx != nullptr ? 0 : -1;
}

sdp_media *osip_rfc3264_find_audio(osip_rfc3264 *ctx, const char *payload, const char *rtpmap) {
  return find_in(ctx, kAudio, payload, rtpmap, true);
}

sdp_media *osip_rfc3264_find_video(osip_rfc3264 *ctx, const char *payload, const char *rtpmap) {
  return find_in(ctx, kVideo, payload, rtpmap, false);
}

sdp_media *osip_rfc3264_find_t38(osip_rfc3264 * /*ctx*/) { return nullptr; }
sdp_media *osip_rfc3264_find_app(osip_rfc3264 * /*ctx*/) { return nullptr; }

// Despite its name this is a substring test, not an ordering: 1 when both texts contain the
// pattern, otherwise 0.
int str_n_cmp(const char *a, const char *b, const char *pattern) {
  if (a == nullptr || b == nullptr || pattern == nullptr) return 0;
  return strstr(a, pattern) != nullptr && strstr(b, pattern) != nullptr ? 1 : 0;
}

// Writes an answer skeleton into buf: fixed session lines, the remote's times and repeats, then
// one m= line per remote media in the same order. TOREPLACE, the port X and the empty payload
// lists remain in the text. After -1 the buffer may hold the part written so far.
int osip_rfc3264_prepare_answer(osip_rfc3264 *ctx, sdp_message *remote, char *buf,
                                size_t length) {
  if (ctx == nullptr || remote == nullptr || buf == nullptr || length == 0) return -1;
  buf[0] = '\0';
  size_t len = 0;
  if (!put(buf, length, len,
           "v=0\r\no=userX 20000001 20000001 IN IP4 TOREPLACE\r\ns=-\r\nc=IN IP4 TOREPLACE\r\n"))
    return -1;

  for (sdp_time_descr *t : osip_list_items<sdp_time_descr>(remote->t_descrs)) {
    if (t == nullptr) continue;
    char line[100];
    int n;
    if (t->t_start_time != nullptr && t->t_stop_time != nullptr)
      n = snprintf(line, sizeof line, "t=%s %s\r\n", t->t_start_time, t->t_stop_time);
    else
      n = snprintf(line, sizeof line, "t=0 0\r\n");
    // A cut t= line would be a different line: refuse it instead.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return -1;
    if (!put(buf, length, len, line, static_cast<size_t>(n))) return -1;
    for (const char *r : osip_list_items<const char>(t->r_repeats)) {
      if (r == nullptr) continue;
      // The room for the whole line is checked once: "r=" and CR LF take four bytes, and put wants
      // two more. The three calls below therefore cannot fail, and their results are not tested.
      if (len + strlen(r) + 6 >= length) return -1;
      put(buf, length, len, "r=");
      put(buf, length, len, r);
      put(buf, length, len, "\r\n");
    }
  }

  for (sdp_media *m : osip_list_items<sdp_media>(remote->m_medias)) {
    if (m == nullptr) continue;
    char port = 'X';
    const char *direction = "\r\n";
    for (sdp_attribute *a : osip_list_items<sdp_attribute>(m->a_attributes)) {
      // Direction attributes carry no value, and each of the four names has eight letters, so
      // other attributes drop out before the comparisons.
      if (a == nullptr || a->a_att_field == nullptr || a->a_att_value != nullptr ||
          strlen(a->a_att_field) != 8)
        continue;
      // The answer mirrors the offer, so sendonly is answered with recvonly and the reverse. The
      // first direction found wins; sendrecv adds no line, and inactive also sets the port to 0.
      if (strcasecmp(a->a_att_field, "sendonly") == 0) {
        direction = "\r\na=recvonly\r\n";
      } else if (strcasecmp(a->a_att_field, "recvonly") == 0) {
        direction = "\r\na=sendonly\r\n";
      } else if (strcasecmp(a->a_att_field, "sendrecv") == 0) {
        direction = "\r\n";
      } else if (strcasecmp(a->a_att_field, "inactive") == 0) {
        direction = "\r\na=inactive\r\n";
        port = '0';
      } else {
        continue;
      }
      break;
    }
    // A port count, as in "m=audio 49170/2", is refused.
    if (m->m_media == nullptr || m->m_proto == nullptr || m->m_number_of_port != nullptr)
      return -1;
    char line[200];
    int n = snprintf(line, sizeof line, "m=%s %c %s ", m->m_media, port, m->m_proto);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return -1;
    if (!put(buf, length, len, line, static_cast<size_t>(n))) return -1;
    // direction starts with the CR LF that ends the m= line, giving for example "m=audio X RTP/AVP
    // ", a line break and "a=recvonly".
    if (!put(buf, length, len, direction)) return -1;
  }
  return 0;
}

// Adds the first payload and first rtpmap of the local codec med to the answer's media at
// pos_media. Positions must agree in both messages; remote is consulted only to confirm that the
// position exists. A codec without an rtpmap is refused.
int osip_rfc3264_complete_answer(osip_rfc3264 *ctx, sdp_message *remote, sdp_message *local,
                                 sdp_media *med, int pos_media) {
  if (ctx == nullptr || remote == nullptr || local == nullptr || med == nullptr || pos_media < 0)
    return -1;
  if (osip_list_get(remote->m_medias, pos_media) == nullptr) return -1;
  auto *answer = static_cast<sdp_media *>(osip_list_get(local->m_medias, pos_media));
  if (answer == nullptr) return -1;

  sdp_attribute *rtpmap = nullptr;
  for (sdp_attribute *a : osip_list_items<sdp_attribute>(med->a_attributes)) {
    if (a != nullptr && a->a_att_field != nullptr && a->a_att_value != nullptr &&
        strcasecmp(a->a_att_field, "rtpmap") == 0) {
      rtpmap = a;
      break;
    }
  }
  const char *payload = first_payload(med);
  if (rtpmap == nullptr || payload == nullptr) return -1;

  // Copies are made because the answer frees its own texts while med remains with its owner.
  char *p = strdup(payload);
  char *field = strdup(rtpmap->a_att_field);
  char *value = strdup(rtpmap->a_att_value);
  sdp_attribute *copy = nullptr;
  // The attribute is created last, after the three copies, so this branch has only those to
  // release; free accepts the null ones.
  if (p == nullptr || field == nullptr || value == nullptr || sdp_attribute_init(&copy) != 0) {
    free(p);
    free(field);
    free(value);
    return -1;
  }
  // From here the attribute owns field and value, so freeing it releases both.
  copy->a_att_field = field;
  copy->a_att_value = value;
  int before = osip_list_size(answer->m_payloads);
  // Success is judged by the list having grown by one. Until then p belongs to this method;
  // afterwards it is the list's, which is why the second failure frees only the attribute.
  if (osip_list_add(answer->m_payloads, p, -1) != before + 1) {
    free(p);
    sdp_attribute_free(copy);
    return -1;
  }
  before = osip_list_size(answer->a_attributes);
  if (osip_list_add(answer->a_attributes, copy, -1) != before + 1) {
    sdp_attribute_free(copy);
    return -1;  // the payload stays; the answer is dropped by the caller
  }
  return 0;
}

int __osip_rfc3264_print_codecs(osip_rfc3264 *ctx) {
  if (ctx == nullptr) return -1;
  printf("Audio codecs Supported:\n");
  print_media_list(ctx, kAudio, false);
  printf("Video codecs Supported:\n");
  print_media_list(ctx, kVideo, false);
  printf("t38 configs Supported:\n");
  print_media_list(ctx, kT38, true);
  printf("Application config Supported:\n");
  print_media_list(ctx, kApp, false);
  return 0;
}

// This and the next call only check for a null context and change nothing in it.
int osip_rfc3264_remove(osip_rfc3264 *ctx) { return ctx != nullptr ? 0 : -1; }
int osip_rfc3264_accept_codec(osip_rfc3264 *ctx) { return ctx != nullptr ? 0 : -1; }

}  // extern "C"
