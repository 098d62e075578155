// Gateway records, codec map and built-in codec table.
#include "mgrec.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log.h"
#include "options.h"

// Converts gateway records between structs and fixed byte layouts, keeps the map from gateway
// codec names to SDP rows, and builds a device record from an account's codec preference. The
// encoders and decoders nest: a gateway holds devices and a device holds formats, and the outer
// level advances through its buffer by the byte count the inner one returns. Decoders allocate
// sub-records that the matching free helpers release. The codec map is process-wide and changes
// while a list is built, so reset it, offer the devices in turn and read the rows before starting
// another list.
#define MG_FAILED() klog("FUNCTION FAILED")

namespace {

// Storing byte by byte fixes the order whatever the host uses and works at odd offsets such as 33.
// For example, 5004 (0x138C) becomes 8C 13.
void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t *p)
{
    // Each byte is widened to unsigned first, because a plain int shifted by 24 could run into its
    // sign bit.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// A name field: up to the first NUL within its bytes, always terminated.
char *name_from(const uint8_t *p, size_t n)
{
    // The search stops at n, so a name that fills its field without a NUL is not read past the
    // end.
    size_t l = strnlen((const char *)p, n);
    char *s = (char *)malloc(l + 1);
    if (!s)
        return nullptr;
    memcpy(s, p, l);
    s[l] = '\0';
    return s;
}

// NUL-padded, cut to n bytes without a NUL when longer.
void name_to(uint8_t *p, size_t n, const char *name)
{
    // Clearing first supplies the padding. A null name leaves only zeros, which name_from reads
    // back as an empty string, not as null.
    memset(p, 0, n);
    if (name)
        memcpy(p, name, strnlen(name, n));
}

// The position plus one is the code on the wire: "audio" is 1 and "data" is 4. kind_code and
// decode_device_info both depend on this order and on there being four entries.
const char *const kKinds[] = {"audio", "video", "input", "data"};

int kind_code(const char *kind)
{
    if (!kind)
        return -1;
    for (int i = 0; i < 4; i++)
        if (strcmp(kind, kKinds[i]) == 0)
            return i + 1;
    return -1;
}

// A null source is an absent endpoint, not a failure. *ok is lowered but never raised here, so one
// flag can collect the result of several calls.
struct sockaddr_in *sin_dup(const struct sockaddr_in *s, int *ok)
{
    if (!s)
        return nullptr;
    auto *d = (struct sockaddr_in *)malloc(sizeof(struct sockaddr_in));
    if (!d)
        *ok = 0;
    else
        *d = *s;
    return d;
}

} // namespace

extern "C" int encode_media_fmt(const media_fmt *fmt, uint8_t *out, int room)
{
    if (!out || room < MEDIA_FMT_LEN) {
        MG_FAILED();
        return -1;
    }
    if (!fmt || !fmt->name)
        return -1;
    // Bytes 37 and 50 belong to no field, and this clear gives them a fixed value.
    // decode_media_fmt uses the same offsets, so change both together.
    memset(out, 0, MEDIA_FMT_LEN);
    name_to(out, MG_NAME_LEN, fmt->name);
    out[32] = fmt->payload_type;
    put32(out + 33, fmt->bit_rate);
    put32(out + 38, fmt->clock_rate);
    put16(out + 42, fmt->bytes_per_frame);
    put16(out + 44, fmt->samples_per_frame);
    put16(out + 46, fmt->frames_per_packet);
    put16(out + 48, fmt->ms_per_frame);
    return MEDIA_FMT_LEN;
}

extern "C" int decode_media_fmt(const uint8_t *in, int len, media_fmt *fmt)
{
    if (!in || !fmt || len < MEDIA_FMT_LEN)
        return -1;
    // The name is allocated before anything is stored, so a failure leaves *fmt untouched. On
    // success an earlier name is overwritten without being freed.
    char *name = name_from(in, MG_NAME_LEN);
    if (!name)
        return -1;
    fmt->name = name;
    fmt->payload_type = in[32];
    fmt->bit_rate = get32(in + 33);
    fmt->clock_rate = get32(in + 38);
    fmt->bytes_per_frame = get16(in + 42);
    fmt->samples_per_frame = get16(in + 44);
    fmt->frames_per_packet = get16(in + 46);
    fmt->ms_per_frame = get16(in + 48);
    return MEDIA_FMT_LEN;
}

extern "C" int encode_sin(const struct sockaddr_in *sin, uint8_t *out, int room)
{
    if (!out || room < MG_ENDPOINT_LEN)
        return -1;
    if (!sin) {
        memset(out, 0, MG_ENDPOINT_LEN);
        return 0;
    }
    if (sin->sin_family != AF_INET)
        return -1;
    // Both already in network order.
    memcpy(out, &sin->sin_addr.s_addr, 4);
    memcpy(out + 4, &sin->sin_port, 2);
    return 0;
}

extern "C" struct sockaddr_in *decode_sin(const uint8_t *in, int len, int *ok)
{
    int dummy;
    if (!ok)
        ok = &dummy;
    *ok = 1;
    if (!in || len < MG_ENDPOINT_LEN) {
        *ok = 0;
        return nullptr;
    }
    static const uint8_t zero[MG_ENDPOINT_LEN] = {0};
    if (memcmp(in, zero, MG_ENDPOINT_LEN) == 0)
        return nullptr;
    auto *s = (struct sockaddr_in *)calloc(1, sizeof(struct sockaddr_in));
    if (!s) {
        *ok = 0;
        return nullptr;
    }
    s->sin_family = AF_INET;
    memcpy(&s->sin_addr.s_addr, in, 4);
    memcpy(&s->sin_port, in + 4, 2);
    return s;
}

extern "C" int encode_channel_info(const channel_info *info, uint8_t *out, int room)
{
    if (!info || !out || room < CHANNEL_INFO_LEN)
        return -1;
    put32(out, info->channel_id);
    put32(out + 4, info->kind);
    out[8] = (uint8_t)info->mode;
    // The endpoints start at bytes 9, 15, 21 and 27 and end at 33, which is CHANNEL_INFO_LEN. The
    // decoder lists them in the same order.
    const struct sockaddr_in *eps[4] = {info->local_rtp, info->local_rtcp, info->remote_rtp, info->remote_rtcp};
    for (int i = 0; i < 4; i++)
        if (encode_sin(eps[i], out + 9 + 6 * i, MG_ENDPOINT_LEN) != 0)
            return -1;
    if (!info->fmt)
        return CHANNEL_INFO_LEN;
    // The check at the top covered the first 33 bytes, so the remaining room is passed on for
    // encode_media_fmt to check against its 51.
    if (encode_media_fmt(info->fmt, out + CHANNEL_INFO_LEN, room - CHANNEL_INFO_LEN) < 0)
        return -1;
    return CHANNEL_INFO_FMT_LEN;
}

extern "C" int decode_channel_info(const uint8_t *in, int len, channel_info *info)
{
    if (!in || !info || len < CHANNEL_INFO_LEN)
        return -1;
    // Null pointers from the start let the error paths below call channel_info_free at any point.
    // Whatever info owned before is lost, so it must come in owning nothing.
    memset(info, 0, sizeof *info);
    info->channel_id = get32(in);
    info->kind = get32(in + 4);
    info->mode = in[8];
    struct sockaddr_in **eps[4] = {&info->local_rtp, &info->local_rtcp, &info->remote_rtp, &info->remote_rtcp};
    for (int i = 0; i < 4; i++) {
        int ok;
        *eps[i] = decode_sin(in + 9 + 6 * i, MG_ENDPOINT_LEN, &ok);
        if (!ok) {
            channel_info_free(info);
            return -1;
        }
    }
    // Exactly 33 bytes means no format. A longer input must hold a complete one: 60 bytes fail,
    // since the 27 left over are fewer than 51.
    if (len == CHANNEL_INFO_LEN)
        return len;
    auto *fmt = (media_fmt *)calloc(1, sizeof(media_fmt));
    if (!fmt || decode_media_fmt(in + CHANNEL_INFO_LEN, len - CHANNEL_INFO_LEN, fmt) < 0) {
        // A plain free is enough, because a failed decode_media_fmt has stored no name.
        free(fmt);
        channel_info_free(info);
        return -1;
    }
    info->fmt = fmt;
    return len;
}

extern "C" int encode_device_info(const device_info *dev, uint8_t *out, int room)
{
    if (!dev || !out || room < DEVICE_INFO_LEN)
        return -1;
    int kind = kind_code(dev->kind);
    if (kind < 0) {
        MG_FAILED();
        return -1;
    }
    int n = dev->format_count;
    if (n < 0 || n > MG_MAX_FORMATS) {
        MG_FAILED();
        return -1;
    }
    out[0] = (uint8_t)kind;
    name_to(out + 1, MG_NAME_LEN, dev->name);
    out[33] = (uint8_t)n;
    int pos = DEVICE_INFO_LEN;
    for (int i = 0; i < n; i++) {
        int r = encode_media_fmt(dev->formats[i], out + pos, room - pos);
        if (r < 0) {
            klog("format %d does not fit", i);
            return -1;
        }
        pos += r;
    }
    return pos;
}

extern "C" int decode_device_info(const uint8_t *in, int len, device_info *dev)
{
    if (!in || !dev || len < DEVICE_INFO_LEN)
        return -1;
    // On entry format_count is the capacity of the array, and from here on it counts the decoded
    // formats. A count left at 0 therefore keeps no formats at all.
    int cap = dev->format_count;
    if (cap < 0)
        cap = 0;
    if (cap > MG_MAX_FORMATS)
        cap = MG_MAX_FORMATS;
    dev->format_count = 0;
    dev->name = nullptr;
    if (in[0] < 1 || in[0] > 4)
        return -1;
    dev->kind = kKinds[in[0] - 1];
    dev->name = name_from(in + 1, MG_NAME_LEN);
    if (!dev->name)
        return -1;
    int wire = in[33];
    int n = wire < cap ? wire : cap;
    int pos = DEVICE_INFO_LEN;
    for (int i = 0; i < n; i++) {
        auto *fmt = (media_fmt *)calloc(1, sizeof(media_fmt));
        if (!fmt || decode_media_fmt(in + pos, len - pos, fmt) < 0) {
            free(fmt);
            return -1;
        }
        dev->formats[i] = fmt;
        // The count rises only once the slot is filled, so after a later failure device_info_free
        // finds just complete formats.
        dev->format_count = i + 1;
        pos += MEDIA_FMT_LEN;
    }
    // Formats past the capacity are skipped as far as they are present, so
    // that the next device is read from where it starts.
    int skip = (wire - n) * MEDIA_FMT_LEN;
    // With 18 formats sent and room for 16, two are passed over, 2 * 51 = 102 bytes, or fewer when
    // the input ends sooner.
    if (skip > len - pos)
        skip = len - pos;
    return pos + skip;
}

extern "C" int encode_media_gateway_info(const media_gateway_info *mgi, uint8_t *out, int room)
{
    if (!mgi || !out || room < MG_INFO_LEN) {
        MG_FAILED();
        return -1;
    }
    int n = mgi->device_count;
    if (n < 0 || n > MG_MAX_DEVICES) {
        MG_FAILED();
        return -1;
    }
    name_to(out, MG_NAME_LEN, mgi->name);
    out[32] = 0;
    // Byte 34 holds the device count, so just the low byte of extra is written. Decoding reads
    // both: a 5 here with two devices comes back as 0x0205.
    out[33] = (uint8_t)mgi->extra;
    out[34] = (uint8_t)n;
    int pos = MG_INFO_LEN;
    for (int i = 0; i < n; i++) {
        int r = encode_device_info(mgi->devices[i], out + pos, room - pos);
        if (r < 0) {
            klog("device %d does not fit", i);
            return -1;
        }
        pos += r;
    }
    return pos;
}

extern "C" int decode_media_gateway_info(const uint8_t *in, int len, media_gateway_info *mgi)
{
    if (!in || !mgi || len < MG_INFO_LEN)
        return -1;
    int cap = mgi->device_count;
    if (cap < 0)
        cap = 0;
    if (cap > MG_MAX_DEVICES)
        cap = MG_MAX_DEVICES;
    mgi->device_count = 0;
    mgi->name = name_from(in, MG_NAME_LEN);
    if (!mgi->name)
        return -1;
    mgi->extra = get16(in + 33);
    int wire = in[34];
    int n = wire < cap ? wire : cap;
    int pos = MG_INFO_LEN;
    for (int i = 0; i < n; i++) {
        // The zeroed slots matter: a device cut short is refused while format_count is still the
        // preset 16, and device_info_free then walks all 16 slots.
        auto *dev = (device_info *)calloc(1, sizeof(device_info));
        if (!dev)
            return -1;
        dev->format_count = MG_MAX_FORMATS;
        int r = decode_device_info(in + pos, len - pos, dev);
        if (r < 0) {
            device_info_free(dev);
            free(dev);
            return -1;
        }
        mgi->devices[i] = dev;
        mgi->device_count = i + 1;
        pos += r;
    }
    // Devices beyond the capacity are not decoded, and their bytes are not part of this result.
    return pos;
}

extern "C" void media_fmt_free(media_fmt *fmt)
{
    if (!fmt)
        return;
    // The name must come from malloc, so rows of mg_codec_table, whose names are literals, must
    // not be passed here.
    free(fmt->name);
    fmt->name = nullptr;
}

extern "C" void channel_info_free(channel_info *info)
{
    if (!info)
        return;
    free(info->local_rtp);
    free(info->local_rtcp);
    free(info->remote_rtp);
    free(info->remote_rtcp);
    info->local_rtp = info->local_rtcp = info->remote_rtp = info->remote_rtcp = nullptr;
    if (info->fmt) {
        media_fmt_free(info->fmt);
        free(info->fmt);
        info->fmt = nullptr;
    }
}

extern "C" void device_info_free(device_info *dev)
{
    if (!dev)
        return;
    free(dev->name);
    dev->name = nullptr;
    int n = dev->format_count;
    if (n > MG_MAX_FORMATS)
        n = MG_MAX_FORMATS;
    for (int i = 0; i < n; i++) {
        if (dev->formats[i]) {
            media_fmt_free(dev->formats[i]);
            free(dev->formats[i]);
            dev->formats[i] = nullptr;
        }
    }
    dev->format_count = 0;
}

extern "C" void media_gateway_info_free(media_gateway_info *mgi)
{
    if (!mgi)
        return;
    free(mgi->name);
    mgi->name = nullptr;
    int n = mgi->device_count;
    if (n > MG_MAX_DEVICES)
        n = MG_MAX_DEVICES;
    for (int i = 0; i < n; i++) {
        if (mgi->devices[i]) {
            device_info_free(mgi->devices[i]);
            free(mgi->devices[i]);
            mgi->devices[i] = nullptr;
        }
    }
    mgi->device_count = 0;
}

extern "C" int media_fmt_copy(media_fmt *dst, const media_fmt *src)
{
    if (!dst || !src)
        return -1;
    *dst = *src;
    // The struct copy also copied the pointer to the source's name. Clearing it first keeps a
    // failed strdup from leaving two owners of one string.
    dst->name = nullptr;
    if (src->name && !(dst->name = strdup(src->name)))
        return -1;
    return 0;
}

extern "C" int channel_info_copy(channel_info *dst, const channel_info *src)
{
    if (!dst || !src)
        return -1;
    memset(dst, 0, sizeof *dst);
    dst->channel_id = src->channel_id;
    dst->kind = src->kind;
    dst->mode = src->mode;
    // Copying goes on after a failure. Every pointer in dst ends up either null or its own copy,
    // so channel_info_free can clean up after -1.
    int ok = 1;
    dst->local_rtp = sin_dup(src->local_rtp, &ok);
    dst->local_rtcp = sin_dup(src->local_rtcp, &ok);
    dst->remote_rtp = sin_dup(src->remote_rtp, &ok);
    dst->remote_rtcp = sin_dup(src->remote_rtcp, &ok);
    if (src->fmt) {
        dst->fmt = (media_fmt *)calloc(1, sizeof(media_fmt));
        if (!dst->fmt || media_fmt_copy(dst->fmt, src->fmt) != 0)
            ok = 0;
    }
    return ok ? 0 : -1;
}

extern "C" int media_fmt_compare(const media_fmt *a, const media_fmt *b)
{
    if (!a || !b)
        return -1;
    if (a->payload_type == b->payload_type && a->payload_type != 255)
        return 0;
    if (a->name && b->name && strcmp(a->name, b->name) == 0)
        return 0;
    return -1;
}

extern "C" media_fmt *media_fmt_find(media_fmt **list, const char *name)
{
    if (!list || !name)
        return nullptr;
    for (; *list; list++)
        if ((*list)->name && strcmp((*list)->name, name) == 0)
            return *list;
    return nullptr;
}

// ---- codec map ----

extern "C" {
// Lookups by name take the first row whose text is a prefix of the one given, so a longer name has
// to stand before its own prefix. The null sdp_name ends every loop.
mg_item mg_map[] = {
    {"PCMU/8000", "ulaw", 0, 8, 0, 1, nullptr, 0},    {"GSM/8000", "gsm", 3, 33, 0, 20, nullptr, 0},
    {"G723/8000", "g723", 4, 24, 0, 30, nullptr, 0},  {"PCMA/8000", "alaw", 8, 8, 0, 1, nullptr, 0},
    {"G729/8000", "g729", 18, 10, 0, 10, nullptr, 0}, {nullptr, nullptr, 0, 0, 0, 0, nullptr, 0},
};
}

extern "C" mg_item *find_mg_item_by_sdp(const char *text)
{
    if (!text)
        return nullptr;
    // A prefix match that ignores case, so "pcmu/8000/1" finds the "PCMU/8000" row.
    for (mg_item *m = mg_map; m->sdp_name; m++)
        if (strncasecmp(text, m->sdp_name, strlen(m->sdp_name)) == 0)
            return m;
    return nullptr;
}

extern "C" mg_item *find_mg_item_by_mg(const char *name)
{
    if (!name)
        return nullptr;
    // A prefix match that respects case: "g729ab" finds "g729" and "g7231" finds "g723".
    for (mg_item *m = mg_map; m->sdp_name; m++)
        if (strncmp(name, m->mg_name, strlen(m->mg_name)) == 0)
            return m;
    return nullptr;
}

extern "C" mg_item *find_mg_item_by_pt(int pt)
{
    for (mg_item *m = mg_map; m->sdp_name; m++)
        if (m->payload_type == pt)
            return m;
    return nullptr;
}

extern "C" void mg_map_reset(void)
{
    // exact_name stays, so a row keeps the last matched gateway name until a new match replaces
    // it.
    for (mg_item *m = mg_map; m->sdp_name; m++)
        m->offered = 0;
}

extern "C" void mg_map_print(void)
{
    for (mg_item *m = mg_map; m->sdp_name; m++)
        klog("%s\t%s\t%s\t%d", m->sdp_name, m->mg_name, m->exact_name ? m->exact_name : "(null)", m->offered);
}

extern "C" int mg_map_offer(const device_info *dev, mg_offer_fn add, void *context)
{
    if (!dev)
        return 0;
    int n = dev->format_count;
    if (n < 0)
        n = 0;
    if (n > MG_MAX_FORMATS)
        n = MG_MAX_FORMATS;
    int added = 0;
    for (int i = 0; i < n; i++) {
        const media_fmt *f = dev->formats[i];
        // A missing or unnamed format ends the list, whereas an unknown or already offered one is
        // merely passed over below.
        if (!f || !f->name)
            break;
        mg_item *m = find_mg_item_by_mg(f->name);
        // When a device lists "g729a" and then "g729ab", both lead to the G729 row. The first sets
        // exact_name to "g729a" and the second is skipped, so the order of formats decides.
        if (!m || m->offered)
            continue;
        char *exact = strdup(f->name);
        if (!exact)
            return -1;
        // The old name goes only after the copy succeeded, so running out of memory leaves the row
        // as it was.
        free(m->exact_name);
        m->exact_name = exact;
        m->offered = 1;
        if (add)
            add(context, m->payload_type, m->sdp_name);
        added++;
    }
    return added;
}

// ---- built-in codec table and account preferences ----

extern "C" {
// Frames per packet times ms per frame gives the packet time: "ulaw" has 20 * 1 = 20 ms, "g729" 2
// * 10 = 20 ms and "g7231" 1 * 30 = 30 ms.
media_fmt mg_codec_table[MG_CODEC_COUNT] = {
    {(char *)"ulaw", 0, 65536, 8000, 8, 8, 20, 1},    {(char *)"alaw", 8, 65536, 8000, 8, 8, 20, 1},
    {(char *)"g7231", 4, 6554, 8000, 24, 240, 1, 30}, {(char *)"g729", 18, 8192, 8000, 10, 80, 2, 10},
    {(char *)"g729a", 18, 8192, 8000, 10, 80, 2, 10}, {(char *)"g729ab", 18, 8192, 8000, 10, 80, 2, 10},
    {(char *)"gsm", 3, 13200, 8000, 33, 160, 1, 20},
};
}

namespace {
bool token_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '!';
}

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
} // namespace

extern "C" const char *next_codec_token(const char *text, const char **rest)
{
    static char token[64];
    if (rest)
        *rest = text;
    if (!text)
        return nullptr;
    const char *p = text;
    while (blank((unsigned char)*p))
        p++;
    const char *start = p;
    while (token_char((unsigned char)*p))
        p++;
    size_t n = (size_t)(p - start);
    // An empty entry ends the list too: after "ulaw,,alaw" has given "ulaw", the next call stops
    // at the second comma and returns null.
    if (n == 0) {
        if (rest)
            *rest = p;
        return nullptr;
    }
    // The copy is cut to 63 characters, but p already stands behind the whole token, so its tail
    // is not read as another one.
    if (n > sizeof token - 1)
        n = sizeof token - 1;
    memcpy(token, start, n);
    token[n] = '\0';
    while (blank((unsigned char)*p))
        p++;
    if (*p == ',' || *p == ':')
        p++;
    if (rest)
        *rest = p;
    return token;
}

extern "C" device_info *build_mg_info(int account, const char *name)
{
    if (!name)
        name = "";
    size_t nl = strlen(name);
    auto *dev = (device_info *)calloc(1, sizeof(device_info) + nl + 1);
    if (!dev)
        return nullptr;
    dev->kind = "audio";
    // The name lives directly behind the struct in the same block. device_info_free would free
    // this inner pointer, so it must not be used on the result.
    dev->name = (char *)(dev + 1);
    memcpy(dev->name, name, nl + 1);

    char key[64];
    snprintf(key, sizeof key, "P%d_AUDIO_CODEC_PREFERENCE", account);
    const char *pref = getcfg(key);
    int n = 0;
    // Without a preference the whole table is used in its own order. A preference that names no
    // known codec gives an empty list instead.
    if (!pref) {
        for (int i = 0; i < MG_CODEC_COUNT; i++)
            dev->formats[n++] = &mg_codec_table[i];
    } else {
        const char *rest = pref;
        const char *tok;
        // Passing rest as both input and output moves through the text. Unknown names and repeats
        // are skipped, so "gsm,foo,ulaw,gsm" gives gsm and then ulaw.
        while (n < MG_CODEC_COUNT && (tok = next_codec_token(rest, &rest)) != nullptr) {
            media_fmt *row = nullptr;
            for (int i = 0; i < MG_CODEC_COUNT; i++)
                if (strcmp(mg_codec_table[i].name, tok) == 0)
                    row = &mg_codec_table[i];
            if (!row)
                continue;
            bool have = false;
            for (int i = 0; i < n; i++)
                if (strcmp(dev->formats[i]->name, tok) == 0)
                    have = true;
            if (!have)
                dev->formats[n++] = row;
        }
    }
    // n is at most 7 and the array has 16 slots, so the closing null fits.
    dev->formats[n] = nullptr;
    dev->format_count = n;
    return dev;
}
