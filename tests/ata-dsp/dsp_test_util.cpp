/*
 * Turns descriptions of tones into input for the DTMF detector. The spans become linear samples at
 * 8000 per second, those become A-law bytes, and the bytes are packed into records laid out as the
 * detector device delivers them. Decoding goes the shorter way, passing each sample through A-law
 * and back straight into dtmf_decode. Nothing here keeps state, but the detector does, so callers
 * reset it between independent vectors.
 */
#include "dsp_test_util.h"

#include <math.h>
#include <stdio.h>

#include "dtmf_detect.h"

unsigned char linear2alaw(int pcm)
{
    static const int seg_end[8] = {0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff};
    int mask;
    pcm >>= 3;
    if (pcm >= 0) {
        mask = 0xd5;
    } else {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, so negative samples use the same segments as positive
        // ones and the lowest 16-bit value does not overflow the table.
        pcm = -pcm - 1;
    }
    int seg = 0;
    while (seg < 8 && pcm > seg_end[seg])
        seg++;
    if (seg >= 8)
        return (unsigned char)(0x7f ^ mask);
    int aval = seg << 4;
    aval |= seg < 2 ? (pcm >> 1) & 0x0f : (pcm >> seg) & 0x0f;
    return (unsigned char)(aval ^ mask);
}

std::vector<int> make_samples(const std::vector<ToneSpan> &spans)
{
    std::vector<int> out;
    // Runs on across spans, so a tone resumed after a break keeps its phase.
    long n = 0;
    for (const auto &s : spans) {
        for (int i = 0; i < s.ms * 8; i++, n++) {
            double v = 0;
            if (s.low_hz)
                v += s.amplitude * sin(2 * M_PI * s.low_hz * n / 8000.0);
            if (s.high_hz)
                v += s.amplitude * sin(2 * M_PI * s.high_hz * n / 8000.0);
            out.push_back((int)lround(v));
        }
    }
    return out;
}

std::vector<unsigned char> to_alaw(const std::vector<int> &samples)
{
    std::vector<unsigned char> out;
    out.reserve(samples.size());
    for (int s : samples)
        out.push_back(linear2alaw(s));
    return out;
}

std::vector<std::vector<unsigned char>> make_records(const std::vector<unsigned char> &alaw, int ts0)
{
    std::vector<std::vector<unsigned char>> recs;
    size_t i = 0;
    int ts = ts0;
    while (i < alaw.size()) {
        // An odd last sample has no partner and is dropped.
        size_t pairs = std::min<size_t>(DTMF_RECORD_MAX_PAIRS, (alaw.size() - i) / 2);
        if (pairs == 0)
            break;
        std::vector<unsigned char> r(6 + 2 * pairs, 0);
        r[2] = (unsigned char)pairs;
        r[4] = (unsigned char)(ts & 0xff);
        r[5] = (unsigned char)((ts >> 8) & 0xff);
        for (size_t p = 0; p < pairs; p++) {
            // The second byte of a pair is the earlier sample.
            r[6 + 2 * p + 1] = alaw[i + 2 * p];
            r[6 + 2 * p] = alaw[i + 2 * p + 1];
        }
        i += 2 * pairs;
        ts++;
        recs.push_back(r);
    }
    return recs;
}

std::string decode_all(const std::vector<int> &samples)
{
    std::string keys;
    for (int s : samples) {
        char k = dtmf_decode(alaw2linear(linear2alaw(s)));
        if (k)
            keys += k;
    }
    return keys;
}
