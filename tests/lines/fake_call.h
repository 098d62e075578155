// A call record for the line tests: what the line reads of a call, through
// the accessors the call module provides in the program.
#ifndef LINES_FAKE_CALL_H
#define LINES_FAKE_CALL_H

#include "sipagent.h"
#include "line.h"
#include "line_handlers.h"
#include "session.h"
#include "uitrans.h"

// The line holds it as a `call *`; as_call/as_fake convert.
struct test_call {
    osip_dialog_t *dialog = nullptr;
    osip_transaction_t *inv_trans = nullptr;
    int pending_kind = 0;
    alias *account = nullptr;
    contact *number = nullptr;
    const char *pai_user = nullptr;
    const char *pai_display = nullptr;
    const char *rpid_name = nullptr;
};

// A call whose dialog has the given Call-ID and remote address parts; free
// with fake_call_free (also its dialog).
test_call *fake_call_new(const char *call_id, const char *user, const char *display);
void fake_call_free(test_call *c);
inline call *as_call(test_call *c) { return reinterpret_cast<call *>(c); }
inline test_call *as_fake(call *c) { return reinterpret_cast<test_call *>(c); }
// How many fake calls call_destroy has freed.
extern int g_fake_calls_destroyed;

#endif
