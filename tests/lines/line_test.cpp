// The line record, its searches, naming, call detail records, pending-call
// display and timers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_calls.h"
#include "gw_clock.h"
#include "harness.h"

namespace {

TEST(LineRecord, StartStateAndOwnership)
{
    // Only the pair 2 and 2 starts a line in LS_START_IN_PROGRESS. The other rows change one or
    // both values, and each of them gives LS_IDLE_ERROR.
    struct {
        int ui, mode;
        uint32_t state;
    } cases[] = {
        {2, 2, LS_START_IN_PROGRESS}, {2, 1, LS_IDLE_ERROR}, {0, 2, LS_IDLE_ERROR},
        {1, 2, LS_IDLE_ERROR},        {0, 0, LS_IDLE_ERROR},
    };
    for (auto &c : cases) {
        // Both globals have to hold the row's values before line_create runs, because the start
        // state is checked on the fresh record with no event in between.
        Keep<int> a(gi_old_ui, c.ui), b(gi_omode, c.mode);
        line *l = line_create(nullptr);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->state, c.state);
        EXPECT_EQ(l->hdr.magic, OBJ_MAGIC_CREATED);
        EXPECT_STREQ(l->hdr.type, "line");
        EXPECT_NE(l->rfc3264, nullptr);
        // The two descriptors start differently, mg_fd at 0 and ui_fd at -1, so a test for -1 does
        // not recognise a fresh record by its mg_fd.
        EXPECT_EQ(l->mg_fd, 0);
        EXPECT_EQ(l->ui_fd, -1);
        EXPECT_EQ(line_destroy(l), 0);
    }
    EXPECT_EQ(line_destroy(nullptr), -1);

    // The line releases its calls and texts: each destroyed call gives back
    // its count on the number.
    contact num{};
    // One count for each of the three calls made below. Destroying the line must bring it from 3
    // to 0; a call left out would leave it above 0.
    num.i_call = 3;
    line *l = line_create(nullptr);
    for (const char *id : {"a", "b", "c"}) {
        call *c = test_call_new(id, "1", nullptr);
        c->call_contact = &num;
        // Call "c" becomes the current call and "a" and "b" go to the pending list, so the count
        // reaches 0 only if both places are emptied.
        if (strcmp(id, "c") == 0)
            l->current_call = c;
        else
            klist_push_back(&l->pending_calls, c);
    }
    line_set_config(l, 2, "/p", "/q", "/m", 1);
    // The texts are heap copies because the line releases them when it is destroyed; a string
    // literal must not be put here.
    l->dial_number = strdup("100");
    l->rpid = strdup("200");
    EXPECT_EQ(l->id, 2);
    EXPECT_EQ(l->t38, 1);
    EXPECT_STREQ(l->ui_peer, "/p");
    // The line and its calls are gone after this. The check that follows reads only num, which
    // lives on the stack and outlasts them.
    line_destroy(l);
    EXPECT_EQ(num.i_call, 0);

    // An in-place record is not freed.
    line in_place;
    // The magic number tells the two kinds of record apart: line_init marks the caller's storage
    // OBJ_MAGIC_INPLACE, while line_create marks its own OBJ_MAGIC_CREATED.
    ASSERT_EQ(line_init(&in_place, nullptr), 0);
    EXPECT_EQ(in_place.hdr.magic, OBJ_MAGIC_INPLACE);
    EXPECT_EQ(line_destroy(&in_place), 0);
}

TEST(LineSearch, IdleAndErrorPredicates)
{
    line l;
    line_init(&l, nullptr);
    l.id = 2;
    // In the result columns 0 is a match and 1 is none. LS_DIAL counts as idle for
    // line_search_idle only in the row with user type 2, and LS_DIALING does not even then.
    // LS_IDLE_IN_HELD is idle for the plain search but not for the error one, which takes LS_IDLE
    // and LS_IDLE_ERROR.
    const struct {
        uint32_t state;
        int user_type;
        int idle, error_idle, idle_id2, idle_id3, notin_dial;
    } cases[] = {
        {LS_IDLE, 0, 0, 0, 0, 1, 0},      {LS_IDLE_IN_HELD, 0, 0, 1, 0, 1, 0}, {LS_IDLE_ERROR, 0, 1, 0, 1, 1, 0},
        {LS_DIAL, 0, 1, 1, 1, 1, 1},      {LS_DIAL, 2, 0, 1, 1, 1, 1},         {LS_DIALING, 2, 1, 1, 1, 1, 1},
        {LS_CONNECTED, 0, 1, 1, 1, 1, 0},
    };
    for (auto &c : cases) {
        Keep<int> k(gi_user_type, c.user_type);
        l.state = c.state;
        // The line's id is 2, so the key 3 has to fail in every state, also in LS_IDLE where the
        // key 2 matches.
        int two = 2, three = 3;
        // The searches promise 0 for a match and something else otherwise, so the result is folded
        // to 0 or 1 and no particular non-zero value is required.
        EXPECT_EQ(line_search_idle(&l, nullptr) == 0 ? 0 : 1, c.idle) << c.state;
        EXPECT_EQ(line_search_error_idle(&l, nullptr) == 0 ? 0 : 1, c.error_idle) << c.state;
        EXPECT_EQ(line_search_default_and_idle(&l, &two) == 0 ? 0 : 1, c.idle_id2) << c.state;
        EXPECT_EQ(match_idle_line_by_id(&l, &two) == 0 ? 0 : 1, c.idle_id2) << c.state;
        EXPECT_EQ(line_search_default_and_idle(&l, &three) == 0 ? 0 : 1, c.idle_id3) << c.state;
        EXPECT_EQ(line_search_notin_dial(&l, nullptr) == 0 ? 0 : 1, c.notin_dial) << c.state;
    }
    line_destroy(&l);
}

TEST(LineSearch, FewestPendingCallsKeepsTheFirst)
{
    line a, b, c;
    for (line *l : {&a, &b, &c})
        line_init(l, nullptr);
    // Line a gets one pending call while b and c have none. The minimum is therefore shared, and b
    // has to win because it comes before c.
    klist_push_back(&a.pending_calls, test_call_new("x", "1", nullptr));
    klist lines;
    klist_init(&lines, KLIST_PLAIN, nullptr, nullptr);
    for (line *l : {&a, &b, &c})
        klist_push_back(&lines, l);
    // The walk keeps its best line so far in this variable. It starts as null, which the callback
    // has to take as no candidate yet.
    line *best = nullptr;
    klist_do(&lines, &best, line_search_min_pending);
    EXPECT_EQ(best, &b);
    // The list only refers to the three lines and does not own them, so it is taken down first and
    // each line is destroyed on its own afterwards.
    klist_destroy(&lines);
    for (line *l : {&a, &b, &c})
        line_destroy(l);
}

TEST(LineSearch, ReplacesAndTransaction)
{
    call *c = test_call_new("abc@host", "1", nullptr);
    // The Call-ID is compared as a whole with the text before the first semicolon. A shortened id
    // such as "abc@hos" and one with a character in front both fail, so neither a prefix nor a
    // substring is enough.
    const struct {
        const char *value;
        int match;
    } cases[] = {
        {"abc@host;to-tag=1;from-tag=2", 0}, {"abc@host", 0}, {"abc@hos", 1}, {"xabc@host", 1}, {"", 1},
    };
    for (auto &k : cases)
        EXPECT_EQ(line_search_replaces(c, k.value) == 0 ? 0 : 1, k.match) << k.value;
    EXPECT_NE(line_search_replaces(c, nullptr), 0);
    // A call that has no Call-ID yet must be passed over without its null text being compared.
    call *no_id = test_call_new(nullptr, "1", nullptr);
    EXPECT_NE(line_search_replaces(no_id, "abc"), 0);
    call_destroy(no_id);

    line l;
    line_init(&l, nullptr);
    int trans_key = 0;
    // The address of a local int serves as a unique key. It is no real transaction, so neither the
    // search nor the destruction of the call may look behind the pointer.
    auto *trans = reinterpret_cast<osip_transaction_t *>(&trans_key);
    // The search is tried with no current call, then with a call that has no transaction, and only
    // then with the matching one.
    EXPECT_NE(line_search_trans_cmp(&l, trans), 0);
    l.current_call = c;
    EXPECT_NE(line_search_trans_cmp(&l, trans), 0);
    c->inv_trans = trans;
    EXPECT_EQ(line_search_trans_cmp(&l, trans), 0);
    line_destroy(&l); // destroys c
}

TEST(LineNaming, UserAndDisplayNames)
{
    // The user name is taken from pai_user, then rpid, then the call's own user: with "300" and
    // "400" both set the line gives "300", with "400" alone it gives "400". A display name is the
    // text after the first quote up to the next quote or the end, or the whole text if it has no
    // quote. Only the line's getter prefers pai_display; the call's getter still gives "A".
    const struct {
        const char *display, *pai_user, *pai_display, *rpid;
        const char *user_want, *display_want, *call_display_want;
    } cases[] = {
        {"\"Alice\"", nullptr, nullptr, nullptr, "200", "Alice", "Alice"},
        {"Bob", nullptr, nullptr, nullptr, "200", "Bob", "Bob"},
        {"\"Open", nullptr, nullptr, nullptr, "200", "Open", "Open"},
        {"x \"In\" y", nullptr, nullptr, nullptr, "200", "In", "In"},
        {nullptr, nullptr, nullptr, nullptr, "200", "", ""},
        {"\"A\"", "300", "Asserted", "400", "300", "Asserted", "A"},
        {"\"A\"", nullptr, nullptr, "400", "400", "A", "A"},
    };
    for (auto &k : cases) {
        line l;
        line_init(&l, nullptr);
        // No row expects "999", because a current call takes precedence over the dialled number.
        l.dial_number = strdup("999");
        call *c = test_call_new("id", "200", k.display);
        c->pai_user = k.pai_user ? strdup(k.pai_user) : nullptr;
        c->pai_display = k.pai_display ? strdup(k.pai_display) : nullptr;
        c->rpid_name = k.rpid ? strdup(k.rpid) : nullptr;
        l.current_call = c;
        EXPECT_STREQ(line_get_user_name(&l), k.user_want);
        EXPECT_STREQ(line_get_display_name(&l), k.display_want);
        EXPECT_STREQ(call_get_display_name(c), k.call_display_want);
        EXPECT_STREQ(call_get_user_name(c), "200");
        line_destroy(&l);
    }
    // Without a call the dialled number stands; no values give "".
    line l;
    line_init(&l, nullptr);
    EXPECT_STREQ(line_get_user_name(&l), "");
    l.dial_number = strdup("555");
    EXPECT_STREQ(line_get_user_name(&l), "555");
    EXPECT_STREQ(line_get_display_name(&l), "");
    EXPECT_STREQ(call_get_user_name(nullptr), "");
    EXPECT_STREQ(call_get_display_name(nullptr), "");
    // A long display name is cut to the buffer.
    std::string longname(1000, 'z');
    call *c = test_call_new("id", nullptr, longname.c_str());
    EXPECT_STREQ(call_get_user_name(c), "");
    // 255 characters and the terminator fill a buffer of 256 bytes.
    EXPECT_EQ(strlen(call_get_display_name(c)), 255u);
    l.current_call = c;
    // The dialled number is still "555" here, but a current call hides it even when that call has
    // no user name, so the result is empty.
    EXPECT_STREQ(line_get_user_name(&l), "");
    line_destroy(&l);
}

TEST(LineNaming, LineIdAndCdr)
{
    // build_cdr_1 writes into this global buffer, which may not exist yet when the test runs
    // alone. It is kept for later users and not freed here.
    if (!gs_buffer)
        gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
    alias acc{};
    acc.i_id = 3;
    contact num{};
    num.id = 1;
    line l;
    line_init(&l, nullptr);
    call *c = test_call_new("id", "200", nullptr);
    c->call_contact = &num;
    l.current_call = c;
    // With gi_mul_svr the id is the account's i_id less one, 3 - 1 = 2; with gi_mul_num alone it
    // is the number's id plus one, 1 + 1 = 2. The last row has both set and no account: it gives
    // -1 and does not fall back to the number. A valid id goes in front of the number as "#2", so
    // "100" becomes "#2100", while -1 adds nothing.
    const struct {
        int mul_svr, mul_num;
        bool with_alias;
        int id;
        const char *cdr;
    } cases[] = {
        {0, 0, true, -1, "CDR O 100 \"Al\" 5 6"},  {1, 0, true, 2, "CDR O #2100 \"Al\" 5 6"},
        {1, 0, false, -1, "CDR O 100 \"Al\" 5 6"}, {0, 1, false, 2, "CDR O #2100 \"Al\" 5 6"},
        {1, 1, false, -1, "CDR O 100 \"Al\" 5 6"},
    };
    for (auto &k : cases) {
        Keep<int> a(gi_mul_svr, k.mul_svr), b(gi_mul_num, k.mul_num);
        // The account is set on the line here, whereas the number comes from the current call.
        l.call_alias = k.with_alias ? &acc : nullptr;
        EXPECT_EQ(get_line_id(&l), k.id);
        int n = build_cdr_1(&l, "O", "100", "Al", 5, 6);
        EXPECT_STREQ(gs_buffer, k.cdr);
        // The result is the length of the text without its terminator.
        EXPECT_EQ(n, static_cast<int>(strlen(k.cdr)));
    }
    line_destroy(&l);
}

TEST(LineNaming, UsedAccountReport)
{
    alias acc{};
    acc.i_id = 1;
    contact num{};
    num.id = 0;
    // The account's i_id 1 is reported as LINE0 and the number's id 0 as LINE1. Unlike
    // get_line_id, the report falls back to the number when both globals are set and the call has
    // no account. Without a call, or without the record its mode needs, nothing is sent.
    const struct {
        int mul_svr, mul_num;
        bool call, with_alias, with_number;
        std::vector<std::string> words;
    } cases[] = {
        {0, 0, true, true, true, {}},
        {1, 0, false, false, false, {}},
        {1, 0, true, true, true, {"LINE0 USED 200"}},
        {1, 0, true, false, true, {}},
        {1, 1, true, false, true, {"LINE1 USED 200"}},
        {0, 1, true, true, true, {"LINE1 USED 200"}},
    };
    for (auto &k : cases) {
        // A new harness for each row keeps the words of one row out of the next.
        LineHarness t;
        Keep<int> a(gi_mul_svr, k.mul_svr), b(gi_mul_num, k.mul_num);
        if (k.call) {
            call *c = test_call_new("id", "200", nullptr);
            c->call_alias = k.with_alias ? &acc : nullptr;
            c->call_contact = k.with_number ? &num : nullptr;
            t.line_.current_call = c;
        }
        report_used_alias_state(&t.line_, "USED", "200");
        EXPECT_EQ(t.words(), k.words);
    }
}

TEST(LinePending, DisplayInEveryDialect)
{
    // The default dialect names just the first pending call and switches the LED. CCP writes to
    // ccp_body and sends no words, and the old dialect is silent until gi_mul_svr adds "LINEX
    // NOPEND". In the last row gi_pending_lbc replaces the SCRI and LED words with a reset
    // followed by one word for each call; the account's i_id 5 gives LINE4.
    const struct {
        int dialect, lbc, mul_svr;
        int pending;
        std::vector<std::string> words;
        const char *body;
    } cases[] = {
        {UI_DIALECT_DEFAULT, 0, 0, 2, {"SCRI 201 pending", "LED:ON"}, ""},
        {UI_DIALECT_CCP, 0, 0, 2, {}, "pending: 201\n"},
        {UI_DIALECT_OLD, 0, 0, 2, {}, ""},
        {UI_DIALECT_DEFAULT, 0, 0, 0, {"SCRI", "LED:OFF"}, ""},
        {UI_DIALECT_CCP, 0, 0, 0, {}, "pending: \n"},
        {UI_DIALECT_OLD, 0, 0, 0, {}, ""},
        {UI_DIALECT_DEFAULT, 0, 1, 0, {"SCRI", "LED:OFF", "LINEX NOPEND"}, ""},
        {UI_DIALECT_OLD, 0, 1, 0, {"LINEX NOPEND"}, ""},
        {UI_DIALECT_DEFAULT, 1, 1, 2, {"LINEX NOPEND", "LINE4 INCOMING 201", "LINE4 PENDING 202"}, ""},
    };
    alias acc{};
    acc.i_id = 5;
    for (auto &k : cases) {
        LineHarness t;
        Keep<int> a(gi_old_ui, k.dialect), b(gi_pending_lbc, k.lbc), c(gi_mul_svr, k.mul_svr);
        call *first = nullptr;
        for (int i = 0; i < k.pending; ++i) {
            call *p = test_call_new("id", i == 0 ? "201" : "202", nullptr);
            // The two calls get different kinds so that the last row shows both words: kind 1 is
            // INCOMING and kind 2 is PENDING.
            p->pending_kind = i == 0 ? 1 : 2;
            p->call_alias = &acc;
            if (!first)
                first = p;
            klist_push_back(&t.line_.pending_calls, p);
        }
        line_show_pending_call(&t.line_);
        EXPECT_EQ(t.words(), k.words) << k.dialect << "/" << k.pending;
        EXPECT_STREQ(t.line_.ccp_body, k.body);
        if (first) {
            EXPECT_EQ(klist_first(&t.line_.pending_calls), first); // order kept
        }
    }
}

TEST(LinePending, ShowPendingCallForms)
{
    alias acc{};
    acc.i_id = 2;
    contact num{};
    num.id = 2;
    // An account with i_id 2 shows as LINE1 and a number with id 2 as LINE3. The number is used
    // only under gi_mul_num, also when gi_mul_svr is set but the account is missing. Under gi_p2p
    // a call without an account shows "P2P" in place of its number, and one with an account shows
    // nothing. Kinds 2 and 4 both read PENDING.
    const struct {
        int mul_svr, mul_num, p2p;
        bool with_alias, with_number;
        int kind;
        std::vector<std::string> words;
    } cases[] = {
        {1, 0, 0, true, false, 1, {"LINE1 INCOMING 7"}},
        {1, 0, 0, false, true, 2, {}},
        {0, 1, 0, false, true, 2, {"LINE3 PENDING 7"}},
        {1, 1, 0, false, true, 4, {"LINE3 PENDING 7"}},
        {0, 0, 1, false, false, 1, {"LINE1 INCOMING P2P"}},
        {0, 0, 1, true, false, 1, {}},
        {0, 0, 0, true, true, 1, {}},
    };
    for (auto &k : cases) {
        LineHarness t;
        Keep<int> a(gi_mul_svr, k.mul_svr), b(gi_mul_num, k.mul_num), c(gi_p2p, k.p2p);
        call *p = test_call_new("id", "7", nullptr);
        p->call_alias = k.with_alias ? &acc : nullptr;
        p->call_contact = k.with_number ? &num : nullptr;
        p->pending_kind = k.kind;
        // The result is 0 also for the rows that show nothing.
        EXPECT_EQ(show_pending_call(p, &t.line_), 0);
        EXPECT_EQ(t.words(), k.words);
        // The call was never put in the line's list, so the test has to destroy it itself.
        call_destroy(p);
    }
}

TEST(LineTimers, EachRaisesItsEventOnALaterPass)
{
    gw_clock_fake(1000);
    const struct {
        ktimer_cb cb;
        int event;
    } cases[] = {
        {line_hook_off_timer, LUE_HOOK_OFF},
        {line_hook_on_timer, LUE_HOOK_ON},
        {line_hook_flash_timer, LUE_HOOK_FLASH},
        {line_ct_waiting_timeout, LNE_CT_WT_TIMEOUT},
        {line_call_end_timeout_timer, LNE_LOCAL_TIMEOUT},
        {line_incoming_call_noresponse_timeout, LNE_LOCAL_TIMEOUT},
        {line_incoming_call_noanswer_forward, LNE_NOANSWER_FW},
        {lne_caller_drop_call_timer, LNE_CALLER_DROP},
        {lne_indication_tone_timer, LNE_LOCAL_TIMEOUT},
        {line_transfer_ex_timer, LUE_TRANSFER_EX},
        {mode4_lne_retrieve_timer, LNE_RETRIEVE},
        {mode4_lne_held_timer, LNE_HELD_TIMEOUT},
    };
    for (auto &k : cases) {
        LineHarness t;
        t.rec_.events().clear();
        // Even with a delay of 0 the callback must not run inside ktimer_set. The event may appear
        // only once ktimer_run is called, so a handler that sets a timer is not entered again.
        ASSERT_EQ(ktimer_set(line_timers(&t.line_), 0, k.cb, &t.line_), 0);
        EXPECT_TRUE(t.rec_.events().empty());
        gw_clock_advance(1);
        ktimer_run(&t.app_.timers);
        EXPECT_EQ(t.rec_.events(), std::vector<int>{k.event});
        EXPECT_EQ(ktimer_get_timeout(&t.app_.timers), -1) << "one shot";
    }
    // The indication tone cancels a pending call-end time-out first.
    LineHarness t;
    // Both callbacks raise LNE_LOCAL_TIMEOUT, so the event alone does not show the cancelling. At
    // 501 ms only the tone timer is due, and a call-end timer left in place would still have 29499
    // ms to run; the -1 below shows that it is gone.
    ktimer_set(&t.app_.timers, 30000, line_call_end_timeout_timer, &t.line_);
    ktimer_set(&t.app_.timers, 500, lne_indication_tone_timer, &t.line_);
    t.rec_.events().clear();
    gw_clock_advance(501);
    ktimer_run(&t.app_.timers);
    EXPECT_EQ(t.rec_.events(), std::vector<int>{LNE_LOCAL_TIMEOUT});
    EXPECT_EQ(ktimer_get_timeout(&t.app_.timers), -1);
    // The fake clock is global, so it is switched back for the tests that follow.
    gw_clock_real();
}

TEST(LineChangeState, WalkRaisesOnEveryLine)
{
    // Lines in different states; the ones without a row keep going.
    const state_proc_handle *saved = line_state_handle;
    line_state_handle = &default_line_state_handle;
    line a, b;
    line_init(&a, nullptr);
    line_init(&b, nullptr);
    a.state = LS_CONNECTED;
    b.state = LS_IDLE;
    klist lines;
    klist_init(&lines, KLIST_PLAIN, nullptr, nullptr);
    klist_push_back(&lines, &a);
    klist_push_back(&lines, &b);
    int event = LNE_CONNECT;
    // A result of 0 means that the walk was not stopped by either line.
    EXPECT_EQ(klist_do(&lines, &event, line_change_state_walk), 0);
    klist_destroy(&lines);
    line_state_handle = EventRecorder::handle();
    EventRecorder::events().clear();
    // Both lines now share one state and the recorder's table is in place, so two recorded events
    // mean that each line was reached once.
    a.state = b.state = LS_IDLE;
    klist_init(&lines, KLIST_PLAIN, nullptr, nullptr);
    klist_push_back(&lines, &a);
    klist_push_back(&lines, &b);
    EXPECT_EQ(klist_do(&lines, &event, line_change_state_walk), 0);
    EXPECT_EQ(EventRecorder::events(), (std::vector<int>{LNE_CONNECT, LNE_CONNECT}));
    klist_destroy(&lines);
    line_state_handle = saved;
    line_destroy(&a);
    line_destroy(&b);
}

} // namespace
