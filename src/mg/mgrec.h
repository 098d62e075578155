// Records carried by the media gateway protocol and their byte layouts, the
// codec map between SDP names, payload types and the gateway's codec names,
// and the built-in codec table with the codec preference of each account.
//
// Integers wider than one byte are little-endian on the wire; the IPv4
// address and port of an endpoint are in network order.
#ifndef SRC_MGREC_H
#define SRC_MGREC_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MG_MAX_DEVICES 16
#define MG_MAX_FORMATS 16
#define MG_NAME_LEN 32

#define MG_ENDPOINT_LEN 6
#define MEDIA_FMT_LEN 51
#define CHANNEL_INFO_LEN 33     // without a format
#define CHANNEL_INFO_FMT_LEN 84 // with one
#define DEVICE_INFO_LEN 34      // plus MEDIA_FMT_LEN per format
#define MG_INFO_LEN 35          // plus the devices

// A codec format. The name is in the gateway's vocabulary ("g729a"), or
// "t38fax", or "rfc2833".
typedef struct media_fmt {
    char *name; // owned (malloc)
    uint8_t payload_type;
    uint32_t bit_rate;
    uint32_t clock_rate;
    uint16_t bytes_per_frame;
    uint16_t samples_per_frame;
    uint16_t frames_per_packet;
    uint16_t ms_per_frame;
} media_fmt;

// T.38 parameters in a media_fmt named "t38fax": payload type = version,
// bit rate = the caller's 0 or 1, clock rate 1, bytes per frame = max buffer,
// samples per frame = max datagram, frames per packet = UDP EC (1 FEC,
// 0 redundancy), ms per frame 0.
typedef media_fmt t38_fmt;

// A gateway channel. Null endpoints are absent ones.
typedef struct channel_info {
    uint32_t channel_id;
    uint32_t kind;
    int mode;                      // one byte on the wire
    struct sockaddr_in *local_rtp; // owned, or null
    struct sockaddr_in *local_rtcp;
    struct sockaddr_in *remote_rtp;
    struct sockaddr_in *remote_rtcp;
    media_fmt *fmt; // owned, or null
} channel_info;

// One device of the gateway.
typedef struct device_info {
    const char *kind;                   // static: "audio", "video", "input" or "data"
    char *name;                         // owned
    int format_count;                   // preset to the capacity before decoding
    media_fmt *formats[MG_MAX_FORMATS]; // owned
} device_info;

// The gateway's description, its answer to the information request.
typedef struct media_gateway_info {
    char *name;                           // owned
    uint16_t extra;                       // wire bytes 33 and 34, not interpreted here
    int device_count;                     // preset to the capacity before decoding
    device_info *devices[MG_MAX_DEVICES]; // owned
} media_gateway_info;

// Encoders: bytes written or -1. Decoders: bytes used or -1; they allocate
// every sub-record they make, and after a failure the counts cover only the
// complete sub-records (free the record with the matching _free helper).
int encode_media_fmt(const media_fmt *fmt, uint8_t *out, int room);
int decode_media_fmt(const uint8_t *in, int len, media_fmt *fmt);
// Null gives six zero bytes; 0, or -1 for an address that is not IPv4.
int encode_sin(const struct sockaddr_in *sin, uint8_t *out, int room);
// Six zero bytes give null; otherwise a new IPv4 address (malloc), or null
// after a short input or when out of memory (*ok set to 0 then).
struct sockaddr_in *decode_sin(const uint8_t *in, int len, int *ok);
int encode_channel_info(const channel_info *info, uint8_t *out, int room);
int decode_channel_info(const uint8_t *in, int len, channel_info *info);
int encode_device_info(const device_info *dev, uint8_t *out, int room);
int decode_device_info(const uint8_t *in, int len, device_info *dev);
int encode_media_gateway_info(const media_gateway_info *mgi, uint8_t *out, int room);
int decode_media_gateway_info(const uint8_t *in, int len, media_gateway_info *mgi);

// Free what the record owns, not the record itself.
void media_fmt_free(media_fmt *fmt);                   // the name
void channel_info_free(channel_info *info);            // endpoints, format with its name
void device_info_free(device_info *dev);               // name, formats
void media_gateway_info_free(media_gateway_info *mgi); // name, devices

// Deep copies into dst (which owns nothing yet); 0, or -1 when out of memory
// (dst then owns what was copied so far).
int media_fmt_copy(media_fmt *dst, const media_fmt *src);
int channel_info_copy(channel_info *dst, const channel_info *src);
// 0 for the same payload type other than 255, else 0 for equal names, -1.
int media_fmt_compare(const media_fmt *a, const media_fmt *b);
// The first format of a null-terminated list whose name is exactly name.
media_fmt *media_fmt_find(media_fmt **list, const char *name);

// One row of the codec map.
typedef struct mg_item {
    const char *sdp_name; // rtpmap encoding with clock, "PCMU/8000"
    const char *mg_name;  // the gateway's codec name or its prefix, "g729"
    int payload_type;
    int bytes_per_frame;
    int frames_per_packet; // default, used without a packet time
    int ms_per_frame;
    char *exact_name; // owned: the gateway name that matched last, or null
    int offered;      // set while the row is in the list being built
} mg_item;

// The process's codec map, ended by an all-zero row.
extern mg_item mg_map[];

mg_item *find_mg_item_by_sdp(const char *text);
mg_item *find_mg_item_by_mg(const char *name);
mg_item *find_mg_item_by_pt(int pt);
void mg_map_reset(void);
void mg_map_print(void);

// One step of building a codec list: for every format of dev in order, the
// map row its name maps to, when not yet offered, takes the format's name as
// its exact name, is flagged and handed to add (payload type, SDP name). The
// caller resets the map first and picks the devices. Rows added, or -1 when
// out of memory.
typedef int (*mg_offer_fn)(void *context, int payload_type, const char *sdp_name);
int mg_map_offer(const device_info *dev, mg_offer_fn add, void *context);

// The built-in codec table, MG_CODEC_COUNT rows.
#define MG_CODEC_COUNT 7
extern media_fmt mg_codec_table[MG_CODEC_COUNT];

// A new "audio" device of the built-in formats in the account's preferred
// order, the key "P%d_AUDIO_CODEC_PREFERENCE" read through getcfg like every
// other account key (the formats point into mg_codec_table, the list ends
// with a null pointer). One allocation: release it with free(). Null when
// out of memory.
device_info *build_mg_info(int account, const char *name);

// The next token of a codec preference text, in a buffer that the next call
// overwrites; *rest is where the text goes on. Null at the end of the list.
const char *next_codec_token(const char *text, const char **rest);

#ifdef __cplusplus
}
#endif

#endif
