// SDP offer/answer helper.
//
// A context holds the local media a line or an account can offer or
// accept, one `sdp_media` per codec, and matches a remote offer against
// them. The context owns every media stored in it.
#ifndef OSIPPARSER2_OSIP_RFC3264_H
#define OSIPPARSER2_OSIP_RFC3264_H

#include <stddef.h>

#include "sdp_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSIP_RFC3264_AUDIO_SLOTS 100
#define OSIP_RFC3264_VIDEO_SLOTS 100
#define OSIP_RFC3264_T38_SLOTS 2
#define OSIP_RFC3264_APP_SLOTS 100

#define OSIP_RFC3264_AUDIO_FIRST 0
#define OSIP_RFC3264_VIDEO_FIRST 100
#define OSIP_RFC3264_T38_FIRST 200
#define OSIP_RFC3264_APP_FIRST 202
#define OSIP_RFC3264_SLOTS 302

typedef struct osip_rfc3264 {
  sdp_media *mline[OSIP_RFC3264_SLOTS];
} osip_rfc3264;

int osip_rfc3264_init(osip_rfc3264 **ctx);
void osip_rfc3264_free(osip_rfc3264 *ctx);
int osip_rfc3264_reset_media(osip_rfc3264 *ctx);

// Slots count within their group (audio and video 0-99, T.38 0-1); -1 takes
// the first empty slot of the group. A media already in the slot is freed.
int osip_rfc3264_add_audio_media(osip_rfc3264 *ctx, sdp_media *med, int slot);
int osip_rfc3264_add_video_media(osip_rfc3264 *ctx, sdp_media *med, int slot);
int osip_rfc3264_add_t38_media(osip_rfc3264 *ctx, sdp_media *med, int slot);
int osip_rfc3264_del_audio_media(osip_rfc3264 *ctx, int slot);
int osip_rfc3264_del_video_media(osip_rfc3264 *ctx, int slot);
int osip_rfc3264_del_t38_media(osip_rfc3264 *ctx, int slot);

// Positions count audio, then video, then T.38, then application media;
// each group ends at its first empty slot.
int osip_rfc3264_endof_media(osip_rfc3264 *ctx, int pos);
sdp_media *osip_rfc3264_get(osip_rfc3264 *ctx, int pos);

// Matches the offer's m= line at pos. The tables are caller-owned arrays of
// `audio_cap` and `video_cap` entries (room for the terminating NULL
// included); the matcher writes at most cap - 1 media, then a NULL, and
// stops when a table is full. A table may be NULL with capacity 0 when the
// caller does not want it; flags may be NULL. The media are borrowed from
// the context. Each remote payload and each local media is entered once.
int osip_rfc3264_match(osip_rfc3264 *ctx, sdp_message *remote, sdp_media **audio_tab,
                       int audio_cap, sdp_media **video_tab, int video_cap, int *t38_flag,
                       int *app_flag, int pos_media);
int osip_rfc3264_match_audio(osip_rfc3264 *ctx, sdp_message *remote, sdp_media *remote_med,
                             sdp_media **audio_tab, int audio_cap);
int osip_rfc3264_match_video(osip_rfc3264 *ctx, sdp_message *remote, sdp_media *remote_med,
                             sdp_media **video_tab, int video_cap);
int osip_rfc3264_match_t38(osip_rfc3264 *ctx, sdp_message *remote, sdp_media *remote_med,
                           int *t38_flag);
int osip_rfc3264_match_app(osip_rfc3264 *ctx, sdp_message *remote, sdp_media *remote_med,
                           int *app_flag);

sdp_media *osip_rfc3264_find_audio(osip_rfc3264 *ctx, const char *payload, const char *rtpmap);
sdp_media *osip_rfc3264_find_video(osip_rfc3264 *ctx, const char *payload, const char *rtpmap);
sdp_media *osip_rfc3264_find_t38(osip_rfc3264 *ctx);
sdp_media *osip_rfc3264_find_app(osip_rfc3264 *ctx);

// 1 when both a and b contain pattern, else 0.
int str_n_cmp(const char *a, const char *b, const char *pattern);

// Writes the answer skeleton for the offer into buf (length bytes).
int osip_rfc3264_prepare_answer(osip_rfc3264 *ctx, sdp_message *remote, char *buf, size_t length);
// Adds one local codec to the answer's m= line at pos.
int osip_rfc3264_complete_answer(osip_rfc3264 *ctx, sdp_message *remote, sdp_message *local,
                                 sdp_media *med, int pos_media);

// Dumps the context on standard output.
int __osip_rfc3264_print_codecs(osip_rfc3264 *ctx);

int osip_rfc3264_remove(osip_rfc3264 *ctx);
int osip_rfc3264_accept_codec(osip_rfc3264 *ctx);

#ifdef __cplusplus
}
#endif

#endif
