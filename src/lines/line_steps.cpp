#include "line_steps.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "callops.h"
#include "log.h"
#include "options.h"
#include "session.h"
#include "uitrans.h"

namespace {

// Words are at most a CCP message long; the names in them are cut before.
constexpr size_t WORD_SIZE = 1024;

int dialect_bit()
{
    switch (gi_old_ui) {
    case UI_DIALECT_OLD:
        return UI_OLD;
    case UI_DIALECT_CCP:
        return UI_CCP;
    default:
        return UI_DEF;
    }
}

} // namespace

extern "C" int line_dialect_in(int dialects) { return (dialects & dialect_bit()) != 0; }

extern "C" phone *line_phone(line *l) { return l ? static_cast<phone *>(obj_find_parent(l, "phone")) : nullptr; }

extern "C" void line_say(line *l, int dialects, const char *fmt, ...)
{
    if (!l || !line_dialect_in(dialects))
        return;
    char word[WORD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(word, sizeof word, fmt, ap);
    va_end(ap);
    line_ui_cmd(l, word);
}

extern "C" void line_body(line *l, const char *fmt, ...)
{
    if (!l || gi_old_ui != UI_DIALECT_CCP)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(l->ccp_body, sizeof l->ccp_body, fmt, ap);
    va_end(ap);
}

extern "C" void line_pending(line *l)
{
    if (line_dialect_in(UI_DEF | UI_CCP))
        line_show_pending_call(l);
}

extern "C" void line_used_report(line *l) { report_used_alias_state(l, "USED", line_get_user_name(l)); }

extern "C" void line_cdr(line *l, int incoming, long start, long duration)
{
    if (!l || !gs_buffer)
        return;
    // Both names come from static buffers that the builders do not touch.
    const std::string user = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    if (gi_old_ui == UI_DIALECT_DEFAULT) {
        build_cdr_1(l, incoming ? "I" : "O", user.c_str(), name.c_str(), start, duration);
        line_ui_cmd(l, gs_buffer);
    } else if (gi_old_ui == UI_DIALECT_CCP) {
        build_cdr(gs_buffer, incoming ? "IN" : "OUT", user.c_str(), name.c_str(), start, duration);
        line_ui_cmd(l, gs_buffer);
    }
}

extern "C" void line_call_cdr(line *l, call *c)
{
    if (!c)
        return;
    const int incoming = c->dialog && c->dialog->type == CALLEE;
    const long start = static_cast<long>(c->start_time);
    const long duration =
        c->start_time && c->end_time >= c->start_time ? static_cast<long>(c->end_time - c->start_time) : 0;
    line_cdr(l, incoming, start, duration);
}

extern "C" long call_seconds(const call *c)
{
    if (!c || !c->start_time)
        return 0;
    const time_t now = time(nullptr);
    return now > c->start_time ? static_cast<long>(now - c->start_time) : 0;
}

extern "C" void line_arm(line *l, int ms, ktimer_cb callback)
{
    if (!l)
        return;
    ktimer *t = line_timers(l);
    ktimer_reset(t, callback, l);
    ktimer_set(t, ms, callback, l);
}

extern "C" void line_disarm(line *l, ktimer_cb callback)
{
    if (l)
        ktimer_reset(line_timers(l), callback, l);
}

extern "C" void line_cut_pound(char *number)
{
    if (!number || gi_pound_key_as_digit || gi_mul_svr || gi_mul_num || strlen(number) <= 1)
        return;
    if (char *pound = strrchr(number, '#'))
        *pound = '\0';
}

extern "C" char *line_number_from_input(line *l, int cut)
{
    if (!l || !l->ui_input)
        return nullptr;
    char *number = strdup(l->ui_input);
    if (!number)
        return nullptr;
    // ata ends its words with a line end, which arrives as a blank.
    size_t n = strlen(number);
    while (n > 0 && number[n - 1] == ' ')
        number[--n] = '\0';
    if (cut)
        line_cut_pound(number);
    return number;
}

extern "C" int line_set_text(char **slot, const char *text)
{
    char *copy = nullptr;
    if (text && !(copy = strdup(text)))
        return -1;
    free(*slot);
    *slot = copy;
    return 0;
}

extern "C" int line_resume(line *l, call *c, const char *fail_log)
{
    if (!l || !c)
        return -1;
    if (l->current_call && l->current_call != c) {
        klog("line has a current call already!");
        klist_push(&l->pending_calls, c);
        return -1;
    }
    l->current_call = c;
    phone *p = line_phone(l);
    if (c->pending_kind == CALL_PENDING_WAITING) {
        c->start_time = time(nullptr);
        phone_connect(p, l);
        return 0;
    }
    if (phone_reinvite(p, l, REINVITE_RESUME) != 0) {
        klog("%s", fail_log);
        klist_push(&l->pending_calls, c);
        l->current_call = nullptr;
        return -1;
    }
    return 0;
}

extern "C" void line_report_back(line *l, int dial)
{
    if (!l)
        return;
    const std::string user = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long seconds = call_seconds(l->current_call);
    if (line_dialect_in(UI_DEF)) {
        line_ui_cmd(l, "ss");
        if (dial)
            line_ui_cmd(l, "dial");
        line_say(l, UI_DEF, "callstate %s,%s,%ld", user.c_str(), name.c_str(), seconds);
    }
    line_body(l, "number: %s\nname: %s\nduration: %ld\n", user.c_str(), name.c_str(), seconds);
    line_pending(l);
    line_used_report(l);
}

extern "C" int line_refer_first_pending(line *l, const char *target)
{
    if (!l)
        return -1;
    call *p = static_cast<call *>(klist_pop(&l->pending_calls));
    if (!p)
        return -1;
    if (phone_refer(line_phone(l), p, target ? target : "", nullptr, nullptr) != 0) {
        klist_push(&l->pending_calls, p);
        return -1;
    }
    if (!ct_session_start(l, p, nullptr)) {
        // Without a session nobody follows the transfer: the call stays held.
        klist_push(&l->pending_calls, p);
        return -1;
    }
    return 0;
}
