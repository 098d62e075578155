// A phone with one line whose gateway is mgsim, and one call on that line
// with its session and channel open.
#ifndef TESTS_MEDIA_FIXTURE_H
#define TESTS_MEDIA_FIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgsim.h"
#include "sipagent.h"
#include "call.h"
#include "line.h"
#include "test_support.h"

class MediaTest : public GwRootTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the gateway with these formats, connects the line's client,
    // builds the codec list and opens the call's media.
    void start(const std::vector<std::string> &formats);
    // A parsed SDP; the test owns it (or hands it to the call).
    static sdp_message *parse(const std::string &text);
    // The SDP as text with the o= times replaced by "T".
    static std::string text(sdp_message *sdp);
    // Gateway records after the given count; the ones containing what.
    std::vector<std::string> records_with(const std::string &what);
    size_t mark() { return sim_.records().size(); }
    std::vector<std::string> since(size_t from);

    mgsim::Sim sim_;
    std::string path_;
    app app_{};
    phone ph_{};
    line *l_ = nullptr;
    call c_{};
    int saved_[6] = {};
};

// "m=..." lines and attributes behind a fixed session part from 192.0.2.1.
std::string offer(const std::string &media, const std::string &session_c = "c=IN IP4 192.0.2.1\r\n");

#endif
