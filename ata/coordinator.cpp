#include "coordinator.h"

#include <stdlib.h>
#include <string.h>

#include "fxo.h"
#include "gpio.h"
#include "syscfg.h"
#include "utils.h"

channel_slot channels[MAX_CHANNELS];

int channel_count(void)
{
    const char *v = getsyscfg("TELPORT");
    if (!v)
        return 4;
    long n = strtol(v, nullptr, 0);
    if (n < 0)
        return 0;
    return n > MAX_CHANNELS ? MAX_CHANNELS : (int)n;
}

int create_channels(void)
{
    int count = channel_count();
    int made = 0;
    for (int i = 0; i < count; i++)
        if (fxo_create(i))
            made++;
    // Without a line nothing drives the module or answers sipagent: say so
    // rather than run on in silence.
    if (!made) {
        const char *v = getsyscfg("TELPORT");
        if (count == 0)
            ATA_LOG(2, "no line channel: TELPORT=\"%.16s\" gives none", v ? v : "");
        else
            ATA_LOG(2, "no line channel: none of the %d lines could open its devices", count);
    }
    return 0;
}

int coordinator_init(void)
{
    memset(channels, 0, sizeof(channels));
    return 0;
}

int register_channel(int index, int kind, fxo_channel *object)
{
    if (index < 0 || index >= MAX_CHANNELS)
        return -1;
    channel_slot &s = channels[index];
    if (s.object && s.object != object)
        return -1;
    s.kind = kind;
    s.object = object;
    return index;
}

int unregister_channel(int index)
{
    if (index < 0 || index >= MAX_CHANNELS || !channels[index].object)
        return -1;
    channels[index] = channel_slot{0, nullptr};
    return 0;
}

fxo_channel *get_channel_by_id(int index)
{
    if (index < 0 || index >= MAX_CHANNELS)
        return nullptr;
    return channels[index].object;
}

void emit_event_to_all_leds(const char *event, void *argument)
{
    for (auto &s : channels) {
        if (s.object && s.object->line_led)
            ata_emit_event(s.object->line_led, event, argument);
    }
}

void emit_event_to_all_channels(int skip, const char *event, void *argument)
{
    for (auto &s : channels) {
        if (s.object && (skip == -1 || s.object->line != skip))
            ata_emit_event(s.object, event, argument);
    }
}

int all_lines_idle(void)
{
    for (auto &s : channels) {
        if (s.object && s.object->in_use)
            return 0;
    }
    return 1;
}

int get_login_state_by_line(int line)
{
    for (auto &s : channels) {
        if (s.object && s.object->line == line)
            return s.object->login;
    }
    return 0;
}

int has_login_line(void)
{
    for (int i = 0; i < MAX_CHANNELS; i++) {
        if (channels[i].object && channels[i].object->login) {
            ATA_TRACE("channel%d login", i);
            return 1;
        }
    }
    return 0;
}
