// Sample vectors for the detector tests: A-law encoding and tone pairs.
#ifndef DSP_TEST_UTIL_H
#define DSP_TEST_UTIL_H

#include <string>
#include <vector>

#include "test_support.h" // hex_of

// G.711 A-law compression of a 16-bit sample.
unsigned char linear2alaw(int pcm);

// 8000 samples per second.
struct ToneSpan {
    int low_hz;   // 0: none
    int high_hz;  // 0: none
    int amplitude; // of each of the two tones
    int ms;
};
std::vector<int> make_samples(const std::vector<ToneSpan> &spans);
std::vector<unsigned char> to_alaw(const std::vector<int> &samples);

// Detector records of up to 61 pairs, the second byte of a pair first in
// time; timestamps from ts0, +1 per record.
std::vector<std::vector<unsigned char>> make_records(const std::vector<unsigned char> &alaw, int ts0 = 0);

// The keys dtmf_decode reports for the samples (after A-law and back).
std::string decode_all(const std::vector<int> &samples);

#endif
