// Offer/answer road of the answer builders: offer, skeleton, match per
// media line, completion. A skeleton always parses, the tables stay within
// their capacity, and the completed answer prints and parses again.
// Run with -close_fd_mask=3: the matcher traces every step.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osip_rfc3264.h"
#include "sdp_message.h"

namespace {

// Builds a media line with a single payload. The strings are duplicated because the media owns
// them. A null rtpmap leaves the attribute list empty, which the check after
// osip_rfc3264_complete_answer uses to recognise such a codec.
sdp_media *codec(const char *media, const char *proto, const char *pt, const char *rtpmap) {
  sdp_media *m = nullptr;
  if (sdp_media_init(&m) != 0) abort();
  m->m_media = strdup(media);
  m->m_proto = strdup(proto);
  osip_list_add(m->m_payloads, strdup(pt), -1);
  if (rtpmap != nullptr) {
    sdp_attribute *a = nullptr;
    if (sdp_attribute_init(&a) != 0) abort();
    a->a_att_field = strdup("rtpmap");
    a->a_att_value = strdup(rtpmap);
    osip_list_add(m->a_attributes, a, -1);
  }
  return m;
}

// Built on the first call and shared by all later inputs, so the matched entries must not be
// freed. Six audio codecs against a table capacity of four let a long offer fill the audio table.
osip_rfc3264 *context() {
  static osip_rfc3264 *ctx = [] {
    osip_rfc3264 *c = nullptr;
    if (osip_rfc3264_init(&c) != 0) abort();
    osip_rfc3264_add_audio_media(c, codec("audio", "RTP/AVP", "0", "0 PCMU/8000"), -1);
    osip_rfc3264_add_audio_media(c, codec("audio", "RTP/AVP", "8", "8 PCMA/8000"), -1);
    osip_rfc3264_add_audio_media(c, codec("audio", "RTP/AVP", "18", "18 G729/8000"), -1);
    osip_rfc3264_add_audio_media(c, codec("audio", "RTP/AVP", "4", "4 G723/8000"), -1);
    // The one audio entry without an rtpmap, and so the one whose completion may fail.
    osip_rfc3264_add_audio_media(c, codec("audio", "RTP/AVP", "3", nullptr), -1);
    osip_rfc3264_add_audio_media(c, codec("audio", "RTP/AVP", "101", "101 telephone-event/8000"),
                                 -1);
    osip_rfc3264_add_video_media(c, codec("video", "RTP/AVP", "34", "34 H263/90000"), -1);
    osip_rfc3264_add_t38_media(c, codec("image", "udptl", "t38", nullptr), -1);
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the skeleton buffer size, small ones included.
  size_t buflen = data[0] < 32 ? 64 + data[0] * 16 : 65535;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  osip_rfc3264 *ctx = context();

  sdp_message *offer = nullptr;
  if (sdp_message_init(&offer) != 0) return 0;
  if (sdp_message_parse(offer, text.c_str()) != 0) {
    sdp_message_free(offer);
    return 0;
  }
  // Sixteen marker bytes lie beyond the length the builder is told. A first byte of 0 gives 64
  // usable bytes, 31 gives 560, and 32 or more gives 65535.
  std::vector<char> buf(buflen + 16, '#');
  if (osip_rfc3264_prepare_answer(ctx, offer, buf.data(), buflen) != 0) {
    if (memchr(buf.data(), '\0', buflen) == nullptr) abort();  // always terminated
    sdp_message_free(offer);
    return 0;
  }
  if (buf[buflen] != '#') abort();
  sdp_message *answer = nullptr;
  if (sdp_message_init(&answer) != 0) abort();
  if (sdp_message_parse(answer, buf.data()) != 0) abort();
  // The loop below uses one position for both offer and answer, so their media lines must pair up.
  if (osip_list_size(answer->m_medias) != osip_list_size(offer->m_medias)) abort();

  const int cap = 4;  // small, so that long offers reach the bound
  for (int pos = 0;; pos++) {
    // The extra slot lies outside the capacity passed to the matcher and holds an impossible
    // pointer, so a write one past the end shows.
    sdp_media *audio[cap + 1], *video[cap + 1];
    audio[cap] = video[cap] = reinterpret_cast<sdp_media *>(1);  // guards
    int t38 = -1, app = -1;
    // A non-zero result is the only way out of this loop short of an abort. On success t38 and app
    // must both be 0 although they start at -1, so the matcher has to set them.
    if (osip_rfc3264_match(ctx, offer, audio, cap, video, cap, &t38, &app, pos) != 0) break;
    if (audio[cap] != reinterpret_cast<sdp_media *>(1) ||
        video[cap] != reinterpret_cast<sdp_media *>(1) || t38 != 0 || app != 0)
      abort();
    // Stops at the null entry, which must come within the first four slots, leaving room for three
    // codecs at most. Only audio matches are completed; for video just the guard is checked.
    for (int i = 0; audio[i] != nullptr; i++) {
      // Comparing with the earlier entries catches a codec listed twice, which would be completed
      // twice into the same answer line.
      for (int j = 0; j < i; j++)
        if (audio[j] == audio[i]) abort();
      if (osip_rfc3264_complete_answer(ctx, offer, answer, audio[i], pos) != 0) {
        // Only the codec without rtpmap may be refused.
        if (osip_list_size(audio[i]->a_attributes) != 0) abort();
      }
    }
  }

  char *printed = nullptr;
  // Printing after the loop covers what completion added, which the parse of the bare skeleton
  // could not.
  if (sdp_message_to_str(answer, &printed) != 0) abort();
  sdp_message *back = nullptr;
  if (sdp_message_init(&back) != 0 || sdp_message_parse(back, printed) != 0) abort();
  free(printed);
  sdp_message_free(back);
  sdp_message_free(answer);
  sdp_message_free(offer);
  return 0;
}
