// Dial plans: completeness of typed keys and rewriting of numbers.
#ifndef ATA_DIAL_PLAN_H
#define ATA_DIAL_PLAN_H

#include <stddef.h>

struct fxo_channel;

// Result of dial_plan_matching for a star command.
#define DIAL_PLAN_STAR_CMD 2

// Completed with the dial plans: until then the plans are empty, no rule
// applies (-1, number unchanged) and no digit map is loaded.
int get_voip_dial_plan(int line, char *buffer, size_t size);
int get_pstn_dial_plan(int line, char *buffer, size_t size);
int get_digit_map(char *buffer, size_t size, const char *plan);
int use_load_digit_map(void);
int load_digit_map(void);
int dial_plan_matching(char *number, size_t size, const char *plan, const char *full_rule);
int match_dial_rule(fxo_channel *channel, const char *digits, int sip_side);

#endif
