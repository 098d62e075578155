// The device's configuration store: named text settings shared by both
// programs. Files live under $GW_ROOT/etc/syscfg/.
#ifndef SYSCFG_H
#define SYSCFG_H

#ifdef __cplusplus
extern "C" {
#endif

// The value of key (borrowed, valid until the next call into the store), or
// null when the key has no value. An empty value gives "".
const char *getsyscfg(const char *key);
// Stores a copy of value under key; visible to other processes' next read.
int setsyscfg(const char *key, const char *value);
// Removes the key (absent afterwards).
int unsetsyscfg(const char *key);
// Makes the values stored so far permanent.
int syscfg_save(void);
// Returns the whole store to its factory values.
int syscfg_reset(void);

#ifdef __cplusplus
}
#endif

#endif
