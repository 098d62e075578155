// Automatic reboot on the fake clock, and the reboot command.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ata_test_util.h"
#include "gw_clock.h"
#include "test_support.h"

namespace {

// Wall clock for the time-of-day checks. It is apart from the fake clock that drives the timers,
// so a test has to move both: advance() alone never changes the hour.
time_t fake_wall = 0;
time_t fake_time(void)
{
    return fake_wall;
}

// 2026-06-01 at hh:mm UTC.
time_t at(int hh, int mm)
{
    // The constant is midnight UTC of that day; at(3, 58) adds 10800 + 3480 seconds.
    return 1780272000 + hh * 3600 + mm * 60;
}

class Reboot : public GwRootTest {
protected:
    void SetUp() override
    {
        // The hour is compared in local time, so the zone is pinned to UTC to agree with at().
        setenv("TZ", "UTC", 1);
        tzset();
        appfw_reset();
        gw_clock_fake(7000000);
        coordinator_init();
        ata_set_time_source(fake_time);
        fake_wall = at(12, 0);
        root_.mkdir("/etc/syscfg");
        line = bare_channel(0);
        register_channel(0, 1, line);
        log = std::make_unique<LogCapture>(); // after the reset, which drops sinks
        // Taken last, so that any timers left by the set-up above are part of the baseline.
        timers_before = appfw_timer_count();
    }
    void TearDown() override
    {
        // The capture has to go before appfw_reset, which drops the sinks it relies on.
        log.reset();
        free_bare_channel(line);
        coordinator_init();
        ata_set_time_source(nullptr);
        appfw_reset();
        gw_clock_real();
    }
    // Moves the fake clock and runs the timers that came due.
    void advance(int64_t ms)
    {
        gw_clock_advance(ms);
        appfw_run_once(0);
    }
    long long check_due() { return appfw_timer_due_in(reboot_cfg.check_timer); }
    long long retry_due() { return appfw_timer_due_in(reboot_cfg.retry_timer); }
    int reboots() { return log->count("It is time to reboot!"); }

    fxo_channel *line = nullptr;
    std::unique_ptr<LogCapture> log;
    int timers_before = 0;
};

TEST_F(Reboot, OffWithoutSettingOrZero)
{
    // The cast gives the list one element type; null stands for a setting that is absent.
    for (const char *v : {(const char *)nullptr, "0"}) {
        setsyscfg("AUTO_REBOOT", v);
        ata_auto_reboot_init();
        EXPECT_EQ(reboot_cfg.mode, REBOOT_OFF);
        EXPECT_EQ(appfw_timer_count(), timers_before);
    }
}

TEST_F(Reboot, TimeOfDaySettings)
{
    struct Case {
        const char *value;
        int hour, minute;
    };
    // Absent, empty and out-of-range times all fall back to 04:00. One-digit parts are accepted,
    // so "2:5" is 02:05.
    const Case cases[] = {{nullptr, 4, 0}, {"", 4, 0}, {"25:70", 4, 0}, {"23:59", 23, 59}, {"2:5", 2, 5}};
    for (const auto &c : cases) {
        appfw_reset();
        setsyscfg("AUTO_REBOOT", "1");
        setsyscfg("REBOOT_TIME", c.value);
        ata_auto_reboot_init();
        EXPECT_EQ(reboot_cfg.mode, REBOOT_TIME_OF_DAY) << (c.value ? c.value : "absent");
        EXPECT_EQ(reboot_cfg.hour, c.hour);
        EXPECT_EQ(reboot_cfg.minute, c.minute);
        // The first look at the clock comes 70 s after init; later ones follow every 25 s.
        EXPECT_EQ(check_due(), 70000);
        EXPECT_EQ(retry_due(), -1);
    }
}

TEST_F(Reboot, DailyAtFourOnceEveryLineIsIdle)
{
    setsyscfg("AUTO_REBOOT", "1");
    ata_auto_reboot_init();
    fake_wall = at(3, 58);
    advance(70000);
    EXPECT_EQ(reboots(), 0);
    EXPECT_EQ(check_due(), 25000); // the clock is looked at every 25 s
    fake_wall = at(4, 0);
    // A busy line at the set minute puts the reboot off. A second timer then asks again every 10
    // s, while the 25 s check keeps running beside it.
    line->in_use = 1;
    advance(25000);
    EXPECT_EQ(reboots(), 0);
    EXPECT_EQ(retry_due(), 10000);
    EXPECT_EQ(check_due(), 25000);
    advance(10000);
    EXPECT_EQ(reboots(), 0);
    EXPECT_EQ(retry_due(), 10000);
    line->in_use = 0;
    advance(10000);
    EXPECT_EQ(reboots(), 1);
}

TEST_F(Reboot, ClockStillAt1970NeverMatches)
{
    setsyscfg("AUTO_REBOOT", "1");
    ata_auto_reboot_init();
    // The hour and minute do match 04:00, so only the year can hold the reboot back: a clock that
    // was never set must not trigger one.
    fake_wall = 4 * 3600; // 1970-01-01 04:00
    advance(70000);
    for (int i = 0; i < 4; i++)
        advance(25000);
    EXPECT_EQ(reboots(), 0);
    EXPECT_EQ(check_due(), 25000);
}

TEST_F(Reboot, PeriodIsAtLeastAnHour)
{
    struct Case {
        const char *value;
        int period;
    };
    // A value without a colon is a period in minutes, raised to at least 60: 30 becomes 3600000
    // ms, 90 becomes 5400000. 99999999 minutes would overflow an int of milliseconds and is
    // capped.
    const Case cases[] = {{"30", 3600000}, {"90", 5400000}, {"0", 3600000}, {"99999999", INT32_MAX}};
    for (const auto &c : cases) {
        appfw_reset();
        setsyscfg("AUTO_REBOOT", "1");
        setsyscfg("REBOOT_TIME", c.value);
        ata_auto_reboot_init();
        EXPECT_EQ(reboot_cfg.mode, REBOOT_PERIOD) << c.value;
        EXPECT_EQ(reboot_cfg.period_ms, c.period) << c.value;
        // In this mode the first check waits for the whole period instead of 70 s.
        EXPECT_EQ(check_due(), c.period) << c.value;
    }
}

TEST_F(Reboot, PeriodWaitsForBusyLine)
{
    setsyscfg("AUTO_REBOOT", "1");
    setsyscfg("REBOOT_TIME", "30");
    ata_auto_reboot_init();
    // Any non-zero in_use counts as busy, not just 1.
    line->in_use = 2;
    advance(3599999);
    EXPECT_EQ(check_due(), 1);
    advance(1);
    EXPECT_EQ(reboots(), 0);
    // Once the period has run out, the check falls back to the 25 s rhythm rather than waiting
    // another hour.
    EXPECT_EQ(check_due(), 25000);
    EXPECT_EQ(retry_due(), 10000);
    line->in_use = 0;
    advance(10000);
    EXPECT_EQ(reboots(), 1);
}

TEST_F(Reboot, RunsTheRebootCommand)
{
    std::string flag = root_.dir() + "/rebooted";
    // The script writes its path and argument count, so "/sbin/reboot 0" below proves that it ran
    // without arguments.
    root_.write("/sbin/reboot", "#!/bin/sh\necho \"$0 $#\" > " + flag + "\n");
    chmod((root_.dir() + "/sbin/reboot").c_str(), 0755);
    ata_reboot();
    // The child is not waited for by ata; wait here, bounded.
    bool seen = false;
    for (int i = 0; i < 500 && !seen; i++) {
        // The shell creates the file before echo fills it, so existence alone is not enough. The
        // wait ends after 500 tries of 10 ms, about 5 s.
        seen = access(flag.c_str(), F_OK) == 0 && !root_.read("/rebooted").empty();
        if (!seen)
            usleep(10000);
    }
    ASSERT_TRUE(seen);
    EXPECT_NE(root_.read("/rebooted").find("/sbin/reboot 0"), std::string::npos);
    // A reboot command that cannot run leaves the process going.
    unlink((root_.dir() + "/sbin/reboot").c_str());
    EXPECT_EQ(dev_reboot(), -1);
}

} // namespace
