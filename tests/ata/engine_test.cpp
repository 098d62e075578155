// The state engine, datalist and its block allocator, and the text routines.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ata.h"
#include "gw_clock.h"

namespace {

// The engine is handed &obj while ata_state_machine_init gets &obj.header, so header must stay the
// first member for both to be the same address.
struct Obj {
    ata_state_machine header;
    std::vector<std::string> seen;
};

// Handler for the table rows below. It records "event", or "event:argument" when there is an
// argument, so the argument must be null or a C string. The 7 differs from the engine's -1, which
// lets a test see that the handler's own result came back through ata_emit_event.
int note(void *object, const char *event, void *argument)
{
    auto *o = static_cast<Obj *>(object);
    o->seen.push_back(std::string(event) + (argument ? std::string(":") + static_cast<const char *>(argument) : ""));
    return 7;
}

// The null row ends the table. The names are in mixed case on purpose: the tests emit "tick" and
// "ONTIMEDOUT" against these rows.
const ata_state_entry table_a[] = {
    {"OnTimedOut", note},
    {"Tick", note},
    {nullptr, nullptr},
};

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Timers and the fake clock are shared by the whole process, so both are put into a known
        // state before the machine is set up.
        appfw_reset();
        gw_clock_fake(1000000);
        ata_state_machine_init(&obj.header);
    }
    void TearDown() override
    {
        appfw_reset();
        gw_clock_real();
    }
    Obj obj;
};

TEST_F(Engine, TimeoutCountsSecondsOrMilliseconds)
{
    struct Case {
        int timeout;
        long long due;
    };
    // A plain count is in seconds (15 gives 15000 ms); with ATA_TIMEOUT_MS or-ed in, the rest is
    // milliseconds. 0 and -1 arm nothing, shown as -1. As -1 has every bit set, the flag's among
    // them, a negative value has to be told apart before the flag is looked at.
    const Case cases[] = {
        {15, 15000}, {ATA_TIMEOUT_MS | 100, 100}, {ATA_TIMEOUT_MS | 1500, 1500}, {0, -1}, {-1, -1},
    };
    for (const auto &c : cases) {
        // A running timeout of the state before is replaced or cancelled.
        _ata_load_state(&obj, "S", table_a, 30, 1, nullptr);
        _ata_load_state(&obj, "S", table_a, c.timeout, 1, nullptr);
        EXPECT_EQ(appfw_timer_due_in(obj.header.timer), c.due) << c.timeout;
    }
}

TEST_F(Engine, TimeoutEmitsItsEventOnceWithoutRegardToCase)
{
    _ata_load_state(&obj, "S", table_a, ATA_TIMEOUT_MS | 100, 1, "tick");
    EXPECT_STREQ(obj.header.timeout_event, "tick");
    // One millisecond short of the 100 ms limit, so the pass must not fire the timer.
    gw_clock_advance(99);
    appfw_run_once(0);
    EXPECT_TRUE(obj.seen.empty());
    gw_clock_advance(1);
    appfw_run_once(0);
    // The handler gets the name as it was emitted, "tick", not the spelling of the row that
    // matched.
    ASSERT_EQ(obj.seen, std::vector<std::string>{"tick"});
    // The timer fires once per load: a further second adds nothing to seen.
    gw_clock_advance(1000);
    appfw_run_once(0);
    EXPECT_EQ(obj.seen.size(), 1u);

    // Without a named event the timeout is "OnTimedOut", whatever the case
    // of the table's row.
    _ata_load_state(&obj, "S", table_a, ATA_TIMEOUT_MS | 10, 1, nullptr);
    EXPECT_STREQ(obj.header.timeout_event, "OnTimedOut");
    EXPECT_EQ(ata_emit_event(&obj, "ONTIMEDOUT", (void *)"x"), 7);
    EXPECT_EQ(obj.seen.back(), "ONTIMEDOUT:x");
}

TEST_F(Engine, UnknownEventChangesNothing)
{
    _ata_load_state(&obj, "WAITING", table_a, 6, 1, nullptr);
    // Written straight into the state data, as typed keys would be, to show that a failed emit
    // leaves it alone.
    strcpy(obj.header.state_data, "123");
    gw_clock_advance(2000);
    EXPECT_EQ(ata_emit_event(&obj, "Nope", nullptr), -1);
    EXPECT_STREQ(obj.header.state_name, "WAITING");
    EXPECT_STREQ(obj.header.state_data, "123");
    // 6 s less the 2 s that passed: an unmatched event neither stops nor restarts the timer.
    EXPECT_EQ(appfw_timer_due_in(obj.header.timer), 4000);
    EXPECT_TRUE(obj.seen.empty());
}

TEST_F(Engine, ResetClearsTypedKeysAndReentryRestartsTimeout)
{
    _ata_load_state(&obj, "A", table_a, 5, 1, nullptr);
    strcpy(obj.header.state_data, "12");
    gw_clock_advance(3000);
    // With 0 as the reset argument the typed keys survive, yet the timeout starts over: 5000 ms,
    // not the 2000 ms that were left.
    _ata_load_state(&obj, "A", table_a, 5, 0, nullptr);
    EXPECT_STREQ(obj.header.state_data, "12");
    EXPECT_EQ(appfw_timer_due_in(obj.header.timer), 5000);
    _ata_load_state(&obj, "A", table_a, 5, 1, nullptr);
    EXPECT_STREQ(obj.header.state_data, "");
}

TEST_F(Engine, NoTableOrNoObject)
{
    // SetUp only initialises the machine and loads no state, so there is no table to search. The
    // answer is the same -1 as for an unknown event.
    EXPECT_EQ(ata_emit_event(&obj, "Tick", nullptr), -1);
    EXPECT_EQ(ata_emit_event(nullptr, "Tick", nullptr), -1);
}

TEST_F(Engine, TableTools)
{
    // The spare null rows are the room for added rows. replace_state is given no size, so the
    // caller must leave space for them and for the end row.
    ata_state_entry t[5] = {{"A", note}, {"B", note}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
    // "b" finds row "B" whatever the case and changes only its handler, here to null, while the
    // row keeps its own spelling. "C" matches nothing and goes into the first free row.
    const ata_state_entry more[] = {{"b", nullptr}, {"C", note}, {nullptr, nullptr}};
    replace_state(t, more);
    EXPECT_STREQ(t[1].event, "B");
    EXPECT_EQ(t[1].handler, nullptr);
    EXPECT_STREQ(t[2].event, "C");
    EXPECT_EQ(t[3].event, nullptr);
    // Reloading overwrites from the top and ends the table anew: row 2 held "C" and is now the end
    // row.
    reload_state(t, table_a);
    EXPECT_STREQ(t[0].event, "OnTimedOut");
    EXPECT_STREQ(t[1].event, "Tick");
    EXPECT_EQ(t[2].event, nullptr);
    // Only the handler is cleared; the event name stays, so the row can still be matched by a
    // later replace.
    reset_state_entry(t);
    EXPECT_EQ(t[0].handler, nullptr);
    EXPECT_STREQ(t[0].event, "OnTimedOut");
}

// ---- Blocks -------------------------------------------------------------

TEST(Memblk, BlockSizes)
{
    // Block sizes double from 4096, and the header is taken out of the block. A request of 8192
    // therefore cannot fit in 8192 and takes 16384, and 65528 with its header passes 65536 and
    // takes 131072.
    struct Case {
        size_t request, block;
    };
    // The header of this machine counts: a request always fits its block.
    const Case cases[] = {
        {0, 4096},      {12, 4096},      {4096 - sizeof(memblk) - 8, 4096}, {4096 - sizeof(memblk) + 1, 8192},
        {4080, 8192},   {4088, 8192},    {8192, 16384},                  {65528, 131072},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(memblk_block_size(c.request), c.block) << c.request;
        // Starting from an empty chain makes each request open its own block, so chain->capacity
        // belongs to the block just sized and a single free releases everything.
        memblk *chain = nullptr;
        auto *p = static_cast<unsigned char *>(memblk_alloc(&chain, c.request));
        ASSERT_NE(p, nullptr);
        EXPECT_GE(chain->capacity, c.request);
        EXPECT_EQ(chain->capacity + sizeof(memblk), c.block);
        memset(p, 0xab, c.request); // the whole request is ours (ASan)
        free(chain);
    }
}

TEST(Memblk, RequestsShareABlockUntilFull)
{
    memblk *chain = nullptr;
    EXPECT_EQ(memblk_alloc(nullptr, 12), nullptr);
    void *a = memblk_alloc(&chain, 12);
    memblk *first = chain;
    void *b = memblk_alloc(&chain, 12);
    EXPECT_EQ(chain, first);
    // 12 bytes are rounded up to 16, which keeps each address a multiple of 8.
    EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    // Too big for what is left: a new block goes to the head of the chain.
    void *c = memblk_alloc(&chain, 4070);
    // 32 bytes of the first block are already handed out, so 4070 more cannot fit there.
    EXPECT_NE(chain, first);
    EXPECT_EQ(chain->next, first);
    EXPECT_NE(c, nullptr);
    // A small one is served from the newest block that has room.
    void *d = memblk_alloc(&chain, 8);
    // 4070 rounds up to 4072, and the next piece starts right behind it.
    EXPECT_EQ(static_cast<char *>(d), static_cast<char *>(c) + 4072);
    datalist holder;
    memset(&holder, 0, sizeof(holder));
    // memblk_free works on the arena of a list, so a zeroed list is borrowed just to release the
    // chain.
    holder.arena = chain;
    memblk_free(&holder);
    EXPECT_EQ(holder.arena, nullptr);
}

TEST(MemblkDeathTest, RequestAboveLimitAborts)
{
    memblk *chain = nullptr;
    // 65528 is still served in BlockSizes, so 65529 is the first size refused. The abort happens
    // in a child process, and the pattern must match the message as printed, spelling included.
    EXPECT_DEATH(memblk_alloc(&chain, 65529), "maximun limit");
}

// ---- Lists --------------------------------------------------------------

std::vector<int> values(const datalist *l)
{
    // Works only for lists whose items all point to int.
    std::vector<int> v;
    for (datalist_node *n = datalist_first(l); n; n = datalist_next(n))
        v.push_back(*static_cast<int *>(datalist_itdata(n)));
    return v;
}

TEST(Datalist, AppendInsertRemove)
{
    int x[6] = {0, 1, 2, 3, 4, 5};
    datalist *l = create_datalist();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(datalist_first(l), nullptr);
    EXPECT_EQ(datalist_append(l, &x[1]), 0);
    EXPECT_EQ(datalist_append(l, &x[3]), 0);
    // Index 0 puts the item in front, index 2 puts it before the item now at 2 (0,1,3 becomes
    // 0,1,2,3), and an index past the end, such as 99, appends.
    EXPECT_EQ(datalist_insert(l, 0, &x[0]), 0);
    EXPECT_EQ(datalist_insert(l, 2, &x[2]), 0);
    EXPECT_EQ(datalist_insert(l, 99, &x[4]), 0);
    EXPECT_EQ(values(l), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(datalist_size(l), 5);

    void *out = nullptr;
    EXPECT_EQ(datalist_getdata(l, 3, &out), 0);
    EXPECT_EQ(out, &x[3]);
    // With five items the valid indexes are 0 to 4.
    EXPECT_EQ(datalist_getdata(l, 5, &out), -1);
    EXPECT_EQ(datalist_getdata(l, -1, &out), -1);

    // Removal by data compares pointers; x[5] was not added yet, so nothing is removed.
    EXPECT_EQ(datalist_remove_data(l, &x[5]), -1);
    // Removing the tail makes its predecessor the tail.
    datalist_node *tail = datalist_last(l);
    EXPECT_EQ(datalist_remove_data(l, &x[4]), 0);
    EXPECT_EQ(datalist_itdata(datalist_last(l)), &x[3]);
    EXPECT_EQ(datalist_last(l)->next, nullptr);
    // The removed node is the next one appended.
    EXPECT_EQ(datalist_append(l, &x[5]), 0);
    EXPECT_EQ(datalist_last(l), tail);
    EXPECT_EQ(values(l), (std::vector<int>{0, 1, 2, 3, 5}));

    EXPECT_EQ(datalist_remove(l, 5), -1);
    EXPECT_EQ(datalist_remove(l, 0), 0);
    // Indexes shift after each removal: with 0 gone the list is 1,2,3,5, so index 1 now takes out
    // the 2.
    EXPECT_EQ(datalist_remove(l, 1), 0);
    EXPECT_EQ(values(l), (std::vector<int>{1, 3, 5}));
    while (datalist_size(l) > 0)
        datalist_remove(l, 0);
    EXPECT_EQ(datalist_first(l), nullptr);
    EXPECT_EQ(datalist_last(l), nullptr);
    datalist_free(l);
}

TEST(Datalist, TypedItemsCopyAndReferences)
{
    datalist *src = create_datalist();
    int plain = 42;
    auto *a = static_cast<int *>(datalist_append_type(src, &__int_typeinfo));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, 0); // no init: zero-filled
    *a = 7;
    datalist_append(src, &plain);
    // Unlike the int, this type sets up its item: the result is an empty list ready for use.
    // Inserted at 0, it makes the order inner, a, plain, which the indexes below rely on.
    auto *inner = static_cast<datalist *>(datalist_insert_type(src, 0, &__datalist_typeinfo, nullptr));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(datalist_size(inner), 0);
    datalist_append(inner, &plain);

    datalist *dst = create_datalist();
    EXPECT_EQ(datalist_copy(dst, src), 3);
    void *item = nullptr;
    datalist_getdata(dst, 1, &item);
    EXPECT_NE(item, a); // a typed item is copied
    EXPECT_EQ(*static_cast<int *>(item), 7);
    datalist_getdata(dst, 2, &item);
    EXPECT_EQ(item, &plain); // a plain one is shared
    datalist_getdata(dst, 0, &item);
    EXPECT_NE(item, inner);
    // The nested list is copied along with its contents, not left empty.
    EXPECT_EQ(datalist_size(static_cast<datalist *>(item)), 1);

    // An extra holder keeps the list alive through one free.
    EXPECT_EQ(datalist_ref(dst), dst);
    datalist_free(dst);
    // The first free gave up one of two holds, so dst may still be read here; the second free ends
    // it.
    EXPECT_EQ(datalist_size(dst), 3);
    datalist_free(dst);
    datalist_free(src); // typed items go with their lists (ASan checks)
}

TEST(TypeInfo, CreateCopyClone)
{
    int v = 5;
    // Copying an item onto itself is allowed, and the result is the size of the type, 4 for int.
    EXPECT_EQ(type_copy(&__int_typeinfo, &v, &v), 4);
    auto *c = static_cast<int *>(type_clone(&__int_typeinfo, &v));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*c, 5);
    type_free(&__int_typeinfo, c);
    // When the type's own set-up function reports -1, type_create must return null rather than a
    // half-made item.
    const typeinfo failing = {"bad", 8, [](void *, void *) { return -1; }, nullptr, nullptr};
    EXPECT_EQ(type_create(&failing, nullptr), nullptr);
}

// ---- Text routines ------------------------------------------------------

TEST(Text, QuickCompare)
{
    struct Case {
        const char *a, *b;
        int sign;
    };
    // Two empty texts give -1, not 0, so a caller cannot read 0 as the only sign of equality
    // there. The longer pairs differ at index 2 or 3, in the middle of the text.
    const Case cases[] = {
        {"abc", "abcd", -1},    {"", "", -1},           {"ab", "ab", 0},       {"ab", "ax", -1},
        {"abcde", "abxde", -1}, {"abcde", "abcde", 0},  {"abcdef", "abcxef", -1}, {"abxdef", "abcdef", 1},
    };
    for (const auto &c : cases) {
        int r = qnstrcmp(c.a, (int)strlen(c.a), c.b, (int)strlen(c.b));
        // Only the sign of the result is part of the contract, so it is reduced to -1, 0 or 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    }
}

TEST(Text, HashAndWideTexts)
{
    // Hashing ends at the terminator or at the given length, whichever comes first; either way no
    // character read means 0.
    EXPECT_EQ(r5_hash("", 4), 0);
    EXPECT_EQ(r5_hash("A", 0), 0);
    // Each character adds 16 times its code plus the code shifted right by 4, then the sum is
    // multiplied by 11: (1040 + 4) * 11 = 11484.
    EXPECT_EQ(r5_hash("A", 4), (0 + 16 * 65 + (65 >> 4)) * 11);
    EXPECT_EQ(r5_hash("AB", 1), r5_hash("A", 1));
    // Characters count as signed here: 0xff is -1, giving (-16 - 1) * 11 = -187.
    EXPECT_EQ(r5_hash("\xff", 1), (int)((uint32_t)(16 * -1 + (-1 >> 4)) * 11u));

    uint16_t w[8], w2[8];
    // The byte 0xe9 must widen to 0x00e9 without its sign, and the count leaves out the
    // terminator.
    EXPECT_EQ(strto16bit(w, "h\xe9y"), 3);
    EXPECT_EQ(w[1], 0xe9);
    EXPECT_EQ(strlen16bit(w), 3u);
    strcpy16bit(w2, w);
    EXPECT_EQ(strcmp16bit(w, w2), 0);
    w2[2] = 'z';
    // The result is the difference of the first unequal units, here -1.
    EXPECT_EQ(strcmp16bit(w, w2), 'y' - 'z');
    uint16_t *d = strdup16bit(w);
    EXPECT_EQ(strcmp16bit(d, w), 0);
    free(d);
}

TEST(Text, ChopAndDialText)
{
    char a[] = "  rg1 \r\n";
    EXPECT_STREQ(chop(a), "rg1");
    char b[] = "   ";
    EXPECT_STREQ(chop(b), "");
    EXPECT_TRUE(is_dial_text("+86*12#"));
    EXPECT_TRUE(is_dial_text(""));
    // One character outside the dial set is enough to refuse the whole text, wherever it stands.
    EXPECT_FALSE(is_dial_text("12;ATH"));
    EXPECT_FALSE(is_dial_text("12\"3"));
}

} // namespace
