// Star commands that speak the device's addresses.
#ifndef ATA_CONSOLE_H
#define ATA_CONSOLE_H

struct fxo_channel;

int handle_star_cmd(fxo_channel *channel, const char *digits);
int get_ip_addr(fxo_channel *channel, const char *key, const char *language);
// The address text that get_ip_addr speaks (at most 31 characters, "0"
// when none).
void star_address(const char *key, char *out, int size);

#endif
