// Automatic reboot at a time of day or after a period, while all lines are
// idle, and the watchdog value.
#ifndef ATA_AUTO_RELOAD_H
#define ATA_AUTO_RELOAD_H

#include <time.h>

enum reboot_mode { REBOOT_OFF = 0, REBOOT_TIME_OF_DAY = 1, REBOOT_PERIOD = 2 };

struct reboot_settings {
    int mode;
    int hour;
    int minute;
    int period_ms;
    void *check_timer;
    void *retry_timer;
};

extern reboot_settings reboot_cfg;

int ata_auto_reboot_init(void);
int ata_rebooting(void *context);
int reboot_ata(void *context);
void ata_reboot(void);
int set_watchdog_state(const char *value);

// The local time the time-of-day check reads; tests replace the source.
void ata_set_time_source(time_t (*source)(void));

#endif
