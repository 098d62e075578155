// The software DTMF detector: A-law samples read from "/dev/vpdsp1" turned
// into keys of the line channel.
#ifndef ATA_DTMF_DETECT_H
#define ATA_DTMF_DETECT_H

#include <stddef.h>
#include <stdint.h>

struct fxo_channel;

// Sample pairs in one detector record (6 header bytes + 61 pairs = 128).
#define DTMF_RECORD_SIZE 128
#define DTMF_RECORD_MAX_PAIRS 61

// G.711 A-law expansion.
int alaw2linear(unsigned char a);
// One step of the detector (one state for the process): a key character,
// or 0.
char dtmf_decode(int sample);
// Tests: the detector's state back to its start.
void dtmf_decode_reset(void);
// While set, the detector writes no "pre_detect" line (a password is being
// keyed).
void dtmf_decode_quiet(int quiet);
// Feeds one detector record to the detector; keys go to the channel's key
// handling with the record's timestamp. The number of keys found.
int dtmf_detect_record(fxo_channel *channel, const unsigned char *record, size_t length);
// The framework reader of "/dev/vpdsp1".
int dtmf_detect_reader(void *context, int events, int fd);
// Tests: closes the detector's device so that dtmf_detect_init opens it
// again.
void dtmf_detect_close(void);
// Opens "/dev/vpdsp1" once and registers its reader (declared in audio.h).
int dtmf_detect_init(fxo_channel *channel);

#endif
