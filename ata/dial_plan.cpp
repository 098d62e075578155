#include "dial_plan.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fxo.h"
#include "fxo_utils.h"
#include "gw_paths.h"
#include "syscfg.h"
#include "utils.h"

namespace {

// The map file's rules after conversion, and whether a map was loaded.
char d_plan_b[DIAL_PLAN_SIZE];
int d_plan_loaded;

const size_t kMark = 128; // candidate, matched and full rule buffers

bool is_wild(char c)
{
    return c == 'x' || c == 'X';
}

bool has_wild(const char *s)
{
    return strchr(s, 'x') || strchr(s, 'X');
}

// Appends text to out (size bytes) when all of it fits; false otherwise.
bool append(char *out, size_t size, const char *text, size_t n)
{
    size_t len = strlen(out);
    if (len + n >= size)
        return false;
    memcpy(out + len, text, n);
    out[len + n] = '\0';
    return true;
}

bool append(char *out, size_t size, const char *text)
{
    return append(out, size, text, strlen(text));
}

// Appends the whole rules of text that fit in out.
void append_rules(char *out, size_t size, const char *text)
{
    size_t len = strlen(out), n = strlen(text);
    if (len + n < size) {
        append(out, size, text, n);
        return;
    }
    size_t room = size - 1 - len;
    const char *bar = nullptr;
    for (const char *q = text; q < text + room; q++) {
        if (*q == '|')
            bar = q;
    }
    if (bar)
        append(out, size, text, (size_t)(bar - text + 1));
}

// A copy of a store value cut at max characters ("" when absent).
std::string setting(const char *key, size_t max)
{
    const char *v = getsyscfg(key);
    std::string s = v ? v : "";
    if (s.size() > max)
        s.resize(max);
    return s;
}

std::string setting_f(size_t max, const char *format, int a, int b = 0)
{
    char key[128];
    snprintf(key, sizeof(key), format, a, b);
    return setting(key, max);
}

// A configured plan part of a line. One longer than a part may be keeps
// its whole rules only: a rule cut short would strip or keep something else.
std::string plan_part(const char *format, int line)
{
    std::string s = setting_f(DIAL_PLAN_PART_MAX + 1, format, line + 1);
    if (s.size() > DIAL_PLAN_PART_MAX) {
        s.resize(DIAL_PLAN_PART_MAX);
        size_t bar = s.rfind('|');
        s.resize(bar == std::string::npos ? 0 : bar + 1);
    }
    return s;
}

// One set "[...]" at p against c; p moves behind ']'. False when c is not
// in it or the set has no end.
bool set_match(const char *&p, char c)
{
    const char *close = strchr(p + 1, ']');
    if (!close)
        return false;
    bool in = false;
    for (const char *q = p + 1; q < close;) {
        if (q + 2 < close && q[1] == '-') {
            unsigned char a = (unsigned char)q[0], b = (unsigned char)q[2], u = (unsigned char)c;
            // A descending range admits its first character and those above
            // its second.
            if (a <= b ? (u >= a && u <= b) : (u > b && u <= a))
                in = true;
            q += 3;
        } else {
            if (*q == c)
                in = true;
            q++;
        }
    }
    p = close + 1;
    return in;
}

bool open_end(const char *p)
{
    return (p[0] == '.' && (p[1] == '\0' || (p[1] == 'T' && p[2] == '\0'))) || (p[0] == 'T' && p[1] == '\0');
}

// Walks the pattern over the text as the completion and fit tests do;
// false on a mismatch. p and t are left where the walk stopped.
bool walk(const char *&p, const char *&t)
{
    while (*t) {
        if (!*p || *p == '.')
            break;
        if (*p == '[') {
            if (!set_match(p, *t))
                return false;
        } else if (is_wild(*p) || *p == *t) {
            p++;
        } else {
            return false;
        }
        t++;
    }
    return true;
}

void copy_mark(char *mark, const char *text)
{
    ata_strlcpy(mark, text, kMark);
}

// The rule text of [begin, end); false when it is longer than a rule may
// be (a cut rule would do something else than written).
bool take_rule(const char *begin, const char *end, char *rule)
{
    size_t n = (size_t)(end - begin);
    if (n > DIAL_RULE_MAX) {
        ATA_TRACE("dial rule too long, ignored");
        return false;
    }
    memcpy(rule, begin, n);
    rule[n] = '\0';
    return true;
}

void pattern_of(const char *rule, char *pattern)
{
    const char *colon = strchr(rule, ':');
    size_t n = colon ? (size_t)(colon - rule) : strlen(rule);
    memcpy(pattern, rule, n);
    pattern[n] = '\0';
}

struct marks {
    char *candidate;
    char *matched;
    char *full;
    int *exact;
};

// Step of the completeness walk for one rule; true when the walk stops.
bool examine_rule(const char *rule, const char *digits, marks &m, int &result)
{
    char pattern[DIAL_RULE_MAX + 1];
    pattern_of(rule, pattern);
    if (!has_wild(pattern)) {
        if (strcmp(pattern, digits) == 0) {
            *m.exact = 1;
            m.candidate[0] = '\0';
            return true;
        }
        return false;
    }
    if (matched_prefix(pattern, digits) == 1)
        copy_mark(m.candidate, pattern);
    int r = rule_complete(pattern, digits);
    if (r > 0) {
        ATA_TRACE("Matched success!");
        result = r;
        if (strcmp(m.candidate, pattern) == 0) {
            copy_mark(m.matched, pattern);
            copy_mark(m.full, rule);
        }
    }
    return false;
}

// One rule of a rewrite: 0 or DIAL_PLAN_STAR_CMD when it applied, -1 when
// it does not.
int apply_rule(char *number, size_t size, const char *rule)
{
    const char *colon = strchr(rule, ':');
    const char *action = rule;
    if (colon) {
        std::string pattern(rule, (size_t)(colon - rule));
        action = colon + 1;
        if (!strpbrk(pattern.c_str(), "xX[")) {
            if (strncmp(number, pattern.c_str(), pattern.size()) != 0)
                return -1;
        } else if (get_matching_prefix(pattern.c_str(), number, nullptr, 0) <= 0) {
            return -1;
        }
    }
    if (digits_normal_process(number, size, action) == 0)
        return 0;
    if (is_wild(action[0])) {
        number[0] = '\0';
        return 0;
    }
    if (strncasecmp(action, "star_cmd", 8) == 0) {
        ATA_TRACE("star cmd");
        return DIAL_PLAN_STAR_CMD;
    }
    return -1;
}

// The map file's text: a regular file that others cannot write, not a
// link. Its bytes (at most max), or -1.
int read_map_file(char *buf, size_t max)
{
    const char *path = gw_path(GW_PATH_DIGIT_MAP);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            ATA_SYSERR();
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH)) {
        ATA_TRACE("digit map %s refused: not a regular file or writable by others", path);
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < max) {
        ssize_t n = read(fd, buf + got, max - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    buf[got] = '\0';
    // A file longer than the limit: its cut last line would be a different
    // entry, so it is left out.
    char extra;
    if (got == max && read(fd, &extra, 1) == 1) {
        char *nl = strrchr(buf, '\n');
        got = nl ? (size_t)(nl - buf + 1) : 0;
        buf[got] = '\0';
    }
    close(fd);
    return (int)got;
}

// One line of the map file to out.
bool convert_line(const char *line, size_t n, char *out, size_t size)
{
    std::string text(line, n);
    size_t comma = text.find(',');
    if (comma == std::string::npos)
        return append(out, size, text.c_str(), text.size());
    size_t i = 0;
    while (i < text.size() && isspace((unsigned char)text[i]))
        i++;
    size_t start = i;
    while (i < comma && !isspace((unsigned char)text[i]))
        i++;
    std::string entry;
    if (text[start] != '0')
        entry = "0";
    entry.append(text, start, i - start);
    errno = 0;
    long count = strtol(text.c_str() + comma + 1, nullptr, 0);
    if (count < 0)
        count = 0;
    if (errno == ERANGE || (size_t)count >= size)
        return false;
    entry.append((size_t)count, 'x');
    entry += ":|";
    return append(out, size, entry.c_str(), entry.size());
}

} // namespace

int get_voip_dial_plan(int line, char *buffer, size_t size)
{
    if (!buffer || !size)
        return -1;
    buffer[0] = '\0';
    append(buffer, size, "*xx:star_cmd|");
    std::string v = plan_part("L%d_V_DIGIT_MAP", line);
    if (!v.empty())
        append(buffer, size, v.c_str());
    return (int)strlen(buffer);
}

int get_default_dial_plan(int line, char *buffer, size_t size)
{
    if (!buffer || !size)
        return -1;
    buffer[0] = '\0';
    const char *type = getsyscfg("ENDPOINT_TYPE");
    if (!type || strcmp(type, "H323") != 0)
        return 0;
    std::string mode = setting("H323_CONFIG_MODE", DIAL_PLAN_PART_MAX);
    std::vector<std::string> numbers;
    if (mode == "SINGLE_MODE") {
        numbers.push_back(setting("H323_PHONE_NUM", DIAL_PLAN_PART_MAX));
        numbers.push_back(setting("H323_GW_PREFIX", DIAL_PLAN_PART_MAX));
    } else if (mode == "LINE_MODE") {
        numbers.push_back(setting_f(DIAL_PLAN_PART_MAX, "H323_LINE%d_NUMBER", line + 1));
        numbers.push_back(setting_f(DIAL_PLAN_PART_MAX, "H323_LINE%d_GW_PREFIX", line + 1));
    } else {
        for (int g = 1; g <= 8; g++) {
            if (setting_f(8, "H323_L%d_IN_G%d", line + 1, g) != "1")
                continue;
            numbers.push_back(setting_f(DIAL_PLAN_PART_MAX, "H323_GROUP%d_NUMBER", g));
            numbers.push_back(setting_f(DIAL_PLAN_PART_MAX, "H323_GROUP%d_GW_PREFIX", g));
        }
    }
    size_t limit = size < DIAL_PLAN_DEFAULT_MAX + 1 ? size : DIAL_PLAN_DEFAULT_MAX + 1;
    for (const auto &p : numbers) {
        if (p.empty())
            continue;
        // A rule is added whole or not at all: a cut one would strip
        // something else.
        std::string rule = p + ":-" + p + "|";
        append(buffer, limit, rule.c_str(), rule.size());
    }
    ATA_TRACE("prefix=%s", buffer);
    return (int)strlen(buffer);
}

int get_pstn_dial_plan(int line, char *buffer, size_t size)
{
    if (!buffer || !size)
        return -1;
    buffer[0] = '\0';
    std::string p = plan_part("L%d_P_DIGIT_MAP", line);
    char def[DIAL_PLAN_DEFAULT_MAX + 1];
    get_default_dial_plan(line, def, sizeof(def));
    append(buffer, size, p.c_str());
    if (def[0]) {
        if (!p.empty() && p.back() != '|')
            append(buffer, size, "|");
        append(buffer, size, def);
    }
    ATA_TRACE("dial_plan=%s", buffer);
    return (int)strlen(buffer);
}

int get_digit_map(char *buffer, size_t size, const char *plan)
{
    if (!buffer || !size)
        return -1;
    buffer[0] = '\0';
    append_rules(buffer, size, d_plan_b);
    if (plan)
        append_rules(buffer, size, plan);
    return (int)strlen(buffer);
}

int use_load_digit_map(void)
{
    const char *v = getsyscfg("USE_LOADED_DIGIT_MAP");
    return v && strcmp(v, "1") == 0 && d_plan_loaded;
}

const char *digit_map_text(void)
{
    return d_plan_b;
}

int parse_dial_plan(const char *text, char *out, size_t size)
{
    if (!text || !out || !size)
        return -1;
    const char *p = text;
    while (*p) {
        const char *nl = strchr(p, '\n');
        size_t n = nl ? (size_t)(nl - p) : strlen(p);
        if (!convert_line(p, n, out, size))
            ATA_TRACE("digit map line left out: too long");
        p += n;
        if (*p == '\n')
            p++;
    }
    return (int)strlen(out);
}

int load_digit_map(void)
{
    d_plan_b[0] = '\0';
    d_plan_loaded = 0;
    char text[DIGIT_MAP_FILE_MAX + 1];
    int n = read_map_file(text, DIGIT_MAP_FILE_MAX);
    if (n < 0)
        return -1;
    if (n == 0) {
        ATA_TRACE("No digit map loaded!");
        return -1;
    }
    parse_dial_plan(text, d_plan_b, sizeof(d_plan_b));
    d_plan_loaded = 1;
    return 0;
}

int matched_prefix(const char *pattern, const char *digits)
{
    if (!pattern || !digits)
        return 0;
    const char *p = pattern, *d = digits;
    bool wild = false;
    while (*p && *d) {
        if (*p == '[') {
            const char *close = strchr(p + 1, ']');
            if (!close)
                return 0;
            const char *dash = static_cast<const char *>(memchr(p + 1, '-', (size_t)(close - p - 1)));
            if (!dash || dash == p + 1 || dash + 1 == close)
                return 0;
            unsigned char a = (unsigned char)p[1], b = (unsigned char)dash[1], u = (unsigned char)*d;
            if (u < (a < b ? a : b) || u > (a < b ? b : a))
                return 0;
            p = close + 1;
            wild = false;
        } else if (is_wild(*p)) {
            wild = true;
            p++;
        } else if (*p == *d) {
            wild = false;
            p++;
        } else {
            return 0;
        }
        d++;
    }
    if (wild)
        return 0;
    return (!*p || is_wild(*p)) ? 1 : 0;
}

int rule_complete(const char *pattern, const char *digits)
{
    if (!pattern || !digits)
        return 0;
    const char *p = pattern, *d = digits;
    if (!walk(p, d))
        return 0;
    if (!*p && !*d)
        return 1;
    if (open_end(p))
        return 2;
    return 0;
}

int get_matching_prefix(const char *pattern, const char *number, char *out, size_t size)
{
    if (!pattern || !number)
        return 0;
    const char *p = pattern, *t = number;
    if (!walk(p, t))
        return 0;
    int r;
    if (!*p && !*t)
        r = 1;
    else if (has_wild(pattern) || *p)
        r = open_end(p) ? 2 : 0;
    else
        r = 1;
    if (r > 0 && out && size && (r == 1 || *p == '.'))
        ata_strlcpy(out, number, size);
    return r;
}

int digits_normal_process(char *number, size_t size, const char *action)
{
    if (!number || !action || !size)
        return -1;
    std::string act = action;
    size_t dash = act.find('-');
    std::string keep = dash == std::string::npos ? act : act.substr(0, dash);
    std::string strip = dash == std::string::npos ? "" : act.substr(dash + 1);
    std::string add;
    bool has_keep = false, has_strip = dash != std::string::npos;
    std::string &split = act[0] == '-' ? strip : keep;
    size_t plus = split.find('+');
    if (plus != std::string::npos) {
        add = split.substr(plus + 1);
        split.resize(plus);
    }
    if (act[0] != '-' && act[0] != '+')
        has_keep = true;

    const char *rest = number;
    if (has_keep) {
        if (strncmp(number, keep.c_str(), keep.size()) != 0) {
            ATA_CHECKPOINT();
            return -1;
        }
    } else if (has_strip) {
        if (strncmp(number, strip.c_str(), strip.size()) != 0) {
            ATA_CHECKPOINT();
            return -1;
        }
        rest = number + strip.size();
    }
    std::string result = add + rest;
    // The key buffer bounds every rewrite: a result that does not fit
    // leaves the number as it is.
    size_t limit = (size < DIAL_RULE_MAX + 1 ? size : DIAL_RULE_MAX + 1) - 1;
    if (result.size() > limit) {
        ATA_TRACE("dial rule result too long, number kept");
        return 0;
    }
    memcpy(number, result.c_str(), result.size() + 1);
    return 0;
}

int dial_plan_matching(char *number, size_t size, const char *plan, const char *full_rule)
{
    if (!number || !size)
        return -1;
    const char *text = full_rule && *full_rule ? full_rule : plan;
    if (!text || !*text)
        return -1;
    ATA_TRACE("dial plan: %s input: %s", text, number);
    const char *p = text;
    for (;;) {
        const char *bar = strchr(p, '|');
        const char *end = bar ? bar : p + strlen(p);
        char rule[DIAL_RULE_MAX + 1];
        if (take_rule(p, end, rule)) {
            int r = apply_rule(number, size, rule);
            if (r >= 0)
                return r;
        }
        if (!bar)
            break;
        p = bar + 1;
    }
    return -1;
}

int match_dial_plan(const char *plan, const char *digits, char *candidate, char *matched, char *full_rule,
                    int *exact)
{
    if (!plan || !digits || !candidate || !matched || !full_rule || !exact)
        return 0;
    marks m = {candidate, matched, full_rule, exact};
    int result = 0;
    const char *p = plan;
    bool stopped = false;
    const char *bar;
    while ((bar = strchr(p, '|')) != nullptr) {
        char rule[DIAL_RULE_MAX + 1];
        if (take_rule(p, bar, rule) && examine_rule(rule, digits, m, result)) {
            stopped = true;
            break;
        }
        p = bar + 1;
    }
    if (!stopped && *p && !*exact) {
        char rule[DIAL_RULE_MAX + 1];
        char pattern[DIAL_RULE_MAX + 1];
        if (take_rule(p, p + strlen(p), rule)) {
            pattern_of(rule, pattern);
            if (has_wild(pattern))
                examine_rule(rule, digits, m, result);
        }
    }
    if (strcmp(matched, candidate) == 0) {
        matched[0] = '\0';
        candidate[0] = '\0';
        return result;
    }
    return 0;
}

int match_dial_rule(fxo_channel *channel, const char *digits, int sip_side)
{
    if (!channel || !digits)
        return 0;
    static char plan[DIAL_PLAN_SIZE];
    if (sip_side)
        get_voip_dial_plan(channel->line, plan, sizeof(plan));
    else
        get_pstn_dial_plan(channel->line, plan, sizeof(plan));
    if (use_load_digit_map()) {
        append(plan, sizeof(plan), "|");
        append_rules(plan, sizeof(plan), d_plan_b);
    }
    return match_dial_plan(plan, digits, channel->candidate_rule, channel->matched_rule, channel->full_rule,
                           &channel->exact);
}
