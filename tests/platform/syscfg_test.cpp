/*
 * Tests a key/value store kept in files under the test root from two sides: calls in this process
 * and a separate process that runs the command-line tool. Most tests write on one side and read on
 * the other, which covers both the file format and the refresh of what a process has already read.
 * The fixture makes this process forget its values before and after a test, so that one test's
 * root doesn't show through in the next. The values come in three layers, with running ones in
 * front of saved ones and those in front of the factory ones.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syscfg.h"
#include "test_support.h"

namespace {

// status is the tool's exit code, or -1 if a signal ended it. out holds standard output; standard
// error is not redirected.
struct ToolResult {
    int status = -1;
    std::string out;
};

// Runs the syscfg tool without a shell, so values pass through unquoted.
ToolResult tool(const std::vector<std::string> &args)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("syscfg"));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(SYSCFG_TOOL, argv.data());
        // Reached when execv fails. 127 differs from the codes 0, 1 and 2 that the tests expect of
        // the tool, and _exit keeps the child from running the test process's exit handlers.
        _exit(127);
    }
    // The parent's copy of the write end has to go before the loop, or read would wait for ever
    // instead of reporting the end of the output.
    close(p[1]);
    ToolResult r;
    char buf[4096];
    ssize_t n;
    // Drains the pipe before waitpid: a tool blocked on a full pipe would not exit, and the parent
    // would wait for it in vain.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        r.out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Turns a null result into a visible marker, so a missing key differs from an empty value and no
// std::string is built from a null pointer.
std::string get(const char *key)
{
    const char *v = getsyscfg(key);
    return v ? v : "<absent>";
}

class Syscfg : public GwRootTest {
protected:
    void SetUp() override { syscfg_forget(); }
    void TearDown() override { syscfg_forget(); }
    std::string live() const { return root_.read("/etc/syscfg/live"); }
};

TEST_F(Syscfg, AbsentEmptyAndUnusualKeyNames)
{
    EXPECT_EQ(getsyscfg("NOPE"), nullptr);
    // Each key is stored with its own name as the value, so a mix-up between two keys shows in the
    // comparison.
    const char *keys[] = {"PLAIN", "@IP", "MAC0%-", "P1-X", "L%d_FW", "a.b/c d"};
    for (const char *k : keys) {
        ASSERT_EQ(setsyscfg(k, k), 0) << k;
    }
    ASSERT_EQ(setsyscfg("EMPTY", ""), 0);
    for (const char *k : keys)
        EXPECT_EQ(get(k), k);
    ASSERT_NE(getsyscfg("EMPTY"), nullptr);
    EXPECT_STREQ(getsyscfg("EMPTY"), "");

    // The same seen by another process.
    EXPECT_EQ(tool({"get", "MAC0%-"}).out, "MAC0%-\n");
    ToolResult empty = tool({"get", "EMPTY"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "\n");
    // Status 1 tells a missing key from an empty value, which gives status 0 and a bare line end.
    EXPECT_EQ(tool({"get", "NOPE"}).status, 1);

    ASSERT_EQ(unsetsyscfg("@IP"), 0);
    EXPECT_EQ(getsyscfg("@IP"), nullptr);
    EXPECT_EQ(unsetsyscfg("@IP"), 0); // already absent
    // Setting a null value removes the key, just as unsetsyscfg does.
    EXPECT_EQ(setsyscfg("PLAIN", nullptr), 0);
    EXPECT_EQ(getsyscfg("PLAIN"), nullptr);
}

TEST_F(Syscfg, InvalidKeysAreRefusedAndChangeNothing)
{
    ASSERT_EQ(setsyscfg("A", "1"), 0);
    std::string before = live();
    // A line of the file is KEY=value. An equals sign or a line break in the key would move the
    // place where it is split, and a leading # would make the line a comment.
    const char *bad[] = {"", "A=B", "=A", "A\nB", "A\rB", "\x01", "A\x7f", "#A"};
    for (const char *k : bad) {
        EXPECT_EQ(setsyscfg(k, "x"), -1) << k;
        EXPECT_EQ(unsetsyscfg(k), -1) << k;
        EXPECT_EQ(getsyscfg(k), nullptr) << k;
        EXPECT_EQ(syscfg_key_valid(k), 0) << k;
    }
    EXPECT_EQ(setsyscfg(nullptr, "x"), -1);
    EXPECT_EQ(getsyscfg(nullptr), nullptr);
    EXPECT_EQ(live(), before);
    // The tool answers a refused key with 2, the status it also gives for wrong usage.
    EXPECT_EQ(tool({"set", "A=B", "x"}).status, 2);
}

TEST_F(Syscfg, ValuesWithControlBytesCannotAddKeys)
{
    struct Case {
        const char *value;
    } cases[] = {
        {"x\nINJECTED=1"}, {"\nINJECTED=1\n"}, {"x\r\nINJECTED=1"}, {"back\\slash"}, {"a\\nb"},
        {"trailing\\"},    {"\\x41"},          {"tab\there"},       {"del\x7f"},      {"bell\a"},
        {"a=b=c"},         {"#not a comment"}, {"\xc3\xa9t\xc3\xa9"},
    };
    // The cases overwrite one key, so the file must hold a single line throughout. "x\nINJECTED=1"
    // passes if its line break is stored as an escape; stored raw, it would make two lines and a
    // second key.
    for (const Case &c : cases) {
        ASSERT_EQ(setsyscfg("V", c.value), 0) << c.value;
        EXPECT_EQ(get("V"), c.value);
        EXPECT_EQ(getsyscfg("INJECTED"), nullptr) << c.value;
        // One key, one line in the file.
        std::string text = live();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // And another process reads the same text back.
        ToolResult r = tool({"get", "V"});
        EXPECT_EQ(r.out, std::string(c.value) + "\n");
        EXPECT_EQ(tool({"get", "INJECTED"}).status, 1);
    }
    // The tool's set escapes in the same way.
    ASSERT_EQ(tool({"set", "W", "1\nINJECTED=2"}).status, 0);
    EXPECT_EQ(get("W"), "1\nINJECTED=2");
    EXPECT_EQ(getsyscfg("INJECTED"), nullptr);
    // V still holds the last case of the table. The dump shows a line break as an escape but
    // leaves UTF-8 text as it is.
    EXPECT_EQ(tool({"dump"}).out, "V=\xc3\xa9t\xc3\xa9\nW=1\\nINJECTED=2\n");
}

TEST_F(Syscfg, HandWrittenFactoryFile)
{
    // Comment, blank, keyless and equals-less lines yield no key. In PATH the file has single
    // backslashes: \d, and \x without hex digits, are no escapes and stay as written, while \n in
    // NL becomes a line break.
    root_.write("/etc/syscfg/factory",
                "# factory values\r\n"
                "A=1\r\n"
                "\n"
                "no equals sign\n"
                "=nokey\n"
                "PATH=C:\\dir\\x\n"
                "NL=a\\nb\n"
                "A=2\n"
                "LAST=no newline");
    EXPECT_EQ(get("A"), "2"); // the later line wins
    EXPECT_EQ(get("PATH"), "C:\\dir\\x");
    EXPECT_EQ(get("NL"), "a\nb");
    EXPECT_EQ(get("LAST"), "no newline");
    EXPECT_EQ(getsyscfg("no equals sign"), nullptr);
    // The dump is sorted by key, not in file order, and doubles the backslashes of PATH, so its
    // text can be read back without doubt.
    EXPECT_EQ(tool({"dump"}).out, "A=2\nLAST=no newline\nNL=a\\nb\nPATH=C:\\\\dir\\\\x\n");
}

// Another process's writes are seen at the next read, also when values keep
// the file's size and follow each other faster than the file time changes.
TEST_F(Syscfg, OtherProcessWritesSeenAtNextRead)
{
    EXPECT_EQ(getsyscfg("S"), nullptr);
    for (int i = 10; i < 30; i++) {
        std::string v = std::to_string(i);
        ASSERT_EQ(tool({"set", "S", v}).status, 0);
        EXPECT_EQ(get("S"), v);
    }
    // And the other way round, with a forked reader holding its own cache.
    ASSERT_EQ(setsyscfg("R", "before"), 0);
    // Two pipes fix the order: the child reports after its first read and then blocks until both
    // writes are done. Its second read therefore has to notice the change.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        int ok = get("R") == "before";
        // 3 marks a broken handshake, apart from 1 for wrong values.
        if (write(to_parent[1], "r", 1) != 1 || read(to_child[0], &c, 1) != 1)
            _exit(3);
        ok = ok && get("R") == "after" && getsyscfg("NEW") && get("NEW").empty();
        _exit(ok ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(setsyscfg("R", "after"), 0);
    ASSERT_EQ(setsyscfg("NEW", ""), 0);
    ASSERT_EQ(write(to_child[1], "w", 1), 1);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        close(fd);
}

TEST_F(Syscfg, BorrowedTextOutlivesReloads)
{
    ASSERT_EQ(setsyscfg("A", std::string(200, 'a').c_str()), 0);
    const char *a = getsyscfg("A");
    ASSERT_NE(a, nullptr);
    // The file is replaced and reloaded while the caller still holds a.
    ASSERT_EQ(tool({"set", "A", "short"}).status, 0);
    ASSERT_EQ(tool({"set", "B", "b"}).status, 0);
    // This read comes after two outside writes and so loads the file again; the 200 characters
    // behind a must survive that, though A is now "short".
    const char *b = getsyscfg("B");
    EXPECT_EQ(std::string(a), std::string(200, 'a'));
    EXPECT_STREQ(b, "b");
    EXPECT_EQ(get("A"), "short");
}

TEST_F(Syscfg, SaveAndReset)
{
    root_.write("/etc/syscfg/factory", "F=factory\nKEEP=k\n");
    EXPECT_EQ(get("F"), "factory");
    ASSERT_EQ(setsyscfg("F", "saved"), 0);
    ASSERT_EQ(setsyscfg("G", "g"), 0);
    ASSERT_EQ(syscfg_save(), 0);
    // From here the layers differ: the saved values are F=saved, G=g and KEEP=k, while the running
    // ones get F=running and lose KEEP.
    ASSERT_EQ(setsyscfg("F", "running"), 0);
    ASSERT_EQ(unsetsyscfg("KEEP"), 0);
    EXPECT_EQ(get("F"), "running");
    EXPECT_EQ(getsyscfg("KEEP"), nullptr);

    // A start without running values (the live file gone) uses the saved ones.
    ASSERT_EQ(unlink((root_.dir() + "/etc/syscfg/live").c_str()), 0);
    EXPECT_EQ(get("F"), "saved");
    EXPECT_EQ(get("G"), "g");
    EXPECT_EQ(get("KEEP"), "k");
    EXPECT_EQ(syscfg_save(), 0); // nothing new to save

    // Reset from another process: factory values everywhere.
    ASSERT_EQ(setsyscfg("F", "running"), 0);
    // Reset drops the saved layer too: G has no factory value and must be gone afterwards.
    ASSERT_EQ(tool({"reset"}).status, 0);
    EXPECT_EQ(get("F"), "factory");
    EXPECT_EQ(getsyscfg("G"), nullptr);
    EXPECT_EQ(get("KEEP"), "k");
    // The next write starts from the factory values.
    ASSERT_EQ(setsyscfg("H", "h"), 0);
    // F and KEEP stand beside H, so the first write after a reset carries the factory values along
    // instead of starting an empty file.
    EXPECT_EQ(tool({"dump"}).out, "F=factory\nH=h\nKEEP=k\n");

    // Save through the tool survives losing the live file.
    ASSERT_EQ(tool({"save"}).status, 0);
    ASSERT_EQ(unlink((root_.dir() + "/etc/syscfg/live").c_str()), 0);
    EXPECT_EQ(get("H"), "h");

    // Without a factory file, reset empties the store.
    ASSERT_EQ(unlink((root_.dir() + "/etc/syscfg/factory").c_str()), 0);
    ASSERT_EQ(syscfg_reset(), 0);
    EXPECT_EQ(tool({"dump"}).out, "");
    EXPECT_EQ(getsyscfg("H"), nullptr);
}

TEST_F(Syscfg, ConcurrentWritersLoseNothing)
{
    constexpr int kPerChild = 40;
    // Two processes write 40 different keys each. If one wrote back a file it had read before the
    // other's change, a key of the other would be missing at the end.
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            int bad = 0;
            for (int i = 0; i < kPerChild; i++) {
                std::string key = "K" + std::to_string(k) + "_" + std::to_string(i);
                bad += setsyscfg(key.c_str(), key.c_str()) != 0;
            }
            _exit(bad ? 1 : 0);
        }
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < kPerChild; i++) {
            std::string key = "K" + std::to_string(k) + "_" + std::to_string(i);
            EXPECT_EQ(get(key.c_str()), key);
        }
    // Nothing but the store's own files in its folder: no temporary files left.
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(root_.dir() + "/etc/syscfg"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".lock", "live"}));
}

TEST_F(Syscfg, ToolUsage)
{
    // The rows share one store and depend on their order: "get A" gives 0 after the set and 1
    // after the unset. Status 2 stands for wrong usage.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2}, {{"get"}, 2}, {{"set", "A"}, 2}, {{"frob"}, 2}, {{"dump", "x"}, 2},
        {{"set", "A", "1"}, 0}, {{"get", "A"}, 0}, {{"unset", "A"}, 0}, {{"get", "A"}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tool(c.args).status, c.status) << (c.args.empty() ? "" : c.args[0]);
}

} // namespace
