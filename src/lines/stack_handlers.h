// The lines' handlers of the SIP stack's reports, bound into the stack's
// callback table of the phone (after phone_init, which binds the user
// agent's own).
#ifndef SRC_STACK_HANDLERS_H
#define SRC_STACK_HANDLERS_H

#include "phone.h"

#ifdef __cplusplus
extern "C" {
#endif

// Binds the call handlers into the phone's stack; 0, -1 without a stack.
int lines_set_callback(phone *p);

#ifdef __cplusplus
}
#endif

#endif
