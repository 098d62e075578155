/*
 * Checks the list container and the small number, string, token and quote helpers against fixed
 * expected results. The list tests change a list by position or through a walk and read it back as
 * text, so a wrong link or count shows as a wrong string. Many elements are local char arrays that
 * the list only points to, and removing their nodes leaves nothing to free. Elements made with
 * osip_strdup must be freed, either by a list free function or by the test before their node is
 * removed. Each test builds its own lists; only g_freed outlives a test.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osipparser2.h"

namespace {

// The head comes from osip_malloc because osip_list_special_free and osip_list_ofchar_free free it
// along with the elements; a list on the stack must not be passed to them.
osip_list_t *new_list()
{
    osip_list_t *li = static_cast<osip_list_t *>(osip_malloc(sizeof(osip_list_t)));
    osip_list_init(li);
    return li;
}

// Reads by position until osip_list_eol is no longer 0, which covers both 1 at the end and -1 for
// a null list. Elements must be non-null, NUL-terminated strings.
std::string joined(const osip_list_t *li)
{
    std::string out;
    for (int pos = 0; osip_list_eol(li, pos) == 0; pos++)
        out += static_cast<const char *>(osip_list_get(li, pos));
    return out;
}

// Global because the free callback receives only the element and has no argument for a context.
std::vector<std::string> g_freed;
// Copies the text before freeing the element, since the memory cannot be read afterwards.
void record_free(void *el)
{
    g_freed.push_back(static_cast<char *>(el));
    osip_free(el);
}

}  // namespace

TEST(List, EmptyAndNull)
{
    osip_list_t li;
    osip_list_init(&li);
    // An empty list answers 1 and a null one -1. Both differ from 0, so a loop that runs while the
    // result is 0 stops on either.
    EXPECT_EQ(osip_list_eol(&li, 0), 1);
    EXPECT_EQ(osip_list_size(&li), 0);
    EXPECT_EQ(osip_list_eol(nullptr, 0), -1);
    EXPECT_EQ(osip_list_size(nullptr), -1);
    EXPECT_EQ(osip_list_get(&li, 0), nullptr);
    EXPECT_EQ(osip_list_remove(&li, 0), -1);
    osip_list_special_free(nullptr, record_free);
    osip_list_ofchar_free(nullptr);
}

TEST(List, InsertPositions)
{
    char a[] = "A", b[] = "B", x[] = "X", y[] = "Y", z[] = "Z";
    osip_list_t li;
    osip_list_init(&li);
    // Add returns the new count, and position -1 means append.
    EXPECT_EQ(osip_list_add(&li, a, -1), 1);
    EXPECT_EQ(osip_list_add(&li, b, 7), 2);  // past the end appends
    EXPECT_EQ(joined(&li), "AB");
    // An insert goes in front of the element now at that position: X at 1 in "AB" gives "AXB".
    EXPECT_EQ(osip_list_add(&li, x, 1), 3);
    EXPECT_EQ(joined(&li), "AXB");
    EXPECT_EQ(osip_list_add(&li, y, 0), 4);
    EXPECT_EQ(joined(&li), "YAXB");
    EXPECT_EQ(osip_list_add(&li, z, 4), 5);  // exactly count appends
    EXPECT_EQ(joined(&li), "YAXBZ");

    // Unlike add, get does not take -1 as the end, and a position equal to the count is already
    // outside.
    EXPECT_EQ(osip_list_get(&li, -1), nullptr);
    EXPECT_EQ(osip_list_get(&li, 5), nullptr);
    EXPECT_EQ(osip_list_remove(&li, 5), -1);
    EXPECT_EQ(joined(&li), "YAXBZ");
    // Remove returns the count that is left: YAXBZ becomes YAXB (4), then YXB (3), then XB (2).
    EXPECT_EQ(osip_list_remove(&li, 4), 4);  // last
    EXPECT_EQ(osip_list_remove(&li, 1), 3);  // middle
    EXPECT_EQ(osip_list_remove(&li, 0), 2);  // first
    EXPECT_EQ(joined(&li), "XB");
    // Appending behind a removed tail must not follow a stale pointer.
    EXPECT_EQ(osip_list_add(&li, z, -1), 3);
    EXPECT_EQ(joined(&li), "XBZ");
    // Stops when the last node goes, as remove then returns 0; a call on an empty list would
    // return -1 and stop it too.
    while (osip_list_remove(&li, 0) > 0) {
    }
    EXPECT_EQ(osip_list_size(&li), 0);
}

TEST(List, SpecialFreeInOrderAndHead)
{
    osip_list_t *li = new_list();
    for (const char *s : {"one", "two", "three"})
        osip_list_add(li, osip_strdup(s), -1);
    g_freed.clear();
    osip_list_special_free(li, record_free);  // ASan checks the head is freed
    EXPECT_EQ(g_freed, (std::vector<std::string>{"one", "two", "three"}));

    li = new_list();
    osip_list_add(li, osip_strdup("a"), -1);
    // A null element is legal in the list and has to pass through the free function without harm.
    osip_list_add(li, nullptr, -1);
    osip_list_ofchar_free(li);
}

// Walks visit each node once, in order, bounded by the count; removing
// through the walk keeps head, tail and count right.
TEST(List, WalksAndRanges)
{
    osip_list_walk_t w;
    // Even for a null list the walk state must be set, because the three calls below read it.
    EXPECT_EQ(osip_list_walk_first(nullptr, &w), nullptr);
    EXPECT_EQ(osip_list_walk_more(&w), 0);
    EXPECT_EQ(osip_list_walk_next(&w), nullptr);
    EXPECT_EQ(osip_list_walk_remove(&w), nullptr);
    int n = 0;
    for (char *el : osip_list_items<char>(nullptr))
        n += el != nullptr;
    EXPECT_EQ(n, 0);

    char a[] = "A", b[] = "B", c[] = "C", d[] = "D", z[] = "Z";
    // The cases take out nothing, the head, a middle node, the tail, both ends, everything, and
    // two neighbours, so each way of relinking is met.
    struct Case {
        const char *remove; // elements taken out during the walk
        const char *left;
    } cases[] = {
        {"", "ABCD"}, {"A", "BCD"}, {"B", "ACD"}, {"D", "ABC"}, {"AD", "BC"}, {"ABCD", ""}, {"BC", "AD"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.remove);
        osip_list_t li;
        osip_list_init(&li);
        for (char *el : {a, b, c, d})
            osip_list_add(&li, el, -1);
        // The last node's next pointer is never followed.
        li.last->next = reinterpret_cast<osip_list_node_t *>(0x1);
        std::string seen;
        // The loop header has no step: the body moves on by either walk_remove or walk_next. The
        // end is told by osip_list_walk_more, not by a null element.
        for (void *el = osip_list_walk_first(&li, &w); osip_list_walk_more(&w);) {
            seen += static_cast<char *>(el);
            // walk_remove already returns the following element, so calling walk_next as well
            // would skip one. With "B", removing B yields C, and seen still becomes "ABCD".
            if (strchr(t.remove, static_cast<char *>(el)[0]) != nullptr)
                el = osip_list_walk_remove(&w);
            else
                el = osip_list_walk_next(&w);
        }
        EXPECT_EQ(seen, "ABCD");
        std::string ranged;
        for (const char *el : osip_list_items<const char>(&li))
            ranged += el;
        EXPECT_EQ(ranged, t.left);
        EXPECT_EQ(joined(&li), t.left);
        EXPECT_EQ(osip_list_size(&li), static_cast<int>(strlen(t.left)));
        // Puts a proper end back in place of the planted pointer; an emptied list has no last node
        // to write to.
        if (li.count > 0)
            li.last->next = nullptr;
        // Appending behind what is left lands last.
        osip_list_add(&li, z, -1);
        EXPECT_EQ(joined(&li), std::string(t.left) + "Z");
        while (osip_list_remove(&li, 0) > 0) {
        }
    }
}

TEST(List, CloneIntoCopiesInOrderAndStopsAtAFailure)
{
    osip_list_t src, dst;
    osip_list_init(&src);
    osip_list_init(&dst);
    char a[] = "a", bad[] = "", c[] = "c";
    for (char *el : {a, bad, c})
        osip_list_add(&src, el, -1);
    // Fails for a string whose first character is the terminator, leaving null in *out; otherwise
    // the copy belongs to the destination list.
    auto clone = [](const char *s, char **out) -> int {
        *out = s[0] != '\0' ? osip_strdup(s) : nullptr;
        return *out != nullptr ? 0 : -1;
    };
    auto release = [](char *s) { osip_free(s); };
    EXPECT_EQ(osip_list_clone_into<char>(&src, &dst, clone, release), -1);
    EXPECT_EQ(joined(&dst), "a"); // what was copied before stays
    // With the failing element gone, the second run adds "a" and "c" behind the "a" kept from the
    // first. The destination is not cleared, hence "aac".
    osip_list_remove(&src, 1);
    EXPECT_EQ(osip_list_clone_into<char>(&src, &dst, clone, release), 0);
    EXPECT_EQ(joined(&dst), "aac");
    // A null source counts as an empty list and succeeds, while a null destination is an error.
    EXPECT_EQ(osip_list_clone_into<char>(nullptr, &dst, clone, release), 0);
    EXPECT_EQ(osip_list_clone_into<char>(&src, nullptr, clone, release), -1);
    // The elements of dst are heap copies and remove drops only the node, so each is freed while
    // it can still be fetched.
    while (osip_list_size(&dst) > 0) {
        osip_free(osip_list_get(&dst, 0));
        osip_list_remove(&dst, 0);
    }
    while (osip_list_remove(&src, 0) > 0) {
    }
}

// -1 is both the error result and the value of "-1", so callers cannot tell them apart. The
// accepted values run from -2147483647 to 2147483646; one step further on either side gives -1.
// 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits, so overflow must be noticed and not cut
// off.
TEST(Port, Atoi)
{
    struct {
        const char *in;
        int out;
    } cases[] = {
        {nullptr, -1},      {"", 0},           {"abc", 0},          {" 42", 42},
        {"42abc", 42},      {"-1", -1},        {"-17", -17},        {"+5", 5},
        {"2147483646", 2147483646},            {"2147483647", -1},  {"-2147483648", -1},
        {"-2147483647", -2147483647},          {"4294967297", -1},  {"99999999999999999999", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(osip_atoi(c.in), c.out) << (c.in ? c.in : "(null)");
}

TEST(Port, Clrspace)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"", ""}, {" \t\r\n", ""}, {"  a b \r\n", "a b"}, {"x", "x"}, {"\tx", "x"}, {"x\n", "x"},
    };
    for (const auto &c : cases) {
        // osip_clrspace edits in place, so the literal is copied to writable memory. Blanks go
        // from both ends, but the one inside "a b" stays.
        char buf[32];
        strcpy(buf, c.in);
        EXPECT_EQ(osip_clrspace(buf), 0);
        EXPECT_STREQ(buf, c.out);
    }
    EXPECT_EQ(osip_clrspace(nullptr), -1);
}

TEST(Port, StrncpyAndStrdup)
{
    char buf[8];
    // The filler makes a missing terminator visible: without a NUL at buf[3] the text would run on
    // into the z bytes.
    memset(buf, 'z', sizeof buf);
    osip_strncpy(buf, "abcdef", 3);
    EXPECT_STREQ(buf, "abc");
    memset(buf, 'z', sizeof buf);
    osip_strncpy(buf, "ab", 5);
    // With a limit of 5 and two characters, bytes 2 to 5 must all be NUL: padding up to the limit
    // plus the terminator at index 5. The explicit length of 6 keeps the comparison from stopping
    // at the first NUL.
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0\0", 6));
    EXPECT_EQ(osip_strdup(nullptr), nullptr);
    char *d = osip_strdup("hello");
    EXPECT_STREQ(d, "hello");
    osip_free(d);
    // Only ASCII letters are lowered; the byte 0xC4 must come through unchanged.
    char up[] = "AbC\xC4";
    osip_tolower(up);
    EXPECT_EQ(std::string(up), std::string("abc\xC4"));
    EXPECT_EQ(osip_strcasecmp("SIP", "sip"), 0);
    EXPECT_EQ(osip_strncasecmp("SIPS", "sipx", 3), 0);
}

TEST(Port, SetNextToken)
{
    struct {
        const char *in;
        int rc;
        const char *tok, *rest;
    } cases[] = {
        {"IN IP4", 0, "IN", "IP4"},
        {"IN", -1, nullptr, nullptr},        // no separator
        {" IN IP4", -1, nullptr, nullptr},   // empty token
        {"IN\r\nIP4 x", -1, nullptr, nullptr},  // line ends first
        {"", -1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        char *tok = nullptr;
        // Starts as a non-null value so that the check below proves a failing call resets it.
        char *next = reinterpret_cast<char *>(1);
        EXPECT_EQ(__osip_set_next_token(&tok, &text[0], ' ', &next), c.rc) << c.in;
        if (c.rc == 0) {
            EXPECT_STREQ(tok, c.tok);
            EXPECT_STREQ(next, c.rest);
        } else {
            EXPECT_EQ(tok, nullptr);
            EXPECT_EQ(next, nullptr);
        }
        osip_free(tok);
    }
}

// A quote counts only behind an even number of backslashes. Two before it are an escaped
// backslash, so it is found at 4; three leave it escaped, so nothing is found.
TEST(Port, QuoteFind)
{
    struct {
        const char *in;
        int at;  // -1 for none
    } cases[] = {
        {"\"abc", 0}, {"ab\\\"c\"", 5}, {"ab\\\\\"c", 4}, {"a\\\\\\\"b", -1}, {"none", -1}, {"", -1},
    };
    for (const auto &c : cases) {
        const char *q = __osip_quote_find(c.in);
        EXPECT_EQ(q ? q - c.in : -1, c.at) << c.in;
    }
}

TEST(Port, SdpAppendGrowsForTheNul)
{
    size_t cap = 8;
    char *buf = static_cast<char *>(osip_malloc(cap));
    char *pos = buf;
    // The buffer may move when it grows, so buf goes in by address and pos must be replaced by the
    // returned pointer.
    pos = __osip_sdp_append_string(&buf, &cap, pos, "abc");
    EXPECT_EQ(cap, 8u);
    EXPECT_EQ(pos - buf, 3);
    pos = __osip_sdp_append_string(&buf, &cap, pos, "defgh");  // 3 + 5 == 8: no room for the NUL
    // 3 + 5 characters and the NUL need 9 bytes, so the capacity grows by the length added plus
    // 10, to 23.
    EXPECT_EQ(cap, 8u + 5 + 10);
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_EQ(*pos, '\0');
    EXPECT_EQ(pos - buf, 8);
    osip_free(buf);
}

TEST(Port, QuoteHelpers)
{
    char *s = osip_strdup_without_quote("\"Bob\"");
    EXPECT_STREQ(s, "Bob");
    osip_free(s);
    s = osip_strdup_without_quote("Bob");
    EXPECT_STREQ(s, "Bob");
    osip_free(s);

    // Quote, backslash and 0x7f each get a backslash in front, while CR and LF each become a
    // space. Dequoting therefore restores everything but the line break.
    s = osip_enquote("a\"b\\c\r\nd\x7f");
    EXPECT_STREQ(s, "\"a\\\"b\\\\c  d\\\x7f\"");
    osip_dequote(s);
    EXPECT_STREQ(s, "a\"b\\c  d\x7f");
    osip_free(s);

    char plain[] = "x\\y";
    osip_dequote(plain);  // not quoted: unchanged
    EXPECT_STREQ(plain, "x\\y");
}

TEST(Port, RandomIsNonNegative)
{
    bool differs = false;
    int first = osip_build_random_number();
    for (int i = 0; i < 64; i++) {
        int v = osip_build_random_number();
        EXPECT_GE(v, 0);
        differs |= v != first;
    }
    EXPECT_TRUE(differs);
    EXPECT_EQ(osip_is_trace_level_activate(0), 0);
    EXPECT_EQ(osip_trace("f", 1, 0, nullptr, "%s", "x"), 0);
}

// Appends go to the tail node the list keeps: after every kind of removal
// and insertion an append still lands at the end, and the nodes walked from
// first hold what the positions give.
TEST(List, AppendAfterRemovalsKeepsOrder)
{
    struct Step {
        char op;   // 'a' add at pos, 'r' remove at pos
        int pos;
        const char *after;
    };
    // Each element points into this array at one letter with no NUL behind it, so the loops below
    // read a single character; joined would run on to the end of the array.
    static char el[] = "ABCDEFGH";
    const Step steps[] = {
        {'a', -1, "A"}, {'r', 0, ""},   {'a', -1, "B"},   {'a', -1, "BC"}, {'r', 1, "B"},
        {'a', -1, "BD"}, {'a', 0, "EBD"}, {'r', 2, "EB"}, {'a', 5, "EBF"}, {'a', 2, "EBGF"},
        {'r', 3, "EBG"}, {'a', -1, "EBGH"}, {'r', 0, "BGH"}, {'r', 0, "GH"}, {'r', 1, "G"},
        {'r', 0, ""},    {'a', -1, "A"},
    };
    osip_list_t li;
    osip_list_init(&li);
    int next = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.after);
        if (s.op == 'a') {
            // Each add uses the next letter; the ninth wraps round to A.
            char *e = &el[next];
            next = (next + 1) % 8;
            ASSERT_GT(osip_list_add(&li, e, s.pos), 0);
        } else {
            // Taking out the only element returns 0, so 0 is a success here, unlike for add.
            ASSERT_GE(osip_list_remove(&li, s.pos), 0);
        }
        std::string walked;
        // Bounded by the count, since the next pointer of the last node is not to be relied on.
        const osip_list_node_t *n = li.first;
        for (int i = 0; i < li.count; ++i, n = n->next)
            walked += *static_cast<const char *>(n->element);
        EXPECT_EQ(walked, s.after);
        std::string byget;
        for (int i = 0; i < osip_list_size(&li); ++i)
            byget += *static_cast<const char *>(osip_list_get(&li, i));
        EXPECT_EQ(byget, s.after);
    }
    while (osip_list_size(&li) > 0)
        osip_list_remove(&li, 0);
}
