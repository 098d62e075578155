// Digit map and dial rules: map file conversion, rewriting and the
// completeness walk over arbitrary plans and numbers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "appfw.h"
#include "dial_plan.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    appfw_set_log_level(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Input: number, a NUL byte, then the plan (or map file) text.
    std::string in(reinterpret_cast<const char *>(data), size);
    std::string number = "0123456789", text = in;
    size_t nul = in.find('\0');
    if (nul != std::string::npos) {
        number = in.substr(0, nul);
        text = in.substr(nul + 1);
        if (number.size() > 127)
            number.resize(127);
    }
    text = text.c_str(); // up to the next NUL
    if (text.size() > DIAL_PLAN_SIZE - 1)
        text.resize(DIAL_PLAN_SIZE - 1);

    static char map[DIAL_PLAN_SIZE];
    map[0] = '\0';
    parse_dial_plan(text.c_str(), map, sizeof(map));
    if (strlen(map) >= sizeof(map))
        abort();

    for (const char *plan : {text.c_str(), static_cast<const char *>(map)}) {
        char buf[128];
        memcpy(buf, number.c_str(), number.size() + 1);
        int r = dial_plan_matching(buf, sizeof(buf), plan, "");
        if (r != -1 && r != 0 && r != DIAL_PLAN_STAR_CMD)
            abort();
        if (strnlen(buf, sizeof(buf)) >= sizeof(buf))
            abort();
        if (r == -1 && strcmp(buf, number.c_str()) != 0)
            abort(); // no rule applied: the number is untouched

        // Keys typed one by one, as the line collects them.
        char candidate[128] = "", matched[128] = "", full[128] = "";
        int exact = 0;
        std::string typed;
        for (char c : number) {
            typed += c;
            int m = match_dial_plan(plan, typed.c_str(), candidate, matched, full, &exact);
            if (m < 0 || m > 2)
                abort();
            if (strnlen(candidate, 128) >= 128 || strnlen(full, 128) >= 128)
                abort();
        }
        // The remembered rule replaces the plan at the dial-out.
        memcpy(buf, number.c_str(), number.size() + 1);
        dial_plan_matching(buf, sizeof(buf), plan, full);
        if (strnlen(buf, sizeof(buf)) >= sizeof(buf))
            abort();
    }
    return 0;
}
