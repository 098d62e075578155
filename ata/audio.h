// The DSP channel of a line: tones, DTMF detection modes, the prompt player
// and the software DTMF detector.
#ifndef ATA_AUDIO_H
#define ATA_AUDIO_H

#include <stddef.h>
#include <stdint.h>

#include "gw_paths.h"

struct fxo_channel;

// DSP requests: _IOW('V', n, int).
#define VPDSP_IOW(n) (0x40045600u | (unsigned)(n))
#define VPDSP_TONE VPDSP_IOW(1)
#define VPDSP_DTMF_GEN VPDSP_IOW(3)
#define VPDSP_CODEC VPDSP_IOW(9)
#define VPDSP_DETECT VPDSP_IOW(15)
#define VPDSP_GPIO_CTL VPDSP_IOW(0x47)
#define VPDSP_GPIO_CONFIG VPDSP_IOW(0x48)

#define VPDSP_CODEC_START 0x10050
#define VPDSP_CODEC_STOP 0xff0000

// Prompts, by their fixed names (the player puts the root in front).
#define AU_PROMPT_LOGIN_FAIL GW_PATH_AU_DIR "/login_fail"
#define AU_PROMPT_PASSWD GW_PATH_AU_DIR "/passwd"
#define AU_PROMPT_ENTER GW_PATH_AU_DIR "/enter"
#define AU_PROMPT_WRONG_PW GW_PATH_AU_DIR "/wrong_pw"
#define AU_PROMPT_MUSIC GW_PATH_AU_DIR "/music"

// One stream packet: header, 80 bytes of prompt data, padding.
#define DSP_PACKET_SIZE 128
#define DSP_PACKET_DATA 80
#define DSP_PACKETS_PER_TICK 4
#define DSP_TICK_MS 40

struct dsp_player {
    unsigned char *data;
    int size;
    int position;
    char digits[128];
    int digit_mode;
    int digit_index;
    int playing;
    int stream_fd;
    int ctl_fd;
    unsigned int last_tone;
    int channel;
    int loop;
    uint16_t timestamp;
    uint8_t sequence;
    char language[65];
};

int audio_dev_init(void);
int register_audio(dsp_player *player, int line);
int gen_tone(dsp_player *player, unsigned int code);
int gen_tone_2(dsp_player *player, unsigned int code);
int gen_dtmf(dsp_player *player, char key);
int dtmf_encode_detect(int ctl_fd, int start);
int dtmf_decode_detect(int ctl_fd, int collecting);
int vpdsp_gpio_config(int ctl_fd);
int vpdsp_gpio_ctl(int ctl_fd, int pin, int value);
int audio_re_register_itimer(void);
int disable_audio_itimer(void);

// Reads a prompt file ("%s.%s" with the language, else "%s.au"; path is a
// fixed name under GW_PATH_AU_DIR) into new memory at *out. Its size, or -1.
int load_file(const char *path, unsigned char **out, const char *language);
// The digit prompt of a key character ('0'-'9', '.'), or null.
const char *get_file(int key);

// Plays a prompt file once, or in a loop when loop is 1 (language of "LANG").
int ivr(dsp_player *player, const char *path, int loop);
// Starts playing data (malloc memory; the player takes it, also on failure).
int dsp_play_music(dsp_player *player, unsigned char *data, int size, int loop);
// Speaks the characters of text one digit prompt after the other in the
// player's language.
int dsp_play_digit(dsp_player *player, const char *text);
int dsp_stop_music(dsp_player *player);
// The 40 ms interval callback (exposed for tests).
int dsp_play_audio(void *context);
int dtmf_detect_init(fxo_channel *channel);

#endif
