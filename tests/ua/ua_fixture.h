// A phone inside an app record with one group, one line and one account,
// on the fake clock; helpers to run the stack's passes.
#ifndef TESTS_UA_FIXTURE_H
#define TESTS_UA_FIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_support.h"
#include "phone_tree.h"
#include "sip_text.h"
#include "sipagent.h"
#include "test_net.h"
#include "test_support.h"

// What the line interface received, recorded by the test's line functions.
struct LineRecord {
    std::vector<std::string> words;
    std::vector<int> events;
};
extern LineRecord g_line_record;
// The phone's line table of the tests (UaFixture binds it).
extern const phone_line_ops g_test_line_ops;

// The test program's line record: its configuration as the readers gave it.
// The user agent holds it as a `line *` (see ua_fixture.cpp).
struct test_line {
    obj_header hdr;
    int id;
    int t38;
    std::string ui_peer, ui_path, mg_addr;
};

struct AccountSetup {
    std::string server = "127.0.0.1:5070";
    std::string home_domain = "127.0.0.1";
    std::string digits = "1001";
    std::string login = "1001";
    std::string password = "secret";
    std::string display;
    int expires = 300;
};

class UaFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the group, line and account. Call once per test.
    alias *make_account(const AccountSetup &acct = AccountSetup());
    // Binds the phone's SIP socket on 127.0.0.1 (ephemeral port, written
    // into the client address) and registers it; the port.
    int open_phone_socket();
    // One pass of the stack: queued events, then due stack timers and ktimers.
    void pass();
    // Advance the fake clock by ms in steps of step ms, running passes.
    void advance(int64_t ms, int64_t step = 10);

    GwRoot root_;
    app app_{};
    phone phone_{};
    group *group_ = nullptr;
    alias *alias_ = nullptr;
    contact *contact_ = nullptr;
};

// Settings back to their defaults.
void reset_settings();

#endif
