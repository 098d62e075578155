// Call records for the line tests: real calls that belong to no line, each
// with a dialog of the given Call-ID and remote address parts.
#ifndef LINES_TEST_CALLS_H
#define LINES_TEST_CALLS_H

#include "sipagent.h"
#include "line.h"
#include "line_handlers.h"
#include "session.h"
#include "uitrans.h"

// Free with call_destroy (the line does it for the calls it holds).
call *test_call_new(const char *call_id, const char *user, const char *display);

#endif
