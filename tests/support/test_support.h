// Helpers shared by the tests.
#ifndef GW_TEST_SUPPORT_H
#define GW_TEST_SUPPORT_H

#include <functional>
#include <string>

#include <gtest/gtest.h>

// A private directory tree used as $GW_ROOT for one test: every fixed path
// of the programs then lands below it. Kept short so that AF_UNIX paths fit.
class GwRoot {
public:
    GwRoot();
    ~GwRoot();
    const std::string &dir() const { return dir_; }
    // Creates dir() + rel (and its parents).
    std::string mkdir(const std::string &rel) const;
    // Writes a file below the root, creating its folders.
    std::string write(const std::string &rel, const std::string &content) const;
    std::string read(const std::string &rel) const;

private:
    std::string dir_;
    std::string old_;
    bool had_old_ = false;
};

class GwRootTest : public ::testing::Test {
protected:
    GwRoot root_;
};

// 1 when the environment has GW_REQUIRE_PEERS=1 (scripts/test.sh, CI): a
// peer program or a network namespace that is missing is then a failure.
bool gw_require_peers();

// For a case that cannot run without a peer program or a namespace: skips
// it, or fails it under GW_REQUIRE_PEERS=1, so that a green run means every
// case ran. reason may chain with <<. Returns from the calling function.
#define GW_SKIP_OR_FAIL(reason)                                                                                        \
    do {                                                                                                               \
        if (gw_require_peers()) {                                                                                      \
            GTEST_FAIL() << "required by GW_REQUIRE_PEERS=1 but missing: " << reason;                                  \
        } else {                                                                                                       \
            GTEST_SKIP() << reason;                                                                                    \
        }                                                                                                              \
    } while (0)

// The whole file as it is now; "" when it cannot be read.
std::string read_file(const std::string &path);

// Lower-case hexadecimal of n bytes.
std::string hex_of(const void *data, size_t n);

// Calls pred every step_ms (real time) until it holds or ms have passed;
// whether it held. For waiting on a peer, never in place of an event the
// test can see.
bool wait_until(const std::function<bool()> &pred, int ms, int step_ms = 10);

#endif
