// Offer/answer helper: local codec context, matcher, answer skeleton and
// completion.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

// Lets unique_ptr release a parsed message through the library, which also frees the lists and
// strings inside it. unique_ptr skips the deleter for a null pointer, so a failed parse needs no
// special case.
struct SdpDeleter {
  void operator()(sdp_message *s) const { sdp_message_free(s); }
};
using Sdp = std::unique_ptr<sdp_message, SdpDeleter>;
// Freeing the context also frees the codecs still stored in its slots. That is why the tests hand
// over the result of codec() and free only medias that the context refused.
struct CtxDeleter {
  void operator()(osip_rfc3264 *c) const { osip_rfc3264_free(c); }
};
using Ctx = std::unique_ptr<osip_rfc3264, CtxDeleter>;

// Returns null when the text does not parse, so callers check the result before using it.
Sdp parse(const std::string &text) {
  sdp_message *s = nullptr;
  EXPECT_EQ(sdp_message_init(&s), 0);
  // Ownership is taken before parsing, so a message that fails halfway is still freed on the early
  // return.
  Sdp owned(s);
  if (sdp_message_parse(s, text.c_str()) != 0) return nullptr;
  return owned;
}

// The library allocates the text and the caller frees it, so it is copied into a string first.
// "<fail>" cannot be mistaken for a printed message, because those start with v=.
std::string print(sdp_message *s) {
  char *text = nullptr;
  if (sdp_message_to_str(s, &text) != 0) return "<fail>";
  std::string out(text);
  free(text);
  return out;
}

// One local codec as the line's codec list builds it, with optional
// attributes in front of its rtpmap.
sdp_media *codec(const char *pt, const char *name, std::vector<std::string> before = {}) {
  sdp_media *m = nullptr;
  EXPECT_EQ(sdp_media_init(&m), 0);
  // The media frees its strings later, so each one has to be its own heap copy, never a literal.
  m->m_media = strdup("audio");
  m->m_proto = strdup("RTP/AVP");
  osip_list_add(m->m_payloads, strdup(pt), -1);
  // Appends one attribute at the end of the list (-1), so the order of the calls is the order in
  // which the library sees and prints them.
  auto attr = [&](const char *f, const std::string &v) {
    sdp_attribute *a = nullptr;
    EXPECT_EQ(sdp_attribute_init(&a), 0);
    a->a_att_field = strdup(f);
    a->a_att_value = strdup(v.c_str());
    osip_list_add(m->a_attributes, a, -1);
  };
  // Each extra string becomes a ptime value. For example, codec("18", "G729/8000", {"20"}) yields
  // a=ptime:20 and then a=rtpmap:18 G729/8000.
  for (const std::string &b : before) attr("ptime", b);
  // The rtpmap value repeats the payload number in front of the name, as in "18 G729/8000". A null
  // name gives a codec with no rtpmap at all, which complete_answer refuses.
  if (name != nullptr) attr("rtpmap", std::string(pt) + " " + name);
  return m;
}

// PCMU, PCMA, G729 and telephone-event, the usual line list.
Ctx usual_context() {
  osip_rfc3264 *c = nullptr;
  EXPECT_EQ(osip_rfc3264_init(&c), 0);
  // -1 asks for a free slot. On an empty context the four codecs land in slots 0 to 3 in this
  // order, and a later test relies on slot 0 being PCMU.
  osip_rfc3264_add_audio_media(c, codec("0", "PCMU/8000"), -1);
  osip_rfc3264_add_audio_media(c, codec("8", "PCMA/8000"), -1);
  osip_rfc3264_add_audio_media(c, codec("18", "G729/8000"), -1);
  osip_rfc3264_add_audio_media(c, codec("101", "telephone-event/8000"), -1);
  return Ctx(c);
}

// Session part shared by the offers. It ends after its t= line, so a test can append more time
// lines or go straight on to the m= lines.
const char kHead[] = "v=0\r\no=peer 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n";

// First payload of every media in a NULL-ended table.
std::string names(sdp_media **tab) {
  std::string out;
  // The loop stops only at the NULL entry, so it also proves that the matcher ended its table.
  for (int i = 0; tab[i] != nullptr; i++) {
    if (!out.empty()) out += ",";
    out += static_cast<const char *>(osip_list_get(tab[i]->m_payloads, 0));
  }
  return out;
}

// Matches one media line of an offer and returns the audio table as text such as "8,0,18". The
// entries are the local codecs, so an offered dynamic 96 can come out as "18". An empty string
// means the call succeeded without a match, while "<fail>" means it was refused.
std::string match_audio(osip_rfc3264 *ctx, const std::string &media, int cap = 10,
                        int pos = 0) {
  Sdp offer = parse(std::string(kHead) + media);
  EXPECT_NE(offer, nullptr);
  if (!offer) return "<parse>";
  // The table is filled with a non-null dummy pointer. If the matcher did not write the NULL end
  // itself, names() would run into the dummy instead of stopping by luck.
  std::vector<sdp_media *> audio(cap, reinterpret_cast<sdp_media *>(1));
  sdp_media *video[10];
  // Starting from 7 shows that the matcher itself sets both results to 0.
  int t38 = 7, app = 7;
  // The matcher traces to stderr. Capturing keeps that out of the test output, and each capture
  // must be closed before the next one starts.
  testing::internal::CaptureStderr();
  int r = osip_rfc3264_match(ctx, offer.get(), audio.data(), cap, video, 10, &t38, &app, pos);
  testing::internal::GetCapturedStderr();
  // These checks come before the look at r on purpose: the outputs must be cleared even when the
  // call is refused, for instance for a null context.
  EXPECT_EQ(t38, 0);
  EXPECT_EQ(app, 0);
  EXPECT_EQ(video[0], nullptr);
  if (r != 0) return "<fail>";
  return names(audio.data());
}

TEST(Rfc3264Match, AudioTables) {
  Ctx ctx = usual_context();
  // Each row gives an offer and the local payloads expected in the table, in the order of the
  // offer. PCMU/8000/1 matches the local PCMU/8000 because only the 9 characters of the shorter
  // text are compared. Payload 18 named iLBC finds nothing, since an rtpmap name overrides the
  // number. Payload 1 finds nothing either, as the rtpmap of 101 must not be taken for its own.
  const struct {
    const char *why;
    const char *media;
    const char *table;
  } cases[] = {
      {"static payloads with rtpmap",
       "m=audio 5000 RTP/AVP 8 0 18 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=rtpmap:18 G729/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n",
       "8,0,18,101"},
      {"dynamic G729a finds the local G729", "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 G729a/8000\r\n",
       "18"},
      {"channel count compared over the shorter length",
       "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000/1\r\n", "0"},
      {"names compare in any case, field begins with rtpmap",
       "m=audio 5000 RTP/AVP 0\r\na=RTPMAP:0 pcmu/8000\r\n", "0"},
      {"no rtpmap: payload number alone", "m=audio 5000 RTP/AVP 0 8 3\r\n", "0,8"},
      {"rtpmap of 101 is not the rtpmap of 1",
       "m=audio 5000 RTP/AVP 1 101\r\na=rtpmap:101 telephone-event/8000\r\n", "101"},
      {"a dynamic number means the name, not the number",
       "m=audio 5000 RTP/AVP 18\r\na=rtpmap:18 iLBC/8000\r\n", ""},
      {"unknown codecs", "m=audio 5000 RTP/AVP 97 3\r\na=rtpmap:97 iLBC/8000\r\na=rtpmap:3 GSM/8000\r\n",
       ""},
      {"rtpmap without a name leaves the payload number to decide",
       "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0\r\n", "0"},
      {"repeated payloads are entered once", "m=audio 5000 RTP/AVP 0 0 0 0 0 0 0 0 0 0 0 0 8 0\r\n",
       "0,8"},
      {"two names of one local codec enter it once",
       "m=audio 5000 RTP/AVP 18 96\r\na=rtpmap:18 G729/8000\r\na=rtpmap:96 G729a/8000\r\n", "18"},
      {"video line fills no audio table", "m=video 5002 RTP/AVP 34\r\na=rtpmap:34 H263/90000\r\n",
       ""},
      {"image line", "m=image 6000 udptl t38\r\n", ""},
      {"application line", "m=application 7000 TCP wb\r\n", ""},
  };
  // One context serves all the rows, so a match must leave the local codecs unchanged for the next
  // row.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(match_audio(ctx.get(), c.media), c.table);
  }
}

// G723 and G.723.1 count as one codec although a plain comparison already differs at the second
// character. The second check makes sure that this leniency does not let G729 through.
TEST(Rfc3264Match, G723NamesMatchEachOther) {
  osip_rfc3264 *c = nullptr;
  ASSERT_EQ(osip_rfc3264_init(&c), 0);
  Ctx ctx(c);
  osip_rfc3264_add_audio_media(c, codec("4", "G723/8000"), -1);
  EXPECT_EQ(match_audio(c, "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 G.723.1/8000\r\n"), "4");
  EXPECT_EQ(match_audio(c, "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 G729/8000\r\n"), "");
}

TEST(Rfc3264Match, PayloadNumberMustMatchWhole) {
  osip_rfc3264 *c = nullptr;
  ASSERT_EQ(osip_rfc3264_init(&c), 0);
  Ctx ctx(c);
  // "0" is a prefix of "00", so a comparison over the shorter length would wrongly accept this
  // codec.
  osip_rfc3264_add_audio_media(c, codec("00", "PCMU/8000"), -1);
  EXPECT_EQ(match_audio(c, "m=audio 5000 RTP/AVP 0\r\n"), "");
  // With the exact number added in a later slot, the search has to go on past "00" and find it.
  osip_rfc3264_add_audio_media(c, codec("0", "PCMU/8000"), -1);
  EXPECT_EQ(match_audio(c, "m=audio 5000 RTP/AVP 0\r\n"), "0");
}

// The capacity includes the NULL end, so a table of 3 holds two codecs and a table of 1 holds only
// the end mark. Further matches are dropped without making the call fail.
TEST(Rfc3264Match, TableCapacityBoundsTheEntries) {
  Ctx ctx = usual_context();
  const char *media = "m=audio 5000 RTP/AVP 0 8 18 101\r\n";
  EXPECT_EQ(match_audio(ctx.get(), media, 10), "0,8,18,101");
  EXPECT_EQ(match_audio(ctx.get(), media, 3), "0,8");
  EXPECT_EQ(match_audio(ctx.get(), media, 1), "");
}

TEST(Rfc3264Match, FailuresAndPositions) {
  Ctx ctx = usual_context();
  // The position counts every m= line, not just the audio ones. Position 0 is the video line and
  // gives an empty audio table, 1 is the audio line, and 2 lies past the end and fails.
  const std::string two = "m=video 5002 RTP/AVP 34\r\nm=audio 5000 RTP/AVP 0\r\n";
  EXPECT_EQ(match_audio(ctx.get(), two, 10, 0), "");
  EXPECT_EQ(match_audio(ctx.get(), two, 10, 1), "0");
  EXPECT_EQ(match_audio(ctx.get(), two, 10, 2), "<fail>");
  EXPECT_EQ(match_audio(ctx.get(), two, 10, -1), "<fail>");
  EXPECT_EQ(match_audio(nullptr, two, 10, 1), "<fail>");
}

TEST(Rfc3264Match, VideoTableUsesWholeNames) {
  osip_rfc3264 *c = nullptr;
  ASSERT_EQ(osip_rfc3264_init(&c), 0);
  Ctx ctx(c);
  sdp_media *h263 = codec("34", "H263/90000");
  // codec() always builds an audio media, so the type string is freed and replaced before the
  // codec goes into the video group.
  free(h263->m_media);
  h263->m_media = strdup("video");
  osip_rfc3264_add_video_media(c, h263, -1);
  osip_rfc3264_add_audio_media(c, codec("0", "PCMU/8000"), -1);
  // VIDEO in capitals must still be taken as a video line. The trailing payload 0 exists locally
  // only as audio, so it must not reach either table.
  Sdp offer = parse(std::string(kHead) +
                    "m=VIDEO 5002 RTP/AVP 96 97 34 0\r\na=rtpmap:96 H263-1998/90000\r\n"
                    "a=rtpmap:97 h263/90000\r\n");
  ASSERT_NE(offer, nullptr);
  sdp_media *audio[4], *video[4];
  int t38, app;
  testing::internal::CaptureStderr();
  EXPECT_EQ(osip_rfc3264_match(c, offer.get(), audio, 4, video, 4, &t38, &app, 0), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(audio[0], nullptr);
  // 96 is another codec; 97 names H263 in another case; 34 is the same media.
  EXPECT_EQ(video[0], h263);
  EXPECT_EQ(video[1], nullptr);
}

// Pins the exact trace text, including the source position in each prefix, so moving those trace
// calls in the library means updating the strings here.
TEST(Rfc3264Match, TraceLines) {
  osip_rfc3264 *c = nullptr;
  ASSERT_EQ(osip_rfc3264_init(&c), 0);
  Ctx ctx(c);
  // PCMA is added first so that the search for payload 0 has to pass a codec that does not match.
  // This yields the two compare lines, 8 and then 0.
  osip_rfc3264_add_audio_media(c, codec("8", "PCMA/8000"), -1);
  osip_rfc3264_add_audio_media(c, codec("0", "PCMU/8000"), -1);
  Sdp offer = parse(std::string(kHead) + "m=audio 5000 RTP/AVP 0 96\r\na=rtpmap:96 G729a/8000\r\n");
  ASSERT_NE(offer, nullptr);
  sdp_media *audio[10], *video[10];
  int t38, app;
  testing::internal::CaptureStderr();
  EXPECT_EQ(osip_rfc3264_match(c, offer.get(), audio, 10, video, 10, &t38, &app, 0), 0);
  const char *f = "../../src/osipparser2/osip_rfc3264";
  // Payload 0 has no rtpmap of its own, so after looking at the one attribute it falls back to
  // comparing numbers. Payload 96 does have a name, so its part of the trace shows the attribute
  // but no number comparison.
  std::string want = std::string(f) + ":515:osip_rfc3264_match():CHECKPOINT\n" + f +
                     ":522:osip_rfc3264_match():remote_med->m_media=audio\n" + f +
                     ":572:osip_rfc3264_match_audio():CHECKPOINT!\n" + f +
                     ":587:osip_rfc3264_match_audio():att_file = rtpmap\n" + f +
                     ":347:osip_rfc3264_find_audio():compare between 8 and 0\n" + f +
                     ":347:osip_rfc3264_find_audio():compare between 0 and 0\n" + f +
                     ":587:osip_rfc3264_match_audio():att_file = rtpmap\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
  EXPECT_EQ(names(audio), "0");
}

// The remote's texts in the trace lines: their control bytes escaped, so
// that a terminal that shows the log runs none of them.
TEST(Rfc3264Match, TraceLinesEscapeTheRemotesControlBytes) {
  enum Field { kMedia, kAttField, kPayload };
  // Each row puts a value into one field and names the escaped text expected in the log. The
  // literal with \x9b is split in two because a hex escape would otherwise swallow the 2 that
  // follows.
  struct Row {
    Field field;
    std::string value;
    std::string shown;
  } rows[] = {
      {kMedia, "aud\x1b[2Jio", "remote_med->m_media=aud\\x1B[2Jio\n"},
      {kAttField, "rtp\amap", "att_file = rtp\\x07map\n"},
      {kPayload, "0\xc2\x9b" "2J", "compare between 8 and 0\\xC2\\x9B2J\n"},
      {kPayload, "0\r\n\x7f", "compare between 8 and 0\\r\\n\\x7F\n"},
  };
  for (const Row &r : rows) {
    osip_rfc3264 *c = nullptr;
    ASSERT_EQ(osip_rfc3264_init(&c), 0);
    Ctx ctx(c);
    osip_rfc3264_add_audio_media(c, codec("8", "PCMA/8000"), -1);
    // The offer is parsed with harmless values and altered afterwards, because a CR LF inside a
    // value would end the line during parsing.
    Sdp offer = parse(std::string(kHead) + "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
    ASSERT_NE(offer, nullptr);
    auto *med = static_cast<sdp_media *>(osip_list_get(offer->m_medias, 0));
    if (r.field == kPayload) {
      // The list stores only the pointer, so the old string is freed first, then its entry
      // removed, and the new copy is put at the same place, 0.
      free(osip_list_get(med->m_payloads, 0));
      osip_list_remove(med->m_payloads, 0);
      osip_list_add(med->m_payloads, strdup(r.value.c_str()), 0);
    } else {
      // Both remaining fields are plain owned strings, so one pointer to the field serves to free
      // and replace either of them.
      char **target = r.field == kMedia ? &med->m_media
                                        : &static_cast<sdp_attribute *>(osip_list_get(med->a_attributes, 0))->a_att_field;
      free(*target);
      *target = strdup(r.value.c_str());
    }
    sdp_media *audio[4], *video[4];
    int t38, app;
    testing::internal::CaptureStderr();
    // The return value is ignored since only the trace matters here; the altered media type, for
    // example, no longer names an audio line.
    osip_rfc3264_match(c, offer.get(), audio, 4, video, 4, &t38, &app, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(r.shown), std::string::npos) << log;
    for (size_t i = 0; i < log.size(); i++) {
      // Plain char may be signed, which would make bytes such as 0xC2 negative and defeat the
      // range checks below.
      const unsigned char b = log[i];
      // The newline is the only control byte allowed, as it ends each trace line. Besides 0x7F,
      // the check refuses 0xC2 followed by a byte under 0xA0, the UTF-8 form of the control
      // characters U+0080 to U+009F; C2 9B, for instance, is U+009B.
      EXPECT_TRUE(b >= 0x20 ? b != 0x7f && !(b == 0xc2 && i + 1 < log.size() && (unsigned char)log[i + 1] < 0xa0)
                            : b == '\n')
          << "raw byte " << int(b) << " in " << log;
    }
  }
}

TEST(Rfc3264Context, SlotsPositionsAndOwnership) {
  osip_rfc3264 *c = nullptr;
  ASSERT_EQ(osip_rfc3264_init(&c), 0);
  Ctx ctx(c);
  sdp_media *a0 = codec("0", "PCMU/8000"), *a1 = codec("8", "PCMA/8000");
  sdp_media *a5 = codec("18", "G729/8000"), *v0 = codec("34", "H263/90000");
  EXPECT_EQ(osip_rfc3264_add_audio_media(c, a0, 0), 0);
  EXPECT_EQ(osip_rfc3264_add_audio_media(c, a1, -1), 0);
  EXPECT_EQ(osip_rfc3264_add_audio_media(c, a5, 5), 0);
  // Audio slots 0 and 1, then a gap: slot 5 is not counted.
  EXPECT_EQ(osip_rfc3264_endof_media(c, 1), 0);
  // endof_media returns 1 once the position is past the last counted media and 0 while there is
  // one. With two audio codecs counted, position 2 is the end.
  EXPECT_EQ(osip_rfc3264_endof_media(c, 2), 1);
  EXPECT_EQ(osip_rfc3264_get(c, 2), nullptr);
  EXPECT_EQ(osip_rfc3264_add_video_media(c, v0, 0), 0);
  EXPECT_EQ(osip_rfc3264_get(c, 1), a1);
  // Positions run through the groups one after another. With two audio codecs counted, position 2
  // is the first video codec, so adding or removing audio shifts the positions behind it.
  EXPECT_EQ(osip_rfc3264_get(c, 2), v0);
  EXPECT_EQ(osip_rfc3264_endof_media(c, 3), 1);
  EXPECT_EQ(osip_rfc3264_endof_media(nullptr, 0), -1);
  EXPECT_EQ(osip_rfc3264_get(nullptr, 0), nullptr);
  // The finders still see slot 5.
  EXPECT_EQ(osip_rfc3264_find_audio(c, "96", "96 G729a/8000"), a5);
  EXPECT_EQ(osip_rfc3264_find_video(c, "34", "34 h263/90000"), v0);
  EXPECT_EQ(osip_rfc3264_find_video(c, "34", "34 H263/900"), nullptr);  // whole length
  EXPECT_EQ(osip_rfc3264_find_t38(c), nullptr);
  EXPECT_EQ(osip_rfc3264_find_app(c), nullptr);

  // Replacing a slot frees the media it held (the leak checker watches).
  EXPECT_EQ(osip_rfc3264_add_audio_media(c, codec("3", "GSM/8000"), 5), 0);
  // Storing the pointer that the slot already holds must not free it first, or the slot would be
  // left with a dangling pointer.
  EXPECT_EQ(osip_rfc3264_add_audio_media(c, a0, 0), 0);  // same pointer: kept
  EXPECT_EQ(osip_rfc3264_get(c, 0), a0);

  // A refused add leaves ownership with the caller. The same media can therefore be offered to
  // several bad slots and at last be stored as T.38.
  sdp_media *spare = codec("9", "G722/8000");
  EXPECT_EQ(osip_rfc3264_add_audio_media(c, spare, 100), -1);
  EXPECT_EQ(osip_rfc3264_add_audio_media(c, spare, -2), -1);
  EXPECT_EQ(osip_rfc3264_add_t38_media(c, spare, 2), -1);
  EXPECT_EQ(osip_rfc3264_add_audio_media(nullptr, spare, -1), -1);
  EXPECT_EQ(osip_rfc3264_del_audio_media(c, 100), -1);
  EXPECT_EQ(osip_rfc3264_del_video_media(c, -1), -1);
  EXPECT_EQ(osip_rfc3264_del_t38_media(c, 2), -1);
  // Deleting from an empty slot succeeds as long as the index is in range; only a bad index gives
  // -1.
  EXPECT_EQ(osip_rfc3264_del_t38_media(c, 1), 0);
  EXPECT_EQ(osip_rfc3264_add_t38_media(c, spare, -1), 0);
  // Two audio codecs and one video codec come first, so the T.38 entry is at position 3.
  EXPECT_EQ(osip_rfc3264_get(c, 3), spare);
  EXPECT_EQ(osip_rfc3264_del_audio_media(c, 1), 0);
  // Slot 5 still holds GSM, but counting stops at the gap in slot 1, so the video codec moves from
  // position 2 to 1.
  EXPECT_EQ(osip_rfc3264_get(c, 1), v0);  // audio now ends after slot 0
  EXPECT_EQ(osip_rfc3264_del_video_media(c, 0), 0);

  // A full group refuses -1.
  for (int i = 0; i < OSIP_RFC3264_AUDIO_SLOTS; i++) {
    // The slots are read directly because the counted positions stop at the first gap. A codec is
    // built only for an empty slot, so none is left over.
    if (c->mline[i] == nullptr) {
      ASSERT_EQ(osip_rfc3264_add_audio_media(c, codec("0", nullptr), -1), 0);
    }
  }
  sdp_media *extra = codec("0", nullptr);
  EXPECT_EQ(osip_rfc3264_add_audio_media(c, extra, -1), -1);
  // The full group did not take the media, so the test still owns it.
  sdp_media_free(extra);
  // With every audio slot filled there is no gap left to end the count early.
  EXPECT_EQ(osip_rfc3264_endof_media(c, 99), 0);

  EXPECT_EQ(osip_rfc3264_reset_media(c), 0);
  EXPECT_EQ(osip_rfc3264_endof_media(c, 0), 1);
  EXPECT_EQ(osip_rfc3264_reset_media(nullptr), -1);
  // This call leaves the context itself allocated; ctx still frees it at the end of the test.
  EXPECT_EQ(osip_rfc3264_remove(c), 0);
  EXPECT_EQ(osip_rfc3264_accept_codec(nullptr), -1);
  // The result is not ordered like that of strcmp: 1 means both texts contain the third argument,
  // and 0 means at least one does not or is null.
  EXPECT_EQ(str_n_cmp("G729", "g729a", "729"), 1);
  EXPECT_EQ(str_n_cmp("G729", "G723", "729"), 0);
  EXPECT_EQ(str_n_cmp(nullptr, "729", "729"), 0);
}

// Builds an answer skeleton in a buffer of len bytes. A caller that passes result gets the return
// code along with whatever text was written, even after a failure; without it, a failure becomes
// "<fail>".
std::string skeleton(osip_rfc3264 *ctx, const std::string &offer_text, size_t len = 65535,
                     int *result = nullptr) {
  Sdp offer = parse(offer_text);
  EXPECT_NE(offer, nullptr);
  if (!offer) return "<parse>";
  // The '#' filling makes a missing NUL visible, since the text is read back only up to the first
  // NUL.
  std::string buf(len, '#');
  int r = osip_rfc3264_prepare_answer(ctx, offer.get(), &buf[0], len);
  if (result != nullptr) *result = r;
  if (r != 0 && result == nullptr) return "<fail>";
  return buf.c_str();
}

// The head is the same whatever the offer says in its own o= and c= lines. It stops before the
// time lines because those are taken from the offer.
const char kSkelHead[] =
    "v=0\r\no=userX 20000001 20000001 IN IP4 TOREPLACE\r\ns=-\r\nc=IN IP4 TOREPLACE\r\n";

TEST(Rfc3264Answer, SkeletonTextAndDirections) {
  Ctx ctx = usual_context();
  // Directions are mirrored, so sendonly becomes recvonly and the reverse, in any letter case.
  // With sendrecv followed by inactive the first one counts, and sendrecv adds no line. An
  // inactive media gets port 0 instead of X. Neither sendonly:x nor sendonlyx counts as a
  // direction.
  const std::string offer = std::string(kHead) +
                            "r=7d 1h 0 25h\r\n"
                            "t=3034423619 3042462419\r\n"
                            "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n"
                            "m=audio 5002 RTP/AVP 0\r\na=RECVONLY\r\n"
                            "m=audio 5004 RTP/AVP 0\r\na=sendrecv\r\na=inactive\r\n"
                            "m=audio 5006 RTP/AVP 0\r\na=inactive\r\n"
                            "m=video 5008 RTP/AVP 34\r\na=sendonly:x\r\na=sendonlyx\r\n"
                            "m=image 6000 udptl t38\r\n";
  std::string want = std::string(kSkelHead) +
                     "t=0 0\r\nr=7d 1h 0 25h\r\nt=3034423619 3042462419\r\n"
                     "m=audio X RTP/AVP \r\na=recvonly\r\n"
                     "m=audio X RTP/AVP \r\na=sendonly\r\n"
                     "m=audio X RTP/AVP \r\n"
                     "m=audio 0 RTP/AVP \r\na=inactive\r\n"
                     "m=video X RTP/AVP \r\n"
                     "m=image X udptl \r\n";
  EXPECT_EQ(skeleton(ctx.get(), offer), want);
  // The skeleton reads back, one media without payloads per offer media.
  Sdp answer = parse(want);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(osip_list_size(answer->m_medias), 6);
  EXPECT_EQ(print(answer.get()), want);
}

TEST(Rfc3264Answer, SkeletonFailures) {
  Ctx ctx = usual_context();
  const std::string offer = std::string(kHead) + "m=audio 5000 RTP/AVP 0\r\n";
  // The last piece to be written is the CR LF after the m= line, which the size checks below
  // depend on.
  const std::string whole = std::string(kSkelHead) + "t=0 0\r\nm=audio X RTP/AVP \r\n";
  int r = 0;
  // Every piece must leave a spare byte behind its NUL.
  EXPECT_EQ(skeleton(ctx.get(), offer, whole.size() + 2, &r), whole);
  EXPECT_EQ(r, 0);
  // One byte short: refused, and what was written so far stays.
  EXPECT_EQ(skeleton(ctx.get(), offer, whole.size() + 1, &r),
            std::string(kSkelHead) + "t=0 0\r\nm=audio X RTP/AVP ");
  // After the text before it, 3 bytes are left, but the closing CR LF needs 4: two characters, the
  // NUL and the spare byte.
  EXPECT_EQ(r, -1);
  // Even the first piece does not fit into 10 bytes, yet the buffer must still hold an empty
  // string and not the '#' filling.
  EXPECT_EQ(skeleton(ctx.get(), offer, 10, &r), "");
  EXPECT_EQ(r, -1);

  // A t= line longer than its 100-byte buffer fails rather than being cut.
  std::string start(95, '1');
  // The line takes 2 + 95 + 2 characters plus CR LF, 101 in all, which is over 100 even before the
  // NUL. With 90 digits it is 96 and fits.
  EXPECT_EQ(skeleton(ctx.get(), std::string(kHead) + "t=" + start + " 0\r\n"), "<fail>");
  std::string fits(90, '1');
  EXPECT_NE(skeleton(ctx.get(), std::string(kHead) + "t=" + fits + " 0\r\n"), "<fail>");
  // So does an m= line longer than its buffer.
  std::string proto(200, 'P');
  EXPECT_EQ(skeleton(ctx.get(), std::string(kHead) + "m=audio 1 " + proto + " 0\r\n"), "<fail>");
  // A port count is not answered.
  EXPECT_EQ(skeleton(ctx.get(), std::string(kHead) + "m=audio 5000/2 RTP/AVP 0\r\n"), "<fail>");

  Sdp o = parse(offer);
  char buf[512];
  // A null context or a null offer is refused with -1.
  EXPECT_EQ(osip_rfc3264_prepare_answer(nullptr, o.get(), buf, sizeof buf), -1);
  EXPECT_EQ(osip_rfc3264_prepare_answer(ctx.get(), nullptr, buf, sizeof buf), -1);
}

// The answer builders' road: skeleton, parse, first audio match, complete.
std::string answer(osip_rfc3264 *ctx, const std::string &offer_text) {
  Sdp offer = parse(offer_text);
  if (!offer) return "<offer>";
  std::vector<char> buf(65535);
  if (osip_rfc3264_prepare_answer(ctx, offer.get(), buf.data(), buf.size()) != 0)
    return "<skeleton>";
  Sdp ans = parse(buf.data());
  if (!ans) return "<skeleton parse>";
  sdp_media *audio[10], *video[10];
  int t38, app;
  testing::internal::CaptureStderr();
  int pos = 0;
  // Tries the media lines in order and stops at the first with an audio match, or when the
  // position runs past the last line and the match fails. pos must stay in step with the answer,
  // whose skeleton has one m= line for each offered one.
  for (;; pos++) {
    if (osip_rfc3264_match(ctx, offer.get(), audio, 10, video, 10, &t38, &app, pos) != 0) break;
    if (audio[0] != nullptr) break;
  }
  testing::internal::GetCapturedStderr();
  // audio[0] tells a match from a search that ran out. Each call adds one payload and its rtpmap,
  // so the answer lists the codecs in the order of the table.
  if (audio[0] != nullptr)
    for (int i = 0; audio[i] != nullptr; i++)
      if (osip_rfc3264_complete_answer(ctx, offer.get(), ans.get(), audio[i], pos) != 0)
        return "<complete>";
  return print(ans.get());
}

TEST(Rfc3264Answer, CompletedAnswers) {
  Ctx ctx = usual_context();
  // In the first row the offered 96 0 8 101 3 becomes 18 0 8 101: the order is the peer's, the
  // numbers are the local ones, and the unknown 3 is dropped. The fmtp and ptime lines of the
  // offer are not copied. In the fourth row the inactive line keeps port 0 but still gets its
  // payload.
  const struct {
    const char *why;
    std::string offer;
    std::string answer;
  } cases[] = {
      {"video first, audio with dynamic G729a and telephone-event, T.38 last",
       std::string(kHead) +
           "m=video 5002 RTP/AVP 34\r\na=rtpmap:34 H263/90000\r\n"
           "m=audio 5000 RTP/AVP 96 0 8 101 3\r\na=rtpmap:96 G729a/8000\r\n"
           "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
           "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendonly\r\n"
           "m=image 6000 udptl t38\r\n",
       std::string(kSkelHead) +
           "t=0 0\r\nm=video X RTP/AVP \r\n"
           "m=audio X RTP/AVP 18 0 8 101\r\na=recvonly\r\na=rtpmap:18 G729/8000\r\n"
           "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
           "m=image X udptl \r\n"},
      {"no rtpmap at all",
       std::string(kHead) + "m=audio 5000 RTP/AVP 8 0\r\n",
       std::string(kSkelHead) +
           "t=0 0\r\nm=audio X RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"},
      {"nothing matches: the skeleton stays bare",
       std::string(kHead) + "m=audio 5000 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\n",
       std::string(kSkelHead) + "t=0 0\r\nm=audio X RTP/AVP \r\n"},
      {"the first audio line with a match is answered",
       std::string(kHead) + "m=audio 5000 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\n"
                            "m=audio 5002 RTP/AVP 0\r\na=inactive\r\n",
       std::string(kSkelHead) +
           "t=0 0\r\nm=audio X RTP/AVP \r\nm=audio 0 RTP/AVP 0\r\na=inactive\r\na=rtpmap:0 PCMU/8000\r\n"},
      {"a flood of one payload answers it once",
       std::string(kHead) + "m=audio 5000 RTP/AVP" + [] {
         std::string s;
         // 500 repeats are far more than the ten entries of the table in answer(), so they must be
         // merged before they use up its room.
         for (int i = 0; i < 500; i++) s += " 0";
         return s;
       }() + "\r\n",
       std::string(kSkelHead) + "t=0 0\r\nm=audio X RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(answer(ctx.get(), c.offer), c.answer);
  }
}

TEST(Rfc3264Answer, CompleteTakesTheRtpmapBehindOtherAttributes) {
  osip_rfc3264 *c = nullptr;
  ASSERT_EQ(osip_rfc3264_init(&c), 0);
  Ctx ctx(c);
  // The ptime attribute comes first, so taking the first attribute blindly would put the wrong
  // line into the answer. Only the rtpmap is copied, not the ptime.
  osip_rfc3264_add_audio_media(c, codec("18", "G729/8000", {"20"}), -1);
  EXPECT_EQ(answer(c, std::string(kHead) + "m=audio 5000 RTP/AVP 18\r\n"),
            std::string(kSkelHead) + "t=0 0\r\nm=audio X RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n");
}

TEST(Rfc3264Answer, CompleteRefusals) {
  Ctx ctx = usual_context();
  // The offer has two media lines and the answer below just one, so position 1 is valid in the
  // offer alone.
  Sdp offer = parse(std::string(kHead) + "m=audio 5000 RTP/AVP 0\r\nm=audio 5002 RTP/AVP 0\r\n");
  Sdp ans = parse(std::string(kSkelHead) + "t=0 0\r\nm=audio X RTP/AVP \r\n");
  ASSERT_TRUE(offer && ans);
  // This pointer still belongs to the context and must not be freed here, unlike bare, which was
  // never added.
  sdp_media *pcmu = osip_rfc3264_get(ctx.get(), 0);
  sdp_media *bare = codec("0", nullptr);
  // The offer has position 1, the answer does not.
  EXPECT_EQ(osip_rfc3264_complete_answer(ctx.get(), offer.get(), ans.get(), pcmu, 1), -1);
  EXPECT_EQ(osip_rfc3264_complete_answer(ctx.get(), offer.get(), ans.get(), pcmu, 2), -1);
  EXPECT_EQ(osip_rfc3264_complete_answer(ctx.get(), offer.get(), ans.get(), pcmu, -1), -1);
  // Without an rtpmap there is nothing to write for the codec, so it is refused.
  EXPECT_EQ(osip_rfc3264_complete_answer(ctx.get(), offer.get(), ans.get(), bare, 0), -1);
  EXPECT_EQ(osip_rfc3264_complete_answer(nullptr, offer.get(), ans.get(), pcmu, 0), -1);
  EXPECT_EQ(osip_rfc3264_complete_answer(ctx.get(), offer.get(), ans.get(), nullptr, 0), -1);
  // None of the refused calls may leave a half-added payload or attribute behind.
  EXPECT_EQ(print(ans.get()), std::string(kSkelHead) + "t=0 0\r\nm=audio X RTP/AVP \r\n");
  EXPECT_EQ(osip_rfc3264_complete_answer(ctx.get(), offer.get(), ans.get(), pcmu, 0), 0);
  EXPECT_EQ(print(ans.get()),
            std::string(kSkelHead) + "t=0 0\r\nm=audio X RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
  sdp_media_free(bare);
}

TEST(Rfc3264Print, CodecDump) {
  osip_rfc3264 *c = nullptr;
  ASSERT_EQ(osip_rfc3264_init(&c), 0);
  Ctx ctx(c);
  osip_rfc3264_add_audio_media(c, codec("0", "PCMU/8000"), -1);
  // Slot 3 leaves a gap after slot 0. The dump has to print this codec too, so it goes through all
  // the slots and does not stop at the first empty one.
  osip_rfc3264_add_audio_media(c, codec("18", "G729/8000", {"20"}), 3);
  sdp_media *t38 = codec("t38", nullptr);
  free(t38->m_media);
  t38->m_media = strdup("image");
  free(t38->m_proto);
  t38->m_proto = strdup("udptl");
  // codec() sets no port, which is why the audio lines print (null) in that place. The T.38 media
  // gets one, and its line then shows 6000.
  t38->m_port = strdup("6000");
  osip_rfc3264_add_t38_media(c, t38, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(__osip_rfc3264_print_codecs(c), 0);
  // The T.38 line prints a fixed X where its payload "t38" would stand, and unlike the audio lines
  // it has no tab in front.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Audio codecs Supported:\n"
            "\tm=audio (null) RTP/AVP 0\n\ta=rtpmap:0 PCMU/8000\n\n"
            "\tm=audio (null) RTP/AVP 18\n\ta=ptime:20\n\ta=rtpmap:18 G729/8000\n\n"
            "Video codecs Supported:\n"
            "t38 configs Supported:\n"
            "m=image 6000 udptl X\n\n"
            "Application config Supported:\n");
  EXPECT_EQ(__osip_rfc3264_print_codecs(nullptr), -1);
}

}  // namespace
