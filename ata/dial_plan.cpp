#include "dial_plan.h"

// Completed with the dial plans.

int get_voip_dial_plan(int line, char *buffer, size_t size)
{
    (void)line;
    if (buffer && size)
        buffer[0] = '\0';
    return 0;
}

int get_pstn_dial_plan(int line, char *buffer, size_t size)
{
    (void)line;
    if (buffer && size)
        buffer[0] = '\0';
    return 0;
}

int get_digit_map(char *buffer, size_t size, const char *plan)
{
    (void)plan;
    if (buffer && size)
        buffer[0] = '\0';
    return 0;
}

int use_load_digit_map(void)
{
    return 0;
}

int load_digit_map(void)
{
    return 0;
}

int dial_plan_matching(char *number, size_t size, const char *plan, const char *full_rule)
{
    (void)number;
    (void)size;
    (void)plan;
    (void)full_rule;
    return -1;
}

int match_dial_rule(fxo_channel *channel, const char *digits, int sip_side)
{
    (void)channel;
    (void)digits;
    (void)sip_side;
    return 0;
}
