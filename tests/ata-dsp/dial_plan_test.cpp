// Dial plans: rewriting, completeness while keys are typed, the plans of a
// line from the store and the digit map file.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ata_test_util.h"
#include "dial_plan.h"
#include "syscfg.h"
#include "test_support.h"

namespace {

// One row of the rewriting table. The result is 0 when a rule was applied or the number was kept,
// -1 when no rule took the number, and 2 for a star command. A non-empty full_rule is used in
// place of plan.
struct RewriteCase {
    const char *plan;
    const char *full_rule;
    const char *in;
    int result;
    const char *out;
};

TEST(DialPlanMatching, RewriteTable)
{
    // The rule itself is 121 characters long, short enough to be read as a rule, but 120 nines
    // before ten digits make 130, more than a 128-byte buffer holds. The string must outlive the
    // table, which keeps only its c_str() pointer.
    const std::string long_add = "+" + std::string(120, '9');
    const RewriteCase cases[] = {
        // action forms
        {"+86|", "", "123", 0, "86123"},
        {"-0+86|", "", "0123", 0, "86123"},
        {"0+86|", "", "0123", 0, "860123"},
        {"0|", "", "0123", 0, "0123"},
        {"1x:-1+2", "", "15", 0, "25"},
        {"|", "", "123", 0, "123"},
        // a failed condition tries the next rule; the empty last rule keeps
        {"-0|+1|", "", "123", 0, "1123"},
        {"-0|", "", "123", 0, "123"},
        {"-0", "", "123", -1, "123"},
        {"5|6", "", "123", -1, "123"},
        // patterns
        {"12xx:-12|1xxx:|", "", "1234", 0, "34"},
        {"12xx:-12|1xxx:|", "", "1567", 0, "1567"},
        {"12xx:-12", "", "12345", -1, "12345"},
        {"9x.:-9|", "", "912345", 0, "12345"},
        {"1xT:-1", "", "12", 0, "2"},
        {"[2-5]xx:+0", "", "345", 0, "0345"},
        {"[2-5]xx:+0", "", "645", -1, "645"},
        {"[5-2]x:+9", "", "31", 0, "931"},
        {"[5-2]x:+9", "", "51", 0, "951"},
        {"[5-2]x:+9", "", "21", -1, "21"},
        {"[135]x:+9", "", "31", 0, "931"},
        {"[135]x:+9", "", "21", -1, "21"},
        {"[1-3:+9", "", "21", -1, "21"},
        {"800:-800|", "", "800123", 0, "123"},
        {"8001:-8001", "", "800", -1, "800"},
        // a literal pattern is a beginning of the number, '.' included
        {"9.:-9", "", "912", -1, "912"},
        // an action starting with x empties a number it does not fit
        {"xxxx", "", "123", 0, ""},
        {"xxxx", "", "xxxx5", 0, "xxxx5"},
        // star commands
        {"*xx:star_cmd|0xxxxxxxxx:|", "", "*01", 2, "*01"},
        {"*xx:STAR_CMD|", "", "*99", 2, "*99"},
        {"*xx:star_cmd|0xxxxxxxxx:|", "", "0123456789", 0, "0123456789"},
        // the remembered full rule replaces the plan
        {"1xxx:|", "12xx:-12", "1234", 0, "34"},
        {"1xxx:|", "12xx:-12", "1567", -1, "1567"},
        {"", "", "123", -1, "123"},
        // a result beyond the key buffer leaves the number unchanged
        {long_add.c_str(), "", "0123456789", 0, "0123456789"},
    };
    for (const auto &c : cases) {
        // The number is rewritten in place, so each row starts from a fresh copy in a writable
        // buffer.
        char number[128];
        strcpy(number, c.in);
        int r = dial_plan_matching(number, sizeof(number), c.plan, c.full_rule);
        EXPECT_EQ(r, c.result) << c.plan << " / " << c.full_rule << " / " << c.in;
        EXPECT_STREQ(number, c.out) << c.plan << " / " << c.full_rule << " / " << c.in;
    }
}

TEST(DialPlanMatching, FailedConditionLogsCheckPoint)
{
    LogCapture log;
    char number[128] = "123";
    // "-0" fails because 123 does not begin with 0, so "+9" is tried next and gives 9123. Just the
    // failed rule logs a check point, hence the count of one below.
    EXPECT_EQ(dial_plan_matching(number, sizeof(number), "-0|+9|", ""), 0);
    EXPECT_STREQ(number, "9123");
    EXPECT_EQ(log.count("CHECK POINT"), 1);
    EXPECT_EQ(log.count("dial plan: -0|+9| input: 123"), 1);
}

TEST(DialPlanMatching, BoundedByTheCallersBuffer)
{
    // A buffer smaller than the key buffer bounds the result too.
    char number[8] = "12345";
    // 999 before 12345 makes 8 characters, and the terminating zero needs a ninth byte that the
    // buffer lacks. The call still returns 0 and leaves the number as it was.
    EXPECT_EQ(dial_plan_matching(number, sizeof(number), "+999|", ""), 0);
    EXPECT_STREQ(number, "12345");
    // 99 before 12345 needs 7 characters and the zero, which 9 bytes hold.
    char fits[9] = "12345";
    EXPECT_EQ(dial_plan_matching(fits, sizeof(fits), "+99|", ""), 0);
    EXPECT_STREQ(fits, "9912345");
}

TEST(DialPlanMatching, OverlongRuleIsIgnoredNotCut)
{
    // Cut at 127 characters this rule would strip "1" only.
    std::string rule = "-1" + std::string(130, '2') + "|+5|";
    char number[128] = "123";
    // The first rule is 132 characters long. Skipping it does not end the search: "+5" still
    // applies, giving 5123.
    EXPECT_EQ(dial_plan_matching(number, sizeof(number), rule.c_str(), ""), 0);
    EXPECT_STREQ(number, "5123");
}

// What match_dial_plan carries from one key to the next. Its caller owns these buffers and must
// start every new number with all of them empty, since the choice made at an early key affects the
// answer at a later one.
struct Marks {
    char candidate[128] = "";
    char matched[128] = "";
    char full[128] = "";
    int exact = 0;
};

struct CompleteCase {
    const char *plan;
    const char *keys;
    const char *results; // one digit per key typed
    const char *full;    // full rule afterwards
    // The flag stays set once raised. In the row "12|1xx:|", the keys 12 equal the first rule and
    // set it; the third key then completes 1xx and returns 1, yet the full rule stays empty.
    int exact;
};

TEST(DialPlanComplete, KeyByKeyTable)
{
    const CompleteCase cases[] = {
        {"*xx:star_cmd|0xxxxxxxxx:|", "*01", "001", "*xx:star_cmd", 0},
        {"*xx:star_cmd|0xxxxxxxxx:|", "0123456789", "0000000001", "0xxxxxxxxx:", 0},
        {"12xx:-12|1xxx:|", "1234", "0001", "12xx:-12", 0},
        {"12xx:-12|1xxx:|", "1534", "0001", "1xxx:", 0},
        {"[2-5]xx:|", "345", "001", "[2-5]xx:", 0},
        {"[2-5]xx:|", "645", "000", "", 0},
        {"9x.:-9|", "9123", "0222", "9x.:-9", 0},
        {"1xxT|", "123", "002", "1xxT", 0},
        {"1xx.T:|", "1234", "0022", "1xx.T:", 0},
        // a literal rule equal to the keys sets the exact flag only
        {"9.|", "9.", "00", "", 1},
        {"12|1xx:|", "123", "001", "", 1},
        // the text after the last '|' is a rule too when it has a wildcard
        {"7x:|5xx", "512", "001", "5xx", 0},
        {"7x:|512", "512", "000", "", 0},
        // keys beyond the rule
        {"1x:|", "123", "010", "1x:", 0},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that no candidate, full rule or exact flag leaks into the
        // next row.
        Marks m;
        std::string results, keys;
        for (const char *k = c.keys; *k; k++) {
            keys += *k;
            // Each call gets the whole number typed so far, not just the new key. Returns are 0
            // for not complete, 1 for a complete pattern of fixed length and 2 for one that is
            // complete but may take more keys, as with "9x.": 9123 gives 0222.
            int r = match_dial_plan(c.plan, keys.c_str(), m.candidate, m.matched, m.full, &m.exact);
            results += (char)('0' + r);
        }
        EXPECT_EQ(results, c.results) << c.plan << " / " << c.keys;
        // A key too many does not clear the remembered rule: "1x:|" with 123 returns 0, 1, 0 and
        // still ends with "1x:".
        EXPECT_STREQ(m.full, c.full) << c.plan << " / " << c.keys;
        EXPECT_EQ(m.exact, c.exact) << c.plan << " / " << c.keys;
    }
}

TEST(DialPlanComplete, CandidateCarriesOverBetweenKeys)
{
    Marks m;
    // A pattern becomes the candidate when the keys equal its part before the wildcards. The key 1
    // does so for 1xxx but not yet for 12xx, whose fixed part is 12.
    EXPECT_EQ(match_dial_plan("12xx:-12|1xxx:|", "1", m.candidate, m.matched, m.full, &m.exact), 0);
    EXPECT_STREQ(m.candidate, "1xxx");
    EXPECT_EQ(match_dial_plan("12xx:-12|1xxx:|", "12", m.candidate, m.matched, m.full, &m.exact), 0);
    EXPECT_STREQ(m.candidate, "12xx");
    // 1xxx completes at 4 keys too, but 12xx is the candidate now.
    EXPECT_EQ(match_dial_plan("12xx:-12|1xxx:|", "1234", m.candidate, m.matched, m.full, &m.exact), 1);
    EXPECT_STREQ(m.candidate, "");
    EXPECT_STREQ(m.matched, "");
    EXPECT_STREQ(m.full, "12xx:-12");
}

TEST(DialPlanComplete, PatternTests)
{
    // prefix is 1 when the digits end just where the wildcards begin: for "12xx", 1 gives 0 and 12
    // gives 1. complete uses the same 0, 1 and 2 as the key-by-key results; "9x.5" gives 0 because
    // the '.' is not at the end, and "*xx" gives 0 for *012 because a key is left over.
    struct {
        const char *pattern, *digits;
        int prefix, complete;
    } cases[] = {
        {"[2-5]xx", "3", 1, 0},     {"[2-5]xx", "34", 0, 0},   {"[2-5]xx", "345", 0, 1},
        {"[5-2]xx", "3", 1, 0},     {"[135]x", "3", 0, 0},     {"[1-3x", "2", 0, 0},
        {"12xx", "1", 0, 0},        {"12xx", "12", 1, 0},      {"9x.", "9", 1, 0},
        {"9x.", "91", 0, 2},        {"9x.T", "91", 0, 2},      {"9x.5", "91", 0, 0},
        {"*xx", "*01", 0, 1},       {"*xx", "*012", 0, 0},     {"x", "", 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(matched_prefix(c.pattern, c.digits), c.prefix) << c.pattern << " / " << c.digits;
        EXPECT_EQ(rule_complete(c.pattern, c.digits), c.complete) << c.pattern << " / " << c.digits;
    }
    char out[16] = "";
    // An open-ended pattern returns 2 and copies all the digits it covers, here the full 12345.
    // The two calls after it check the return value alone, so the buffer is not cleared between
    // them.
    EXPECT_EQ(get_matching_prefix("12x.", "12345", out, sizeof(out)), 2);
    EXPECT_STREQ(out, "12345");
    EXPECT_EQ(get_matching_prefix("[1-3]5", "256", out, sizeof(out)), 1);
    EXPECT_EQ(get_matching_prefix("1x", "123", out, sizeof(out)), 0);
}

// Plans of a line from the store, and the digit map file.
class DialPlanStoreTest : public GwRootTest {
protected:
    void SetUp() override
    {
        appfw_reset();
        root_.mkdir("/etc/syscfg");
        syscfg_forget();
        g_events.clear();
        ch_ = bare_channel(0);
        // The map is held outside the fixture, so it is reloaded here under this test's own root;
        // tests below begin by expecting that none is loaded.
        load_digit_map(); // no file: no map
    }
    void TearDown() override
    {
        free_bare_channel(ch_);
        appfw_reset();
    }
    // Builds the plan anew from the store at each call, so a setting changed between two calls
    // shows in the second.
    std::string voip(int line)
    {
        char b[DIAL_PLAN_SIZE];
        get_voip_dial_plan(line, b, sizeof(b));
        return b;
    }
    std::string pstn(int line)
    {
        char b[DIAL_PLAN_SIZE];
        get_pstn_dial_plan(line, b, sizeof(b));
        return b;
    }
    // Types the keys one by one, as a caller would, and returns the result of the last key only.
    // The full rule and exact flag stay in the channel afterwards, so a test that calls this twice
    // clears them itself when the first run would affect the second.
    int keys(const char *k, int sip_side)
    {
        int r = 0;
        std::string typed;
        for (; *k; k++) {
            typed += *k;
            r = match_dial_rule(ch_, typed.c_str(), sip_side);
        }
        return r;
    }
    fxo_channel *ch_ = nullptr;
};

TEST_F(DialPlanStoreTest, SipSidePlanAndStarCommand)
{
    EXPECT_EQ(voip(0), "*xx:star_cmd|");
    setsyscfg("L1_V_DIGIT_MAP", "0xxxxxxxxx:|");
    EXPECT_EQ(voip(0), "*xx:star_cmd|0xxxxxxxxx:|");
    EXPECT_EQ(voip(1), "*xx:star_cmd|");
    EXPECT_EQ(keys("*01", 1), 1);
    EXPECT_STREQ(ch_->full_rule, "*xx:star_cmd");
    char number[128] = "*01";
    // The rule remembered while typing is handed on as the full rule, which is how a completed
    // star command is recognised without searching the plan again.
    EXPECT_EQ(dial_plan_matching(number, sizeof(number), voip(0).c_str(), ch_->full_rule), DIAL_PLAN_STAR_CMD);
    // A part longer than 255 characters keeps the whole rules that fit.
    std::string rules;
    // The loop stops at 36 rules of 7 characters, 252 in all. The 15 characters of the next rule
    // bring it to 267, and a plain cut at 255 would leave the stray text "075" at the end.
    while (rules.size() < 250)
        rules += "5xx:-5|";
    std::string kept = rules;
    rules += "0755xxxx:-0755|";
    setsyscfg("L1_V_DIGIT_MAP", rules.c_str());
    EXPECT_EQ(voip(0), "*xx:star_cmd|" + kept);
    // Without any '|' in the first 255 characters there is no whole rule to keep, so the setting
    // adds nothing.
    setsyscfg("L1_V_DIGIT_MAP", std::string(300, '5').c_str());
    EXPECT_EQ(voip(0), "*xx:star_cmd|");
}

// One row of the default plan table: the settings to store, the line counted from 0, and the plan
// expected from them.
struct DefaultCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> settings;
    int line;
    const char *plan;
};

TEST_F(DialPlanStoreTest, DefaultPlanTable)
{
    const DefaultCase cases[] = {
        {"not H323", {{"ENDPOINT_TYPE", "SIP"}, {"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", "800"}}, 0,
         ""},
        {"single", {{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", "800"}}, 0,
         "800:-800|"},
        {"single with prefix",
         {{"ENDPOINT_TYPE", "H323"},
          {"H323_CONFIG_MODE", "SINGLE_MODE"},
          {"H323_PHONE_NUM", "800"},
          {"H323_GW_PREFIX", "77"}},
         0,
         "800:-800|77:-77|"},
        {"line",
         {{"ENDPOINT_TYPE", "H323"},
          {"H323_CONFIG_MODE", "LINE_MODE"},
          {"H323_LINE2_NUMBER", "22"},
          {"H323_LINE2_GW_PREFIX", "9"},
          {"H323_LINE1_NUMBER", "11"}},
         1,
         "22:-22|9:-9|"},
        {"groups",
         {{"ENDPOINT_TYPE", "H323"},
          {"H323_L1_IN_G2", "1"},
          {"H323_L1_IN_G5", "1"},
          {"H323_L1_IN_G3", "0"},
          {"H323_GROUP2_NUMBER", "200"},
          {"H323_GROUP3_NUMBER", "300"},
          {"H323_GROUP5_GW_PREFIX", "55"}},
         0,
         "200:-200|55:-55|"},
        {"rules that do not fit whole are left out",
         {{"ENDPOINT_TYPE", "H323"},
          {"H323_CONFIG_MODE", "SINGLE_MODE"},
          {"H323_PHONE_NUM", "1234567890123456789012345678901234567890123456789012345678"},
          {"H323_GW_PREFIX", "12345"}},
         0,
         "1234567890123456789012345678901234567890123456789012345678:-"
         "1234567890123456789012345678901234567890123456789012345678|"},
    };
    for (const auto &c : cases) {
        // Clears the previous row's settings, which could otherwise add rules to this one.
        syscfg_reset();
        for (auto &s : c.settings)
            setsyscfg(s.first, s.second);
        char b[DIAL_PLAN_DEFAULT_MAX + 1];
        get_default_dial_plan(c.line, b, sizeof(b));
        EXPECT_STREQ(b, c.plan) << c.name;
    }
}

TEST_F(DialPlanStoreTest, GsmSidePlanJoinsPartsAndStripsTheH323Number)
{
    setsyscfg("ENDPOINT_TYPE", "H323");
    setsyscfg("H323_CONFIG_MODE", "SINGLE_MODE");
    setsyscfg("H323_PHONE_NUM", "800");
    EXPECT_EQ(pstn(0), "800:-800|");
    // A configured part without a closing '|' gets one before the default rules are added; the
    // next setting already has it and must not get a second.
    setsyscfg("L1_P_DIGIT_MAP", "0xxx:");
    EXPECT_EQ(pstn(0), "0xxx:|800:-800|");
    setsyscfg("L1_P_DIGIT_MAP", "0xxx:|");
    EXPECT_EQ(pstn(0), "0xxx:|800:-800|");
    char number[128] = "800555";
    // 800555 does not fit 0xxx, so the default rule is reached and strips 800, leaving 555.
    EXPECT_EQ(dial_plan_matching(number, sizeof(number), pstn(0).c_str(), ""), 0);
    EXPECT_STREQ(number, "555");
    // Completeness on the GSM side: the literal default rule only marks the
    // keys as exact; the wildcard rule completes.
    EXPECT_EQ(keys("800", 0), 0);
    EXPECT_EQ(ch_->exact, 1);
    // The flag does not clear itself, and while it is set a completed rule is not remembered,
    // which would break the full_rule check below.
    ch_->exact = 0;
    EXPECT_EQ(keys("0123", 0), 1);
    EXPECT_STREQ(ch_->full_rule, "0xxx:");
    // The SIP side does not use the GSM-side plan.
    ch_->full_rule[0] = '\0';
    EXPECT_EQ(keys("0123", 1), 0);
    // The default rules exist for H323 endpoints only, so just the configured part remains.
    setsyscfg("ENDPOINT_TYPE", "SIP");
    EXPECT_EQ(pstn(0), "0xxx:|");
}

struct MapCase {
    const char *file;
    const char *map;
};

TEST_F(DialPlanStoreTest, MapFileConversionTable)
{
    // A line "prefix,count" becomes the prefix, led by one 0, and count wildcards: 139,8 gives
    // 0139 and eight x, while 0755 gets no second 0. The count may be hexadecimal, so 0x3 is
    // three, and a negative one gives no wildcards. Spaces are dropped, a missing last newline is
    // accepted, and a line that is already a rule is kept as it stands.
    const MapCase cases[] = {
        {"139,8\n", "0139xxxxxxxx:|"},
        {"0755 , 4", "0755xxxx:|"},
        {"139,8\n0755 , 4\n", "0139xxxxxxxx:|0755xxxx:|"},
        {"  21,0x3\n", "021xxx:|"},
        {"9xx:-9|\n13,1", "9xx:-9|013x:|"},
        {"5,-3\n", "05:|"},
    };
    for (const auto &c : cases) {
        root_.write("/tmp/digit_map", c.file);
        // The mode is set explicitly because the loader refuses a file with mode 0666, and the
        // mode at creation depends on the umask.
        chmod((root_.dir() + "/tmp/digit_map").c_str(), 0644);
        EXPECT_EQ(load_digit_map(), 0) << c.file;
        EXPECT_STREQ(digit_map_text(), c.map) << c.file;
    }
}

TEST_F(DialPlanStoreTest, MapIsUsedOnlyWhenLoadedAndEnabled)
{
    setsyscfg("USE_LOADED_DIGIT_MAP", "1");
    // The setting alone is not enough: no map has been loaded yet.
    EXPECT_EQ(use_load_digit_map(), 0);
    root_.write("/tmp/digit_map", "139,8\n");
    chmod((root_.dir() + "/tmp/digit_map").c_str(), 0644);
    ASSERT_EQ(load_digit_map(), 0);
    EXPECT_EQ(use_load_digit_map(), 1);
    char b[DIAL_PLAN_SIZE];
    get_digit_map(b, sizeof(b), "*xx:star_cmd|");
    EXPECT_STREQ(b, "0139xxxxxxxx:|*xx:star_cmd|");
    // Completeness takes the plan first, then the map.
    EXPECT_EQ(keys("013912345678", 1), 1);
    EXPECT_STREQ(ch_->full_rule, "0139xxxxxxxx:");
    setsyscfg("USE_LOADED_DIGIT_MAP", "0");
    EXPECT_EQ(use_load_digit_map(), 0);
    // Drops the rule remembered from the first run, so the result below comes from the star rule
    // alone.
    ch_->full_rule[0] = '\0';
    EXPECT_EQ(keys("013912345678", 1), 0);
}

TEST_F(DialPlanStoreTest, CombinedPlansKeepWholeRules)
{
    setsyscfg("USE_LOADED_DIGIT_MAP", "1");
    root_.write("/tmp/digit_map", "1,8140\n");
    chmod((root_.dir() + "/tmp/digit_map").c_str(), 0644);
    ASSERT_EQ(load_digit_map(), 0);
    // The map is 2 + 8140 + 2 = 8144 characters. The star rule's 13 bring it to 8157, which still
    // fits; the second rule's 42 would make 8199 and it is left out whole.
    std::string map = "01" + std::string(8140, 'x') + ":|";
    EXPECT_EQ(digit_map_text(), map);
    std::string second = std::string(40, '9') + ":|";
    char b[DIAL_PLAN_SIZE];
    get_digit_map(b, sizeof(b), ("*xx:star_cmd|" + second).c_str());
    EXPECT_EQ(std::string(b), map + "*xx:star_cmd|");
    // A count beyond the map leaves that line out.
    root_.write("/tmp/digit_map", "1,9000\n139,8\n");
    ASSERT_EQ(load_digit_map(), 0);
    EXPECT_STREQ(digit_map_text(), "0139xxxxxxxx:|");
}

TEST_F(DialPlanStoreTest, UnsafeOrEmptyMapFilesAreNotLoaded)
{
    // Enabled from the start, so that a 0 from use_load_digit_map below can only mean that no map
    // is loaded.
    setsyscfg("USE_LOADED_DIGIT_MAP", "1");
    std::string path = root_.dir() + "/tmp/digit_map";
    {
        LogCapture log;
        root_.write("/tmp/digit_map", "");
        chmod(path.c_str(), 0644);
        EXPECT_EQ(load_digit_map(), -1);
        EXPECT_EQ(log.count("No digit map loaded!"), 1);
        EXPECT_EQ(use_load_digit_map(), 0);
    }
    root_.write("/tmp/digit_map", "139,8\n");
    // The content is valid this time, so the refusal comes from the mode, which lets group and
    // others write.
    chmod(path.c_str(), 0666);
    EXPECT_EQ(load_digit_map(), -1);
    EXPECT_EQ(use_load_digit_map(), 0);

    // symlink() fails when the name exists, so the earlier file has to go first. The target has
    // good content and mode 0644, which leaves the link itself as the reason for the refusal.
    unlink(path.c_str());
    root_.write("/tmp/real_map", "139,8\n");
    chmod((root_.dir() + "/tmp/real_map").c_str(), 0644);
    ASSERT_EQ(symlink((root_.dir() + "/tmp/real_map").c_str(), path.c_str()), 0);
    EXPECT_EQ(load_digit_map(), -1);
    EXPECT_STREQ(digit_map_text(), "");

    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(load_digit_map(), -1);
    // unlink() does not remove a directory, hence rmdir().
    rmdir(path.c_str());
}

TEST_F(DialPlanStoreTest, LongMapFileKeepsWholeLinesOnly)
{
    // Past 4095 bytes the cut last line is left out rather than read as a
    // shorter prefix.
    std::string text;
    while (text.size() < 4090)
        text += "9xx:|\n";
    // The loop ends at 4092 bytes and this cuts the text to 4090. With the newline added, "139,8"
    // starts at byte 4092, so a read of 4095 bytes ends after "139,", with the count missing.
    text.resize(4090);
    text += "\n139,8\n";
    root_.write("/tmp/digit_map", text);
    chmod((root_.dir() + "/tmp/digit_map").c_str(), 0644);
    ASSERT_EQ(load_digit_map(), 0);
    std::string map = digit_map_text();
    // The three searches cover the prefix taken whole and cut to 13 or 1.
    EXPECT_EQ(map.find("0139"), std::string::npos);
    EXPECT_EQ(map.find("013x"), std::string::npos);
    EXPECT_EQ(map.find("01:"), std::string::npos);
}

} // namespace
