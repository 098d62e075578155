// Words from ata and what the line does with them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder.h"

namespace {

// One row of the word table. Where pending_index is -1, the row still checks that the 9 planted
// before the word has survived it.
struct WordCase {
    const char *text;
    std::vector<int> events;
    int pending_index; // -1: not looked at
};

class UiWords : public ::testing::Test {
protected:
    // Each test starts from an idle line whose pending index is 9, a value no row of the word
    // table expects, so a word that writes the index can be told from one that leaves it alone.
    void SetUp() override
    {
        ASSERT_EQ(line_init(&line_, nullptr), 0);
        line_.state = LS_IDLE;
        line_.pending_index = 9;
    }
    void TearDown() override { line_destroy(&line_); }
    // Feeds one text to the line and returns the events it raised. The recorder is cleared first,
    // so events from an earlier call in the same test don't show up in the result.
    std::vector<int> process(const std::string &text)
    {
        rec_.events().clear();
        // ui_trans_process gets a writable copy because a line end in the text is turned into a
        // blank, and a string literal must not be written to. For an empty text, &copy[0] points
        // at the terminating NUL.
        std::string copy = text;
        ui_trans_process(&line_, &copy[0]);
        return rec_.events();
    }
    RecorderScope rec_;
    line line_;
};

TEST_F(UiWords, WordTable)
{
    // The index after hf and :retrieve comes from the digit behind the word: hf3 gives 3 and a
    // bare hf gives 0. The digit 5 is out of range and gives 0 as well, while the event is still
    // raised.
    const WordCase cases[] = {
        {"hd\n", {LUE_HOOK_ON}, -1},
        {"hu\n", {LUE_HOOK_OFF}, -1},
        {"hf\n", {LUE_HOOK_FLASH}, 0},
        {"hf1\n", {LUE_HOOK_FLASH}, 1},
        {"hf3\n", {LUE_HOOK_FLASH}, 3},
        {"hf4", {LUE_HOOK_FLASH}, 4},
        {"hf5\n", {LUE_HOOK_FLASH}, 0},
        {"ssack\n", {}, -1},
        {":hold\n", {LUE_HOLD}, -1},
        {":transfer\n", {LUE_TRANSFER}, -1},
        {":conf\n", {LUE_CONF}, -1},
        {":logout\n", {LUE_LOGOUT}, -1},
        {":login\n", {LUE_LOGIN}, -1},
        {":btransfer\n", {LUE_BLIND_TRANSFER}, -1},
        {":retrieve\n", {LUE_RETRIEVE}, 0},
        {":retrieve2\n", {LUE_RETRIEVE}, 2},
        {":retrieve4", {LUE_RETRIEVE}, 4},
        {"DND\n", {LUE_DND}, -1},
        {"HWF\n", {LUE_HW_FAIL}, -1},
        {"HW F\n", {LUE_HW_OK}, -1},
        {"HW\n", {LUE_HW_OK}, -1},
        {"HW", {LUE_HW_OK}, -1},
        {"mdebug on\n", {}, -1},
        {"RPID 1\n", {}, -1},
        {"PNUM 1\n", {}, -1},
        // Anything else that is not empty is input.
        {"12345\n", {LUE_INPUT}, -1},
        {"h\n", {LUE_INPUT}, -1},
        {"*\n", {LUE_INPUT}, -1},
        {"", {}, -1},
        // Words compare case and length exactly.
        {"HD\n", {LUE_INPUT}, -1},
        {":hol\n", {LUE_INPUT}, -1},
    };
    for (const WordCase &c : cases) {
        // Planted again for every row. After hf5 the index stands at 0, and the ssack row behind
        // it would fail its check for 9.
        line_.pending_index = 9;
        EXPECT_EQ(process(c.text), c.events) << c.text;
        if (c.pending_index >= 0)
            EXPECT_EQ(line_.pending_index, c.pending_index) << c.text;
        else
            EXPECT_EQ(line_.pending_index, 9) << c.text;
    }
}

TEST_F(UiWords, InputKeepsTheBlankThatReplacedTheLineEnd)
{
    EXPECT_EQ(process("12345\n"), std::vector<int>{LUE_INPUT});
    ASSERT_NE(line_.ui_input, nullptr);
    EXPECT_STREQ(line_.ui_input, "12345 ");
    // A line end in the middle doesn't split the text: both become blanks, and the whole buffer is
    // one input event.
    EXPECT_EQ(process("6\n7\n"), std::vector<int>{LUE_INPUT});
    EXPECT_STREQ(line_.ui_input, "6 7 ");
}

TEST_F(UiWords, FaxToneOnlyOnAT38Line)
{
    line_.t38 = 0;
    // Without T.38 the word is swallowed. It doesn't fall through to LUE_INPUT either.
    EXPECT_TRUE(process("ced\n").empty());
    line_.t38 = 1;
    EXPECT_EQ(process("ced\n"), std::vector<int>{LUE_T38});
}

TEST_F(UiWords, DispatchNeedsTheOption)
{
    {
        Keep<int> k(gi_dispatch, 0);
        EXPECT_TRUE(process("DISPATCH 3\n").empty());
    }
    Keep<int> k(gi_dispatch, 1);
    // The numbers 1 to 5 each have an event. Any other number, a letter or a missing number raises
    // nothing, not even input.
    const struct {
        const char *text;
        std::vector<int> events;
    } cases[] = {
        {"DISPATCH 1\n", {LUE_DISPATCHING_KEEP_HOLD}},
        {"DISPATCH 2\n", {LUE_DISPATCHING_KEEP_REJECT}},
        {"DISPATCH 3\n", {LUE_DISPATCHING_KEEP_WAIT}},
        {"DISPATCH 4\n", {LUE_DISPATCHING_DROP_ANSWER}},
        {"DISPATCH 5\n", {LUE_DISPATCHING_HOLD_ANSWER}},
        {"DISPATCH 0\n", {}},
        {"DISPATCH 6\n", {}},
        {"DISPATCH x\n", {}},
        {"DISPATCH", {}},
        {"DISPATCH\n", {}},
        {"DISPATCH -1\n", {}},
    };
    for (auto &c : cases)
        EXPECT_EQ(process(c.text), c.events) << c.text;
}

TEST_F(UiWords, CallerNameFromRpid)
{
    // The last character is dropped whatever it is, so "12" without a line end leaves "1". The
    // first two rows that expect null each follow a row that set a name, which shows that the old
    // name is cleared.
    const struct {
        const char *text;
        const char *rpid; // null: cleared
    } cases[] = {
        {"RPID 0123\n", "0123"}, {"RPID \n", nullptr}, // a blank and a line end: nothing, not ""
        {"RPID 42\n", "42"},     {"RPID", nullptr},
        {"RPID 7", nullptr}, // no line end: the last character still goes
        {"RPID 12", "1"},
    };
    for (auto &c : cases) {
        process(c.text);
        if (c.rpid) {
            ASSERT_NE(line_.rpid, nullptr) << c.text;
            EXPECT_STREQ(line_.rpid, c.rpid) << c.text;
        } else {
            EXPECT_EQ(line_.rpid, nullptr) << c.text;
        }
    }
}

TEST_F(UiWords, CallerUserFromPnum)
{
    // The words replace this global string. It is set aside and nulled, so the test frees what the
    // words stored and hands the earlier pointer back untouched.
    char *saved = gs_dial_digits;
    gs_dial_digits = nullptr;
    const struct {
        const char *text;
        const char *digits;
    } cases[] = {
        {"PNUM 5551234\n", "5551234"},
        {"PNUM\n", ""},
        {"PNUM", ""},
        {"PNUM 9\n", "9"},
    };
    for (auto &c : cases) {
        process(c.text);
        ASSERT_NE(gs_dial_digits, nullptr) << c.text;
        EXPECT_STREQ(gs_dial_digits, c.digits) << c.text;
    }
    free(gs_dial_digits);
    gs_dial_digits = saved;
}

TEST_F(UiWords, MessageAndNotifyAreNotInput)
{
    // No group behind this line: the account lookup finds nothing, and the
    // words must neither raise input nor touch the line's input text.
    EXPECT_TRUE(process("MSG 100\n200\nhello\n").empty());
    EXPECT_TRUE(process("MSG").empty());
    EXPECT_TRUE(process("NTF 100 x\n").empty());
    EXPECT_TRUE(process("NTF").empty());
    // The line is new in each test, so a null here shows that none of the four words stored input
    // text.
    EXPECT_EQ(line_.ui_input, nullptr);
}

TEST_F(UiWords, EventsGoToTheLineState)
{
    // The words drive the set in use: on the real default set, a hang-up of
    // an idle line has no row and the state stays.
    line_state_handle = &default_line_state_handle;
    line_.state = LS_IDLE;
    process("hu\n");
    EXPECT_EQ(line_.state, static_cast<uint32_t>(LS_IDLE));
}

} // namespace
