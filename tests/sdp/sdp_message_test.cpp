// SDP records: parse, print, copy and the accessors.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

// Frees the record through the library when its owner goes. unique_ptr skips the deleter for null,
// so the null that parse() returns needs no special case.
struct SdpDeleter {
  void operator()(sdp_message *s) const { sdp_message_free(s); }
};
using Sdp = std::unique_ptr<sdp_message, SdpDeleter>;

Sdp empty() {
  sdp_message *s = nullptr;
  EXPECT_EQ(sdp_message_init(&s), 0);
  return Sdp(s);
}

// Parses text; null when the parser refuses it.
Sdp parse(const std::string &text) {
  // The record is owned before parsing starts, so a refused text still has its half-filled record
  // freed when this function returns null.
  Sdp s = empty();
  if (sdp_message_parse(s.get(), text.c_str()) != 0) return nullptr;
  return s;
}

// Gives the printed text, or the marker "<fail>", which cannot be taken for a real description
// because those begin with v=. On success the buffer belongs to the caller, so it is copied and
// then released with free.
std::string print(sdp_message *s) {
  char *text = nullptr;
  if (sdp_message_to_str(s, &text) != 0) {
    EXPECT_EQ(text, nullptr);
    return "<fail>";
  }
  std::string out(text);
  free(text);
  return out;
}

// Setters and adders that succeed keep the pointer they are given and free it with the record, so
// a string literal cannot be passed directly; this makes the heap copy they need.
char *S(const char *t) { return strdup(t); }

// The lines stand in the printer's own order (v o s i u e p c b t r z k a, then m i c b k a in a
// media), because the round trip compares bytes and another order would print differently. Its
// media are audio at position 0, video at 1 and image at 2, and the accessor checks index by these
// positions; adding or moving a line shifts those expectations.
const char kOffer[] =
    "v=0\r\n"
    "o=alice 2890844526 2890844527 IN IP4 host.example.com\r\n"
    "s=Call\r\n"
    "i=A seminar\r\n"
    "u=http://example.com/s.pdf\r\n"
    "e=alice@example.com\r\n"
    "e=bob@example.com\r\n"
    "p=+1 617 555 6011\r\n"
    "c=IN IP4 224.2.1.1/127/3\r\n"
    "b=CT:128\r\n"
    "t=2873397496 2873404696\r\n"
    "r=604800 3600 0 90000\r\n"
    "r=7d 1h 0 25h\r\n"
    "t=0 0\r\n"
    "z=2882844526 -1h 2898848070 0\r\n"
    "k=prompt\r\n"
    "a=recvonly\r\n"
    "a=tool:gw\r\n"
    "m=audio 4000/2 RTP/AVP 0 8 18 101\r\n"
    "i=voice\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "c=IN IP4 224.2.1.2/16\r\n"
    "b=AS:64\r\n"
    "k=V-EZoduz\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendonly\r\n"
    "m=video 51372 RTP/AVP 31 32\r\n"
    "a=rtpmap:31 H261/90000\r\n"
    "a=inactive\r\n"
    "m=image 6000 udptl t38\r\n"
    "k=base64:c2VjcmV0\r\n"
    "a=T38FaxVersion:0\r\n";

// A shorter description without the optional i=, u= and k= lines, and with a last media that has
// port 0 and no attributes, which has to be kept like any other.
const char kAnswer[] =
    "v=0\r\n"
    "o=TEV 1700000000 1700000000 IN IP4 192.168.1.20\r\n"
    "s=TEV Session\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "t=0 0\r\n"
    "m=audio 10000 RTP/AVP 18 101\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=recvonly\r\n"
    "m=video 0 RTP/AVP 31\r\n";

TEST(SdpParse, RealDescriptionsRoundTripExactly) {
  for (const char *text : {kOffer, kAnswer}) {
    SCOPED_TRACE(text);
    Sdp s = parse(text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(print(s.get()), text);
  }
}

// Where an accessor takes a position, -1 means the session and 0 upward a media; the last number
// counts entries of one kind at that level, from 0. Asking past the end gives null.
TEST(SdpParse, OfferFieldsLandWhereTheyBelong) {
  Sdp s = parse(kOffer);
  ASSERT_NE(s, nullptr);
  sdp_message *m = s.get();
  EXPECT_STREQ(sdp_message_o_sess_version_get(m), "2890844527");
  EXPECT_STREQ(sdp_message_o_addr_get(m), "host.example.com");
  EXPECT_STREQ(sdp_message_e_email_get(m, 1), "bob@example.com");
  EXPECT_EQ(sdp_message_e_email_get(m, 2), nullptr);
  EXPECT_STREQ(sdp_message_p_phone_get(m, 0), "+1 617 555 6011");
  // Multicast connection with TTL and number of addresses.
  EXPECT_STREQ(sdp_message_c_addr_get(m, -1, 0), "224.2.1.1");
  EXPECT_STREQ(sdp_message_c_addr_multicast_ttl_get(m, -1, 0), "127");
  EXPECT_STREQ(sdp_message_c_addr_multicast_int_get(m, -1, 0), "3");
  EXPECT_STREQ(sdp_message_c_addr_get(m, 0, 1), "224.2.1.2");
  EXPECT_STREQ(sdp_message_c_addr_multicast_ttl_get(m, 0, 1), "16");
  EXPECT_EQ(sdp_message_c_addr_multicast_int_get(m, 0, 1), nullptr);
  EXPECT_STREQ(sdp_message_b_bwtype_get(m, -1, 0), "CT");
  EXPECT_STREQ(sdp_message_b_bwtype_get(m, 0, 0), "AS");
  EXPECT_STREQ(sdp_message_b_bandwidth_get(m, 0, 0), "64");
  EXPECT_STREQ(sdp_message_t_start_time_get(m, 0), "2873397496");
  EXPECT_STREQ(sdp_message_t_stop_time_get(m, 1), "0");
  // Repeats belong to the t= line above them. Both r= lines follow the first t=, so they are
  // entries 0 and 1 of time 0, and time 1 has none; the text is kept unconverted.
  EXPECT_STREQ(sdp_message_r_repeat_get(m, 0, 1), "7d 1h 0 25h");
  EXPECT_EQ(sdp_message_r_repeat_get(m, 1, 0), nullptr);
  EXPECT_STREQ(sdp_message_z_adjustments_get(m), "2882844526 -1h 2898848070 0");
  EXPECT_STREQ(sdp_message_k_keytype_get(m, -1), "prompt");
  EXPECT_EQ(sdp_message_k_keydata_get(m, -1), nullptr);
  EXPECT_STREQ(sdp_message_k_keytype_get(m, 0), "V-EZoduz");
  EXPECT_STREQ(sdp_message_k_keytype_get(m, 2), "base64");
  EXPECT_STREQ(sdp_message_k_keydata_get(m, 2), "c2VjcmV0");
  // m= with a port count.
  EXPECT_STREQ(sdp_message_m_media_get(m, 0), "audio");
  EXPECT_STREQ(sdp_message_m_port_get(m, 0), "4000");
  // 4000/2 is cut at the slash into port and count; a plain port, as in the video media, leaves
  // the count null.
  EXPECT_STREQ(sdp_message_m_number_of_port_get(m, 0), "2");
  EXPECT_STREQ(sdp_message_m_proto_get(m, 0), "RTP/AVP");
  EXPECT_STREQ(sdp_message_m_payload_get(m, 0, 3), "101");
  EXPECT_EQ(sdp_message_m_payload_get(m, 0, 4), nullptr);
  EXPECT_EQ(sdp_message_m_number_of_port_get(m, 1), nullptr);
  EXPECT_STREQ(sdp_message_i_info_get(m, -1), "A seminar");
  EXPECT_STREQ(sdp_message_i_info_get(m, 0), "voice");
  EXPECT_EQ(sdp_message_i_info_get(m, 1), nullptr);
  // rtpmap keeps its value whole; a flag attribute has none.
  EXPECT_STREQ(sdp_message_a_att_field_get(m, 0, 0), "rtpmap");
  EXPECT_STREQ(sdp_message_a_att_value_get(m, 0, 0), "0 PCMU/8000");
  // Counting from 0 in the audio media, sendonly is at 7: four rtpmap lines, two fmtp lines and
  // ptime come before it.
  EXPECT_STREQ(sdp_message_a_att_field_get(m, 0, 7), "sendonly");
  EXPECT_EQ(sdp_message_a_att_value_get(m, 0, 7), nullptr);
  EXPECT_STREQ(sdp_message_a_att_value_get(m, -1, 1), "gw");
  EXPECT_STREQ(sdp_message_m_payload_get(m, 2, 0), "t38");
}

TEST(SdpParse, Refusals) {
  // A valid ending for the cases whose fault lies earlier, so that the fault named in why is the
  // reason for the refusal. Cases with a fault in the t= or m= lines spell out their own ending.
  const std::string good_tail = "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  const struct {
    const char *why;
    std::string text;
  } cases[] = {
      {"no final line end", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0"},
      {"no final line end in media", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0"},
      {"no t=", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nm=audio 4000 RTP/AVP 0\r\n"},
      {"no v=", "o=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\n" + good_tail},
      {"no o=", "v=0\r\ns=-\r\n" + good_tail},
      {"o= short", "v=0\r\no=- 1 1 IN IP4\r\n" + good_tail},
      {"o= double blank", "v=0\r\no=-  1 1 IN IP4 1.2.3.4\r\n" + good_tail},
      {"empty value", "v=\r\no=- 1 1 IN IP4 1.2.3.4\r\n" + good_tail},
      {"line without =", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nxyz\r\n" + good_tail},
      {"= first", "=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n" + good_tail},
      {"empty text", ""},
      {"blank line before o=", "v=0\r\n\r\no=- 1 1 IN IP4 1.2.3.4\r\n" + good_tail},
      {"c= without address type", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nc=IN IP4\r\n" + good_tail},
      {"c= empty TTL", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nc=IN IP4 224.2.1.1/\r\n" + good_tail},
      {"c= empty count", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nc=IN IP4 224.2.1.1/1/\r\n" + good_tail},
      {"b= without colon", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nb=AS\r\n" + good_tail},
      {"t= without stop", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0\r\n"},
      {"a= empty value", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\na=tool:\r\n"},
      {"m= without format", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 4000 RTP/AVP\r\n"},
      {"m= without protocol", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 4000\r\n"},
      {"m= empty port count",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 4000/ RTP/AVP 0\r\n"},
      {"m= double blank in formats",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0  8\r\n"},
      {"garbage after media",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\na=x\r\ngarbage\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // parse() would hide the return code behind null, so this calls the parser itself, on a new
    // record so that nothing from the previous refusal carries over.
    Sdp s = empty();
    EXPECT_EQ(sdp_message_parse(s.get(), c.text.c_str()), -1);
  }
  EXPECT_EQ(sdp_message_parse(nullptr, "v=0\r\n"), -1);
  EXPECT_EQ(sdp_message_parse(empty().get(), nullptr), -1);
}

// Accepted texts and what the parser keeps of them (the printed form).
TEST(SdpParse, TolerancesAndEnds) {
  // Acceptance does not mean that the whole text was read: where printed lacks lines of text, the
  // parser stopped early and still returned 0. In the out-of-order media case, b=AS:1 after a=x
  // joins media 0 and prints above it, a=y follows, and m=video is not read. LF endings come out
  // as CRLF because the printer writes its own.
  const struct {
    const char *why;
    const char *text;
    const char *printed;
  } cases[] = {
      {"s= before o=", "v=0\r\ns=first\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=first\r\nt=0 0\r\n"},
      {"no s=", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\n"},
      {"empty line after t= ends the parse",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\n\r\nm=audio 4000 RTP/AVP 0\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\n"},
      {"LF-only line ends", "v=0\no=- 1 1 IN IP4 1.2.3.4\nt=0 0\nm=audio 4000 RTP/AVP 0 8\na=x\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8\r\na=x\r\n"},
      {"answer skeleton m= line has no formats",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio X RTP/AVP \r\na=recvonly\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio X RTP/AVP \r\na=recvonly\r\n"},
      {"blank at the end of the formats closes them",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0 8 \r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0 8\r\n"},
      {"unknown line type ends the parse",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nx=1\r\nm=video 2 RTP/AVP 31\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\n"},
      {"out-of-order lines go to the last media, then the parse ends",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\na=x\r\nb=AS:1\r\na=y\r\n"
       "m=video 2 RTP/AVP 31\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nb=AS:1\r\na=x\r\na=y\r\n"},
      {"out-of-order session lines before any media",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\na=x\r\nc=IN IP4 5.6.7.8\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nc=IN IP4 5.6.7.8\r\nt=0 0\r\na=x\r\n"},
      {"a second k= replaces the first",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nk=one:1\r\nk=two\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nk=two\r\n"},
      {"r= and t= alternate",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=1 2\r\nr=a\r\nt=3 4\r\nr=b\r\nr=c\r\nt=5 6\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=1 2\r\nr=a\r\nt=3 4\r\nr=b\r\nr=c\r\nt=5 6\r\n"},
      {"colons after the first stay in the value",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\na=x:y:z\r\n",
       "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\na=x:y:z\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Sdp s = parse(c.text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(print(s.get()), c.printed);
  }
}

// The blank after RTP/AVP makes the difference: with it the m= line is accepted with an empty
// format list, without it the line is refused, as in Refusals.
TEST(SdpParse, SkeletonMediaHasZeroPayloads) {
  Sdp s = parse("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio X RTP/AVP \r\n");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(sdp_message_m_proto_get(s.get(), 0), "RTP/AVP");
  // Counts the list itself, so that one empty payload standing in for none would be caught.
  EXPECT_EQ(osip_list_size(static_cast<sdp_media *>(osip_list_get(s->m_medias, 0))->m_payloads),
            0);
}

TEST(SdpPrint, RefusesIncompleteRecords) {
  // Each case breaks one required member of an otherwise printable record.
  const struct {
    const char *why;
    // The lambdas capture nothing and so convert to plain function pointers. Those that free a
    // member also null it, because sdp_message_free runs on the record later and would otherwise
    // meet a freed pointer. The rest add an incomplete entry, whose gap has to show up when the
    // record is printed.
    void (*breakit)(sdp_message *);
  } cases[] = {
      {"no version", [](sdp_message *m) { free(m->v_version); m->v_version = nullptr; }},
      {"no origin address", [](sdp_message *m) { free(m->o_addr); m->o_addr = nullptr; }},
      {"connection without address",
       [](sdp_message *m) { sdp_message_c_connection_add(m, -1, S("IN"), S("IP4"), nullptr, nullptr, nullptr); }},
      {"bandwidth without value", [](sdp_message *m) { sdp_message_b_bandwidth_add(m, 0, S("AS"), nullptr); }},
      {"time without stop", [](sdp_message *m) { sdp_message_t_time_descr_add(m, S("0"), nullptr); }},
      {"key without type", [](sdp_message *m) { sdp_message_k_key_set(m, 0, nullptr, S("x")); }},
      {"attribute without field", [](sdp_message *m) { sdp_message_a_attribute_add(m, -1, nullptr, S("x")); }},
      {"media without protocol",
       [](sdp_message *m) { sdp_message_m_media_add(m, S("audio"), S("1"), nullptr, nullptr); }},
      {"media connection without type",
       [](sdp_message *m) { sdp_message_c_connection_add(m, 0, S("IN"), nullptr, S("1.2.3.4"), nullptr, nullptr); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Sdp s = parse("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\n");
    ASSERT_NE(s, nullptr);
    // Proves that the record printed before it was broken, so the failure below comes from breakit
    // alone.
    ASSERT_NE(print(s.get()), "<fail>");
    c.breakit(s.get());
    EXPECT_EQ(print(s.get()), "<fail>");
  }
  // Starts from a non-null value that is never dereferenced, so the null seen afterwards must have
  // been written by the call, even for a null record.
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(sdp_message_to_str(nullptr, &text), -1);
  EXPECT_EQ(text, nullptr);
}

TEST(SdpPrint, GrowsPastFourThousandBytes) {
  std::string text = "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\n";
  // 400 lines of 35 to 37 bytes make the text about 14,700 bytes long, which keeps it above the
  // 12,000 asserted below.
  for (int i = 0; i < 400; i++) text += "a=fmtp:" + std::to_string(i) + " some-long-parameter-list\r\n";
  ASSERT_GT(text.size(), 4000u * 3);
  Sdp s = parse(text);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(print(s.get()), text);
}

TEST(SdpClone, CopiesWhatPrintsAndRefusesWhatDoesNot) {
  Sdp s = parse(kOffer);
  ASSERT_NE(s, nullptr);
  sdp_message *copy = nullptr;
  ASSERT_EQ(sdp_message_clone(s.get(), &copy), 0);
  Sdp c(copy);
  // A different list shows that the copy has media of its own; a shared list would be freed twice
  // when both owners go.
  EXPECT_NE(c->m_medias, s->m_medias);
  EXPECT_EQ(print(c.get()), kOffer);

  Sdp bad = empty();  // no v= and no o=: cannot print, so no copy
  copy = reinterpret_cast<sdp_message *>(1);
  EXPECT_EQ(sdp_message_clone(bad.get(), &copy), -1);
  EXPECT_EQ(copy, nullptr);
}

// The order of calls matters where one entry hangs on another: t= before its r=, and m= before the
// payload and the other media lines at position 0. The printer, not the call order, decides where
// lines of different kinds come out.
TEST(SdpBuild, DescriptionBuiltWithAccessorsPrints) {
  Sdp s = empty();
  sdp_message *m = s.get();
  EXPECT_EQ(sdp_message_v_version_set(m, S("0")), 0);
  EXPECT_EQ(sdp_message_o_origin_set(m, S("TEV"), S("5"), S("6"), S("IN"), S("IP4"), S("10.1.1.1")), 0);
  EXPECT_EQ(sdp_message_s_name_set(m, S("TEV Session")), 0);
  EXPECT_EQ(sdp_message_u_uri_set(m, S("http://x")), 0);
  EXPECT_EQ(sdp_message_e_email_add(m, S("a@b")), 0);
  EXPECT_EQ(sdp_message_p_phone_add(m, S("123")), 0);
  EXPECT_EQ(sdp_message_c_connection_add(m, -1, S("IN"), S("IP4"), S("0.0.0.0"), nullptr, nullptr), 0);
  // A second session connection replaces the first, which the setter frees.
  EXPECT_EQ(sdp_message_c_connection_add(m, -1, S("IN"), S("IP4"), S("10.1.1.1"), nullptr, nullptr), 0);
  EXPECT_EQ(sdp_message_t_time_descr_add(m, S("0"), S("0")), 0);
  EXPECT_EQ(sdp_message_r_repeat_add(m, 0, S("1d 1h 0")), 0);
  EXPECT_EQ(sdp_message_z_adjustments_set(m, S("0 0")), 0);
  EXPECT_EQ(sdp_message_k_key_set(m, -1, S("clear"), S("one")), 0);
  // Like the session connection, the key is a single slot: this call replaces clear:one, and the
  // text below has clear:two alone.
  EXPECT_EQ(sdp_message_k_key_set(m, -1, S("clear"), S("two")), 0);
  EXPECT_EQ(sdp_message_m_media_add(m, S("audio"), S("10000"), nullptr, S("RTP/AVP")), 0);
  EXPECT_EQ(sdp_message_m_payload_add(m, 0, S("0")), 0);
  EXPECT_EQ(sdp_message_i_info_set(m, 0, S("voice")), 0);
  EXPECT_EQ(sdp_message_c_connection_add(m, 0, S("IN"), S("IP4"), S("10.1.1.2"), nullptr, nullptr), 0);
  EXPECT_EQ(sdp_message_b_bandwidth_add(m, 0, S("AS"), S("64")), 0);
  // With null key data the line prints as the bare type, with no colon.
  EXPECT_EQ(sdp_message_k_key_set(m, 0, S("V-EZoduz"), nullptr), 0);
  EXPECT_EQ(sdp_message_a_attribute_add(m, 0, S("rtpmap"), S("0 PCMU/8000")), 0);
  EXPECT_EQ(print(m),
            "v=0\r\no=TEV 5 6 IN IP4 10.1.1.1\r\ns=TEV Session\r\nu=http://x\r\ne=a@b\r\np=123\r\n"
            "c=IN IP4 10.1.1.1\r\nt=0 0\r\nr=1d 1h 0\r\nz=0 0\r\nk=clear:two\r\n"
            "m=audio 10000 RTP/AVP 0\r\ni=voice\r\nc=IN IP4 10.1.1.2\r\nb=AS:64\r\nk=V-EZoduz\r\n"
            "a=rtpmap:0 PCMU/8000\r\n");
  EXPECT_STREQ(sdp_message_connection_get(m, -1, 7)->c_addr, "10.1.1.1");  // index ignored
}

TEST(SdpAccessors, MissingLevelsGiveMinusOneAndTakeNothing) {
  Sdp s = parse("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n"
                "m=audio 1 RTP/AVP 0\r\nm=video 2 RTP/AVP 31\r\n");
  ASSERT_NE(s, nullptr);
  sdp_message *m = s.get();
  // Zero means that the position exists: -1 for the session, 0 and 1 for the two media. Position 2
  // is one past the last.
  EXPECT_EQ(sdp_message_endof_media(m, -1), 0);
  EXPECT_EQ(sdp_message_endof_media(m, 1), 0);
  EXPECT_EQ(sdp_message_endof_media(m, 2), -1);
  EXPECT_EQ(sdp_message_endof_media(nullptr, -1), -1);

  // Adders at position 2 refuse and leave the texts with the caller.
  char *field = S("sendonly"), *a = S("x"), *b = S("y");
  // The same three texts go through the refused calls and are freed once at the end. If an adder
  // kept one despite returning -1, it would be freed again with the record.
  EXPECT_EQ(sdp_message_a_attribute_add(m, 2, field, nullptr), -1);
  EXPECT_EQ(sdp_message_attribute_get(m, 2, 0), nullptr);
  EXPECT_EQ(sdp_message_m_payload_add(m, 2, a), -1);
  EXPECT_EQ(sdp_message_i_info_set(m, 2, a), -1);
  EXPECT_EQ(sdp_message_b_bandwidth_add(m, 2, a, b), -1);
  EXPECT_EQ(sdp_message_k_key_set(m, 2, a, b), -1);
  EXPECT_EQ(sdp_message_c_connection_add(m, 2, a, b, field, nullptr, nullptr), -1);
  // The position here counts t= lines, not media; the record has one, so 1 is already past the
  // end.
  EXPECT_EQ(sdp_message_r_repeat_add(m, 1, a), -1);
  EXPECT_EQ(sdp_message_a_attribute_del(m, 2, "x"), -1);
  free(field);
  free(a);
  free(b);
  EXPECT_EQ(print(m), "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n"
                      "m=audio 1 RTP/AVP 0\r\nm=video 2 RTP/AVP 31\r\n");

  // A media without its own c= has none, whatever the session has.
  EXPECT_EQ(sdp_message_c_addr_get(m, 0, 0), nullptr);
  EXPECT_STREQ(sdp_message_c_addr_get(m, -1, 0), "1.2.3.4");
  EXPECT_EQ(sdp_message_k_keytype_get(m, 0), nullptr);
  EXPECT_EQ(sdp_message_m_media_get(m, 2), nullptr);
  // -1 names the session, which has no m= line, so it gives null here although other accessors
  // accept it.
  EXPECT_EQ(sdp_message_m_port_get(m, -1), nullptr);
  EXPECT_EQ(sdp_message_m_payload_get(m, 1, 1), nullptr);
  EXPECT_EQ(sdp_message_m_payload_get(m, 1, -1), nullptr);
  EXPECT_EQ(sdp_message_bandwidth_get(m, -1, 0), nullptr);
  EXPECT_EQ(sdp_message_t_start_time_get(m, 1), nullptr);
  EXPECT_EQ(sdp_message_v_version_get(nullptr), nullptr);
  EXPECT_EQ(sdp_message_a_att_field_get(nullptr, -1, 0), nullptr);

  Sdp none = parse("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\n");
  EXPECT_EQ(sdp_message_endof_media(none.get(), 0), -1);
}

// Two matches side by side are the hard case: removing entry 0 moves the next one into its place,
// and a loop that then stepped on would miss it. The match is case-sensitive, so SendOnly stays.
TEST(SdpAccessors, AttributeDelRemovesEveryMatchIncludingNeighbours) {
  Sdp s = parse("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\na=sendonly\r\na=sendonly\r\n"
                "a=SendOnly\r\na=x\r\na=sendonly\r\nm=audio 1 RTP/AVP 0\r\na=sendonly\r\n");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sdp_message_a_attribute_del(s.get(), -1, "sendonly"), 0);
  // Position -1 touches the session list alone, so the same attribute survives in the audio media
  // until the next call.
  EXPECT_EQ(print(s.get()), "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\nt=0 0\r\na=SendOnly\r\na=x\r\n"
                            "m=audio 1 RTP/AVP 0\r\na=sendonly\r\n");
  EXPECT_EQ(sdp_message_a_attribute_del(s.get(), 0, "sendonly"), 0);
  EXPECT_EQ(sdp_message_attribute_get(s.get(), 0, 0), nullptr);
}

}  // namespace
