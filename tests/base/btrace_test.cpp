/*
 * Checks the routines that turn a call stack into function names. btrace_init fills the global
 * table btrace_st from the ELF symbols of the running program, addr_to_name looks an address up in
 * it, and a walk along the saved frame pointers supplies the addresses. Because the table is
 * shared, tests that need another one swap it and put the old one back. The file tests feed
 * btrace_init a chosen program through a link in a private root and read its complaint from
 * stderr.
 */
#include <elf.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gwbase.h"
#include "sipagent.h"
#include "test_support.h"

// The attributes keep this a real call with its own frame record, which the walk needs, and extern
// "C" keeps the symbol name equal to the plain text the tests compare with.
extern "C" __attribute__((noinline, optimize("no-omit-frame-pointer"))) int
btrace_probe_inner(const char **names, int count)
{
    int n = btrace_symbols(names, count);
    asm volatile("" ::: "memory"); // keeps the call from becoming a jump
    return n;
}

// Calls the inner probe, so that two frames with known names lie next to each other on the stack.
extern "C" __attribute__((noinline, optimize("no-omit-frame-pointer"))) int
btrace_probe_outer(const char **names, int count)
{
    int n = btrace_probe_inner(names, count);
    asm volatile("" ::: "memory");
    return n;
}

namespace {

std::string self_exe()
{
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink adds no terminator, so the text is built from the returned length; a failure gives
    // an empty string.
    return n > 0 ? std::string(buf.data(), (size_t)n) : std::string();
}

// Swaps in a table for one test.
struct TableSwap {
    // The member initialiser runs before the constructor body, so the old table is saved before it
    // is replaced. A local table must be declared ahead of the swap, so that it outlives it.
    btrace_entry *saved = btrace_st;
    explicit TableSwap(btrace_entry *t) { btrace_st = t; }
    ~TableSwap() { btrace_st = saved; }
};

TEST(Btrace, BeforeInitNothingHasAName)
{
    TableSwap none(nullptr);
    EXPECT_EQ(addr_to_name((uintptr_t)&btrace_probe_inner), nullptr);
    const char *names[4] = {};
    // Frames are counted even without a table; each one gets the placeholder instead of a name.
    int n = btrace_probe_outer(names, 4);
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; i++)
        EXPECT_STREQ(names[i], "????");
}

TEST(Btrace, EndAddressBelongsToTheNextFunction)
{
    char a[] = "first", b[] = "second";
    // A range includes its start and excludes its end, so 200 belongs to "second" alone. The row
    // with a null name ends the table.
    btrace_entry table[] = {{a, 100, 200}, {b, 200, 300}, {nullptr, 0, 0}};
    TableSwap t(table);
    struct Case { uintptr_t addr; const char *name; };
    const Case cases[] = {{99, nullptr}, {100, "first"}, {199, "first"}, {200, "second"},
                          {299, "second"}, {300, nullptr}};
    for (const Case &c : cases) {
        const char *got = addr_to_name(c.addr);
        if (c.name)
            EXPECT_STREQ(got, c.name) << c.addr;
        else
            EXPECT_EQ(got, nullptr) << c.addr;
    }
}

TEST(Btrace, ProgramSymbolsNameTheCallStack)
{
    ASSERT_EQ(btrace_init(), 0);
    ASSERT_NE(btrace_st, nullptr);
    EXPECT_STREQ(addr_to_name((uintptr_t)&btrace_probe_inner), "btrace_probe_inner");
    // An address inside the function, not just its first byte, has to find the name, since return
    // addresses point into the middle of the code.
    EXPECT_STREQ(addr_to_name((uintptr_t)&btrace_probe_outer + 1), "btrace_probe_outer");

    const char *names[8] = {};
    int n = btrace_probe_outer(names, 8);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 8);
    // Frames with frame pointers name exactly; others may be unknown.
    if (strcmp(names[0], "????") != 0) {
        // The innermost entry is the caller of btrace_symbols, not btrace_symbols itself.
        EXPECT_STREQ(names[0], "btrace_probe_inner");
        if (n > 1) {
            EXPECT_STREQ(names[1], "btrace_probe_outer");
        }
    }
    for (int i = 0; i < n; i++)
        EXPECT_NE(names[i], nullptr);

    void *addrs[2] = {};
    EXPECT_LE(btrace(addrs, 2), 2);
    EXPECT_EQ(btrace(addrs, 0), 0);
    EXPECT_EQ(btrace_symbols(names, 0), 0);
    EXPECT_EQ(btrace_symbols(names, 1), 1);

    // A second load replaces the table without leaking the first.
    ASSERT_EQ(btrace_init(), 0);
    EXPECT_STREQ(addr_to_name((uintptr_t)&btrace_probe_inner), "btrace_probe_inner");
}

TEST(Btrace, WalkStopsAtBadFrameRecords)
{
    // Frame records laid out by hand: {previous, return address}.
    static void *rec[8];
    // In an array, later records lie at higher addresses, just as the frames of callers do on a
    // stack that grows downward.
    memset(rec, 0, sizeof rec);
    void *buf[8];
    // rec[0..1] -> rec[4..5] -> null
    rec[0] = &rec[4];
    rec[1] = (void *)0x1111;
    rec[4] = nullptr;
    rec[5] = (void *)0x2222;
    // The arguments are the first record, the lowest address that may be read, the output and its
    // size. The null link in rec[4] ends the walk after two return addresses.
    ASSERT_EQ(__btrace_from(&rec[0], &rec[0], buf, 8), 2);
    EXPECT_EQ(buf[0], (void *)0x1111);
    EXPECT_EQ(buf[1], (void *)0x2222);
    // A previous record below the current one ends the walk.
    rec[4] = &rec[0];
    // rec[0] still points to rec[4], so following this link would go round in a circle; the walk
    // keeps 0x2222 and stops.
    EXPECT_EQ(__btrace_from(&rec[4], &rec[0], buf, 8), 1);
    // The count bounds the walk, and a record below the limit is not read.
    rec[4] = nullptr;
    EXPECT_EQ(__btrace_from(&rec[0], &rec[0], buf, 1), 1);
    // The limit lies just above the first record, so not even that one is read.
    EXPECT_EQ(__btrace_from(&rec[0], &rec[1], buf, 8), 0);
}

// btrace_init on a program file of our choosing: the link under the
// private root's /proc points at it.
class BtraceFile : public GwRootTest {
protected:
    int init_with(const std::string &file, std::string *err)
    {
        // btrace_init looks for the program under /proc/<pid>/exe, so the directory carries this
        // process's own number.
        std::string dir = root_.mkdir("/proc/" + std::to_string(getpid()));
        std::string link = dir + "/exe";
        // A test may call this several times, and symlink fails if the name is already there.
        unlink(link.c_str());
        EXPECT_EQ(symlink(file.c_str(), link.c_str()), 0);
        testing::internal::CaptureStderr();
        int r = btrace_init();
        *err = testing::internal::GetCapturedStderr();
        return r;
    }
};

TEST_F(BtraceFile, StrippedProgramHasNoSymbols)
{
    std::string stripped = root_.dir() + "/stripped";
    // Strips a copy of the test program itself, which leaves a valid ELF file without a symbol
    // table. This needs objcopy on the path.
    std::string cmd = "objcopy --strip-all '" + self_exe() + "' '" + stripped + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    btrace_entry *before = btrace_st;
    std::string err;
    EXPECT_EQ(init_with(stripped, &err), -1);
    EXPECT_NE(err.find("no symbols were associated to this file"), std::string::npos) << err;
    // A failed load must keep the table that was there, so names found earlier go on working.
    EXPECT_EQ(btrace_st, before);
}

TEST_F(BtraceFile, HeaderChecksInOrder)
{
    std::ifstream in(self_exe(), std::ios::binary);
    std::string header(sizeof(Elf64_Ehdr), '\0');
    in.read(&header[0], (std::streamsize)header.size());
    ASSERT_EQ(header.compare(0, 4, "\177ELF"), 0);

    struct Case { const char *name; void (*patch)(Elf64_Ehdr *); const char *message; };
    // Each patch spoils one field of a good header. As the file holds nothing but the header, its
    // section table is out of reach in every case, so an earlier message also proves that its
    // check runs before the sections are read.
    const Case cases[] = {
        {"magic", [](Elf64_Ehdr *h) { h->e_ident[1] = 'X'; }, "not a valid ELF file"},
        {"class", [](Elf64_Ehdr *h) { h->e_ident[EI_CLASS] = ELFCLASS32; }, "file class not supported"},
        {"encoding", [](Elf64_Ehdr *h) { h->e_ident[EI_DATA] = ELFDATANONE; }, "invalid data encoding"},
        {"ident version", [](Elf64_Ehdr *h) { h->e_ident[EI_VERSION] = EV_NONE; },
         "invalid ELF file version"},
        {"type", [](Elf64_Ehdr *h) { h->e_type = ET_REL; }, "not an executable ELF file"},
        {"version", [](Elf64_Ehdr *h) { h->e_version = EV_NONE; }, "wrong version number in ELF file"},
        {"program header", [](Elf64_Ehdr *h) { h->e_phoff = 0; }, "program header not found"},
        {"section header", [](Elf64_Ehdr *h) { h->e_shoff = 0; }, "section header not found"},
        // Only the header is in this file: its section table lies beyond the end.
        {"truncated", [](Elf64_Ehdr *) {}, "section header not found"},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case keeps one patch from leaking into the next.
        std::string bytes = header;
        c.patch(reinterpret_cast<Elf64_Ehdr *>(&bytes[0]));
        std::string path = root_.write("/bad.elf", bytes);
        std::string err;
        EXPECT_EQ(init_with(path, &err), -1) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
    std::string err;
    // A file too short to hold the magic number gets the same message as one with a wrong magic.
    EXPECT_EQ(init_with(root_.write("/empty", ""), &err), -1);
    EXPECT_NE(err.find("not a valid ELF file"), std::string::npos) << err;
    EXPECT_EQ(init_with(root_.dir() + "/missing", &err), -1);
    EXPECT_NE(err.find(" couldn't open \"" + root_.dir() + "/missing\""), std::string::npos) << err;
}

TEST_F(BtraceFile, NoProgramLink)
{
    testing::internal::CaptureStderr();
    // This root has no /proc link at all, so the load fails at readlink, before any file is
    // opened.
    EXPECT_EQ(btrace_init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("readlink"), std::string::npos) << err;
}

} // namespace
