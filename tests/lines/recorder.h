// A line table set that takes every event in every state and records it, so
// tests see which events the UI words and timers raise.
#ifndef LINES_RECORDER_H
#define LINES_RECORDER_H

#include <utility>
#include <vector>

#include "sipagent.h"
#include "line.h"
#include "line_handlers.h"
#include "session.h"
#include "uitrans.h"

struct EventRecorder {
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
    template <int... E> static const state_proc_op *ops(std::integer_sequence<int, E...>)
    {
        static const state_proc_op rows[] = {{static_cast<uint32_t>(E), take<E>, LS_IDLE}..., {0, nullptr, 0}};
        return rows;
    }
    static const state_proc_handle *handle()
    {
        static const state_proc_op *rows = ops(std::make_integer_sequence<int, LINE_EVENT_COUNT>{});
        static state_proc_entry entry[] = {{LS_IDLE, rows}, {0, nullptr}};
        static const state_proc_handle h = {entry, nullptr};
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

// The same for transfer sessions: every event is taken in every state and
// recorded; the session keeps its state.
struct SessionRecorder {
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
    template <uint32_t S, int... E> static const state_proc_op *ops(std::integer_sequence<int, E...>)
    {
        static const state_proc_op rows[] = {{static_cast<uint32_t>(E), take<E>, S}..., {0, nullptr, 0}};
        return rows;
    }
    template <uint32_t S> static const state_proc_op *rows() { return ops<S>(std::make_integer_sequence<int, 9>{}); }
    static const state_proc_handle *handle()
    {
        static state_proc_entry entry[] = {{CTS_FINISHED, rows<CTS_FINISHED>()},
                                           {CTS_WAITING_REFER_RESPONSE, rows<CTS_WAITING_REFER_RESPONSE>()},
                                           {CTS_WAITING_NOTIFY, rows<CTS_WAITING_NOTIFY>()},
                                           {CTS_REMOTE_RINGING, rows<CTS_REMOTE_RINGING>()},
                                           {CTS_CONNECTING, rows<CTS_CONNECTING>()},
                                           {0, nullptr}};
        static const state_proc_handle h = {entry, nullptr};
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
