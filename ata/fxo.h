// The line channel: one per telephone line of the gateway.
#ifndef ATA_FXO_H
#define ATA_FXO_H

#include <stdint.h>

#include "audio.h"
#include "utils.h"

struct ipp_callback;
struct led;
struct cli;

struct fxo_channel {
    ata_state_machine header;
    ipp_callback *ui;
    led *line_led;
    dsp_player player;
    int line;
    int login;
    char candidate_rule[128];
    char matched_rule[128];
    char full_rule[128];
    char forward_number[128];
    int exact;
    int sip_password;
    int ignore_dsp_keys;
    int sip_dialing;
    cli *group_client;
    unsigned char led_id;
    int in_use;
    int hot_line;
    unsigned char last_key;
    int last_key_timestamp;
    int64_t last_key_ms;
    char *caller_number;
    char *pdial_number;
};

// Key codes of the DSP and the detectors.
#define FXO_KEY_STAR 10
#define FXO_KEY_POUND 11

// Typed keys stop here; the state data keeps its terminator.
#define FXO_MAX_KEYS 127

fxo_channel *fxo_create(int line);
int fxo_callback(void *context, int events, int fd);
int fxo_hook_up(fxo_channel *channel, int send);
int fxo_hook_down(fxo_channel *channel);
// What fxo_hook_down does to the line, without telling the SIP side.
int fxo_line_free(fxo_channel *channel);
int send_call_party_id(fxo_channel *channel);
int fxo_mode_predefined_dial(fxo_channel *channel);
int fxo_dial_out(fxo_channel *channel, char *digits);
int get_fxo_io_params(fxo_channel *channel);
int fxo_channel_processKey(fxo_channel *channel, int key, int timestamp);
int timestamp_cmp(fxo_channel *channel, int key, int timestamp);
// Appends one typed key to the state data; -1 when it is full.
int fxo_append_key(fxo_channel *channel, char key);
// 1 while the channel asks for a password (keys are then never logged).
int fxo_in_password_state(const fxo_channel *channel);

#endif
