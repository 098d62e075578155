// A line table set that takes every event in every state and records it, so
// tests see which events the UI words and timers raise.
#ifndef LINES_RECORDER_H
#define LINES_RECORDER_H

#include <stdint.h>

#include <utility>
#include <vector>

#include "sipagent.h"
#include "line.h"
#include "line_handlers.h"
#include "session.h"
#include "uitrans.h"

// A table that takes the events 0 to N-1 in the states listed and records
// them; a row leads to next, or keeps the state when next is kKeep.
template <int N, typename Tag> struct TableRecorder {
    static constexpr uint32_t kKeep = UINT32_MAX;
    static std::vector<int> &events()
    {
        static std::vector<int> v;
        return v;
    }
    template <int E> static int take(void *)
    {
        events().push_back(E);
        return 0;
    }
    template <uint32_t Next, int... E> static const state_proc_op *ops(std::integer_sequence<int, E...>)
    {
        static const state_proc_op rows[] = {{static_cast<uint32_t>(E), take<E>, Next}..., {0, nullptr, 0}};
        return rows;
    }
    template <uint32_t S, uint32_t Next = kKeep> static state_proc_entry entry()
    {
        constexpr uint32_t to = Next == kKeep ? S : Next;
        return {S, ops<to>(std::make_integer_sequence<int, N>{})};
    }
};

struct LineTag;
struct EventRecorder : TableRecorder<LINE_EVENT_COUNT, LineTag> {
    static const state_proc_handle *handle()
    {
        static state_proc_entry entry_[] = {entry<LS_IDLE, LS_IDLE>(), {0, nullptr}};
        static const state_proc_handle h = {entry_, nullptr};
        return &h;
    }
};

// Installs the recorder (and a scratch buffer) for one test; restores after.
class RecorderScope {
public:
    RecorderScope() : saved_(line_state_handle)
    {
        if (!gs_buffer)
            gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
        line_state_handle = EventRecorder::handle();
        EventRecorder::events().clear();
    }
    ~RecorderScope() { line_state_handle = saved_; }
    std::vector<int> &events() { return EventRecorder::events(); }

private:
    const state_proc_handle *saved_;
};

// The same for transfer sessions: every event in every state, the session
// keeping its state.
struct SessionTag;
struct SessionRecorder : TableRecorder<9, SessionTag> {
    static const state_proc_handle *handle()
    {
        static state_proc_entry entry_[] = {entry<CTS_FINISHED>(),       entry<CTS_WAITING_REFER_RESPONSE>(),
                                            entry<CTS_WAITING_NOTIFY>(), entry<CTS_REMOTE_RINGING>(),
                                            entry<CTS_CONNECTING>(),     {0, nullptr}};
        static const state_proc_handle h = {entry_, nullptr};
        return &h;
    }
};

class SessionRecorderScope {
public:
    SessionRecorderScope() : saved_(ct_session_handle)
    {
        ct_session_handle = SessionRecorder::handle();
        SessionRecorder::events().clear();
    }
    ~SessionRecorderScope() { ct_session_handle = saved_; }
    std::vector<int> &events() { return SessionRecorder::events(); }

private:
    const state_proc_handle *saved_;
};

// Keeps process-wide settings that a test changes.
template <typename T> class Keep {
public:
    explicit Keep(T &v) : ref_(v), old_(v) {}
    Keep(T &v, T now) : ref_(v), old_(v) { v = now; }
    ~Keep() { ref_ = old_; }

private:
    T &ref_;
    T old_;
};

#endif
