// The program's steps of the start-up (see startup.h).
#ifndef SRC_STEPS_H
#define SRC_STEPS_H

#ifdef __cplusplus
extern "C" {
#endif

struct phone;

// Fills g_startup_hooks with the phone's steps; main calls it before the
// start-up runs.
void startup_hooks_install(void);
// The process's phone (the one the steps start), with the lines' table.
struct phone *app_phone(void);

#ifdef __cplusplus
}
#endif

#endif
