// CCP/1.0 messages and the STATE report after every taken line event.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

TEST(CcpMessages, Builders)
{
    char buf[CCP_MESSAGE_SIZE];
    // In each row the comma expression first fills buf and then yields it, and the string made
    // from it is a copy. That is why all rows can share one buffer.
    struct {
        std::string got, want;
    } cases[] = {
        {(build_ccp_message(buf, "NAME", "a: b\n"), buf), "NAME CCP/1.0\na: b\n\n"},
        {(build_state_message(buf, "IDLE", ""), buf), "STATE CCP/1.0\nphone-state: IDLE\n\n\n"},
        {(build_state_message(buf, "DIAL", "number: 100\n"), buf),
         "STATE CCP/1.0\nphone-state: DIAL\nnumber: 100\n\n\n"},
        {(build_cdr(buf, "OUT", "100", "", 0, 0), buf),
         "INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: 100\nname: \nstart: 0\nduration: 0\n\n"},
        {(build_cdr(buf, "IN", "200", "Bob", 1700000000L, 61), buf),
         "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 200\nname: Bob\nstart: 1700000000\nduration: 61\n\n"},
        {(build_register_state(buf, "LOGIN"), buf), "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want);
    // The result is the text length without the NUL, as long as the text fits.
    int n = build_state_message(buf, "IDLE", "");
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
}

TEST(CcpMessages, SizeLimitsKeepTheLeadingCharacters)
{
    char buf[CCP_MESSAGE_SIZE];
    std::string body(500, 'x');
    int n = build_state_message(buf, "CONNECTED", body.c_str());
    EXPECT_EQ(strlen(buf), 511u);
    EXPECT_EQ(std::string(buf).rfind("STATE CCP/1.0\nphone-state: CONNECTED\nxxx", 0), 0u);
    // The whole text would be 14 + 23 + 500 + 2 = 539 characters, so after a cut the result is
    // larger than what buf holds and must not be used as the number of bytes to send.
    EXPECT_GT(n, 511); // the length the whole text has

    // An INFO body is cut to 255 characters before the message is built.
    std::string name(400, 'n');
    build_cdr(buf, "IN", "1", name.c_str(), 0, 0);
    std::string s(buf);
    // 13 characters of first line, 255 of body and the closing newline make 269. The long name
    // uses up the body, so the fields after it are lost.
    EXPECT_EQ(s.size(), strlen("INFO CCP/1.0\n") + 255 + 1);
    EXPECT_EQ(s.find("start:"), std::string::npos);
}

TEST(CcpMessages, StateNames)
{
    const struct {
        uint32_t state;
        const char *name;
    } cases[] = {
        {LS_IDLE, "IDLE"},
        {LS_IDLE_IN_HELD, "UNKNOWN"},
        {LS_IDLE_ERROR, "IDLE-ERROR"},
        {LS_DIAL, "DIAL"},
        {LS_DIAL_ERROR, "DIAL-ERROR"},
        {LS_DIALING, "DIALING"},
        {LS_REMOTE_BUSY, "REMOTE-BUSY"},
        {LS_REMOTE_RINGING, "REMOTE-RINGING"},
        {LS_REMOTE_IN_PROG, "REMOTE-IN-PROG"},
        {LS_CONNECTED, "CONNECTED"},
        {LS_CALL_END, "CALL-END"},
        {LS_RINGING, "RINGING"},
        {LS_HOLDING, "HOLDING"},
        {LS_HELD, "HELD"},
        {LS_CT_DIAL, "CT-DIAL"},
        {LS_CT_WAITING, "CT-WAITING"},
        {LS_CONF_WAITING, "CONF-WAITING"},
        {LS_LOCAL_RINGING, "CT-FAILED"},
        {LS_LOCAL_CONF, "LOCAL-CONF"},
        {LS_LOGOUT, "LOGOUT"},
        {LS_REFER, "UNKNOWN"},
        {LS_RETRIEVING, "RETRIEVING"},
        {LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
        {LS_REGISTRY_FAILED, "REGISTRY-FAIL"},
        {LS_HELD_ON_DIALING, "UNKNOWN"},
        {LS_HELD_ON_REMOTE_RINGING, "UNKNOWN"},
        {LS_HW_FAIL, "UNKNOWN"},
        {27, "UNKNOWN"},
        {0xffffffffu, "UNKNOWN"},
    };
    // States without a row, and values outside the enumeration, read as "UNKNOWN". 0xffffffff is
    // there because the end row's -1 has the same bits, and the lookup must not take that row for
    // a match.
    for (auto &c : cases)
        EXPECT_STREQ(line_state_name(c.state), c.name) << c.state;
    int rows = 0;
    for (const line_state_cmd *r = line_state_cmd_array; r->state != -1; ++r)
        ++rows;
    // The 22 rows are the named cases above, so a row added to the table fails here until it gets
    // a case too.
    EXPECT_EQ(rows, 22);
}

// Stands in for a line handler: it leaves its text in ccp_body, and line_send_state, run as notify
// afterwards, puts that text into the report.
int fill_body(void *ctx)
{
    snprintf(static_cast<line *>(ctx)->ccp_body, LINE_CCP_BODY_SIZE, "number: %s\n", "100");
    return 0;
}

TEST(LineSendState, OnlyTheCcpDialectReportsAndTheBodyIsCleared)
{
    const state_proc_op ops[] = {
        {LUE_INPUT, fill_body, LS_DIALING}, {LNE_HELD, fill_body, LS_HELD_ON_DIALING}, {0, nullptr, 0}};
    const state_proc_entry entry[] = {{LS_DIAL, ops}, {LS_DIALING, ops}, {0, nullptr}};
    const state_proc_handle h = {entry, line_send_state};

    for (int dialect : {UI_DIALECT_DEFAULT, UI_DIALECT_OLD}) {
        LineHarness t;
        Keep<int> k(gi_old_ui, dialect);
        t.line_.state = LS_DIAL;
        // The event is taken and returns 0 in these dialects too; just the report is left out.
        EXPECT_EQ(state_proc_event(&h, LUE_INPUT, &t.line_.state, &t.line_), 0);
        EXPECT_TRUE(t.take().empty()) << dialect;
    }

    LineHarness t;
    Keep<int> k(gi_old_ui, UI_DIALECT_CCP);
    t.line_.state = LS_DIAL;
    EXPECT_EQ(state_proc_event(&h, LUE_INPUT, &t.line_.state, &t.line_), 0);
    // take gives the raw bytes including the NUL sent after the text, while words, used below,
    // gives the text without it.
    EXPECT_EQ(t.take(),
              std::vector<std::string>{std::string("STATE CCP/1.0\nphone-state: DIALING\nnumber: 100\n\n\n") + '\0'});
    // The body belongs to one report; if it stayed, the next state would be sent with old fields.
    EXPECT_EQ(t.line_.ccp_body[0], '\0');
    // A state without a name row.
    EXPECT_EQ(state_proc_event(&h, LNE_HELD, &t.line_.state, &t.line_), 0);
    EXPECT_EQ(t.words(), std::vector<std::string>{"STATE CCP/1.0\nphone-state: UNKNOWN\nnumber: 100\n\n\n"});
    // An event without a row sends nothing.
    EXPECT_EQ(state_proc_event(&h, LUE_HOOK_OFF, &t.line_.state, &t.line_), -1);
    EXPECT_TRUE(t.take().empty());
}

TEST(LineSendState, AFullBodyStaysWithinTheMessage)
{
    LineHarness t;
    Keep<int> k(gi_old_ui, UI_DIALECT_CCP);
    // With no NUL in the field, line_send_state has to stop reading at the field's size.
    memset(t.line_.ccp_body, 'y', sizeof t.line_.ccp_body); // no terminator at all
    line_send_state(&t.line_);
    auto w = t.take();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].size(), 512u); // 511 characters and the NUL
    // The whole field must be zeroed, not just its first byte, so nothing of the old text can show
    // up behind a shorter one.
    for (char c : t.line_.ccp_body)
        ASSERT_EQ(c, '\0');
}

} // namespace
