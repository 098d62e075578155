// The state-machine engine on tables of its own, and every line table set
// row by row.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "recorder.h"

namespace {

// The context the engine hands to handlers and notify. A test points state at its own state
// variable, so that take can record what the engine's variable held while it ran; 999 in
// state_seen means that take did not run.
struct Probe {
    std::vector<std::string> calls; // handler and notify runs, in order
    uint32_t state_seen = 999;      // state variable while the handler ran
    uint32_t *state = nullptr;
};

int take(void *ctx)
{
    Probe *p = static_cast<Probe *>(ctx);
    p->calls.push_back("take");
    p->state_seen = *p->state;
    return 0;
}
int refuse(void *ctx)
{
    static_cast<Probe *>(ctx)->calls.push_back("refuse");
    return -1;
}
// Returns a positive value to show that the engine tests for zero and not for a negative result.
int refuse_positive(void *ctx)
{
    static_cast<Probe *>(ctx)->calls.push_back("refuse+");
    return 1;
}
int notify(void *ctx)
{
    static_cast<Probe *>(ctx)->calls.push_back("notify");
    return 0;
}

// Event 1 has two rows here. The first must win: if the second ran, "refuse" would be recorded and
// the state would stay. The last row ends the array by its null handler.
const state_proc_op kA[] = {{1, take, 7}, {2, refuse, 8}, {3, refuse_positive, 9}, {1, refuse, 5}, {0, nullptr, 0}};
const state_proc_op kB[] = {{1, take, 4}, {0, nullptr, 0}};
// A state that is listed but has no rows, which must behave like one that is not listed at all.
const state_proc_op kEmpty[] = {{0, nullptr, 0}};
// The null ops pointer ends this array, so 0 is free to be used as a state number.
const state_proc_entry kEntry[] = {{4, kA}, {6, kEmpty}, {7, kB}, {0, nullptr}};
const state_proc_handle kWithNotify = {kEntry, notify};
const state_proc_handle kNoNotify = {kEntry, nullptr};

TEST(StateEngine, RowsHandlersAndNotify)
{
    struct Case {
        const state_proc_handle *handle;
        uint32_t state, event;
        int result;
        uint32_t after;
        std::vector<std::string> calls;
    } cases[] = {
        // The first matching row runs; the state moves only after it returns 0.
        {&kWithNotify, 4, 1, 0, 7, {"take", "notify"}},
        {&kNoNotify, 4, 1, 0, 7, {"take"}},
        // Refusal by any non-zero value: state kept, no notify.
        {&kWithNotify, 4, 2, -1, 4, {"refuse"}},
        {&kWithNotify, 4, 3, -1, 4, {"refuse+"}},
        // No row for the event, a state without rows, a state not listed.
        {&kWithNotify, 4, 5, -1, 4, {}},
        {&kWithNotify, 6, 1, -1, 6, {}},
        {&kWithNotify, 5, 1, -1, 5, {}},
        // Event 0 is an ordinary event, not the array's end.
        {&kWithNotify, 7, 0, -1, 7, {}},
        {&kWithNotify, 7, 1, 0, 4, {"take", "notify"}},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh probe and state variable, so the recorded calls belong to one
        // event only.
        Probe p;
        uint32_t state = c.state;
        p.state = &state;
        EXPECT_EQ(state_proc_event(c.handle, c.event, &state, &p), c.result) << c.state << "/" << c.event;
        EXPECT_EQ(state, c.after) << c.state << "/" << c.event;
        EXPECT_EQ(p.calls, c.calls) << c.state << "/" << c.event;
        // Checked for taken events only, because the refusing handlers do not record the state.
        // For state 4 and event 1, take must see 4 although the variable is 7 afterwards.
        if (c.result == 0) {
            EXPECT_EQ(p.state_seen, c.state) << "the handler sees the old state";
        }
    }
}

int self_loop_count = 0;
int self_loop(void *)
{
    ++self_loop_count;
    return 0;
}
// The context is a plain int here and not a Probe: the engine passes the pointer on without
// looking at it, so handler and notify alone must agree on its type.
int count_notify(void *ctx)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

TEST(StateEngine, NotifyRunsForRowsThatKeepTheState)
{
    const state_proc_op ops[] = {{9, self_loop, 3}, {0, nullptr, 0}};
    const state_proc_entry entry[] = {{3, ops}, {0, nullptr}};
    const state_proc_handle h = {entry, count_notify};
    int notified = 0;
    uint32_t state = 3;
    // Three events give three notifications though the state stays 3 throughout. Notify marks a
    // taken event and not a changed state, so a line in a self-loop row still sends its report.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(state_proc_event(&h, 9, &state, &notified), 0);
    EXPECT_EQ(state, 3u);
    EXPECT_EQ(notified, 3);
}

TEST(StateEngine, NullArguments)
{
    uint32_t state = 4;
    // p.state is left null, so take would crash on it if one of these calls reached a handler.
    Probe p;
    EXPECT_EQ(state_proc_event(nullptr, 1, &state, &p), -1);
    EXPECT_EQ(state_proc_event(&kWithNotify, 1, nullptr, &p), -1);
    // A handle without a state array must be refused before notify is considered, even though
    // notify is set.
    const state_proc_handle no_entry = {nullptr, notify};
    EXPECT_EQ(state_proc_event(&no_entry, 1, &state, &p), -1);
    EXPECT_TRUE(p.calls.empty());
}

TEST(LineStateSelect, ModeChoosesTheSetOnce)
{
    // Modes outside 0 to 5, here 6 and -1, fall back to the default set, so a bad setting still
    // leaves the line with a usable table.
    struct {
        int mode;
        const state_proc_handle *handle;
    } cases[] = {
        {0, &default_line_state_handle}, {1, &mode1_line_state_handle},    {2, &mode2_line_state_handle},
        {3, &mode3_line_state_handle},   {4, &mode4_line_state_handle},    {5, &mode5_line_state_handle},
        {6, &default_line_state_handle}, {-1, &default_line_state_handle},
    };
    for (auto &c : cases) {
        EXPECT_EQ(line_state_select(c.mode), c.handle) << c.mode;
        // The choice is returned and also stored in the global line_state_handle, so both have to
        // agree.
        EXPECT_EQ(line_state_handle, c.handle) << c.mode;
    }
    // The global outlives this test, so the default set is put back for whatever runs next in the
    // process.
    line_state_select(0);
    const state_proc_handle *all[] = {&default_line_state_handle, &mode1_line_state_handle, &mode2_line_state_handle,
                                      &mode3_line_state_handle,   &mode4_line_state_handle, &mode5_line_state_handle};
    // All six sets share one notify, so the state report does not depend on the chosen mode.
    for (auto *h : all)
        EXPECT_EQ(h->notify, line_send_state);
}

// ---------------------------------------------------------------- table sets

struct ExpectedRow {
    // A key of kSets; the comparison is by text, since the key is a std::string.
    const char *set;
    uint32_t state, event;
    state_proc_fn handler;
    uint32_t next;
};
// States have a list of their own because a state whose array is empty would not show up in the
// rows. The included tables use both types, so these must be declared before the include.
struct ExpectedState {
    const char *set;
    uint32_t state;
};
#include "expected_tables.inc"

// Ties the set names in the expected tables to the real handles. A set missing here would not be
// checked by the table tests, as they walk this map.
const std::map<std::string, const state_proc_handle *> kSets = {
    {"default", &default_line_state_handle}, {"mode1", &mode1_line_state_handle}, {"mode2", &mode2_line_state_handle},
    {"mode3", &mode3_line_state_handle},     {"mode4", &mode4_line_state_handle}, {"mode5", &mode5_line_state_handle},
};

using Row = std::tuple<uint32_t, uint32_t, state_proc_fn, uint32_t>;

TEST(LineTables, EverySetHoldsExactlyItsStatesAndRowsInOrder)
{
    for (const auto &[name, handle] : kSets) {
        std::vector<uint32_t> states, want_states;
        std::vector<Row> rows, want_rows;
        // Walks the tables the way the engine's data is laid out: states up to a null ops pointer,
        // rows up to a null handler. Order is kept, because the first matching row wins and
        // swapping two rows can change behaviour.
        for (const state_proc_entry *e = handle->entry; e->ops; ++e) {
            states.push_back(e->state);
            for (const state_proc_op *op = e->ops; op->handler; ++op)
                rows.emplace_back(e->state, op->event, op->handler, op->next_state);
        }
        for (const ExpectedState &s : kExpectedStates)
            if (name == s.set)
                want_states.push_back(s.state);
        for (const ExpectedRow &r : kExpectedRows)
            if (name == r.set)
                want_rows.emplace_back(r.state, r.event, r.handler, r.next);
        EXPECT_EQ(states, want_states) << name;
        EXPECT_EQ(rows.size(), want_rows.size()) << name;
        // The loop ends at the shorter list, so that a difference in size, already reported above,
        // does not read past the end while the common rows are still compared.
        for (size_t i = 0; i < rows.size() && i < want_rows.size(); ++i)
            EXPECT_EQ(rows[i], want_rows[i]) << name << " row " << i;
        // A state listed twice would hide its second array.
        EXPECT_EQ(std::set<uint32_t>(states.begin(), states.end()).size(), states.size()) << name;
        // Elements 0, 1 and 3 are state, event and next state; element 2 is the handler and has no
        // range to check.
        for (const Row &r : rows) {
            EXPECT_LT(std::get<0>(r), static_cast<uint32_t>(LINE_STATE_COUNT));
            EXPECT_LT(std::get<1>(r), static_cast<uint32_t>(LINE_EVENT_COUNT));
            EXPECT_LT(std::get<3>(r), static_cast<uint32_t>(LINE_STATE_COUNT));
        }
    }
}

// The row a set takes for an event in a state; -1 for none (the event is
// dropped).
long next_of(const state_proc_handle *h, uint32_t state, uint32_t event)
{
    // Finds the row without running its handler, so no line is needed. Like the engine it takes
    // the first match. States are unique within a set, as the test above checks, so going on after
    // a state without the event finds nothing else.
    for (const state_proc_entry *e = h->entry; e->ops; ++e)
        if (e->state == state)
            for (const state_proc_op *op = e->ops; op->handler; ++op)
                if (op->event == event)
                    return op->next_state;
    return -1;
}

TEST(LineTables, Transitions)
{
    struct {
        const char *set;
        uint32_t state, event;
        // Signed, so that -1 for a dropped event can stand beside the state numbers next_of
        // returns.
        long next;
    } cases[] = {
        // "hu" that ata sends at start-up finds no row on an idle line.
        {"default", LS_IDLE, LUE_HOOK_OFF, -1},
        {"default", LS_IDLE_ERROR, LUE_HOOK_OFF, -1},
        // Hook-on keeps the start and registry-failed states of mode 2.
        {"mode2", LS_START_IN_PROGRESS, LUE_HOOK_ON, LS_START_IN_PROGRESS},
        {"mode2", LS_REGISTRY_FAILED, LUE_HOOK_ON, LS_REGISTRY_FAILED},
        // Hardware failure and back.
        {"default", LS_IDLE, LUE_HW_FAIL, LS_HW_FAIL},
        {"mode1", LS_IDLE, LUE_HW_FAIL, LS_HW_FAIL},
        {"mode3", LS_IDLE, LUE_HW_FAIL, LS_HW_FAIL},
        {"mode4", LS_IDLE, LUE_HW_FAIL, LS_HW_FAIL},
        {"mode5", LS_IDLE, LUE_HW_FAIL, LS_HW_FAIL},
        // Mode 2's own idle array has no hardware-failure row.
        {"mode2", LS_IDLE, LUE_HW_FAIL, -1},
        {"mode2", LS_IDLE_ERROR, LUE_HW_FAIL, LS_HW_FAIL},
        {"default", LS_HW_FAIL, LUE_HOOK_ON, LS_DIAL_ERROR},
        {"default", LS_HW_FAIL, LUE_HW_OK, LS_IDLE},
        // Logout and login.
        {"mode1", LS_IDLE, LUE_LOGOUT, LS_LOGOUT},
        {"mode1", LS_LOGOUT, LUE_LOGIN, LS_IDLE_ERROR},
        // Retrieve while dialling: mode 5 has no such row.
        {"default", LS_DIAL, LUE_RETRIEVE, LS_CONNECTED},
        {"mode5", LS_DIAL, LUE_RETRIEVE, -1},
        // The registry-failed state exists only in mode 2.
        {"default", LS_IDLE, LNE_REGISTRY_FAIL, LS_REGISTRY_FAILED},
        {"default", LS_REGISTRY_FAILED, LNE_CONNECT, -1},
        {"mode2", LS_REGISTRY_FAILED, LNE_CONNECT, LS_IDLE},
        // Sets that drop a state drop all its events.
        {"mode1", LS_CT_WAITING, LUE_HOOK_OFF, -1},
        {"mode5", LS_HELD_ON_DIALING, LUE_HOOK_OFF, -1},
        {"mode2", LS_LOCAL_CONF, LUE_HOOK_OFF, -1},
        // Mode-specific arrays.
        {"mode1", LS_CT_DIAL, LUE_INPUT, LS_IDLE},
        {"mode3", LS_CONNECTED, LUE_TRANSFER_EX, LS_CT_DIAL},
        {"mode4", LS_CONNECTED, LNE_RETRIEVE, LS_IDLE_IN_HELD},
        {"mode4", LS_IDLE_IN_HELD, LNE_CALL_IN, LS_CONNECTED},
        {"default", LS_IDLE_IN_HELD, LNE_CALL_IN, -1},
        {"mode5", LS_CONNECTED, LNE_REMOTE_BUSY, LS_REMOTE_BUSY},
        // No row has a handler for the held time-out.
        {"mode4", LS_CONNECTED, LNE_HELD_TIMEOUT, -1},
        // The default call-end path.
        {"default", LS_RINGING, LUE_HOOK_ON, LS_CONNECTED},
        {"default", LS_CONNECTED, LNE_CALL_END, LS_CALL_END},
        {"default", LS_CALL_END, LUE_HOOK_OFF, LS_IDLE},
    };
    // at throws on a set name that is not in kSets, so a misspelt case fails instead of being
    // passed over.
    for (auto &c : cases)
        EXPECT_EQ(next_of(kSets.at(c.set), c.state, c.event), c.next)
            << c.set << " state " << c.state << " event " << c.event;
}

TEST(LineTables, NoRowLeadsIntoConfWaitingOrRefer)
{
    for (const auto &[name, handle] : kSets)
        for (const state_proc_entry *e = handle->entry; e->ops; ++e)
            for (const state_proc_op *op = e->ops; op->handler; ++op) {
                // A row that keeps its state is no way into it, so self-loops inside these two
                // states are allowed. What is ruled out is a row that moves the line there from
                // another state.
                if (e->state == op->next_state)
                    continue;
                EXPECT_NE(op->next_state, static_cast<uint32_t>(LS_CONF_WAITING)) << name;
                EXPECT_NE(op->next_state, static_cast<uint32_t>(LS_REFER)) << name;
            }
}

} // namespace
