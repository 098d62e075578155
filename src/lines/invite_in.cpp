// Incoming INVITE and re-INVITE.
#include "invite_in.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "callmedia.h"
#include "callops.h"
#include "callreq.h"
#include "gw_clock.h"
#include "localsdp.h"
#include "log.h"
#include "options.h"
#include "phone.h"
#include "requests_in.h"
#include "sipmsg.h"
#include "source.h"
#include "transport.h"
#include "uitrans.h"

namespace {

// A null on either side counts as different, even null against null, so a missing tag or Call-ID
// can't match another missing one.
bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// A line takes a new call only when it holds none: the line predicates look
// at the state, and a line whose handler has not moved it on yet must not
// lose the call it has.
line *free_line(group *g, const void *key, klist_cmp_fn idle)
{
    // The walk follows list order, so the first fitting line wins. The comparator gets the line
    // and the key and answers 0 for a match, the convention of the klist searches here too.
    for (klist_item *n = g->lines.head; n; n = n->next) {
        line *l = static_cast<line *>(n->item);
        if (!l->current_call && idle(l, key) == 0)
            return l;
    }
    return nullptr;
}

// The session-level connection address, else the first media's.
const char *connection_address(sdp_message *sdp)
{
    // Null is accepted because an INVITE without SDP leaves its caller with no message to read.
    // The returned address belongs to the parsed message and is valid only until that is freed.
    if (!sdp)
        return nullptr;
    const char *a = sdp_message_c_addr_get(sdp, -1, 0);
    return a ? a : sdp_message_c_addr_get(sdp, 0, 0);
}

// Contact of our answers: the account of the dialled number, else the
// group's first.
void answer_contact(osip_message_t *answer, group *g, alias *a)
{
    if (a)
        set_contact_by_alias(answer, a);
    else if (g)
        set_contact(answer, g);
}

// The call is given up before it stands anywhere: its session (when one was
// opened) and the record go.
void drop_call(phone *p, call *c, bool opened)
{
    if (opened)
        phone_close_media(p, c);
    call_destroy(c);
}

// Reads the ring number from the first Alert-Info, with or without angle brackets: "<7>" and "7"
// both give 7. Text that doesn't start with a number, zero, negatives and values from 1000 up fall
// back to pattern 1, as does a missing header.
int ring_pattern_of(osip_message_t *sip)
{
    osip_call_info_t *info = nullptr;
    if (osip_message_get_alert_info(sip, 0, &info) < 0 || !info || !info->element)
        return 1;
    char text[128];
    snprintf(text, sizeof text, "%s", info->element);
    char *start = strchr(text, '<');
    char *s = start ? start + 1 : text;
    if (char *end = strchr(s, '>'))
        *end = '\0';
    klog("alert info: %s", s);
    long n = strtol(s, nullptr, 10);
    return n > 0 && n < 1000 ? static_cast<int>(n) : 1;
}

// The new call takes the place of the line's current call, which it
// replaces (RFC 3891): the old one ends by BYE, the new one is answered.
int invite_replace_call(phone *p, line *l, call *replaced, call *c)
{
    // The BYE goes out while the replaced call still stands on the line. The new call is then made
    // current before phone_connect, which is given only the line and not the call.
    phone_bye(p, replaced);
    if (l->current_call == replaced)
        l->current_call = nullptr;
    l->current_call = c;
    if (l->call_alias && c->call_contact)
        l->call_alias->cur_contact = c->call_contact;
    phone_connect(p, l);
    c->start_time = time(nullptr);
    line_change_state(l, LNE_REFRESH);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- shared with the other requests

extern "C" phone *incoming_phone(osip_transaction_t *tr)
{
    // The transaction's instance pointer is cast without a check, so whoever creates a transaction
    // must have stored an app there.
    return tr ? app_get_phone(static_cast<app *>(osip_transaction_get_your_instance(tr))) : nullptr;
}

// Serves From and To headers alike, since libosip uses one type for both. The result points into
// the header and must be copied if it is to outlive the message; null means no tag.
extern "C" const char *incoming_tag(const osip_from_t *h)
{
    osip_generic_param_t *tag = nullptr;
    if (!h || osip_from_get_tag(h, &tag) != 0 || !tag)
        return nullptr;
    return tag->value;
}

// An empty user name is reported as null, so callers need a single test. The string still belongs
// to the request.
extern "C" const char *incoming_user(const osip_message_t *sip)
{
    return sip && sip->req_uri && sip->req_uri->username && sip->req_uri->username[0] ? sip->req_uri->username
                                                                                      : nullptr;
}

extern "C" group *incoming_group(phone *p, const char *user)
{
    return user ? static_cast<group *>(klist_search_ex(&p->groups, user, group_search_by_alias)) : nullptr;
}

extern "C" alias *incoming_alias(group *g, const char *user)
{
    return g && user ? static_cast<alias *>(klist_search_ex(&g->aliases, user, alias_search_by_dial_digits)) : nullptr;
}

extern "C" void incoming_call_end(phone *p, line *l, call *c)
{
    // The handler run by this event may already have destroyed the call, so afterwards c is only
    // compared as a pointer until the line proves to hold it still.
    line_change_state(l, LNE_CALL_END);
    // The line's handler may have ended the call already.
    if (l->current_call == c) {
        phone_close_media(p, c);
        call_destroy(c);
        l->current_call = nullptr;
    }
}

extern "C" int incoming_waiting_call_drop(phone *p, line *l, call *c)
{
    // Media is closed before the record can go. The call is destroyed only if it was really on
    // this line's pending list; otherwise it is left alone and -1 is returned.
    phone_close_media(p, c);
    call *gone = static_cast<call *>(klist_remove_get(&l->pending_calls, c, call_simple_cmp));
    if (gone)
        call_destroy(gone);
    return gone ? 0 : -1;
}

// ---------------------------------------------------------------- readers

extern "C" int get_sdp(osip_message_t *sip, sdp_message **out)
{
    // Cleared first, so the caller can test or free the result after any return. The result is 0
    // for parsed SDP, 1 when the message carries none and -1 when its SDP can't be read;
    // invite_process goes on without an offer on 1 but refuses on -1.
    if (out)
        *out = nullptr;
    osip_body_t *body = nullptr;
    if (!sip || osip_message_get_body(sip, 0, &body) < 0 || !body || !body->body) {
        klog("no body in message!");
        return 1;
    }
    // The message's own Content-Type comes before the one stored with the body. Both halves are
    // compared without regard to case, so "Application/SDP" passes.
    const osip_content_type_t *ct = sip->content_type ? sip->content_type : body->content_type;
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0) {
        klog("no sdp in message!");
        return 1;
    }
    sdp_message *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0 || !sdp) {
        klog("sdp message init error!");
        return -1;
    }
    if (sdp_message_parse(sdp, body->body) != 0) {
        klog("sdp errror!");
        sdp_message_free(sdp);
        return -1;
    }
    // The parsed message is turned back into text only for the log. libosip allocates that text,
    // hence osip_free.
    char *text = nullptr;
    if (sdp_message_to_str(sdp, &text) == 0 && text) {
        klog_nl("%s", text);
        osip_free(text);
    }
    // Ownership passes to the caller, who must free the message or attach it to a call.
    if (out)
        *out = sdp;
    else
        sdp_message_free(sdp);
    return 0;
}

extern "C" void get_remote_party_id(osip_message_t *sip, call *c)
{
    if (!c)
        return;
    // The old name goes before the header is looked for, so a message without Remote-Party-ID
    // leaves the call with no name rather than a stale one.
    free(c->rpid_name);
    c->rpid_name = nullptr;
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(sip, "Remote-Party-ID", 0, &h) < 0 || !h || !h->hvalue)
        return;
    char text[128];
    snprintf(text, sizeof text, "%s", h->hvalue);
    // Only a quoted display name is used: "Bob Ray" in quotes before an address gives Bob Ray,
    // with leading blanks skipped. Without an opening quote there is no name; without a closing
    // one the rest of the text is taken.
    char *q = strchr(text, '"');
    if (!q)
        return;
    char *s = q + 1;
    while (*s == ' ' || *s == '\t')
        ++s;
    if (char *end = strchr(s, '"'))
        *end = '\0';
    char name[128];
    c->rpid_name = strdup(ui_clean_text(name, sizeof name, s));
    klog("Remote-Party-ID=%s", c->rpid_name ? c->rpid_name : "");
}

extern "C" void get_p_asserted_identity(osip_message_t *sip, call *c)
{
    if (!c)
        return;
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(sip, "P-Asserted-Identity", 0, &h) < 0 || !h || !h->hvalue)
        return;
    // Both fields are replaced together, and only once the header is known to be there. A
    // re-INVITE without it therefore keeps the identity learned earlier.
    free(c->pai_user);
    free(c->pai_display);
    c->pai_user = c->pai_display = nullptr;
    char text[128];
    snprintf(text, sizeof text, "%s", h->hvalue);
    char clean[128];
    // The user is what stands between "<sip:" and the next "@", so "Ann" <sip:200@host> gives 200.
    // The 5 skips the prefix itself. The part is copied out instead of cutting the text, because
    // the display name is searched in the same buffer below.
    if (const char *u = strstr(text, "<sip:")) {
        u += 5;
        while (*u == ' ' || *u == '\t')
            ++u;
        if (const char *at = strchr(u, '@')) {
            std::string user(u, static_cast<size_t>(at - u));
            c->pai_user = strdup(ui_clean_token(clean, sizeof clean, user.c_str()));
            klog("P-Asserted-Identify=%s", c->pai_user ? c->pai_user : "");
        }
    }
    if (const char *q1 = strchr(text, '"')) {
        if (const char *q2 = strchr(q1 + 1, '"')) {
            std::string name(q1 + 1, static_cast<size_t>(q2 - q1 - 1));
            c->pai_display = strdup(ui_clean_text(clean, sizeof clean, name.c_str()));
        }
    }
}

// Answers with a 302 built from the forwarding account. A successful send gives 0, which travels
// through invite_process to ist_invite_received and tells it that no answer is left to send.
extern "C" int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *sip)
{
    osip_message_t *answer = nullptr;
    if (build_3xx_msg(&answer, sip, a, 302) != 0 || !answer)
        return -1;
    sipmsg_answer_tag(answer, sip);
    return sipmsg_answer_send(tr, answer);
}

extern "C" line *get_idle_line(klist *lines)
{
    return lines ? static_cast<line *>(klist_search_ex(lines, nullptr, line_search_idle)) : nullptr;
}

// ---------------------------------------------------------------- searches

namespace {

// "call-id;to-tag=..;from-tag=.." (RFC 3891); false without the three.
bool parse_replaces(const char *value, std::string &call_id, std::string &to_tag, std::string &from_tag)
{
    // Strips blanks and tabs at both ends; a string of nothing else becomes empty, which the final
    // check then treats as missing.
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::string text = value ? value : "";
    size_t semi = text.find(';');
    call_id = trim(text.substr(0, semi));
    to_tag.clear();
    from_tag.clear();
    // Here semi stands on the semicolon before the parameter being read. For
    // "a1@h;to-tag=55;from-tag=77" the first pass reads to-tag=55, the second from-tag=77, and
    // then next is npos and the loop ends. Unknown parameters are passed over, order doesn't
    // matter, and a repeated tag overwrites the earlier one.
    while (semi != std::string::npos) {
        size_t next = text.find(';', semi + 1);
        std::string param = text.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        size_t eq = param.find('=');
        std::string name = trim(param.substr(0, eq)), val = eq == std::string::npos ? "" : trim(param.substr(eq + 1));
        if (strcasecmp(name.c_str(), "to-tag") == 0)
            to_tag = val;
        else if (strcasecmp(name.c_str(), "from-tag") == 0)
            from_tag = val;
        semi = next;
    }
    return !call_id.empty() && !to_tag.empty() && !from_tag.empty();
}

struct replaces_key {
    std::string call_id, to_tag, from_tag;
};

// The tags are seen from our side: the to-tag must be the dialog's local tag and the from-tag its
// remote one. A call that is still ringing doesn't match, since its dialog isn't confirmed.
// Returns 0 for a match, so it also serves klist_search_ex.
int replaces_cmp(void *item, const void *k)
{
    const replaces_key *key = static_cast<const replaces_key *>(k);
    osip_dialog_t *d = call_get_dialog(static_cast<call *>(item));
    return d && d->state == DIALOG_CONFIRMED && same(d->call_id, key->call_id.c_str()) &&
                   same(d->local_tag, key->to_tag.c_str()) && same(d->remote_tag, key->from_tag.c_str())
               ? 0
               : 1;
}

} // namespace

extern "C" call *group_search_call_by_replaces(group *g, const char *replaces)
{
    replaces_key key;
    if (!g || !parse_replaces(replaces, key.call_id, key.to_tag, key.from_tag))
        return nullptr;
    // On each line the current call is tried before the waiting ones. A waiting call may be
    // returned too, so invite_process checks separately that the result is the line's current
    // call.
    for (klist_item *n = g->lines.head; n; n = n->next) {
        line *l = static_cast<line *>(n->item);
        if (l->current_call && replaces_cmp(l->current_call, &key) == 0)
            return l->current_call;
        if (call *c = static_cast<call *>(klist_search_ex(&l->pending_calls, &key, replaces_cmp)))
            return c;
    }
    return nullptr;
}

extern "C" call *line_call_by_dialog_uas(line *l, osip_message_t *request)
{
    if (!l || !request)
        return nullptr;
    if (l->current_call && call_dialog_uas_cmp(l->current_call, request) == 0)
        return l->current_call;
    return static_cast<call *>(klist_search_ex(&l->pending_calls, request, call_dialog_uas_cmp));
}

// ---------------------------------------------------------------- INVITE

extern "C" void ist_invite_received(int, osip_transaction_t *tr, osip_message_t *sip)
{
    phone *p = incoming_phone(tr);
    if (!p || !sip)
        return;
    // A positive status is an answer still to be sent from here. Zero or less means that the
    // processing function has answered by itself or gave up, and nothing more goes out.
    int status;
    bool reinvite = false;
    call *c = phone_search_call_by_dialog_uas(p, sip);
    const char *to_tag = incoming_tag(sip->to);
    // A To tag equal to our local tag marks a re-INVITE within the dialog. A tag that fits no
    // dialog falls through to invite_process, which doesn't start a call for a tagged INVITE.
    if (c && to_tag && same(to_tag, c->dialog->local_tag)) {
        reinvite = true;
        status = reinvite_process(c, tr, sip);
    } else if (c && !to_tag) {
        // The dialog's INVITE again on another branch: a loop or a fork.
        klog("INVITE without To tag in an existing dialog!");
        status = 482;
    } else {
        status = invite_process(tr, sip);
    }
    if (status < 1) {
        if (reinvite)
            CHECKPOINT();
        return;
    }
    CHECKPOINT();
    // INVITE_BUSY_RINGING is an internal result and not a code for the wire, so it is remembered
    // here and turned into 180 before the answer is built.
    const bool busy_after = status == INVITE_BUSY_RINGING;
    if (busy_after)
        status = 180;
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, sip, p, status) != 0 || !answer) {
        klog("build invite response error!");
        return;
    }
    sipmsg_answer_tag(answer, sip);
    // The 486 that follows belongs to the same early dialog as the 180.
    const char *tag = incoming_tag(answer->to);
    std::string ringing_tag = tag ? tag : "";
    if (sipmsg_answer_send(tr, answer) != 0 || !busy_after || gi_omode != 5)
        return;
    // The variable is reused without freeing the 180, because sipmsg_answer_send is treated as
    // having taken it. That is also why the tag was copied into a string before the send.
    if (build_response_msg(&answer, sip, p, 486) != 0 || !answer) {
        klog("build invite response error!");
        return;
    }
    // Needed only when the request had no To tag. The header takes ownership of the tag, so it
    // gets its own heap copy.
    if (!to_tag && !ringing_tag.empty())
        osip_to_set_tag(answer->to, strdup(ringing_tag.c_str()));
    sipmsg_answer_send(tr, answer);
}

// Picks group, line and account, settles forwarding, replacement and waiting, and only then
// creates the call, opens media, builds the dialog and rings. A positive result is the status the
// caller must send, 0 means handled, and a negative one ends without a further answer. Refusals
// before call_create have no call or media to undo; later failures go through drop_call.
extern "C" int invite_process(osip_transaction_t *tr, osip_message_t *sip)
{
    phone *p = incoming_phone(tr);
    if (!p || !sip)
        return -1;
    // A GSM line must not ring for whoever reaches the SIP port.
    if (!phone_request_trusted(p, sip))
        return 403;
    // ist_invite_received has already looked for a matching dialog, so a tag here belongs to none
    // of ours and can't open a new call.
    if (incoming_tag(sip->to)) {
        klog("bad invite message!");
        return 400;
    }
    const char *user = incoming_user(sip);
    if (!user) {
        klog("user name not found!");
        return 400;
    }
    group *g = incoming_group(p, user);
    // In peer-to-peer mode an unknown user is taken by the first group. The account lookup further
    // down may then find nothing, which is why that mode has its own choice of account and number.
    if (!g && gi_p2p)
        g = static_cast<group *>(klist_first(&p->groups));
    if (!g) {
        klog("no group match the user name!");
        return 404;
    }

    line *l = nullptr;
    osip_uri_param_t *port = nullptr;
    if (sip->req_uri && osip_uri_uparam_get_byname(sip->req_uri, "port", &port) == 0 && port) {
        if (port->value && port->value[0]) {
            // The request asks for one particular line: it is that one or 403, with no other line
            // tried and no waiting. Base 0 lets the prefix choose the number system, so "12" is
            // 12, "0x10" is 16 and "010" is 8.
            const int id = static_cast<int>(strtoul(port->value, nullptr, 0));
            l = free_line(g, &id, match_idle_line_by_id);
            if (!l)
                return 403;
        }
    } else {
        // Zero means that no default line is configured. If the default line is taken, the first
        // idle line of the group serves instead.
        if (gi_default_line)
            l = free_line(g, &gi_default_line, line_search_default_and_idle);
        if (!l)
            l = free_line(g, nullptr, line_search_idle);
    }

    alias *a = incoming_alias(g, user);
    if (a && l)
        l->call_alias = a;

    if (alias *fw = static_cast<alias *>(klist_search_ex(&g->aliases, user, alias_forward_cmp))) {
        // Mode 1 forwards even when a line is free. Modes 2 and 4 forward only when no line was
        // found; with any other mode the call goes on here.
        if (fw->forward_mode == 1) {
            klog("unconditional forward!");
            return forward_process(tr, fw, sip);
        }
        if ((fw->forward_mode == 2 || fw->forward_mode == 4) && !l) {
            klog(" busy forward!");
            return forward_process(tr, fw, sip);
        }
    }

    call *replaced = nullptr;
    osip_header_t *rh = nullptr;
    // With this header the line chosen above no longer counts: l becomes the line of the call
    // being replaced, which is busy by nature. The search for a free or waiting place below is
    // therefore skipped.
    if (osip_message_header_get_byname(sip, "replaces", 0, &rh) >= 0 && rh) {
        klog("%s:%s", rh->hname ? rh->hname : "", rh->hvalue ? rh->hvalue : "");
        replaced = group_search_call_by_replaces(g, rh->hvalue);
        // Only an established call of ours is taken over, and only the one
        // the line is engaged in.
        if (!replaced) {
            klog("no call to replace!");
            return 481;
        }
        klog_red("call exist!");
        l = call_get_line(replaced);
        if (!l || l->current_call != replaced) {
            klog("the call to replace is not the current call!");
            return 603;
        }
    }

    bool pending = false;
    // The ways out are tried in order: in peer-to-peer mode a line accepted by
    // line_search_error_idle, then the ringing-then-busy answer of mode 5, then busy if waiting is
    // off, and last a waiting place. Past this block l is set on every path.
    if (!l && !replaced) {
        if (gi_p2p)
            l = free_line(g, nullptr, line_search_error_idle);
        if (!l) {
            klog("all lines are busy!");
            if (gi_omode == 5) {
                klog("operation mode 5 do not support call wait!");
                return INVITE_BUSY_RINGING;
            }
            // A known account decides about waiting by its own setting; the global one counts only
            // when no account matched.
            if ((a && a->call_waiting == 0) || (!a && gi_is_waiting == 0)) {
                klog("no call waiting send busy!");
                return 486;
            }
            // The callback reports its choice through the pointer to l. If l is still null
            // afterwards, no line took the call.
            klist_do(&g->lines, &l, line_search_min_pending);
            if (!l)
                return 486;
            pending = true;
        }
    }

    // The account and number of the call.
    alias *ca = a;
    contact *number = nullptr;
    // Both ca and number may stay null: an account may have no contact for these digits, and a
    // group may have no account at all. The code below tests them before use.
    if (a) {
        number = get_contact_by_dial_digits(a, user);
    } else if (gi_p2p) {
        ca = static_cast<alias *>(klist_first(&g->aliases));
        number = ca ? static_cast<contact *>(klist_first(&ca->contacts)) : nullptr;
        l->call_alias = ca;
    }

    // A waiting call that the line could not take is refused before anything
    // is made for it.
    if (pending) {
        // With gi_pending_lbc the limit is per number: one that already has a waiting call on this
        // line gets 486. Otherwise the line's total counts: with gi_max_pending_call at 3, a
        // second waiting call passes (1 >= 2 is false) and a third is refused (2 >= 2).
        if (gi_pending_lbc) {
            if (number && number->i_call > 0 && klist_search_ex(&l->pending_calls, number, call_contact_cmp)) {
                klog("number=%s i_call=%d", number->dial_digits ? number->dial_digits : "", number->i_call);
                return 486;
            }
        } else if (l->pending_calls.count >= gi_max_pending_call - 1) {
            return 486;
        }
    }

    klog("lpst_line=%p", static_cast<void *>(l));
    call *c = call_create(l);
    if (!c) {
        klog("call create error!");
        return -1;
    }
    get_vos_key(sip, c);
    get_remote_party_id(sip, c);
    get_p_asserted_identity(sip, c);
    get_remote_party_outband_dtmf_type(sip, c);
    if (ca) {
        c->call_alias = ca;
        c->call_contact = number;
        if (number)
            number->i_call++;
    }
    // The dialled user is kept only when it differs from the digits of the contact that was found,
    // since otherwise the contact already tells it.
    if (gi_gateway && number && number->dial_digits && strcmp(number->dial_digits, user) != 0) {
        char clean[128];
        c->dialled_user = strdup(ui_clean_token(clean, sizeof clean, user));
    }

    sdp_message *offer = nullptr;
    // The result is judged only after media has been opened, so the refusal of unreadable SDP has
    // a session to close. Until the offer is attached to the call it is a separate object that
    // failure paths must free.
    const int got = get_sdp(sip, &offer);
    const char *caddr = connection_address(offer);
    // -1 marks that no session exists. If opening fails, this shows whether a session was obtained
    // before the failure and has to be closed with the call.
    c->session_id = -1;
    int opened;
    if (caddr && caddr[0] && p->client_addr && strncmp(p->client_addr, caddr, strlen(caddr)) == 0) {
        // A peer on our own address: no RTCP towards the server.
        klog("Is is local address");
        // The server address belongs to the phone and not to this call, so it is saved and put
        // back right after opening, whether or not that succeeded.
        const in_addr saved = p->server_addr.sin_addr;
        p->server_addr.sin_addr.s_addr = 0;
        opened = phone_open_media(p, c);
        p->server_addr.sin_addr = saved;
    } else {
        if (!caddr)
            klog("call opening media...");
        opened = phone_open_media(p, c);
    }
    const bool session = c->session_id != -1;
    if (opened != 0) {
        klog("open media error!");
        sdp_message_free(offer);
        drop_call(p, c, session);
        return 606;
    }
    if (offer) {
        const int pt = get_sdp_payload_type(offer, "audio");
        if (pt >= 0) {
            c->rfc2833_pt = pt;
            klog("dtmf payload type is %d", pt);
        }
    }
    if (got < 0) {
        drop_call(p, c, true);
        return 400;
    }
    if (offer) {
        klog("INVITE have SDP");
        // The call holds the offer from here on, and the later failure paths no longer free it
        // separately. The flag records who offered: with 1 our SDP is the answer, with 0 it is the
        // offer and line_process_ack takes the answer from the ACK.
        c->remote_sdp = offer;
        c->i_sdp_flag = 1;
        c->local_sdp = call_create_local_sdp(c, offer);
    } else {
        klog("INVITE non SDP");
        c->i_sdp_flag = 0;
        c->local_sdp = line_create_sdp_with_call(l, c);
        const int pt = c->local_sdp ? get_sdp_payload_type(c->local_sdp, "audio") : -1;
        if (pt >= 0)
            c->rfc2833_pt = pt;
    }
    if (!c->local_sdp) {
        // No common audio codec: refused before anything rings.
        klog("create local sdp error!");
        drop_call(p, c, true);
        return 606;
    }

    // 100 Trying: its To tag is the dialog's local tag, which the 180, the
    // final answer and a 487 carry too.
    osip_message_t *trying = nullptr;
    if (build_response_msg(&trying, sip, p, 100) != 0 || !trying) {
        klog("build invite response error!");
        drop_call(p, c, true);
        return -1;
    }
    osip_to_set_tag(trying->to, osip_call_id_new_random());
    answer_contact(trying, g, a);
    // The dialog takes its local tag from the 100, so the tag has to be set before this. Until it
    // is sent the 100 is still ours, hence the free on failure.
    if (osip_dialog_init_as_uas(&c->dialog, sip, trying) != 0 || !c->dialog) {
        klog("dialog init error!");
        osip_message_free(trying);
        drop_call(p, c, true);
        return -1;
    }
    osip_dialog_update_route_set_as_uas(c->dialog, sip);
    // The message counts as handed over whatever the result: no path frees it after this call.
    if (sipmsg_answer_send(tr, trying) != 0) {
        drop_call(p, c, true);
        return -1;
    }
    // From here on the caller has heard from us: a failure is answered.
    osip_message_t *ringing = nullptr;
    if (build_response_msg(&ringing, sip, p, gi_early_media ? 183 : 180) != 0 || !ringing) {
        klog("build invite response error!");
        drop_call(p, c, true);
        return 500;
    }
    osip_to_set_tag(ringing->to, strdup(c->dialog->local_tag));
    answer_contact(ringing, g, a);
    // With early media the 183 carries our SDP and media starts now. A plain 180 has no body and
    // says so with a zero length.
    if (gi_early_media) {
        sipmsg_set_sdp(ringing, c->local_sdp);
        phone_init_media(p, c, 1, 0);
    } else {
        osip_message_set_content_length(ringing, "0");
    }
    if (sipmsg_answer_send(tr, ringing) != 0) {
        drop_call(p, c, true);
        return 500;
    }
    // Set only after both provisional answers are out. This link lets incoming_invite_ended find
    // the call by its transaction, and waits() see whether a final answer has been given.
    c->inv_trans = tr;
    l->ring_pattern = 1;

    if (replaced) {
        // Taken over at once: the old call ends, the new one is answered.
        return invite_replace_call(p, l, replaced, c);
    }
    if (pending) {
        if (number)
            klog("number=%s i_call=%d", number->dial_digits ? number->dial_digits : "", number->i_call);
        // A waiting call gets its own deadline. The factor 1000 turns milliseconds into the
        // clock's microseconds, so 60000 becomes 60,000,000; widening to 64 bits before
        // multiplying keeps long limits from overflowing.
        c->pending_kind = CALL_PENDING_WAITING;
        // A caller gone without CANCEL must not hold the line's only
        // waiting place for ever.
        c->wait_until_us = gw_now_us() + static_cast<int64_t>(unanswer_exp) * 1000;
        // The call must be on the list before the timer is armed, because line_arm_waiting_limit
        // scans that list for the nearest deadline.
        klist_push_back(&l->pending_calls, c);
        line_arm_waiting_limit(l);
        // With dispatch on and a known account, the UI gets a command instead of the refresh
        // event. An i_id of 3 and a call user name of 200 give "PEND2200": the number less one,
        // followed directly by the name.
        if (gi_dispatch && a) {
            char word[160];
            snprintf(word, sizeof word, "PEND%d%s", a->i_id - 1, call_get_user_name(c));
            line_ui_cmd(l, word);
            return 0;
        }
        line_change_state(l, LNE_REFRESH);
        return 0;
    }
    // Only a call that takes the line itself uses the pattern from Alert-Info; waiting and
    // replacing calls keep the 1 set above. The call is made current before LNE_CALL_IN, since the
    // event carries only the line.
    l->ring_pattern = ring_pattern_of(sip);
    l->current_call = c;
    if (l->call_alias && c->call_contact)
        l->call_alias->cur_contact = c->call_contact;
    line_change_state(l, LNE_CALL_IN);
    return 0;
}

// ---------------------------------------------------------------- ring limit of waiting calls

namespace {

// Still waiting: a waiting call of the line's pending list whose INVITE has
// had no final answer yet (a call answered by dispatch stays a waiting
// call for a moment).
bool waits(const call *c)
{
    const osip_transaction_t *tr = c->inv_trans;
    // A deadline of 0 means no limit. Statuses below 200 are provisional, so a call that has been
    // sent 100, 180 or 183 still counts as waiting.
    return c->pending_kind == CALL_PENDING_WAITING && c->wait_until_us != 0 && tr &&
           osip_transaction_last_status(tr) < 200;
}

// Returns the first overdue call in list order, one at a time. The caller asks again after each,
// because ending a call changes the list being walked.
call *overdue_waiting_call(line *l, int64_t now)
{
    for (klist_item *n = l->pending_calls.head; n; n = n->next) {
        call *c = static_cast<call *>(n->item);
        if (waits(c) && c->wait_until_us <= now)
            return c;
    }
    return nullptr;
}

} // namespace

extern "C" void line_arm_waiting_limit(line *l)
{
    if (!l)
        return;
    // Finds the earliest deadline among the calls still waiting; 0 stands for none. One timer per
    // line is enough, since it is armed again after each expiry.
    int64_t next = 0;
    for (klist_item *n = l->pending_calls.head; n; n = n->next) {
        const call *c = static_cast<const call *>(n->item);
        if (waits(c) && (next == 0 || c->wait_until_us < next))
            next = c->wait_until_us;
    }
    ktimer *t = line_timers(l);
    // The old setting is dropped first, so nothing fires for a call that no longer waits. With no
    // waiting call left, the timer stays off.
    ktimer_reset(t, line_waiting_call_noresponse_timeout, l);
    if (next == 0)
        return;
    // Rounded up: the timer fires once the limit has passed.
    const int64_t left_ms = (next - gw_now_us() + 999) / 1000;
    // With 1500 microseconds left the sum is 2499 and the timer gets 2 ms; with exactly 1000 left
    // it gets 1. A deadline already passed gives 0 instead of a negative time.
    ktimer_set(t, static_cast<int>(left_ms < 0 ? 0 : left_ms), line_waiting_call_noresponse_timeout, l);
}

extern "C" int line_waiting_call_noresponse_timeout(void *arg)
{
    line *l = static_cast<line *>(arg);
    phone *p = l ? static_cast<phone *>(obj_find_parent(l, "phone")) : nullptr;
    if (!p)
        return 0;
    while (call *c = overdue_waiting_call(l, gw_now_us())) {
        klog("waiting call no response!");
        // Fetched before the refusal, because it is still needed afterwards to end the waiting
        // call.
        osip_message_t *invite = c->inv_trans->orig_request;
        // The refusal answers the waiting call as the current call would be.
        call *current = l->current_call;
        // phone_unanswer is given only the line, so the waiting call stands in as current for that
        // one call. The real current call is put back before the waiting one is removed.
        l->current_call = c;
        phone_unanswer(p, l, 408);
        l->current_call = current;
        incoming_waiting_call_end(p, l, c, invite);
    }
    // The remaining calls may have later deadlines, so the timer is set for the next of them.
    line_arm_waiting_limit(l);
    return 0;
}

// ---------------------------------------------------------------- re-INVITE

extern "C" int reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *sip)
{
    // Zero means that the answer was sent here and a positive value is a status for the caller to
    // send. A negative value ends without a further answer.
    phone *p = incoming_phone(tr);
    line *l = call_get_line(c);
    if (!p || !l || !sip)
        return -1;
    get_remote_party_outband_dtmf_type(sip, c);
    CHECKPOINT();
    if (l->current_call != c) {
        // A waiting call may become current only if the line has no other. The removal doubles as
        // the test: if the call isn't on the pending list, it finds nothing and the request gets
        // 403.
        if (l->current_call || !klist_remove_get(&l->pending_calls, c, call_simple_cmp)) {
            klog("can not reinvite pending call!");
            return 403;
        }
        l->current_call = c;
        c->inv_trans = tr;
        klog("have pending call");
    }
    sdp_message *sdp = nullptr;
    const int got = get_sdp(sip, &sdp);
    if (got < 0) {
        line_change_state(l, LNE_RETRIEVE_FAIL);
        return 400;
    }
    const char *user = incoming_user(sip);
    group *g = static_cast<group *>(obj_find_parent(l, "group"));
    // The account is looked up afresh from the user this request names. The line's group is only
    // the fallback for the Contact when no account matches.
    alias *a = incoming_alias(incoming_group(p, user), user);
    osip_message_t *trying = nullptr;
    if (build_response_msg(&trying, sip, p, 100) != 0 || !trying) {
        klog("build invite response error!");
        sdp_message_free(sdp);
        return -2;
    }
    answer_contact(trying, g, a);
    sipmsg_answer_send(tr, trying);
    get_p_asserted_identity(sip, c);

    bool t38 = false;
    const char *caddr = nullptr;
    sdp_message *local = nullptr;
    // Without an offer from the peer our 200 has to make one. The old remote description is
    // dropped and the flag cleared, so that the SDP in the ACK is taken as the answer.
    if (got == 1) {
        sdp_message_free(c->remote_sdp);
        c->remote_sdp = nullptr;
        c->i_sdp_flag = 0;
        local = line_create_sdp_with_call(l, c);
    } else {
        t38 = is_t38(l, sdp) != 0;
        caddr = connection_address(sdp);
        klog("%s:%s", caddr ? caddr : "", p->client_addr ? p->client_addr : "");
        local = call_create_local_sdp(c, sdp);
    }
    if (!local) {
        klog("create local sdp error!");
        sdp_message_free(sdp);
        line_change_state(l, LNE_RETRIEVE_FAIL);
        return 606;
    }
    // The old description is released only once the new one exists, so a failed negotiation leaves
    // the call with its previous one.
    sdp_message_free(c->local_sdp);
    c->local_sdp = local;

    if (caddr && strcmp(caddr, "0.0.0.0") == 0) {
        klog("SDP has hold message");
        line_change_state(l, LNE_HELD);
    } else if (l->state == LS_HOLDING) {
        klog("line state is LS_HOLDING");
        line_change_state(l, LNE_RETRIEVE);
    } else if (l->state == LS_HELD || l->state == LS_HELD_ON_DIALING) {
        klog("line state is LS_HELD_ON_DIALING");
        line_change_state(l, LNE_RETRIEVE);
    } else if (l->state == LS_HELD_ON_REMOTE_RINGING) {
        klog("line state is LS_HELD_ON_REMOTE_RINGING");
    } else if (l->state == LS_IDLE) {
        klog("line state is LS_HELD");
        line_change_state(l, LNE_RETRIEVE);
    } else {
        klog("nm_state=%d", static_cast<int>(l->state));
        // These are separate tests and not a chain: each reads the state again, so a line moved on
        // by LNE_RETRIEVE is then handled in its new state.
        if (l->state == LS_DIAL) {
            phone_enable_media(p, c);
            line_change_state(l, LNE_RETRIEVE);
        }
        if (l->state == LS_CALL_END)
            line_change_state(l, LNE_RETRIEVE);
        if (l->state == LS_CONNECTED) {
            sdp_message_free(c->remote_sdp);
            // The offer now belongs to the call. Clearing the local pointer keeps the free at the
            // end from releasing what the call uses.
            c->remote_sdp = sdp;
            sdp = nullptr;
            if (c->remote_sdp)
                phone_disable_media(p, c);
            // Fax takes both a T.38 offer and a line that allows it. The session is closed and
            // opened anew before the channel is switched; a failed opening answers 606, a failed
            // switch 403.
            if (c->remote_sdp && t38 && l->t38) {
                phone_close_media(p, c);
                if (phone_open_media(p, c) != 0) {
                    line_change_state(l, LNE_RETRIEVE_FAIL);
                    return 606;
                }
                if (phone_set_t38_channel_info(p, c, 1, 0) != 0) {
                    phone_close_media(p, c);
                    klog("FUNCTION FAILED");
                    line_change_state(l, LNE_RETRIEVE_FAIL);
                    return 403;
                }
                line_ui_cmd(l, "T38");
                phone_enable_media(p, c);
            } else {
                phone_init_media(p, c, 1, 0);
            }
            line_change_state(l, LNE_REFRESH);
        }
    }

    osip_message_t *ok = nullptr;
    if (build_response_msg(&ok, sip, p, 200) != 0 || !ok) {
        klog("build invite response error!");
        sdp_message_free(sdp);
        return -2;
    }
    answer_contact(ok, g, a);
    if (gi_link_test && got == 1)
        osip_message_set_content_length(ok, "0");
    else
        sipmsg_set_sdp(ok, l->current_call ? l->current_call->local_sdp : nullptr);
    sipmsg_answer_send(tr, ok);
    transport_rerecv_add(p, sip, nullptr, 0);

    // This state was only logged before the 200; the offer is stored and the retrieve event raised
    // now that the answer is out.
    if (l->state == LS_HELD_ON_REMOTE_RINGING) {
        klog("line state is LS_HELD_ON_REMOTE_RINGING");
        if (sdp) {
            sdp_message_free(c->remote_sdp);
            c->remote_sdp = sdp;
            sdp = nullptr;
        }
        line_change_state(l, LNE_RETRIEVE);
    }
    // Frees an offer that no branch has stored, such as the one of a hold. Where the call took it,
    // the pointer is null.
    sdp_message_free(sdp);
    return 0;
}

// ---------------------------------------------------------------- ACK

extern "C" int line_process_ack(phone *p, osip_message_t *ack)
{
    call *c = phone_search_call_by_dialog_uas(p, ack);
    line *l = call_get_line(c);
    // The ACK of our 200 confirms the dialog.
    if (c && c->dialog)
        osip_dialog_set_state(c->dialog, DIALOG_CONFIRMED);
    // When the INVITE brought the offer and a STUN server is set, media starts on the ACK. A held
    // line is left silent. The ACK's body isn't looked at on this path.
    if (c && l && l->current_call == c && c->i_sdp_flag && p->stun_server && l->state != LS_HELD) {
        phone_init_media(p, c, 1, 0);
        return 1;
    }
    osip_body_t *body = nullptr;
    if (osip_message_get_body(ack, 0, &body) < 0 || !body)
        return 0;
    const osip_content_type_t *ct = ack->content_type;
    // The type is checked here as well as in get_sdp so that the results differ: a body of another
    // type gives 1, an unreadable SDP gives 0.
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0) {
        klog("no sdp in message for ack!");
        return 1;
    }
    sdp_message *sdp = nullptr;
    if (get_sdp(ack, &sdp) != 0)
        return 0;
    if (!c || !l) {
        klog("can't find call!");
        sdp_message_free(sdp);
        return 0;
    }
    klog("line addr:%p", static_cast<void *>(l));
    klog("current call addr:%p", static_cast<void *>(l->current_call));
    klog("line state is %d", static_cast<int>(l->state));
    if (l->current_call != c) {
        klog("call is not current call");
        sdp_message_free(sdp);
        return 0;
    }
    // The offer came with the INVITE and has been answered already, so SDP in the ACK is
    // discarded.
    if (c->i_sdp_flag) {
        sdp_message_free(sdp);
        return 1;
    }
    // Our 200 carried the offer: the ACK brings the answer, and the media
    // starts from it.
    sdp_message_free(c->remote_sdp);
    c->remote_sdp = sdp;
    phone_init_media(p, c, 0, 0);
    return 0;
}

extern "C" void line_ack_missing(phone *p, osip_message_t *answer)
{
    call *c = phone_search_call_by_dialog_uas(p, answer);
    line *l = call_get_line(c);
    // A re-INVITE's missing ACK leaves a confirmed call alone.
    if (!c || !l || l->current_call != c || !c->dialog || c->dialog->state == DIALOG_CONFIRMED ||
        l->state != LS_CONNECTED)
        return;
    klog("no ACK for the 200 of the call: it ends with a BYE");
    // The BYE goes first, while the call and its dialog still exist; the end event that follows
    // may lead to the call being released.
    phone_send_bye(p, c);
    line_change_state(l, LNE_CALL_END);
}

// ---------------------------------------------------------------- end of an unanswered INVITE

extern "C" void incoming_invite_ended(phone *p, osip_transaction_t *tr)
{
    // Only server INVITE transactions matter here. The To header is needed below to tell a first
    // INVITE, which has no tag, from a re-INVITE.
    if (!p || !tr || tr->ctx_type != IST || !tr->to)
        return;
    // Answered: the call goes on without its transaction. A re-INVITE's end
    // changes nothing of the call either. (The INVITE's To and the status are
    // read from what the transaction keeps after a 3xx-6xx.)
    const int status = osip_transaction_last_status(tr);
    if ((status >= 200 && status < 300) || incoming_tag(tr->to))
        return;
    // A transaction has no link back to its call, so each line of each group is compared with it.
    // The search stops at the first match, which also means the lists aren't walked after a call
    // was removed.
    for (klist_item *g = p->groups.head; g; g = g->next) {
        for (klist_item *n = static_cast<group *>(g->item)->lines.head; n; n = n->next) {
            line *l = static_cast<line *>(n->item);
            if (l->current_call && l->current_call->inv_trans == tr) {
                klog("incoming call ended without answer");
                // The link to the ended transaction is cut before the end event runs, so no
                // handler can reach the transaction through the call.
                l->current_call->inv_trans = nullptr;
                incoming_call_end(p, l, l->current_call);
                return;
            }
            call *c = static_cast<call *>(klist_search_ex(&l->pending_calls, tr, call_search_inv_trans_cmp));
            if (c) {
                klog("waiting call ended without answer");
                incoming_waiting_call_drop(p, l, c);
                // A lost waiting call leaves the current call untouched, so the line is only
                // refreshed and not ended.
                line_change_state(l, LNE_REFRESH);
                return;
            }
        }
    }
}
