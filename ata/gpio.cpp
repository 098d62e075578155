/*
 * Wraps the board's GPIO device in small read, write and interrupt requests, and runs each line
 * LED as a state machine. The requests share the descriptor gpio_fd, so gpio_init must succeed
 * before the others can work. An LED moves between three states through the event tables below;
 * each timeout in the blinking state writes the current phase and loads the state again for the
 * next one. SYNC events bring blinking LEDs to the same phase after a change of pace or hook
 * state.
 */
#include "gpio.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "coordinator.h"
#include "gw_paths.h"
#include "syscfg.h"

int gpio_fd = -1;

int gpio_init(void)
{
    const char *path = gw_path(GW_PATH_GPIO);
    int fd = ata_dev_open(path, O_RDWR);
    if (fd < 0) {
        ATA_LOG(1, "SYS ERROR: %m (%s)", path);
        return -1;
    }
    gpio_fd = fd;
    return fd;
}

namespace {

// The size is counted in 32-bit words, so a two-word record passes 8 bytes to the driver. A
// non-negative driver result becomes 0.
int gpio_request(unsigned long request, int32_t *rec, size_t words)
{
    if (ata_dev_ioctl(gpio_fd, request, rec, words * sizeof(int32_t)) < 0) {
        ATA_SYSERR();
        return -1;
    }
    return 0;
}

} // namespace

int read_gpio(int line)
{
    int32_t rec[2] = {line, 0xff};
    if (gpio_request(GPIO_REQ_READ, rec, 2) < 0)
        return -1;
    // The mask keeps a successful read within 0 to 255, so it can't be confused with the -1 of a
    // failure.
    return rec[1] & 0xff;
}

int write_gpio(int line, int state)
{
    ATA_TRACE("id=%d state=%d", line, state);
    int32_t rec[2] = {line, state & 0xff};
    return gpio_request(GPIO_REQ_WRITE, rec, 2);
}

// Stops at the first failed request and leaves the earlier ones in force. With enable 0, second
// and third are ignored. Success returns the descriptor, not 0.
int gpio_irq(unsigned int mask, int enable, int second, int third)
{
    int32_t rec[2] = {(int32_t)mask, enable};
    if (gpio_request(GPIO_REQ_IRQ, rec, 2) < 0)
        return -1;
    if (enable) {
        int32_t two[1] = {second};
        if (gpio_request(GPIO_REQ_IRQ2, two, 1) < 0)
            return -1;
        int32_t three[1] = {third};
        if (gpio_request(GPIO_REQ_IRQ3, three, 1) < 0)
            return -1;
    }
    return gpio_fd;
}

// ---- LEDs ---------------------------------------------------------------

void LIGHT(int id, int on)
{
    // This board has no LED driver behind the line LEDs.
    (void)id;
    (void)on;
}

namespace {

// The flag marks the number as milliseconds; 100 equals the period set by create_led and
// led_logout.
constexpr int kFastBlink = ATA_TIMEOUT_MS | 100;

const char kBlinking[] = "LED BLINKING STATE";
const char kOn[] = "LED ON STATE";
const char kNoBlinking[] = "LED NO BLINKING STATE";

void enter_blinking(led *l)
{
    _ata_load_state(l, kBlinking, led_blinking_state, ATA_TIMEOUT_MS | l->period, 1, nullptr);
}

int blink_step(void *object, const char *, void *)
{
    auto *l = static_cast<led *>(object);
    LIGHT(l->id, l->phase);
    // Loading the state again starts the next timeout with the current period, so a changed period
    // takes hold here at the latest.
    enter_blinking(l);
    l->phase ^= 1;
    return 0;
}

int blink_sync(void *object, const char *, void *)
{
    auto *l = static_cast<led *>(object);
    // The next timeout writes 1 once more and flips the phase; the one after it writes 0.
    l->phase = 1;
    LIGHT(l->id, 1);
    enter_blinking(l);
    return 0;
}

int led_lit(void *object, const char *, void *)
{
    auto *l = static_cast<led *>(object);
    LIGHT(l->id, 0);
    _ata_load_state(l, kOn, led_on_state, -1, 1, nullptr);
    return 0;
}

int led_hook_down(void *object, const char *, void *)
{
    auto *l = static_cast<led *>(object);
    l->phase = 0;
    LIGHT(l->id, 1);
    enter_blinking(l);
    emit_event_to_all_leds("SYNC", nullptr);
    return 0;
}

int light_off(void *object, const char *, void *)
{
    LIGHT(static_cast<led *>(object)->id, 0);
    return 0;
}

int light_on(void *object, const char *, void *)
{
    LIGHT(static_cast<led *>(object)->id, 1);
    return 0;
}

} // namespace

const ata_state_entry led_blinking_state[] = {
    {"OnTimedOut", blink_step},
    {"SYNC", blink_sync},
    {"HookUp", led_lit},
    {"HookDown", led_hook_down},
    {nullptr, nullptr},
};

const ata_state_entry led_on_state[] = {
    {"HookDown", led_hook_down},
    {nullptr, nullptr},
};

const ata_state_entry led_no_blinking_state[] = {
    {"HookUP", light_off},
    {"HookDown", light_on},
    {nullptr, nullptr},
};

led *create_led(int id)
{
    auto *l = static_cast<led *>(calloc(1, sizeof(led)));
    if (!l) {
        ATA_SYSERR();
        return nullptr;
    }
    l->id = id;
    ata_state_machine_init(l);
    l->period = 100;
    const char *telport = getsyscfg("TELPORT");
    // Base 0 also accepts hex, so "0x2" gives 2. A missing TELPORT counts as one line, which rules
    // out blinking.
    long lines = telport ? strtol(telport, nullptr, 0) : 1;
    const char *mode = getsyscfg("LED_BLINKING");
    if (lines != 1 && mode && (strcmp(mode, "1") == 0 || strcmp(mode, "2") == 0)) {
        l->mode = mode[0] - '0';
        _ata_load_state(l, kBlinking, led_blinking_state, kFastBlink, 1, nullptr);
    } else {
        l->mode = 0;
        _ata_load_state(l, kNoBlinking, led_no_blinking_state, -1, 1, nullptr);
        LIGHT(id, 1);
    }
    emit_event_to_all_leds("SYNC", nullptr);
    return l;
}

void make_led_blinking(led *l, int period)
{
    if (!l)
        return;
    // Must be stored first, because enter_blinking reads it for the timeout.
    l->period = period;
    enter_blinking(l);
}

void stop_led_blinking(led *l)
{
    if (l)
        _ata_load_state(l, kNoBlinking, led_no_blinking_state, -1, 1, nullptr);
}

void led_login(led *l)
{
    if (!l)
        return;
    if (l->mode == 2) {
        emit_event_to_all_leds("SYNC", nullptr);
        _ata_load_state(l, kNoBlinking, led_no_blinking_state, -1, 1, nullptr);
    } else {
        // Set before SYNC, so that a blinking LED reloads its timeout with the slower pace.
        l->period = 1000;
        emit_event_to_all_leds("SYNC", nullptr);
    }
}

void led_logout(led *l)
{
    if (!l)
        return;
    // An LED created with mode 0 keeps its state; only its stored period changes.
    if (l->mode == 1 || l->mode == 2)
        _ata_load_state(l, kBlinking, led_blinking_state, kFastBlink, 1, nullptr);
    l->period = 100;
    emit_event_to_all_leds("SYNC", nullptr);
}
