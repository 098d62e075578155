// Small configuration readers of the line channel, and the reboot command.
#ifndef ATA_FXO_UTILS_H
#define ATA_FXO_UTILS_H

int inband_dtmf(void);
const char *get_syscfg(const char *format, ...) __attribute__((format(printf, 1, 2)));
int disable_out(void);
int disable_in(void);
const char *voip_auth_passwd(void);
const char *pstn_auth_passwd(void);
// A decimal store value, or def when absent or empty.
int syscfg_int(const char *key, int def);
int dev_reboot(void);

#endif
