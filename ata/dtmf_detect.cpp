/*
 * Turns the A-law bytes of one device into key presses. dtmf_detect_init opens the device and
 * registers the reader, which passes each record on to be expanded and fed sample by sample to
 * dtmf_decode; a key that comes out goes to fxo_channel_processKey. Filters, counters and hold-off
 * live in one shared state, so samples must arrive in order and from a single stream.
 */
#include "dtmf_detect.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "appfw.h"
#include "audio.h"
#include "fxo.h"
#include "gw_paths.h"
#include "utils.h"

namespace {

// The order fixes the mask bits: entry i sets bit i, so the four low tones must come first for
// key_of_mask.
const int kFreqs[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};

// Rows are the low tones (bits 0-3), columns the high ones (bits 4-7).
const char kKeypad[4][4] = {
    {'1', '2', '3', 'A'},
    {'4', '5', '6', 'B'},
    {'7', '8', '9', 'C'},
    {'*', '0', '#', 'D'},
};

// A key stands after this many equal masks; the hold-off then ignores as
// many different ones.
const int kPreDetect = 80;
// At 8000 samples a second, 241 equal masks last about 30 ms.
const int kDetect = 241;
const int kHoldOff = 240;

struct detector {
    int64_t coef[8];
    int64_t a[8];
    int64_t b[8];
    int64_t energy[8];
    int64_t level;
    unsigned held;
    int count;
    int holdoff;
    int quiet;
    bool ready;
};
detector det;

int vpdsp1_fd = -1;

void init_coefficients()
{
    // Fixed point with 4096 as 1.0, matching the divisions by 4096 in dtmf_decode.
    for (int i = 0; i < 8; i++)
        det.coef[i] = (int64_t)(-4096.0 * cos(2.0 * M_PI * kFreqs[i] / 8000.0));
    det.ready = true;
}

int64_t abs64(int64_t v)
{
    return v < 0 ? -v : v;
}

char key_of_mask(unsigned mask)
{
    if (mask == 0)
        return 0;
    unsigned rows = mask & 0x0f, cols = (mask >> 4) & 0x0f;
    // A key needs exactly one low and one high tone. Mask 0x21 has row bit 0 and column bit 1,
    // giving '2'; a lone tone gives '?'.
    if (__builtin_popcount(rows) != 1 || __builtin_popcount(cols) != 1)
        return '?';
    return kKeypad[__builtin_ctz(rows)][__builtin_ctz(cols)];
}

int key_code(char key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key == '*')
        return FXO_KEY_STAR;
    if (key == '#')
        return FXO_KEY_POUND;
    if (key >= 'A' && key <= 'D')
        return 12 + (key - 'A');
    return -1;
}

} // namespace

int alaw2linear(unsigned char a)
{
    // Undoes the A-law bit inversion; a set top bit then means positive. 0xAA becomes 0xFF:
    // segment 7, (240 + 264) << 6 = 32256.
    a ^= 0x55;
    int t = (a & 0x0f) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

void dtmf_decode_reset(void)
{
    int quiet = det.quiet;
    memset(&det, 0, sizeof(det));
    det.quiet = quiet;
    init_coefficients();
}

void dtmf_decode_quiet(int quiet)
{
    det.quiet = quiet;
}

char dtmf_decode(int sample)
{
    if (!det.ready)
        init_coefficients();
    int64_t x = (int16_t)sample / 8;
    det.level += (abs64(x) - det.level) / 128;
    unsigned mask = 0;
    for (int i = 0; i < 8; i++) {
        int64_t a = 4014 * (x - det.a[i]) / 4096;
        int64_t t = det.coef[i] * (x + a - det.b[i]) / 4096;
        // Leaves about 2% (82/4096) of x - a[i], which is largest near this filter's own tone.
        int64_t out = (x - det.a[i]) - a;
        det.a[i] = det.b[i] + t;
        det.b[i] = x + a + t;
        det.energy[i] += (abs64(out) - det.energy[i]) / 64;
        // A tone must pass a fixed floor and also the average input level, so loud sound spread
        // over many frequencies does not count by loudness alone.
        if (det.energy[i] > 409 && det.energy[i] > det.level)
            mask |= 1u << i;
    }
    char key = key_of_mask(mask);
    if (mask == det.held) {
        // The empty mask has no character to show.
        if (det.count == kPreDetect && key != '?' && key != 0 && !det.quiet)
            fprintf(stderr, "pre_detect: %c\n", key);
        // The count stops past the decision so that a long silence cannot
        // run it over.
        if (det.count <= kDetect)
            det.count++;
        // Reached once per held mask, as the count then moves on to 242. Silence also arms the
        // hold-off but returns 0.
        if (det.count == kDetect && key != '?') {
            det.holdoff = kHoldOff;
            return key;
        }
    } else if (det.holdoff > 0) {
        // held stays during the hold-off, so short dropouts do not report the same key twice.
        det.holdoff--;
    } else {
        det.held = mask;
        det.count = 0;
    }
    return 0;
}

int dtmf_detect_record(fxo_channel *channel, const unsigned char *rec, size_t n)
{
    if (!rec || n < 6)
        return 0;
    size_t pairs = rec[2];
    if (pairs > DTMF_RECORD_MAX_PAIRS)
        pairs = DTMF_RECORD_MAX_PAIRS;
    // A short read limits the pairs too: 20 bytes hold at most 7.
    if (pairs > (n - 6) / 2)
        pairs = (n - 6) / 2;
    int timestamp = rec[4] | (rec[5] << 8);
    det.quiet = channel ? fxo_in_password_state(channel) : 0;
    int keys = 0;
    for (size_t i = 0; i < pairs; i++) {
        const unsigned char *p = rec + 6 + 2 * i;
        // The second byte of each pair is the earlier sample.
        for (int k = 1; k >= 0; k--) {
            char key = dtmf_decode(alaw2linear(p[k]));
            if (!key)
                continue;
            keys++;
            int code = key_code(key);
            if (code >= 0 && channel)
                fxo_channel_processKey(channel, code, timestamp);
        }
    }
    return keys;
}

int dtmf_detect_reader(void *context, int events, int fd)
{
    unsigned char rec[DTMF_RECORD_SIZE];
    ssize_t n = read(fd, rec, sizeof(rec));
    // Must return before the cast to size_t, which would make -1 a huge length.
    if (n < 0) {
        fprintf(stderr, "read dsp error: %m\n");
        return 0;
    }
    if (events & APPFW_EV_READ)
        dtmf_detect_record(static_cast<fxo_channel *>(context), rec, (size_t)n);
    return 0;
}

int dtmf_detect_init(fxo_channel *channel)
{
    // One detector state serves the one device: the first channel owns it.
    if (vpdsp1_fd >= 0)
        return 0;
    const char *path = gw_path(GW_PATH_VPDSP1);
    int fd = ata_dev_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "cannot open device %s: %m\n", path);
        ATA_TRACE("cannot open vpdsp1");
        return -1;
    }
    int32_t codec = VPDSP_CODEC_START;
    if (ata_dev_ioctl(fd, VPDSP_CODEC, &codec, sizeof(codec)) < 0) {
        fprintf(stderr, "cannot set codec: %m\n");
        ata_dev_close(fd);
        ATA_TRACE("cannot open vpdsp1");
        return -1;
    }
    if (register_sock(fd, APPFW_EV_READ, channel, dtmf_detect_reader) < 0) {
        ata_dev_close(fd);
        ATA_TRACE("cannot open vpdsp1");
        return -1;
    }
    // Stored only after every step succeeded, so a failed call can be repeated.
    vpdsp1_fd = fd;
    return 0;
}

void dtmf_detect_close(void)
{
    if (vpdsp1_fd < 0)
        return;
    unregister_sock(vpdsp1_fd);
    ata_dev_close(vpdsp1_fd);
    vpdsp1_fd = -1;
}
