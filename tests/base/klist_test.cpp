/*
 * Drives the klist functions with six small records that the fixture owns, so a test can compare
 * the item pointers it gets back with the records it put in. Each record has a key to sort and
 * search by and a letter that tells equal keys apart; ids() spells a list as those letters and
 * checks count and tail along the way. Records handed to the destroy callback leave their letter
 * in g_destroyed, which shows whether an item was destroyed or given back. The last test builds a
 * chain of object headers and looks up parents by type name.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sipagent.h"

namespace {

struct Rec {
    int key;
    char id;
};

std::vector<char> g_destroyed;

// Frees nothing: the records live in the fixture's array, so a destroyed one can still be compared
// and even inserted again.
int rec_destroy(void *item)
{
    g_destroyed.push_back(static_cast<Rec *>(item)->id);
    return 0;
}

// Any magnitude: the list must only look at the sign.
int rec_cmp(void *item, const void *key)
{
    return (static_cast<Rec *>(item)->key - static_cast<const Rec *>(key)->key) * 7;
}

// The key here is a bare letter, not a Rec. The result is 0 or 1 and gives no order, so this suits
// searching and removing, not a sorted list.
int by_id(void *item, const void *key)
{
    return static_cast<Rec *>(item)->id == *static_cast<const char *>(key) ? 0 : 1;
}

// Items in head-to-tail order, checking count and tail on the way.
std::string ids(klist *l)
{
    std::string s;
    int n = 0;
    klist_item *last = nullptr;
    for (klist_item *it = l->head; it; it = it->next, ++n) {
        s += static_cast<Rec *>(it->item)->id;
        last = it;
    }
    EXPECT_EQ(n, l->count);
    // In an empty list last stays null, so the tail has to be null too.
    EXPECT_EQ(last, l->tail);
    return s;
}

class KlistTest : public ::testing::Test {
protected:
    void SetUp() override { g_destroyed.clear(); }
    Rec r[6] = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}, {1, 'e'}, {2, 'f'}};
};

} // namespace

TEST_F(KlistTest, KindsOrderItemsAndKeepEqualsInArrivalOrder)
{
    // Ascending puts keys 1 (b, e), then 2 (a, c, f), then 3 (d), giving beacfd. Descending turns
    // the groups round but not the letters inside them: d, then a c f, then b e.
    struct Case {
        int kind;
        int (*add)(klist *, void *);
        const char *order;
    } cases[] = {
        {KLIST_PLAIN, klist_push, "fedcba"},
        {KLIST_PLAIN, klist_push_back, "abcdef"},
        {KLIST_ASCENDING, klist_insert, "beacfd"},
        {KLIST_DESCENDING, klist_insert, "dacfbe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        klist l;
        ASSERT_EQ(klist_init(&l, c.kind, rec_destroy, rec_cmp), 0);
        // The same six records serve for the four cases, which works because popping empties the
        // list and destroys none of them.
        for (Rec &x : r)
            ASSERT_EQ(c.add(&l, &x), 0);
        EXPECT_EQ(ids(&l), c.order);
        std::string popped;
        while (Rec *x = static_cast<Rec *>(klist_pop(&l)))
            popped += x->id;
        EXPECT_EQ(popped, c.order);
        EXPECT_EQ(l.count, 0);
        EXPECT_EQ(l.tail, nullptr);
        EXPECT_TRUE(g_destroyed.empty()); // pop hands items back
    }
}

TEST_F(KlistTest, WrongKindIsRefusedAndLeavesListAsItWas)
{
    klist plain, sorted;
    ASSERT_EQ(klist_init(&plain, KLIST_PLAIN, rec_destroy, rec_cmp), 0);
    ASSERT_EQ(klist_init(&sorted, KLIST_ASCENDING, rec_destroy, rec_cmp), 0);
    ASSERT_EQ(klist_push_back(&plain, &r[0]), 0);
    ASSERT_EQ(klist_insert(&sorted, &r[1]), 0);
    EXPECT_EQ(klist_insert(&plain, &r[2]), -1);
    EXPECT_EQ(klist_push(&sorted, &r[2]), -1);
    EXPECT_EQ(klist_push_back(&sorted, &r[2]), -1);
    EXPECT_EQ(ids(&plain), "a");
    EXPECT_EQ(ids(&sorted), "b");

    // A plain copy of the list record that shares its items, taken for the byte comparison and so
    // not destroyed itself.
    klist untouched = sorted;
    EXPECT_EQ(klist_init(&sorted, 3, nullptr, nullptr), -1);
    EXPECT_EQ(klist_init(&sorted, -1, nullptr, nullptr), -1);
    EXPECT_EQ(memcmp(&untouched, &sorted, sizeof sorted), 0);
    klist_destroy(&plain);
    klist_destroy(&sorted);
}

TEST_F(KlistTest, DeleteDestroysOneMatchAndKeepsTailRight)
{
    klist l;
    ASSERT_EQ(klist_init(&l, KLIST_PLAIN, rec_destroy, rec_cmp), 0);
    Rec key{2, '?'};
    EXPECT_EQ(klist_delete(&l, &key), -1); // empty
    for (int i = 0; i < 4; ++i)
        klist_push_back(&l, &r[i]); // a b c d
    Rec none{9, '?'};
    EXPECT_EQ(klist_delete(&l, &none), -1);
    EXPECT_TRUE(g_destroyed.empty());

    // a and c both have key 2; a stands nearer the head and goes.
    EXPECT_EQ(klist_delete(&l, &key), 0); // first of the equal keys
    EXPECT_EQ(ids(&l), "bcd");
    char d = 'd';
    EXPECT_EQ(klist_delete_ex(&l, &d, by_id), 0); // the tail
    EXPECT_EQ(ids(&l), "bc");
    // Appending right after the tail was deleted shows that tail moved back to c; a stale one
    // would lose e from the chain.
    klist_push_back(&l, &r[4]);
    EXPECT_EQ(ids(&l), "bce");
    EXPECT_EQ(g_destroyed, (std::vector<char>{'a', 'd'}));

    char c = 'c';
    EXPECT_EQ(klist_remove_get(&l, &c, by_id), &r[2]);
    EXPECT_EQ(klist_remove_get(&l, &c, by_id), nullptr);
    EXPECT_EQ(g_destroyed.size(), 2u); // removal hands the item back
    // Emptying from the back and appending again checks that head and tail are both reset with the
    // last item.
    EXPECT_EQ(klist_pop_back(&l), &r[4]);
    EXPECT_EQ(ids(&l), "b");
    EXPECT_EQ(klist_pop_back(&l), &r[1]);
    EXPECT_EQ(ids(&l), "");
    EXPECT_EQ(klist_pop_back(&l), nullptr);
    klist_push_back(&l, &r[5]);
    EXPECT_EQ(ids(&l), "f");
    klist_destroy(&l);
}

TEST_F(KlistTest, SearchAndWalk)
{
    klist l;
    ASSERT_EQ(klist_init(&l, KLIST_ASCENDING, rec_destroy, rec_cmp), 0);
    EXPECT_EQ(klist_first(&l), nullptr);
    EXPECT_EQ(klist_last(&l), nullptr);
    for (Rec &x : r)
        klist_insert(&l, &x); // b e a c f d
    Rec key{2, '?'};
    EXPECT_EQ(klist_search(&l, &key), &r[0]);
    char f = 'f';
    EXPECT_EQ(klist_search_ex(&l, &f, by_id), &r[5]);
    Rec none{0, '?'};
    EXPECT_EQ(klist_search(&l, &none), nullptr);

    EXPECT_EQ(klist_first(&l), &r[1]);
    EXPECT_EQ(klist_last(&l), &r[3]);
    EXPECT_EQ(klist_next(&l, &r[1]), &r[4]);
    EXPECT_EQ(klist_next(&l, &r[3]), nullptr); // last
    Rec stranger{2, 'z'};
    EXPECT_EQ(klist_next(&l, &stranger), nullptr); // equal key, other item

    // A walk that stops at the second of four items.
    klist four;
    klist_init(&four, KLIST_PLAIN, nullptr, nullptr);
    for (int i = 0; i < 4; ++i)
        klist_push_back(&four, &r[i]);
    std::string seen;
    struct Walk {
        static int visit(void *item, void *arg)
        {
            auto *s = static_cast<std::string *>(arg);
            *s += static_cast<Rec *>(item)->id;
            // Becomes 1 once two letters are collected. A nonzero result ends the walk, and
            // klist_do then returns -1 instead of 0.
            return s->size() == 2;
        }
        static int all(void *, void *) { return 0; }
    };
    EXPECT_EQ(klist_do(&four, &seen, Walk::visit), -1);
    EXPECT_EQ(seen, "ab");
    EXPECT_EQ(klist_do(&four, nullptr, Walk::all), 0);
    // A visit may take its own item out of the list.
    struct Drop {
        static int odd(void *item, void *arg)
        {
            Rec *x = static_cast<Rec *>(item);
            // Takes out b (1) and d (3) by address, so a and c stay. The walk must have its next
            // item in hand before the visit, as the current link is gone afterwards.
            if (x->key % 2)
                klist_remove_get(static_cast<klist *>(arg), x, [](void *i, const void *k) { return i == k ? 0 : 1; });
            return 0;
        }
    };
    EXPECT_EQ(klist_do(&four, &four, Drop::odd), 0); // keys 2 1 2 3
    EXPECT_EQ(ids(&four), "ac");
    klist_destroy(&four); // no destroy callback: items not owned
    EXPECT_TRUE(g_destroyed.empty());

    // Destroying goes from head to tail and leaves a list that still reads as empty.
    EXPECT_EQ(klist_destroy(&l), 0);
    EXPECT_EQ(std::string(g_destroyed.begin(), g_destroyed.end()), "beacfd");
    EXPECT_EQ(ids(&l), "");
}

TEST(Klist, NullListIsRefused)
{
    Rec x{1, 'x'};
    EXPECT_EQ(klist_init(nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(klist_push(nullptr, &x), -1);
    EXPECT_EQ(klist_push_back(nullptr, &x), -1);
    EXPECT_EQ(klist_insert(nullptr, &x), -1);
    EXPECT_EQ(klist_delete(nullptr, &x), -1);
    EXPECT_EQ(klist_delete_ex(nullptr, &x, by_id), -1);
    EXPECT_EQ(klist_remove_get(nullptr, &x, by_id), nullptr);
    EXPECT_EQ(klist_search(nullptr, &x), nullptr);
    EXPECT_EQ(klist_search_ex(nullptr, &x, by_id), nullptr);
    EXPECT_EQ(klist_first(nullptr), nullptr);
    EXPECT_EQ(klist_last(nullptr), nullptr);
    EXPECT_EQ(klist_next(nullptr, &x), nullptr);
    EXPECT_EQ(klist_pop(nullptr), nullptr);
    EXPECT_EQ(klist_pop_back(nullptr), nullptr);
    EXPECT_EQ(klist_do(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(klist_empty(nullptr), -1);
    EXPECT_EQ(klist_destroy(nullptr), -1);

    // Without a compare callback a sorted insert or a search cannot work.
    klist l;
    klist_init(&l, KLIST_ASCENDING, nullptr, nullptr);
    EXPECT_EQ(klist_insert(&l, &x), -1);
    EXPECT_EQ(klist_search(&l, &x), nullptr);
    EXPECT_EQ(klist_delete(&l, &x), -1);
}

TEST(Obj, FindParentByTypeNameInAnyCase)
{
    obj_header app, phone, group, line;
    obj_header_init(&app, "app", nullptr, nullptr);
    // The searches below still have to find app, so they can't depend on its magic.
    app.magic = 0;
    obj_header_init(&phone, "phone", &app, nullptr);
    obj_header_init(&group, "group", &phone, nullptr);
    obj_header_init(&line, "line", &group, nullptr);
    EXPECT_EQ(line.magic, OBJ_MAGIC_INPLACE);

    // The search begins with the object itself and climbs through parents: line finds line, but
    // group does not find its child line.
    struct Case {
        obj_header *from;
        const char *name;
        obj_header *want;
    } cases[] = {
        {&line, "APP", &app},     {&phone, "App", &app},   {&app, "app", &app},
        {&line, "line", &line},   {&line, "Phone", &phone}, {&group, "line", nullptr},
        {&line, "call", nullptr}, {nullptr, "app", nullptr}, {&line, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(obj_find_parent(c.from, c.name), c.want);
    }
}
