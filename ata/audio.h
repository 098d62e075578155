// The DSP channel of a line: tones, DTMF detection modes, the prompt player
// and the software DTMF detector.
#ifndef ATA_AUDIO_H
#define ATA_AUDIO_H

#include <stddef.h>
#include <stdint.h>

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
int dtmf_encode_detect(int ctl_fd, int start);
int dtmf_decode_detect(int ctl_fd, int collecting);
int vpdsp_gpio_config(int ctl_fd);

// Completed with the prompt player and the software detector: until then
// no prompt is played and the detector is not opened (-1).
int ivr(dsp_player *player, const char *path, int loop);
int dsp_play_digit(dsp_player *player, const char *text);
int dsp_stop_music(dsp_player *player);
int dtmf_detect_init(fxo_channel *channel);

#endif
