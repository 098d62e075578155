// Incoming CANCEL, INFO, BYE, OPTIONS, NOTIFY, REFER and MESSAGE.
#include "requests_in.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "call.h"
#include "callmedia.h"
#include "callops.h"
#include "callsearch.h"
#include "invite_in.h"
#include "log.h"
#include "options.h"
#include "phone.h"
#include "session.h"
#include "sipmsg.h"
#include "source.h"
#include "stack_events.h"
#include "uitrans.h"

namespace {

// Each pointer on the way to the user is checked, so a request with a From but no user part yields
// nullptr. The string stays the message's own.
const char *from_user(const osip_message_t *sip)
{
    return sip && sip->from && sip->from->url && sip->from->url->username ? sip->from->url->username : nullptr;
}

// n must be the length of name. SIP method names are case-sensitive, hence strncmp here, while
// header and body words are compared with strncasecmp.
bool method_is(const osip_message_t *sip, const char *name, size_t n)
{
    return sip && sip->sip_method && strncmp(sip->sip_method, name, n) == 0;
}

// "type/subtype" of the message's Content-Type, or "".
std::string content_type_of(const osip_message_t *sip)
{
    const osip_content_type_t *ct = sip ? sip->content_type : nullptr;
    if (!ct || !ct->type)
        return "";
    // A type without subtype still gets its slash, as in "audio/", so a comparison with a full
    // "type/subtype" fails on it.
    return std::string(ct->type) + "/" + (ct->subtype ? ct->subtype : "");
}

// Callers must have checked b and b->body. A length of 0 is taken as not set, and the text is then
// measured up to its NUL.
size_t body_length(const osip_body_t *b) { return b->length ? b->length : strlen(b->body); }

// A request in the dialog of one of our calls: its Call-ID and tags are
// those of that dialog.
bool in_dialog(phone *p, osip_message_t *sip)
{
    // The tag we gave out comes back as the To tag of the far end's requests. Without one the
    // request opens a dialog, so no call is looked up.
    const char *to_tag = incoming_tag(sip->to);
    call *c = to_tag ? phone_search_call_by_dialog_uas(p, sip) : nullptr;
    // The tag is compared once more here, so the result does not rest on how closely the search
    // matches tags.
    return c && c->dialog && c->dialog->local_tag && strcmp(c->dialog->local_tag, to_tag) == 0;
}

// The key of an RFC 2833 event code: 0-9, '*', '#', 'A'-'D'; 0 for others.
char event_key(unsigned code)
{
    // Codes 0 to 9 map straight to digits: 5 gives '5'.
    if (code <= 9)
        return static_cast<char>('0' + code);
    // Codes 10 to 15 index this string from 0: 10 gives '*', 11 gives '#', 12 gives 'A' and 15
    // gives 'D'. The check against 15 keeps the index inside it, and 0 tells the caller that there
    // is no key.
    static const char keys[] = "*#ABCD";
    return code <= 15 ? keys[code - 10] : 0;
}

// The DTMF keys of a text, as ata takes them.
std::string dtmf_keys(const std::string &text)
{
    std::string out;
    // The characters are unsigned because isdigit is undefined for negative values, which bytes
    // from 0x80 up would be as signed char. Whatever is not a key is dropped, lower-case letters
    // included: "1 2#x" becomes "12#".
    for (unsigned char c : text)
        if (isdigit(c) || c == '*' || c == '#' || (c >= 'A' && c <= 'D'))
            out += static_cast<char>(c);
    return out;
}

// The value after the first sep of a line, blanks skipped; "" without sep.
std::string value_after(const std::string &line, char sep)
{
    size_t at = line.find(sep);
    if (at == std::string::npos)
        return "";
    // A value of nothing but blanks gives npos here and is returned as "", the same as a line
    // without sep. "Signal= 5" with '=' gives "5".
    size_t v = line.find_first_not_of(" \t", at + 1);
    return v == std::string::npos ? "" : line.substr(v);
}

// The word of one body line; true when the line yielded one.
bool body_line_word(const std::string &line, struct line *l)
{
    // Line names are matched as prefixes in any case. "Signal=5" sends "DTMF 5"; a signal line
    // without a usable key counts as no word, so parse_sip_body goes on to the next line.
    if (strncasecmp(line.c_str(), "signal", 6) == 0) {
        const std::string keys = dtmf_keys(value_after(line, '='));
        if (keys.empty())
            return false;
        line_ui_cmd(l, ("DTMF " + keys).c_str());
        return true;
    }
    if (strncasecmp(line.c_str(), "calling-number", 14) == 0) {
        char number[128];
        // The number comes from the far end, so it is cleaned before it goes into a UI word. If
        // nothing is left, no word is sent.
        ui_clean_number(number, sizeof number, value_after(line, ':').c_str());
        if (!number[0])
            return false;
        char word[160];
        snprintf(word, sizeof word, "SCRI %s pending", number);
        klog("%s", word);
        line_ui_cmd(l, word);
        return true;
    }
    if (strncasecmp(line.c_str(), "stop CallWaitingTone", 20) == 0) {
        line_ui_cmd(l, "SCRI");
        return true;
    }
    return false;
}

// The call-record word of a waiting call that ended unanswered.
void waiting_call_record(phone *p, line *l, call *c, osip_message_t *sip)
{
    // Both names are cut to their buffers, and word holds the two of them plus 64 bytes for the
    // fixed text and numbers.
    char user[LINE_NAME_BUFFER_SIZE], name[LINE_NAME_BUFFER_SIZE], word[2 * LINE_NAME_BUFFER_SIZE + 64];
    snprintf(user, sizeof user, "%s", call_get_user_name(c));
    snprintf(name, sizeof name, "%s", call_get_display_name(c));
    if (gi_old_ui == UI_DIALECT_DEFAULT) {
        group *g = incoming_group(p, user);
        // A user that matches no group falls back to the phone's first group, which then supplies
        // the alias for the record.
        if (!g)
            g = static_cast<group *>(klist_first(&p->groups));
        alias *a = incoming_alias(g, incoming_user(sip));
        // In the default dialect the record is left out altogether when the request's user has no
        // alias, even where the alias number would not be printed.
        if (!a)
            return;
        // With gi_mul_svr the alias number less one stands directly before the user: i_id 2 and
        // user 100 give "#1100". The two zeros at the end are fixed, as the call was never
        // answered.
        if (gi_mul_svr)
            snprintf(word, sizeof word, "CDR I #%d%s \"%s\" %d %d", a->i_id - 1, user, name, 0, 0);
        else
            snprintf(word, sizeof word, "CDR I %s \"%s\" %d %d", user, name, 0, 0);
        line_ui_cmd(l, word);
    } else if (gi_old_ui == UI_DIALECT_CCP) {
        char ccp[CCP_MESSAGE_SIZE];
        build_cdr(ccp, "IN", user, name, 0, 0);
        line_ui_cmd(l, ccp);
    }
}

// The INVITE of the call still waits for its final answer.
bool invite_open(const call *c)
{
    // A call without an INVITE transaction counts as closed. Otherwise a last status such as 180
    // means open, and 200 or above means a final answer has gone out.
    const osip_transaction_t *tr = c->inv_trans;
    return tr && osip_transaction_last_status(tr) < 200;
}

} // namespace

// ---------------------------------------------------------------- CANCEL

extern "C" void nist_cancel_received(int, osip_transaction_t *tr, osip_message_t *sip)
{
    CHECKPOINT();
    phone *p = incoming_phone(tr);
    if (!p || !sip)
        return;
    // A CANCEL gets up to two answers: its own, sent on tr, and then a 487 for the INVITE it
    // cancels, sent on that call's inv_trans. The line hears of it only once both have been sent.
    call *c = phone_search_call_by_dialog_uas(p, sip);
    if (!c) {
        sipmsg_answer(p, tr, sip, 481, 0, "build response error!");
        return;
    }
    if (sipmsg_answer(p, tr, sip, 200, 0, "build response error!") != 0)
        return;
    // After the final answer a CANCEL changes nothing: the call goes on.
    if (!invite_open(c)) {
        klog("CANCEL after the final answer: ignored");
        return;
    }
    osip_message_t *terminated = nullptr;
    // The 487 is built from the stored INVITE and not from the CANCEL, because it must carry the
    // INVITE's own CSeq and Via.
    if (build_response_msg(&terminated, c->inv_trans->orig_request, p, 487) != 0 || !terminated) {
        klog("build_response 487 error!");
        return;
    }
    // The 487 has to show the To tag that earlier answers of this dialog carried. It is duplicated
    // because the message frees its tag together with itself, while the dialog keeps its own.
    if (!incoming_tag(terminated->to) && c->dialog && c->dialog->local_tag)
        osip_to_set_tag(terminated->to, strdup(c->dialog->local_tag));
    if (sipmsg_answer_send(c->inv_trans, terminated) != 0)
        return;
    line *l = call_get_line(c);
    if (!l)
        return;
    // From here the call is either the line's current one or a waiting one. A call in neither
    // place is left alone.
    if (l->current_call == c) {
        incoming_call_end(p, l, c);
        return;
    }
    if (!klist_search_ex(&l->pending_calls, c, call_simple_cmp))
        return;
    incoming_waiting_call_end(p, l, c, sip);
}

// Ends a waiting call in a fixed order: the record reads the names from c and so comes before the
// drop, and LNE_REFRESH follows when the call has been dropped.
extern "C" void incoming_waiting_call_end(phone *p, line *l, call *c, osip_message_t *request)
{
    waiting_call_record(p, l, c, request);
    incoming_waiting_call_drop(p, l, c);
    line_change_state(l, LNE_REFRESH);
}

// ---------------------------------------------------------------- INFO

extern "C" void parse_sip_body(osip_body_t *body, line *l)
{
    if (!body || !body->body)
        return;
    // The copy ends at the body's length or at the first NUL, whichever comes first, so the parser
    // never reads past the body.
    const std::string text(body->body, strnlen(body->body, body_length(body)));
    // Keys may be a caller's password: only the size is logged.
    klog("have body: %d bytes", static_cast<int>(text.size()));
    // Lines are tried in turn until one yields a word, so a body sends one word at most. With
    // "Duration=160\r\nSignal=5\r\n" the first line gives nothing, pos moves past its CR and LF,
    // and the second sends "DTMF 5".
    size_t pos = 0;
    for (bool first = true;; first = false) {
        // Leading blanks are skipped from the second line on. The clamp turns npos into the end of
        // the text, a start that substr accepts, whereas a larger one would throw.
        if (!first)
            pos = std::min(text.size(), text.find_first_not_of(" \t", pos));
        const size_t cr = text.find('\r', pos);
        if (body_line_word(text.substr(pos, cr == std::string::npos ? std::string::npos : cr - pos), l))
            return;
        if (cr == std::string::npos)
            return;
        pos = cr + 1;
        // The LF is optional: a bare CR ends a line too.
        if (pos < text.size() && text[pos] == '\n')
            ++pos;
        // A last line without CR counts only as a body's only line.
        if (text.find('\r', pos) == std::string::npos)
            return;
    }
}

// Looks up the call by its dialog, turns the body into a UI word according to its Content-Type and
// then answers 200. The answer does not depend on whether the body gave a word; only an unknown
// dialog gets 481.
extern "C" void nist_info_received(int, osip_transaction_t *tr, osip_message_t *sip)
{
    klog("sip info received");
    phone *p = incoming_phone(tr);
    if (!p || !sip)
        return;
    call *c = phone_search_call_by_dialog_uas(p, sip);
    if (!c) {
        sipmsg_answer(p, tr, sip, 481, 0, "build response message!");
        return;
    }
    line *l = call_get_line(c);
    osip_body_t *body = nullptr;
    osip_message_get_body(sip, 0, &body);
    const std::string ct = content_type_of(sip);
    // Only the first 21 characters are compared, so anything after the type name does not matter.
    // This body is binary and must not reach the text parser.
    if (strncasecmp(ct.c_str(), "audio/telephone-event", 21) == 0) {
        // The RFC 2833 payload that our own INFO carries: the event first.
        const size_t n = body && body->body ? body_length(body) : 0;
        // Only the first byte is read, as unsigned, since it is the event code: byte 11 gives
        // "DTMF #". An empty body or a code above 15 gives key 0 and no word.
        const char key = n > 0 ? event_key(static_cast<unsigned char>(body->body[0])) : 0;
        klog("should generate DTMF! (%d bytes of event)", static_cast<int>(n));
        if (key) {
            char word[8];
            snprintf(word, sizeof word, "DTMF %c", key);
            line_ui_cmd(l, word);
        }
    } else if (body) {
        parse_sip_body(body, l);
    }
    sipmsg_answer(p, tr, sip, 200, 0, "build response message.");
}

// ---------------------------------------------------------------- BYE

extern "C" void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *sip)
{
    CHECKPOINT();
    phone *p = incoming_phone(tr);
    if (!p || !sip)
        return;
    // Transfer sessions are searched before ordinary calls, because a leg of a session is ended
    // through the session's state and not through a line event. If neither leg matches, the
    // ordinary search below still runs.
    if (ct_session *s = phone_search_ct_session_by_dialog_uas(p, sip)) {
        call *first = s->first_call;
        // call_dialog_uas_cmp returns 0 for a match, as strcmp does.
        if (first && call_dialog_uas_cmp(first, sip) == 0) {
            if (sipmsg_answer(p, tr, sip, 200, 0, "build response message.") != 0)
                return;
            ct_session_change_state(s, CTE_FIRST_CALL_END);
            // The state change may have altered the session's first call. It is closed and
            // destroyed only while the session still points to it, and the pointer is cleared so
            // that nothing uses the call afterwards.
            if (s->first_call == first) {
                phone_close_media(p, first);
                call_destroy(first);
                s->first_call = nullptr;
            }
            return;
        }
        if (s->second_call && call_dialog_uas_cmp(s->second_call, sip) == 0) {
            if (sipmsg_answer(p, tr, sip, 200, 0, "build response message.") != 0)
                return;
            // For the second leg only the state is changed here; the call is neither closed nor
            // destroyed in this function.
            ct_session_change_state(s, CTE_SECOND_CALL_END);
            return;
        }
    }
    call *c = phone_search_call_by_dialog_uas(p, sip);
    if (!c) {
        // With gi_pmode 1 a BYE for an unknown call is confirmed with 200, so the sender sees it
        // as done; otherwise it gets 481.
        sipmsg_answer(p, tr, sip, gi_pmode == 1 ? 200 : 481, 0, "build response message!");
        return;
    }
    if (sipmsg_answer(p, tr, sip, 200, 0, "build response message.") != 0)
        return;
    line *l = call_get_line(c);
    if (!l)
        return;
    if (l->current_call == c) {
        CHECKPOINT();
        line_change_state(l, LNE_CALL_END);
        // The current call may also stand in the pending list. It is taken out by its pointer, and
        // the pending display is renewed only if it was there.
        if (klist_remove_get(&l->pending_calls, c, call_simple_cmp))
            line_show_pending_call(l);
        return;
    }
    CHECKPOINT();
    // On a holding line only the media is closed and the call stays in place for the handling of
    // LNE_REFRESH, such as mode5_on_holding_lne_refresh, which calls line_end_held_call. In other
    // states the waiting call is dropped before the event.
    if (l->state == LS_HOLDING)
        phone_close_media(p, c);
    else
        incoming_waiting_call_drop(p, l, c);
    line_change_state(l, LNE_REFRESH);
}

// ---------------------------------------------------------------- OPTIONS

extern "C" void nist_options_received(int, osip_transaction_t *tr, osip_message_t *sip)
{
    phone *p = incoming_phone(tr);
    if (!p || !sip)
        return;
    // 0 means that no objection was found. The checks run from the URI over the user to the group
    // and its lines, and the first that fails sets the status: 400 for an unusable request, 404
    // for a user we do not serve.
    int status = 0;
    group *g = nullptr;
    const char *user = incoming_user(sip);
    if (!sip->req_uri) {
        klog("no uri in message!");
        status = 400;
    } else if (!user) {
        klog("user name not found!");
        status = 400;
    } else {
        klog("user name = %s", user);
        g = incoming_group(p, user);
        if (!g) {
            klog("no group match the user name!");
            status = 404;
        } else if (!klist_first(&g->lines)) {
            klog("no line found!");
            status = 404;
        }
    }
    if (status) {
        sipmsg_answer(p, tr, sip, status, 1, "build invite response error!");
        return;
    }
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, sip, p, 200) != 0 || !answer) {
        klog("build options response error!");
        return;
    }
    sipmsg_answer_tag(answer, sip);
    // g is set here, since every path that leaves it null has set a status and returned above.
    set_contact(answer, g);
    osip_message_set_allow(answer,
                           "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE");
    osip_message_set_content_length(answer, "0");
    sipmsg_answer_send(tr, answer);
}

// ---------------------------------------------------------------- NOTIFY

extern "C" int get_header_byname(osip_message_t *sip, const char *name)
{
    // Returns the kind of event and not the header: 1 for "refer", 2 for "message-summary", -1 for
    // any other value or no header. "message-summary;id=7" is cut at the semicolon and gives 2.
    osip_header_t *h = nullptr;
    if (!sip || !name || osip_message_header_get_byname(sip, name, 0, &h) < 0 || !h || !h->hvalue)
        return -1;
    // The event package, without its parameters (";id=...").
    std::string package(h->hvalue, strcspn(h->hvalue, "; \t"));
    if (strcasecmp(package.c_str(), "refer") == 0) {
        klog("event is refer");
        return 1;
    }
    if (strcasecmp(package.c_str(), "message-summary") == 0) {
        klog("event is message-summary");
        return 2;
    }
    return -1;
}

// Turns a mailbox summary into one "MWI" word for the first line of the addressed group. The
// NOTIFY has been answered by then, so -1 only tells that nothing usable was found.
extern "C" int process_notify_for_message_summary(int, osip_transaction_t *tr, osip_message_t *sip)
{
    phone *p = incoming_phone(tr);
    osip_body_t *body = nullptr;
    if (!p || osip_message_get_body(sip, 0, &body) < 0 || !body || !body->body)
        return -1;
    const std::string text(body->body, strnlen(body->body, body_length(body)));
    klog_nl("body:\n%s", text.c_str());
    // -1 means not stated, which must stay distinct from a stated 0 when the word is chosen below.
    int waiting = -1, count = -1;
    size_t pos = text.find_first_not_of(" \t\r\n");
    while (pos != std::string::npos && pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        // A line counts only if an LF ends it; a last line without one is ignored.
        if (lf == std::string::npos)
            break;
        const std::string line = text.substr(pos, lf - pos);
        pos = lf + 1;
        if (strncasecmp(line.c_str(), "Voice-Message", 13) == 0 || strncasecmp(line.c_str(), "Voicemail", 9) == 0) {
            CHECKPOINT();
            const size_t colon = line.find(':');
            // The new messages are counted between colon and slash: "Voice-Message: 2/8" gives 2.
            // Without a slash the whole summary is given up, even if Messages-Waiting was read
            // before.
            const size_t slash = colon == std::string::npos ? colon : line.find('/', colon + 1);
            if (slash == std::string::npos)
                return -1;
            long n = strtol(line.substr(colon + 1, slash - colon - 1).c_str(), nullptr, 10);
            // The count is held between 0 and 99999, so a negative or huge number cannot overflow
            // the int or lengthen the word.
            count = n < 0 ? 0 : (n > 99999 ? 99999 : static_cast<int>(n));
            break;
        }
        if (strncasecmp(line.c_str(), "Messages-Waiting", 16) == 0) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                return -1;
            const std::string v = value_after(line, ':');
            // Anything that does not begin with "yes" counts as no messages waiting.
            waiting = strncasecmp(v.c_str(), "yes", 3) == 0 ? 1 : 0;
        }
    }
    klog("msg count: %d", count);
    const char *user = incoming_user(sip);
    if (!user) {
        klog("user name not found!");
        return -1;
    }
    klog("user name = %s", user);
    group *g = incoming_group(p, user);
    if (!g) {
        klog("no group match the user name!");
        return -1;
    }
    line *l = static_cast<line *>(klist_first(&g->lines));
    if (!l || gi_old_ui != UI_DIALECT_DEFAULT)
        return 0;
    std::string word;
    // A count outranks the yes or no. "yes" alone gives "MWI1", "no" alone or a count of 0 gives
    // plain "MWI", and a count of 2 gives "MWI2" if p->mwi is set. Without p->mwi a positive count
    // sends nothing.
    if (count == -1 && waiting == 1)
        word = "MWI1";
    else if ((count == -1 && waiting == 0) || count == 0)
        word = "MWI";
    else if (count > 0 && p->mwi)
        word = "MWI" + std::to_string(count);
    if (word.empty())
        return 0;
    if (gi_mul_svr) {
        alias *a = incoming_alias(g, user);
        if (!a)
            return 0;
        // The line number is the alias number less one: i_id 3 with two messages gives "LINE2
        // MWI2".
        word = "LINE" + std::to_string(a->i_id - 1) + " " + word;
    }
    line_ui_cmd(l, word.c_str());
    return 0;
}

// Answers the NOTIFY first and acts on it afterwards, so a body that cannot be used still gets its
// 200. Kind 2 updates the mailbox display, kind 1 reports how a transfer goes.
extern "C" void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *sip)
{
    phone *p = incoming_phone(tr);
    if (!p || !sip)
        return;
    const int kind = get_header_byname(sip, "event");
    if (kind != 1 && kind != 2) {
        // No subscription of ours has this event.
        sipmsg_answer(p, tr, sip, 489, 1, "build options response error!");
        return;
    }
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, sip, p, 200) != 0 || !answer) {
        klog("build options response error!");
        return;
    }
    if (kind == 2) {
        char date[64];
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(date, sizeof date, "%a,  %d  %b  %Y  %H:%M:%S GMT", &tm);
        osip_message_set_header(answer, "Date", date);
    } else {
        sipmsg_answer_tag(answer, sip);
    }
    if (sipmsg_answer_send(tr, answer) != 0)
        return;
    if (kind == 2) {
        process_notify_for_message_summary(type, tr, sip);
        return;
    }
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, sip);
    if (!s) {
        klog("no transfer session found!");
        return;
    }
    klog("NOTIFY method find ct_session!");
    // Only a session of role 0 listens, and only to a NOTIFY in the dialog of its first call.
    if (s->role != 0 || !s->first_call || call_dialog_uas_cmp(s->first_call, sip) != 0)
        return;
    klog("NOTIFY method match dialog!");
    osip_body_t *body = nullptr;
    if (osip_message_get_body(sip, 0, &body) < 0 || !body || !body->body) {
        klog("no body!");
        return;
    }
    // The body of a refer NOTIFY is a piece of a SIP message, such as "SIP/2.0 200 OK". It is
    // parsed into a message of its own, which is freed once the code has been copied out.
    osip_message_t *frag = nullptr;
    if (osip_message_init(&frag) != 0 || !frag)
        return;
    // A status line alone does not parse as a whole message; its code counts.
    osip_message_parse(frag, body->body);
    const int status = frag->status_code;
    osip_message_free(frag);
    // A provisional status such as 100 moves nothing: the session waits for a later NOTIFY with
    // the outcome.
    if (status == 200) {
        klog("status code is 200! transfer success!");
        ct_session_change_state(s, CTE_NOTIFY_SUCCESS);
    } else if (status >= 400 && status <= 499) {
        klog("status code is 4xx! transfer failed!");
        ct_session_change_state(s, CTE_NOTIFY_FAILED);
    }
}

// ---------------------------------------------------------------- REFER, MESSAGE and the rest

extern "C" const char *get_mid(osip_message_t *sip)
{
    // The result belongs to the message, or is the constant "0" when there is no such header, so
    // callers must neither free it nor keep it longer than the message.
    osip_header_t *h = nullptr;
    if (sip && osip_message_header_get_byname(sip, "Message-ID", 0, &h) >= 0 && h && h->hvalue)
        return h->hvalue;
    return "0";
}

// Starts the transfer that the far end asks for. On the refusals here -1 is returned without an
// answer having been sent, and nist_unknown_request_received then sends the 400.
extern "C" int refer_process(app *a, osip_message_t *sip, osip_transaction_t *tr)
{
    klog("Refer Method received!");
    phone *p = app_get_phone(a);
    call *c = p ? phone_search_call_by_dialog_uas(p, sip) : nullptr;
    if (!c) {
        klog("no call found, reject it!");
        return -1;
    }
    line *l = call_get_line(c);
    // Only the call the user is talking on may be referred; a REFER for a held or waiting call is
    // refused.
    if (!l || l->current_call != c) {
        klog("Bad, not for current call. reject it!");
        return -1;
    }
    klog("Good, it is for current call!");
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(sip, "refer-to", 0, &h) < 0 || !h || !h->hvalue) {
        klog("no refer-to header, reject it!");
        return -1;
    }
    char target[512];
    // The header comes from the far end, so it is the cleaned copy, cut to the buffer, that is
    // logged and called.
    ui_clean_text(target, sizeof target, h->hvalue);
    klog("%s:%s", h->hname ? h->hname : "", target);
    // The target is called first; the 202 follows.
    if (phone_transfer_invite(p, l, target) != 0) {
        klog("build transfer invite error!");
        return -1;
    }
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, sip, p, 202) != 0 || !answer) {
        klog("build refer response error!");
        return -1;
    }
    sipmsg_answer_tag(answer, sip);
    osip_message_set_content_length(answer, "0");
    return sipmsg_answer_send(tr, answer);
}

// Passes a text message to the first line of the addressed group as an "MSG" word and then answers
// 200. A negative result makes the caller answer 400.
extern "C" int message_process(app *a, osip_message_t *sip, osip_transaction_t *tr)
{
    phone *p = app_get_phone(a);
    if (!p || !sip)
        return -1;
    const char *mid = get_mid(sip);
    const char *user = incoming_user(sip);
    if (!user) {
        klog("user name not found!");
        return -1;
    }
    group *g = incoming_group(p, user);
    if (!g) {
        klog("no group match the user name!");
        return -1;
    }
    line *l = static_cast<line *>(klist_first(&g->lines));
    if (!l) {
        klog("no line found!");
        return -1;
    }
    osip_body_t *body = nullptr;
    char *text = nullptr;
    // osip_body_to_str allocates text, which is why it is released with osip_free as soon as the
    // filtered copy exists.
    if (osip_message_get_body(sip, 0, &body) < 0 || !body || osip_body_to_str(body, &text) != 0 || !text)
        return -1;
    // The text of an SMS is never logged.
    klog("message body: %d bytes", static_cast<int>(strlen(text)));
    // ata takes the SMS target up to the first line end of the body and the
    // text after it: the body keeps its LFs, nothing else of control; user
    // and id stay single fields.
    std::string clean;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and fall
    // below 0x20. "Hi\r\nyou" becomes "Hi\nyou".
    for (const char *s = text; *s; ++s)
        if (*s == '\n' || static_cast<unsigned char>(*s) >= 0x20)
            clean += *s;
    osip_free(text);
    char sender[128], id[128];
    ui_clean_token(sender, sizeof sender, from_user(sip));
    ui_clean_token(id, sizeof id, mid);
    alias *acct = incoming_alias(g, user);
    char word[1024];
    // The number after "MSG#" depends on the mode, and gi_mul_svr wins if both are set: it gives
    // the alias number less one, or 0 without an alias. With gi_mul_num alone it is the contact's
    // id plus one, so id 1 gives "MSG#2", or 1 without a contact.
    if (gi_mul_svr || gi_mul_num) {
        int n = 1;
        if (gi_mul_svr) {
            n = acct ? acct->i_id - 1 : 0;
        } else {
            contact *ct = acct ? get_contact_from_received_msg(sip, acct) : nullptr;
            klog("lpst_contact=%p", static_cast<void *>(ct));
            n = ct ? ct->id + 1 : 1;
        }
        // snprintf cuts the word to 1023 characters, so a long message loses its end and never the
        // sender or id, which stand first.
        snprintf(word, sizeof word, "MSG#%d %s %s %s", n, sender, id, clean.c_str());
    } else {
        snprintf(word, sizeof word, "MSG %s %s %s", sender, id, clean.c_str());
    }
    line_ui_cmd(l, word);
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, sip, p, 200) != 0 || !answer) {
        klog("build invite response error!");
        return -1;
    }
    sipmsg_answer_tag(answer, sip);
    osip_message_set_content_length(answer, "0");
    return sipmsg_answer_send(tr, answer);
}

// Takes the requests that have no handler of their own here: REFER and MESSAGE are carried out,
// and the others end in a 405. A message with a status code is a response and is ignored.
extern "C" void nist_unknown_request_received(int, osip_transaction_t *tr, osip_message_t *sip)
{
    CHECKPOINT();
    phone *p = incoming_phone(tr);
    if (!p || !sip || sip->status_code != 0 || !sip->sip_method)
        return;
    app *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    const bool refer = method_is(sip, "REFER", 5), message = method_is(sip, "MESSAGE", 7);
    // Nobody but our servers may ring or text through the gateway.
    if ((refer || message || method_is(sip, "SUBSCRIBE", 9)) && !in_dialog(p, sip)) {
        if (!phone_request_trusted(p, sip)) {
            sipmsg_answer(p, tr, sip, 403, 1, "build invite response error!");
            return;
        }
        // A To tag of no dialog of ours: a server passes on what it takes
        // for a request in a dialog without asking its sender who it is.
        if (incoming_tag(sip->to)) {
            sipmsg_answer(p, tr, sip, 481, 1, "build invite response error!");
            return;
        }
    }
    // SUBSCRIBE passes the checks above and still ends here. A 405 has to name the methods that
    // are taken, hence the Allow header.
    if (!refer && !message) {
        osip_message_t *answer = nullptr;
        if (build_response_msg(&answer, sip, p, 405) != 0 || !answer) {
            klog("build invite response error!");
            return;
        }
        sipmsg_answer_tag(answer, sip);
        osip_message_set_allow(answer, REQUESTS_IN_ALLOW);
        sipmsg_answer_send(tr, answer);
        return;
    }
    const int r = refer ? refer_process(a, sip, tr) : message_process(a, sip, tr);
    if (r < 0)
        sipmsg_answer(p, tr, sip, 400, 1, "build invite response error!");
}
