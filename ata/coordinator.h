// The registry of line channels.
#ifndef ATA_COORDINATOR_H
#define ATA_COORDINATOR_H

#define MAX_CHANNELS 8
#define CHANNEL_KIND_FXO 1

struct fxo_channel;

struct channel_slot {
    int kind;
    fxo_channel *object;
};
extern channel_slot channels[MAX_CHANNELS];

// "TELPORT" as a number of line channels: 4 when absent, at most 8.
int channel_count(void);
int create_channels(void);
int coordinator_init(void);
int register_channel(int index, int kind, fxo_channel *object);
int unregister_channel(int index);
fxo_channel *get_channel_by_id(int index);
void emit_event_to_all_leds(const char *event, void *argument);
void emit_event_to_all_channels(int skip, const char *event, void *argument);
int all_lines_idle(void);
int get_login_state_by_line(int line);
int has_login_line(void);

#endif
