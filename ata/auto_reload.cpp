#include "auto_reload.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "appfw.h"
#include "coordinator.h"
#include "fxo_utils.h"
#include "syscfg.h"
#include "utils.h"

reboot_settings reboot_cfg;

namespace {

constexpr int kTimeOfDayFirstCheck = 70000;
constexpr int kRecheck = 25000;
constexpr int kRetry = 10000;
constexpr int64_t kMinPeriod = 3600000;

time_t wall_clock(void)
{
    return time(nullptr);
}

time_t (*time_source)(void) = wall_clock;

} // namespace

void ata_set_time_source(time_t (*source)(void))
{
    time_source = source ? source : wall_clock;
}

int ata_auto_reboot_init(void)
{
    reboot_cfg.mode = REBOOT_OFF;
    reboot_cfg.hour = 4;
    reboot_cfg.minute = 0;
    reboot_cfg.period_ms = 0;
    const char *on = getsyscfg("AUTO_REBOOT");
    if (!on || strcmp(on, "0") == 0)
        return 0;
    int interval = kTimeOfDayFirstCheck;
    reboot_cfg.mode = REBOOT_TIME_OF_DAY;
    const char *when = getsyscfg("REBOOT_TIME");
    if (when && *when) {
        const char *colon = strchr(when, ':');
        if (colon) {
            reboot_cfg.hour = (int)strtol(when, nullptr, 10);
            reboot_cfg.minute = (int)strtol(colon + 1, nullptr, 10);
        } else {
            int64_t period = strtoll(when, nullptr, 10) * 60000;
            if (period < kMinPeriod)
                period = kMinPeriod;
            if (period > INT32_MAX)
                period = INT32_MAX;
            reboot_cfg.mode = REBOOT_PERIOD;
            reboot_cfg.period_ms = (int)period;
            interval = (int)period;
        }
    }
    if (reboot_cfg.mode == REBOOT_TIME_OF_DAY) {
        if (reboot_cfg.hour > 23 || reboot_cfg.hour < 0)
            reboot_cfg.hour = 4;
        if (reboot_cfg.minute > 59 || reboot_cfg.minute < 0)
            reboot_cfg.minute = 0;
    }
    reboot_cfg.check_timer = create_timer(interval, nullptr, ata_rebooting);
    reboot_cfg.retry_timer = create_timer(kRetry, nullptr, reboot_ata);
    if (reboot_cfg.check_timer)
        start_timer(reboot_cfg.check_timer, -1);
    return 0;
}

namespace {

void recheck(void)
{
    set_timer_interval(reboot_cfg.check_timer, kRecheck);
    start_timer(reboot_cfg.check_timer, -1);
}

} // namespace

int ata_rebooting(void *context)
{
    (void)context;
    stop_timer(reboot_cfg.check_timer);
    if (reboot_cfg.mode == REBOOT_TIME_OF_DAY) {
        time_t now = time_source();
        struct tm tm;
        if (!localtime_r(&now, &tm) || tm.tm_year + 1900 <= 1970 || tm.tm_hour != reboot_cfg.hour ||
            tm.tm_min != reboot_cfg.minute) {
            recheck();
            return 0;
        }
    }
    if (all_lines_idle()) {
        ata_reboot();
        // Still here: a reboot that could not start is tried again.
        recheck();
        return 0;
    }
    start_timer(reboot_cfg.retry_timer, -1);
    recheck();
    return 0;
}

int reboot_ata(void *context)
{
    (void)context;
    stop_timer(reboot_cfg.retry_timer);
    if (all_lines_idle())
        ata_reboot();
    start_timer(reboot_cfg.retry_timer, -1);
    return 0;
}

void ata_reboot(void)
{
    ATA_TRACE("It is time to reboot!");
    dev_reboot();
}

int set_watchdog_state(const char *value)
{
    return setsyscfg("WD_TIMER", value);
}
