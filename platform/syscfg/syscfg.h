// The device's configuration store: named text settings shared by both
// programs. Files live under $GW_ROOT/etc/syscfg/.
//
// Three files of KEY=VALUE lines, one key a line:
//   live     the running values; every set/unset rewrites it whole.
//   saved    what syscfg_save made permanent.
//   factory  the device's factory values, written by the operator or image.
// A read uses the first of live, saved, factory that exists, so a fresh
// device runs on its factory values and a restart that clears live runs on
// the saved ones. syscfg_reset removes live and saved: the store is then its
// factory values again, and the next write starts from them.
//
// Files are replaced by rename of a temporary file in the same folder, so a
// reader always sees a whole file; writers of all processes take an flock on
// ".lock" around read-modify-rename. Control bytes and backslashes in values
// are written as backslash escapes, so no value can add a line to the file.
#ifndef SYSCFG_H
#define SYSCFG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The value of key (borrowed, valid until the next call into the store), or
// null when the key has no value. An empty value gives "".
const char *getsyscfg(const char *key);
// Stores a copy of value under key; visible to other processes' next read.
// 0, or -1 for an invalid key (empty, '=', a control byte, or a leading '#')
// or a failed write. A null value removes the key.
int setsyscfg(const char *key, const char *value);
// Removes the key (absent afterwards). 0, or -1 for an invalid key or a
// failed write; removing an absent key is 0.
int unsetsyscfg(const char *key);
// Makes the values stored so far permanent.
int syscfg_save(void);
// Returns the whole store to its factory values.
int syscfg_reset(void);

// Calls fn for every key in name order (the same values getsyscfg gives);
// stops early and gives fn's result when it is not 0. 0, or -1 when fn is
// null.
typedef int (*syscfg_visit_fn)(void *context, const char *key, const char *value);
int syscfg_foreach(syscfg_visit_fn fn, void *context);

// Writes every key as one "KEY=VALUE" line, escaped as in the files.
// 0, or -1 when out is null or a write fails.
int syscfg_dump(FILE *out);

// 1 when key may be stored, else 0.
int syscfg_key_valid(const char *key);

// Tests: drop the cached file so that the next read loads it again.
void syscfg_forget(void);

#ifdef __cplusplus
}
#endif

#endif
