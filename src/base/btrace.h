// Backtraces by name: the function symbols of the program file, loaded once,
// and a frame-pointer walk of the current call stack. A debugging aid; only
// frames built with frame pointers are followed.
#ifndef SRC_BTRACE_H
#define SRC_BTRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct btrace_entry {
    char *name;      // owned copy; null closes the table
    uintptr_t start; // run-time address
    uintptr_t end;   // start + size
} btrace_entry;

// One entry per function symbol in symbol-table order; null until
// btrace_init has run.
extern btrace_entry *btrace_st;

// Loads the symbols of the running program; 0, or -1 (with a message on
// standard error) on any failure, leaving btrace_st as it was.
int btrace_init(void);

// The name of the first entry with start <= address < end, or null.
const char *addr_to_name(uintptr_t address);

// Up to count return addresses of the current call stack, nearest first,
// starting with the caller's return address; the number written.
int btrace(void **buffer, int count);
int __btrace(void **buffer, int count);
// Walks frame records from frame (previous frame, return address), none
// below limit; the number written.
int __btrace_from(void **frame, void *limit, void **buffer, int count);

// Up to count names of the current call stack ("????" where unknown); the
// number written, or __btrace's result when it is 0 or less.
int btrace_symbols(const char **names, int count);

#ifdef __cplusplus
}
#endif

#endif
