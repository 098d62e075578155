// Gateway records byte for byte, the codec map and the built-in codec table
// with the account preferences from the configuration store.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgrec.h"
#include "options.h"
#include "syscfg.h"
#include "test_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds gateway records in memory, encodes them into fixed buffers and compares exact bytes, then
// decodes those bytes and compares fields, so both directions are held to one layout. Lengths are
// the protocol between the calls: a success returns the bytes used, a bad value or one byte too
// few returns -1. The later tests leave the wire format: they feed device format lists through the
// shared codec map, whose flags must be reset between offers, and build such lists from an
// account's preference key. The small builders here return heap objects that the tests release
// themselves.
sockaddr_in *ep(const char *ip, int port)
{
    // Zeroed heap memory, because the pointer later goes either to free() or into a channel_info
    // that channel_info_free releases.
    auto *s = (sockaddr_in *)calloc(1, sizeof(sockaddr_in));
    s->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &s->sin_addr);
    s->sin_port = htons((uint16_t)port);
    return s;
}

// Both the struct and its name are separate heap blocks, so the result can be hung on a
// channel_info and released with it. Formats built on the stack around string literals must not be
// released that way.
media_fmt *fmt(const char *name, uint8_t pt, uint32_t rate, uint32_t clock, uint16_t bpf,
               uint16_t spf, uint16_t fpp, uint16_t ms)
{
    auto *f = (media_fmt *)calloc(1, sizeof(media_fmt));
    *f = media_fmt{strdup(name), pt, rate, clock, bpf, spf, fpp, ms};
    return f;
}

// "g729a", 18, 8192, 8000, 10, 80, 2, 10 on the wire.
bytes g729a_wire()
{
    // A format takes 51 bytes: 32 for the zero-padded name, one for the payload type, then the
    // little-endian numbers. The numeric fields fill only 17 of the 19 tail bytes. The other two
    // are zero: one after the bit rate, at offset 37, and one at the end, at offset 50.
    bytes b(51, 0);
    memcpy(b.data(), "g729a", 5);
    // Reads as 0x12 = 18, then 00 20 00 00 = 8192, a zero byte, 40 1f 00 00 = 8000, then 10, 80, 2
    // and 10 as two-byte values and a closing zero byte.
    const uint8_t tail[] = {0x12, 0x00, 0x20, 0x00, 0x00, 0x00, 0x40, 0x1f, 0x00, 0x00,
                            0x0a, 0x00, 0x50, 0x00, 0x02, 0x00, 0x0a, 0x00, 0x00};
    memcpy(b.data() + 32, tail, sizeof tail);
    return b;
}

TEST(MediaFmt, EncodesLittleEndianFieldsAndDecodesBack)
{
    media_fmt f{(char *)"g729a", 18, 8192, 8000, 10, 80, 2, 10};
    uint8_t out[64];
    // The 0xee fill makes two things visible: the padding after the name really is written as
    // zero, and byte 51, the first one past the record, is left alone.
    memset(out, 0xee, sizeof out);
    ASSERT_EQ(encode_media_fmt(&f, out, sizeof out), 51);
    EXPECT_EQ(bytes(out, out + 51), g729a_wire());
    EXPECT_EQ(out[51], 0xee);

    media_fmt d{};
    bytes w = g729a_wire();
    ASSERT_EQ(decode_media_fmt(w.data(), (int)w.size(), &d), 51);
    EXPECT_STREQ(d.name, "g729a");
    EXPECT_EQ(d.payload_type, 18);
    EXPECT_EQ(d.bit_rate, 8192u);
    EXPECT_EQ(d.clock_rate, 8000u);
    EXPECT_EQ(d.bytes_per_frame, 10);
    EXPECT_EQ(d.samples_per_frame, 80);
    EXPECT_EQ(d.frames_per_packet, 2);
    EXPECT_EQ(d.ms_per_frame, 10);
    // Decoding allocates the name, so a decoded format has to be released, unlike f above, whose
    // name is a literal.
    media_fmt_free(&d);
}

TEST(MediaFmt, RoomNameAndShortInput)
{
    media_fmt f{(char *)"ulaw", 0, 1, 2, 3, 4, 5, 6};
    uint8_t out[51];
    EXPECT_EQ(encode_media_fmt(&f, out, 50), -1);
    EXPECT_EQ(encode_media_fmt(&f, out, 51), 51);
    // A null name is an error and is not encoded as 32 zero bytes.
    media_fmt noname{};
    EXPECT_EQ(encode_media_fmt(&noname, out, 51), -1);

    // 40 characters: cut to 32 without a NUL, read back as those 32.
    std::string longname(40, 'x');
    media_fmt lf{(char *)longname.c_str(), 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(encode_media_fmt(&lf, out, 51), 51);
    // Byte 31 is the last one of the name field and byte 32 is already the payload type, here 0. A
    // name that fills its field therefore has no terminator on the wire, and the decoder must stop
    // at 32 by itself.
    EXPECT_EQ(out[31], 'x');
    EXPECT_EQ(out[32], 0);
    media_fmt d{};
    ASSERT_EQ(decode_media_fmt(out, 51, &d), 51);
    EXPECT_EQ(std::string(d.name), std::string(32, 'x'));
    media_fmt_free(&d);
    EXPECT_EQ(decode_media_fmt(out, 50, &d), -1);
}

TEST(Endpoint, NetworkOrderAndNull)
{
    uint8_t out[6];
    sockaddr_in *a = ep("192.168.1.2", 5004);
    ASSERT_EQ(encode_sin(a, out, 6), 0);
    // Address and port stay in network order, unlike the little-endian numbers of the other
    // records: 5004 is 0x138c and goes out as 13 8c.
    EXPECT_EQ(bytes(out, out + 6), (bytes{0xc0, 0xa8, 0x01, 0x02, 0x13, 0x8c}));
    // The flag is needed because a null result has two meanings: with ok at 1 the six bytes were
    // read and hold no endpoint, with ok at 0 the input was too short.
    int ok = 0;
    sockaddr_in *b = decode_sin(out, 6, &ok);
    ASSERT_TRUE(b);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(b->sin_family, AF_INET);
    EXPECT_EQ(b->sin_addr.s_addr, a->sin_addr.s_addr);
    EXPECT_EQ(b->sin_port, a->sin_port);
    free(b);

    // No endpoint and a real 0.0.0.0:0 both become null.
    memset(out, 0xff, 6);
    ASSERT_EQ(encode_sin(nullptr, out, 6), 0);
    EXPECT_EQ(bytes(out, out + 6), bytes(6, 0));
    sockaddr_in *z = ep("0.0.0.0", 0);
    ASSERT_EQ(encode_sin(z, out, 6), 0);
    EXPECT_EQ(decode_sin(out, 6, &ok), nullptr);
    EXPECT_EQ(ok, 1);

    // Only the family is changed, so the refusal can come from nothing else; the address and port
    // are still those that encoded before.
    a->sin_family = AF_INET6;
    EXPECT_EQ(encode_sin(a, out, 6), -1);
    EXPECT_EQ(decode_sin(out, 5, &ok), nullptr);
    EXPECT_EQ(ok, 0);
    free(a);
    free(z);
}

TEST(ChannelInfo, WithAndWithoutFormat)
{
    channel_info ci{};
    // Four different bytes in the id show its order on the wire: 0x01020304 goes out as 04 03 02
    // 01.
    ci.channel_id = 0x01020304;
    ci.kind = 1;
    ci.mode = 3;
    ci.remote_rtcp = ep("10.0.0.1", 5061);
    uint8_t out[128];
    // The fixed part is 4 bytes of id, 4 of kind, 1 of mode and four endpoints of 6 bytes, 33 in
    // all. Absent endpoints still take their six zero bytes, which keeps the remote RTCP endpoint
    // at offset 27.
    ASSERT_EQ(encode_channel_info(&ci, out, sizeof out), 33);
    bytes want(33, 0);
    const uint8_t head[] = {0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03};
    memcpy(want.data(), head, sizeof head);
    const uint8_t rtcp[] = {10, 0, 0, 1, 0x13, 0xc5};
    memcpy(want.data() + 27, rtcp, sizeof rtcp);
    EXPECT_EQ(bytes(out, out + 33), want);

    ci.local_rtp = ep("127.0.0.1", 10000);
    ci.fmt = fmt("g729a", 18, 8192, 8000, 10, 80, 2, 10);
    // No flag announces the format; it simply follows the fixed part, 33 + 51 = 84. The decoder
    // can tell its presence only by the length it is given.
    ASSERT_EQ(encode_channel_info(&ci, out, sizeof out), 84);
    EXPECT_EQ(bytes(out + 9, out + 15), (bytes{127, 0, 0, 1, 0x27, 0x10}));
    EXPECT_EQ(bytes(out + 33, out + 84), g729a_wire());
    EXPECT_EQ(encode_channel_info(&ci, out, 32), -1);
    EXPECT_EQ(encode_channel_info(&ci, out, 83), -1);

    channel_info d{};
    ASSERT_EQ(decode_channel_info(out, 84, &d), 84);
    EXPECT_EQ(d.channel_id, 0x01020304u);
    EXPECT_EQ(d.kind, 1u);
    EXPECT_EQ(d.mode, 3);
    ASSERT_TRUE(d.local_rtp);
    EXPECT_EQ(ntohs(d.local_rtp->sin_port), 10000);
    EXPECT_EQ(d.local_rtcp, nullptr);
    EXPECT_EQ(d.remote_rtp, nullptr);
    ASSERT_TRUE(d.remote_rtcp);
    ASSERT_TRUE(d.fmt);
    EXPECT_STREQ(d.fmt->name, "g729a");
    channel_info_free(&d);

    // The same buffer, cut at 33, is a complete record without a format, so a caller that passes
    // too small a length loses the format without an error.
    ASSERT_EQ(decode_channel_info(out, 33, &d), 33);
    EXPECT_EQ(d.fmt, nullptr);
    channel_info_free(&d);
    // A format cut short fails the record; extra bytes are taken as used.
    EXPECT_EQ(decode_channel_info(out, 50, &d), -1);
    EXPECT_EQ(decode_channel_info(out, 32, &d), -1);
    uint8_t big[100] = {0};
    memcpy(big, out, 84);
    // The result is the whole input length, 84 bytes of record plus 16 spare ones, so it can't be
    // used to find where the record ended.
    ASSERT_EQ(decode_channel_info(big, 100, &d), 100);
    channel_info_free(&d);

    // One endpoint of another address family fails the whole record, even though the other fields
    // encoded before.
    ci.remote_rtp = ep("10.0.0.2", 4000);
    ci.remote_rtp->sin_family = AF_INET6;
    EXPECT_EQ(encode_channel_info(&ci, out, sizeof out), -1);
    // Releases what ep() and fmt() allocated; from here on ci owns nothing.
    channel_info_free(&ci);
}

// A device on the wire with n formats, each "f<i>".
bytes device_wire(uint8_t kind, const char *name, int n, int wire_count)
{
    // The head is 34 bytes: kind, 32 bytes of name, format count. wire_count is separate from n so
    // that a test can announce more formats than it supplies. The name may have at most 32
    // characters, since the next byte is the count.
    bytes b(34, 0);
    b[0] = kind;
    memcpy(b.data() + 1, name, strlen(name));
    b[33] = (uint8_t)wire_count;
    for (int i = 0; i < n; i++) {
        bytes f(51, 0);
        std::string nm = "f" + std::to_string(i);
        memcpy(f.data(), nm.data(), nm.size());
        // Byte 32 of a format is its payload type, so format i carries i there as well as in its
        // name.
        f[32] = (uint8_t)i;
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

TEST(DeviceInfo, EncodeLayoutAndKinds)
{
    device_info dev{};
    dev.kind = "audio";
    dev.name = (char *)"dsp";
    media_fmt a{(char *)"ulaw", 0, 65536, 8000, 8, 8, 20, 1};
    media_fmt b{(char *)"g729a", 18, 8192, 8000, 10, 80, 2, 10};
    dev.formats[0] = &a;
    dev.formats[1] = &b;
    dev.format_count = 2;
    uint8_t out[256];
    // 34 + 2 * 51 = 136 bytes, with the second format starting at 34 + 51 = 85.
    ASSERT_EQ(encode_device_info(&dev, out, sizeof out), 34 + 2 * 51);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(std::string((char *)out + 1), "dsp");
    EXPECT_EQ(out[33], 2);
    EXPECT_EQ(bytes(out + 85, out + 136), g729a_wire());
    EXPECT_EQ(encode_device_info(&dev, out, 33), -1);
    // One byte less than the 136 needed: the first format fits and the second does not, and the
    // result is still -1, not a shorter record.
    EXPECT_EQ(encode_device_info(&dev, out, 34 + 51 + 50), -1);

    const struct {
        const char *kind;
        int code;
    } kinds[] = {{"audio", 1}, {"video", 2}, {"input", 3}, {"data", 4}, {"fax", -1}};
    // The two format pointers stay set. The encoder goes by the count, which is why each record
    // below is just the 34-byte head.
    dev.format_count = 0;
    for (auto &k : kinds) {
        dev.kind = k.kind;
        int r = encode_device_info(&dev, out, sizeof out);
        if (k.code < 0) {
            EXPECT_EQ(r, -1) << k.kind;
            continue;
        }
        ASSERT_EQ(r, 34) << k.kind;
        EXPECT_EQ(out[0], k.code);
        device_info d{};
        // format_count works in both directions: the caller sets it to the room in formats before
        // decoding and reads from it how many were stored.
        d.format_count = 16;
        ASSERT_EQ(decode_device_info(out, r, &d), 34);
        EXPECT_STREQ(d.kind, k.kind);
        device_info_free(&d);
    }
    // The values next to the valid range 1 to 4 on either side, and the largest byte.
    for (uint8_t bad : {0, 5, 255}) {
        bytes w = device_wire(bad, "x", 0, 0);
        device_info d{};
        d.format_count = 16;
        EXPECT_EQ(decode_device_info(w.data(), (int)w.size(), &d), -1);
        device_info_free(&d);
    }
}

TEST(DeviceInfo, CapacityAndShortFormats)
{
    // 20 announced and present: the first 16 are read, the rest is skipped.
    bytes w = device_wire(1, "audio", 20, 20);
    device_info d{};
    d.format_count = 16;
    // The return value covers the skipped formats too, 34 + 20 * 51 = 1054, because a caller with
    // more data behind this device has to continue after all of them.
    ASSERT_EQ(decode_device_info(w.data(), (int)w.size(), &d), 34 + 20 * 51);
    ASSERT_EQ(d.format_count, 16);
    EXPECT_STREQ(d.formats[15]->name, "f15");
    device_info_free(&d);

    // A smaller capacity preset by the caller.
    d = device_info{};
    d.format_count = 2;
    ASSERT_EQ(decode_device_info(w.data(), (int)w.size(), &d), 34 + 20 * 51);
    EXPECT_EQ(d.format_count, 2);
    device_info_free(&d);

    // Three announced, two and a half present: two complete ones stay.
    bytes s = device_wire(1, "audio", 3, 3);
    // 34 + 102 + 25 = 161 bytes, where three formats would need 187.
    s.resize(34 + 2 * 51 + 25);
    d = device_info{};
    d.format_count = 16;
    EXPECT_EQ(decode_device_info(s.data(), (int)s.size(), &d), -1);
    // A failed decode leaves a usable partial result, with the count matching the complete
    // formats. The caller must still release it.
    EXPECT_EQ(d.format_count, 2);
    EXPECT_STREQ(d.name, "audio");
    device_info_free(&d);

    d = device_info{};
    d.format_count = 16;
    EXPECT_EQ(decode_device_info(w.data(), 33, &d), -1);
    device_info_free(&d);
}

TEST(GatewayInfo, LayoutExtraAndDevices)
{
    // name "mg", extra low byte 7, two devices; the first announces 20 formats.
    bytes w(35, 0);
    memcpy(w.data(), "mg", 2);
    // The head is 35 bytes: 32 of name, this byte, the low byte of extra and the device count. The
    // odd value here shows that this byte does not leak into extra.
    w[32] = 0x55;
    w[33] = 0x07;
    w[34] = 2;
    bytes d1 = device_wire(1, "audio", 20, 20);
    bytes d2 = device_wire(4, "modem", 1, 1);
    w.insert(w.end(), d1.begin(), d1.end());
    w.insert(w.end(), d2.begin(), d2.end());

    media_gateway_info m{};
    m.device_count = 16;
    ASSERT_EQ(decode_media_gateway_info(w.data(), (int)w.size(), &m), (int)w.size());
    EXPECT_STREQ(m.name, "mg");
    // The extra field is read over bytes 33 and 34.
    EXPECT_EQ(m.extra, 0x0207);
    ASSERT_EQ(m.device_count, 2);
    // The test presets only the capacity for devices; the gateway decoder itself gives each device
    // its room of 16 formats.
    EXPECT_EQ(m.devices[0]->format_count, 16);
    // The second device starts after all 20 formats of the first.
    EXPECT_STREQ(m.devices[1]->kind, "data");
    EXPECT_STREQ(m.devices[1]->name, "modem");
    ASSERT_EQ(m.devices[1]->format_count, 1);
    EXPECT_STREQ(m.devices[1]->formats[0]->name, "f0");
    media_gateway_info_free(&m);

    // The second device cut short: one complete device stays.
    bytes cut(w.begin(), w.end() - 10);
    m = media_gateway_info{};
    m.device_count = 16;
    EXPECT_EQ(decode_media_gateway_info(cut.data(), (int)cut.size(), &m), -1);
    EXPECT_EQ(m.device_count, 1);
    media_gateway_info_free(&m);

    m = media_gateway_info{};
    m.device_count = 16;
    EXPECT_EQ(decode_media_gateway_info(w.data(), 34, &m), -1);
    media_gateway_info_free(&m);

    // Encoding writes what decoding reads.
    media_fmt f{(char *)"alaw", 8, 65536, 8000, 8, 8, 20, 1};
    device_info dev{};
    dev.kind = "audio";
    dev.name = (char *)"audio";
    dev.format_count = 1;
    dev.formats[0] = &f;
    media_gateway_info e{};
    e.name = (char *)"mgsim";
    e.extra = 0x0309;
    e.device_count = 1;
    e.devices[0] = &dev;
    uint8_t out[256];
    ASSERT_EQ(encode_media_gateway_info(&e, out, sizeof out), 35 + 34 + 51);
    // The count is written over the high byte of extra: 0x0309 with one device leaves 09 01 on the
    // wire, which would read back as 0x0109. Only the low byte survives the trip.
    EXPECT_EQ(out[33], 0x09);
    EXPECT_EQ(out[34], 1);
    EXPECT_EQ(encode_media_gateway_info(&e, out, 34), -1);
    EXPECT_EQ(encode_media_gateway_info(&e, out, 35 + 34 + 50), -1);
    // An error in a nested device is passed up and fails the gateway record.
    dev.kind = "fax";
    EXPECT_EQ(encode_media_gateway_info(&e, out, sizeof out), -1);
}

TEST(MediaFmtHelpers, CopyCompareFind)
{
    media_fmt a{(char *)"g729", 18, 1, 2, 3, 4, 5, 6};
    media_fmt c{};
    ASSERT_EQ(media_fmt_copy(&c, &a), 0);
    // The copy has a name of its own, so releasing c leaves a intact.
    EXPECT_NE(c.name, a.name);
    EXPECT_STREQ(c.name, "g729");
    EXPECT_EQ(c.ms_per_frame, 6);
    media_fmt_free(&c);

    media_fmt b{(char *)"g729a", 18, 0, 0, 0, 0, 0, 0};
    media_fmt u1{(char *)"x", 255, 0, 0, 0, 0, 0, 0};
    media_fmt u2{(char *)"y", 255, 0, 0, 0, 0, 0, 0};
    media_fmt u3{(char *)"x", 255, 0, 0, 0, 0, 0, 0};
    // Equal payload types are enough here although the names differ. With type 255 the names
    // decide, as the next two lines show.
    EXPECT_EQ(media_fmt_compare(&a, &b), 0);
    EXPECT_EQ(media_fmt_compare(&u1, &u2), -1);
    EXPECT_EQ(media_fmt_compare(&u1, &u3), 0);

    // The list has no count and ends at the null pointer. The search wants the full name, so "g72"
    // does not match "g729", and it returns the list's own element.
    media_fmt *list[] = {&a, &b, nullptr};
    EXPECT_EQ(media_fmt_find(list, "g729a"), &b);
    EXPECT_EQ(media_fmt_find(list, "g72"), nullptr);

    channel_info ci{};
    ci.channel_id = 4;
    ci.remote_rtp = ep("1.2.3.4", 9);
    ci.fmt = fmt("gsm", 3, 0, 0, 0, 0, 0, 0);
    channel_info cc{};
    ASSERT_EQ(channel_info_copy(&cc, &ci), 0);
    EXPECT_EQ(cc.channel_id, 4u);
    // Source and copy are both released below, which would free an endpoint twice if they shared
    // it.
    EXPECT_NE(cc.remote_rtp, ci.remote_rtp);
    EXPECT_STREQ(cc.fmt->name, "gsm");
    channel_info_free(&cc);
    channel_info_free(&ci);
}

// ---- codec map ----

struct Offer {
    std::vector<std::string> names;
    // Static, so that it can be passed as a plain function pointer; the Offer to fill comes back
    // through ctx. Each call is kept as one string such as "8 PCMA/8000", so order and repeats
    // show up in a comparison.
    static int add(void *ctx, int pt, const char *sdp)
    {
        static_cast<Offer *>(ctx)->names.push_back(std::to_string(pt) + " " + sdp);
        return 0;
    }
};

TEST(CodecMap, Lookups)
{
    const struct {
        const char *text;
        int pt; // -1: not found
    } by_sdp[] = {
        {"PCMA/8000", 8},  {"pcma/8000", 8},  {"PCMU/8000/1", 0}, {"G729/8000", 18},
        {"GSM/8000", 3},   {"G723/8000", 4},  {"G729", -1},       {"telephone-event/8000", -1},
        {"", -1},
    };
    // SDP names are matched without regard to case and with an optional "/1" for the channels, but
    // the clock rate must be there: "G729" alone finds nothing.
    for (auto &c : by_sdp) {
        mg_item *m = find_mg_item_by_sdp(c.text);
        if (c.pt < 0)
            EXPECT_EQ(m, nullptr) << c.text;
        else
            ASSERT_TRUE(m && m->payload_type == c.pt) << c.text;
    }
    const struct {
        const char *name;
        const char *sdp; // null: not found
    } by_mg[] = {
        {"g729a", "G729/8000"}, {"g729ab", "G729/8000"}, {"g7231", "G723/8000"},
        {"ulaw", "PCMU/8000"},  {"alaw", "PCMA/8000"},   {"gsm", "GSM/8000"},
        {"G729", nullptr},      {"g72", nullptr},        {"t38fax", nullptr},
    };
    // Gateway names, in contrast, depend on case. Several of them can lead to one row, as g729a
    // and g729ab do.
    for (auto &c : by_mg) {
        mg_item *m = find_mg_item_by_mg(c.name);
        if (!c.sdp)
            EXPECT_EQ(m, nullptr) << c.name;
        else
            ASSERT_TRUE(m && strcmp(m->sdp_name, c.sdp) == 0) << c.name;
    }
    // Each lookup returns the same shared row and not a copy, so a change made by an offer is seen
    // through all of them.
    EXPECT_EQ(find_mg_item_by_pt(8), find_mg_item_by_sdp("PCMA/8000"));
    EXPECT_EQ(find_mg_item_by_pt(18)->bytes_per_frame, 10);
    EXPECT_EQ(find_mg_item_by_pt(97), nullptr);
    EXPECT_EQ(find_mg_item_by_sdp(nullptr), nullptr);
    EXPECT_EQ(find_mg_item_by_mg(nullptr), nullptr);
}

TEST(CodecMap, OfferTakesExactNamesOnce)
{
    device_info dev{};
    dev.kind = "audio";
    media_fmt f1{(char *)"g729ab", 18, 0, 0, 0, 0, 0, 0};
    media_fmt f2{(char *)"g729", 18, 0, 0, 0, 0, 0, 0};
    media_fmt f3{(char *)"alaw", 8, 0, 0, 0, 0, 0, 0};
    media_fmt f4{(char *)"t38fax", 0, 0, 0, 0, 0, 0, 0};
    dev.formats[0] = &f1;
    dev.formats[1] = &f2;
    dev.formats[2] = &f3;
    dev.formats[3] = &f4;
    dev.format_count = 4;
    // The offered flags live in the shared map and outlast a test, so a row left marked by an
    // earlier offer would be skipped here.
    mg_map_reset();
    Offer o;
    // Four formats give two calls: g729ab marks the G729 row, g729 finds that row already offered,
    // alaw is new, and t38fax has no row. The first name to reach a row becomes its exact name.
    EXPECT_EQ(mg_map_offer(&dev, Offer::add, &o), 2);
    EXPECT_EQ(o.names, (std::vector<std::string>{"18 G729/8000", "8 PCMA/8000"}));
    mg_item *g729 = find_mg_item_by_pt(18);
    EXPECT_STREQ(g729->exact_name, "g729ab");
    EXPECT_EQ(g729->offered, 1);
    mg_map_print();

    // Reset clears the flags, not the exact names; the next list replaces them.
    mg_map_reset();
    EXPECT_EQ(g729->offered, 0);
    EXPECT_STREQ(g729->exact_name, "g729ab");
    dev.formats[0] = &f2;
    // The count limits the list: alaw is still in formats[2] but is not offered.
    dev.format_count = 1;
    Offer o2;
    EXPECT_EQ(mg_map_offer(&dev, Offer::add, &o2), 1);
    EXPECT_STREQ(g729->exact_name, "g729");
    mg_map_reset();
}

// ---- built-in table and preferences ----

std::vector<std::string> names(const device_info *d)
{
    std::vector<std::string> v;
    for (int i = 0; d->formats[i]; i++)
        v.push_back(d->formats[i]->name);
    // Checks that the null pointer ending the list and format_count agree, since users of the list
    // may rely on either.
    EXPECT_EQ((int)v.size(), d->format_count);
    return v;
}

// Selects the store as the source of account keys for each test and puts the earlier setting back.
// The environment variable is removed as well, because it belongs to the process and would
// otherwise reach later tests.
class Preference : public GwRootTest {
protected:
    void SetUp() override
    {
        syscfg_forget();
        saved_type_ = gi_syscfg_type;
        gi_syscfg_type = 2; // --syscfg
    }
    void TearDown() override
    {
        gi_syscfg_type = saved_type_;
        unsetenv("P7_AUDIO_CODEC_PREFERENCE");
        syscfg_forget();
    }
    int saved_type_ = 0;
};

TEST_F(Preference, WithoutKeyAllRowsAndTheirOffer)
{
    device_info *d = build_mg_info(0, "mg");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->kind, "audio");
    EXPECT_STREQ(d->name, "mg");
    EXPECT_EQ(names(d), (std::vector<std::string>{"ulaw", "alaw", "g7231", "g729", "g729a",
                                                  "g729ab", "gsm"}));
    // The formats point straight into the static table, so the device is released with plain
    // free() and not with device_info_free, which would also try to release the formats.
    EXPECT_EQ(d->formats[3], &mg_codec_table[3]);
    mg_map_reset();
    Offer o;
    // Seven formats shrink to five offers because g729, g729a and g729ab share a row; g729 comes
    // first and gives the exact name.
    mg_map_offer(d, Offer::add, &o);
    EXPECT_EQ(o.names, (std::vector<std::string>{"0 PCMU/8000", "8 PCMA/8000", "4 G723/8000",
                                                 "18 G729/8000", "3 GSM/8000"}));
    EXPECT_STREQ(find_mg_item_by_pt(18)->exact_name, "g729");
    mg_map_reset();
    free(d);
}

TEST_F(Preference, KeysFromTheStore)
{
    const struct {
        const char *value;
        std::vector<std::string> want;
    } cases[] = {
        {"g729, alaw : ulaw g729 nosuch gsm", {"g729", "alaw", "ulaw", "gsm"}},
        {"g729,,alaw", {"g729"}},
        {"  g7231:gsm", {"g7231", "gsm"}},
        {"alaw;ulaw", {"alaw"}},
        {"", {}},
        {"G729 ulaw", {"ulaw"}},
    };
    // The key's order decides the result; repeated and unknown names are dropped. An empty entry
    // ends the list: after g729 in "g729,,alaw" one comma is consumed, the rest starts with
    // another comma, and alaw is never reached.
    for (auto &c : cases) {
        ASSERT_EQ(setsyscfg("P3_AUDIO_CODEC_PREFERENCE", c.value), 0);
        device_info *d = build_mg_info(3, "mg");
        ASSERT_TRUE(d);
        EXPECT_EQ(names(d), c.want) << c.value;
        free(d);
    }
    // Another account's key does not apply.
    device_info *d = build_mg_info(2, "mg");
    EXPECT_EQ(d->format_count, 7);
    free(d);
}

// The key comes from where every other account key comes from: the
// environment with --envcfg, the store with --syscfg, nowhere otherwise.
TEST_F(Preference, ReadWhereTheOtherKeysAre)
{
    // Both sources hold the key with different values, so the resulting list tells which one was
    // read. Type 0 reads neither and gives the full table, as if no key were set.
    ASSERT_EQ(setenv("P7_AUDIO_CODEC_PREFERENCE", "gsm g729ab", 1), 0);
    ASSERT_EQ(setsyscfg("P7_AUDIO_CODEC_PREFERENCE", "alaw"), 0);
    const struct {
        int type;
        std::vector<std::string> want;
    } cases[] = {
        {1, {"gsm", "g729ab"}},
        {2, {"alaw"}},
        {0, {"ulaw", "alaw", "g7231", "g729", "g729a", "g729ab", "gsm"}},
    };
    for (auto &c : cases) {
        gi_syscfg_type = c.type;
        device_info *d = build_mg_info(7, "x");
        ASSERT_TRUE(d);
        EXPECT_EQ(names(d), c.want) << "gi_syscfg_type " << c.type;
        free(d);
    }
}

TEST(CodecToken, Separators)
{
    const char *rest;
    const char *t = next_codec_token("  a_b-c!  ,  next", &rest);
    ASSERT_TRUE(t);
    EXPECT_STREQ(t, "a_b-c!");
    // Blanks and one separator after the token are consumed, blanks after that separator are not;
    // the next call skips them.
    EXPECT_STREQ(rest, "  next");
    EXPECT_EQ(next_codec_token("  ,x", &rest), nullptr);
    EXPECT_EQ(next_codec_token(nullptr, &rest), nullptr);

    std::string longtok(70, 'g');
    t = next_codec_token(longtok.c_str(), &rest);
    ASSERT_TRUE(t);
    // A token is cut to 63 characters, and the remaining 7 are consumed with it, so they do not
    // come back as a second token.
    EXPECT_EQ(strlen(t), 63u);
    EXPECT_EQ(*rest, '\0');
}

} // namespace
