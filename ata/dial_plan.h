// Dial plans: completeness of typed keys and rewriting of numbers.
//
// A plan is a text of rules, each ended by '|': a pattern, ':' and an
// action, or an action alone. Patterns: 'x'/'X' any character, '[...]' a set
// of characters and ranges, '.' the rest of the number (optionally followed
// by 'T'), a final 'T' the end of the digits, anything else itself.
// Actions: K keep (the number must begin with K), -S strip, +A add, and
// their combinations; an action beginning with 'x' empties a number it does
// not fit; "star_cmd" gives the star command result.
#ifndef ATA_DIAL_PLAN_H
#define ATA_DIAL_PLAN_H

#include <stddef.h>

struct fxo_channel;

// Result of dial_plan_matching for a star command.
#define DIAL_PLAN_STAR_CMD 2

// Sizes: a configured plan part, the default plan, one rule, a combined
// plan and the digit map (with their terminators).
#define DIAL_PLAN_PART_MAX 255
#define DIAL_PLAN_DEFAULT_MAX 127
#define DIAL_RULE_MAX 127
#define DIAL_PLAN_SIZE 8192
#define DIGIT_MAP_FILE_MAX 4095

// The SIP-side plan of a line: "*xx:star_cmd|" and "L%d_V_DIGIT_MAP".
int get_voip_dial_plan(int line, char *buffer, size_t size);
// The GSM-side plan of a line: "L%d_P_DIGIT_MAP" and the default plan.
int get_pstn_dial_plan(int line, char *buffer, size_t size);
// The default plan (only with "ENDPOINT_TYPE" "H323"): strip the
// configured numbers and prefixes.
int get_default_dial_plan(int line, char *buffer, size_t size);
// The digit map's rules immediately followed by plan.
int get_digit_map(char *buffer, size_t size, const char *plan);
// 1 when "USE_LOADED_DIGIT_MAP" is "1" and a map was loaded.
int use_load_digit_map(void);
// Reads "/tmp/digit_map" into the map. 0 when a map was loaded, else -1.
int load_digit_map(void);
// Converts the text of a map file and appends it to out (bounded by size).
int parse_dial_plan(const char *text, char *out, size_t size);
// The loaded map text (tests and the fuzz target).
const char *digit_map_text(void);

// Rewrites number (a buffer of size bytes, at most 127 characters used) by
// the first rule of plan that applies, or by full_rule alone when that is
// not empty. 0 rewritten or kept, DIAL_PLAN_STAR_CMD, or -1 when no rule
// applies.
int dial_plan_matching(char *number, size_t size, const char *plan, const char *full_rule);
// 1 when the digits complete a rule exactly, 2 when they complete a rule
// ended by '.' or 'T', 0 when not complete. Keeps the channel's candidate,
// matched and full rule and the exact flag.
int match_dial_rule(fxo_channel *channel, const char *digits, int sip_side);
// Completeness of digits against one plan text (the walk of
// match_dial_rule over the given marks).
int match_dial_plan(const char *plan, const char *digits, char *candidate, char *matched, char *full_rule,
                    int *exact);

// 1 when the digits have just reached the end of the pattern's fixed
// beginning, else 0.
int matched_prefix(const char *pattern, const char *digits);
// Completion of digits by one pattern: 1 exact, 2 open end, 0 not.
int rule_complete(const char *pattern, const char *digits);
// Fit of a number to a pattern for rewriting: 1, 2 (open end) or 0; out
// (size bytes, may be null) receives the number on a fit.
int get_matching_prefix(const char *pattern, const char *number, char *out, size_t size);
// Applies one action to number in place: 0, or -1 when its condition fails.
int digits_normal_process(char *number, size_t size, const char *action);

#endif
