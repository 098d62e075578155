// The GPIO device, the line LEDs and their blink states.
#ifndef ATA_GPIO_H
#define ATA_GPIO_H

#include "utils.h"

// Requests on the descriptor of the GPIO device.
#define GPIO_REQ_READ 0
#define GPIO_REQ_WRITE 1
#define GPIO_REQ_IRQ 128
#define GPIO_REQ_IRQ2 129
#define GPIO_REQ_IRQ3 131

struct led {
    ata_state_machine header;
    int id;
    int phase;
    int period;
    int mode;
};

extern const ata_state_entry led_blinking_state[];
extern const ata_state_entry led_on_state[];
extern const ata_state_entry led_no_blinking_state[];

// The open GPIO descriptor, -1 before gpio_init.
extern int gpio_fd;

int gpio_init(void);
int read_gpio(int line);
int write_gpio(int line, int state);
int gpio_irq(unsigned int mask, int enable, int second, int third);

void LIGHT(int id, int on);
led *create_led(int id);
void make_led_blinking(led *l, int period);
void stop_led_blinking(led *l);
// What the line tells its LED: logged in, logged out, network or cable down.
void led_login(led *l);
void led_logout(led *l);

#endif
