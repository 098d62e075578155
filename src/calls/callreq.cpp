// The requests of a call and its dialog, and the account choices they make.
#include "callreq.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <time.h>

#include <string>

#include "call.h"
#include "stack_events.h"
#include "digest.h"
#include "fastcrypt.h"
#include "gw_random.h"
#include "log.h"
#include "md5.h"
#include "phone.h"
#include "syscfg.h"
#include "options.h"

namespace {

// Null becomes an empty string, because printing a null with %s or passing one to strdup is
// undefined. The builders below wrap optional record fields in it.
const char *nz(const char *s) { return s ? s : ""; }

} // namespace

// ---------------------------------------------------------------- digest answers of a call

namespace {

// The call keeps a copy of the credentials it last sent (the ACK repeats
// the proxy's).
void keep_copy(osip_message_t *sip, osip_authorization_t **slot, bool proxy)
{
    // Takes the credentials at position 0 of the matching list: proxy_authorizations for a proxy
    // challenge, authorizations otherwise. They stay owned by sip, so the call needs a clone that
    // outlives the message.
    osip_authorization_t *top =
        static_cast<osip_authorization_t *>(osip_list_get(proxy ? sip->proxy_authorizations : sip->authorizations, 0));
    osip_authorization_t *copy = nullptr;
    if (!top || osip_authorization_clone(top, &copy) != 0)
        return;
    // The old copy is freed only once the new clone exists. When there is nothing to copy or the
    // clone fails, the slot keeps the credentials it held before.
    osip_authorization_free(*slot);
    *slot = copy;
}

} // namespace

// Answers a WWW-Authenticate challenge in sip and, on success, stores the credentials in c->auth.
// A null c is allowed: add_www_auth is then told that no call is involved and nothing is stored. A
// nonzero result leaves the stored copy as it was.
extern "C" int call_add_www_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *ch)
{
    int r = add_www_auth(sip, a, c != nullptr, ct, ch);
    if (r == 0 && c)
        keep_copy(sip, &c->auth, false);
    return r;
}

// The proxy counterpart of call_add_www_auth. The copy it leaves in c->proxy_auth is what
// build_ack_msg later hands to ack_in_dialog.
extern "C" int call_add_proxy_auth(osip_message_t *sip, alias *a, call *c, contact *ct, osip_www_authenticate_t *ch)
{
    int r = add_proxy_auth(sip, a, c != nullptr, ct, ch);
    if (r == 0 && c)
        keep_copy(sip, &c->proxy_auth, true);
    return r;
}

// ---------------------------------------------------------------- requests of calls

namespace {

// set_allow splits this text at the commas, so a method is added by extending the list here.
// Spaces after a comma are dropped.
const char kAllow[] = "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";

// The type name and the cast must agree, since the static_cast checks nothing at run time. The
// same holds for the other obj_find_parent lookups here.
group *group_of_line(struct line *l) { return static_cast<group *>(obj_find_parent(l, "group")); }

// Looked up here rather than through the call module, so the builders do
// not pull the call record into programs that bring their own.
struct line *line_of_call(call *c)
{
    return c ? static_cast<struct line *>(obj_find_parent(c->hdr.parent, "line")) : nullptr;
}

// Gives the printed form of a URI as a string of its own, so callers have nothing to free. A null
// URI or a failed print gives an empty string, which callers can't tell from each other.
std::string uri_text(const osip_uri_t *u)
{
    char *text = nullptr;
    if (!u || osip_uri_to_str(u, &text) != 0 || !text)
        return "";
    std::string out(text);
    osip_free(text);
    return out;
}

// Parses text into a new URI that the caller owns and must free or hand to a message. Null means
// that allocation or parsing failed, and a half-parsed record is freed here.
osip_uri_t *uri_from_text(const char *text)
{
    osip_uri_t *u = nullptr;
    if (osip_uri_init(&u) != 0 || !u)
        return nullptr;
    if (osip_uri_parse(u, text) != 0) {
        osip_uri_free(u);
        return nullptr;
    }
    return u;
}

// Adds the MAC header only when gi_fast_crypt is on and the setting has a value; otherwise the
// message stays as it is.
void set_mac_header(osip_message_t *sip)
{
    if (!gi_fast_crypt)
        return;
    const char *mac = getsyscfg("MAC0%-");
    if (mac)
        osip_message_set_header(sip, "MAC", mac);
}

// Adds one Allow entry per method. With "INVITE, ACK" the first comma is at 6, giving "INVITE";
// start becomes 7, the piece " ACK" loses its space and gives "ACK". For the last piece end is the
// text's size, so start passes it and the loop stops.
void set_allow(osip_message_t *sip)
{
    std::string all(kAllow);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string m = all.substr(start, end - start);
        while (!m.empty() && m[0] == ' ')
            m.erase(0, 1);
        if (!m.empty())
            osip_message_set_allow(sip, m.c_str());
        start = end + 1;
    }
}

// A header value cut to its first 127 characters.
void set_header_cut(osip_message_t *sip, const char *name, const char *text)
{
    std::string v(text);
    if (v.size() > 127)
        v.resize(127);
    osip_message_set_header(sip, name, v.c_str());
}

// The user of the message's From URI, or null.
const char *from_user(osip_message_t *sip)
{
    // The returned pointer belongs to the message's From header, so it is valid only as long as
    // that header is neither freed nor replaced.
    return sip && sip->from && sip->from->url ? sip->from->url->username : nullptr;
}

// Sets the Contact to the From user at this phone's own address. The From header must be filled in
// before the call, by dialog_request for instance, or the user part comes out empty.
void from_user_contact(osip_message_t *sip, phone *p)
{
    char buf[320];
    snprintf(buf, sizeof buf, "<sip:%s@%s>", nz(from_user(sip)), nz(p->client_addr));
    osip_message_set_contact(sip, buf);
}

// A caller name or calling number from the UI, when it can stand both as
// a quoted name and as a URI user; else null (it is then left out, so no
// UI text can add headers or change an address).
const char *ui_user_text(const char *text)
{
    // The limit is inclusive: 64 characters pass and 65 do not. Empty text counts as not given and
    // is dropped without a log line.
    if (!text || !text[0] || strlen(text) > 64)
        return nullptr;
    for (const char *s = text; *s; ++s) {
        unsigned char ch = static_cast<unsigned char>(*s);
        // The accepted marks leave out the quote, space, angle brackets, '@', ':', ';' and line
        // breaks, each of which could end the name or the user part early. "Bob-1" passes, while
        // "Bob Lee" is refused as a whole and not shortened. The cast to unsigned char above is
        // needed because isalnum is undefined for negative values.
        if (!isalnum(ch) && !strchr("-_.!~*'()&=+$,/", ch)) {
            klog("UI text left out of the request");
            return nullptr;
        }
    }
    return text;
}

// How the number's counter moves when the dialog already has a CSeq: raise adds one to whatever it
// holds, set makes it equal to the dialog's new value. With the dialog at 7 and the counter at 3,
// both return 8, but raise leaves the counter at 4 and set leaves it at 8.
enum class cseq_mode { raise, set };

// The next local CSeq in a dialog; the number's dialog counter follows it.
// The value is kept in the dialog as well, so later requests continue
// from it.
int dialog_next_cseq(osip_dialog_t *d, contact *ct, cseq_mode mode)
{
    int v;
    // The value -1 marks a dialog in which this side has sent no request yet. The first number
    // then comes from the contact's counter, or without a contact from the remote side's CSeq:
    // remote 5 gives 6, and a remote value of zero or below gives 1. The mode plays no part in
    // this branch, as the counter and the dialog end up equal either way.
    if (d->local_cseq == -1) {
        if (ct)
            v = ++ct->dialog_cseq;
        else
            v = (d->remote_cseq > 0 ? d->remote_cseq : 0) + 1;
        d->local_cseq = v;
        return v;
    }
    // Within a dialog SIP wants the CSeq of new requests to rise, so calling this uses a number
    // up. Call it once per request, after the steps that can still fail where possible.
    v = ++d->local_cseq;
    if (ct) {
        if (mode == cseq_mode::raise)
            ct->dialog_cseq++;
        else
            ct->dialog_cseq = v;
    }
    return v;
}

// The method must be the one set on the request, since SIP requires the two to match. Number 8
// with BYE gives "8 BYE".
void set_cseq(osip_message_t *sip, int number, const char *method)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%d %s", number, method);
    osip_message_set_cseq(sip, buf);
}

// Method, version, Request-URI, To, From and Call-ID of a request inside
// the dialog; 0 or -1.
int dialog_request(osip_message_t *sip, const char *method, osip_dialog_t *d, alias *a)
{
    // The message takes ownership of the method and version and frees them with itself, hence the
    // strdup of constant text.
    osip_message_set_method(sip, strdup(method));
    osip_message_set_version(sip, strdup("SIP/2.0"));
    // Fails when the dialog gives no usable target. The message is not freed here, so the caller
    // has to release it. The CSeq is also left to the caller, because ACK does not take a new
    // number while the other requests do.
    if (request_fill_request_uri_from_dialog(a, sip, d) != 0)
        return -1;
    // The remote side becomes To and the local side From, whichever of the two placed the call.
    // Tags held in these records are cloned along with them and tie the request to the dialog.
    if (d->remote_uri)
        osip_from_clone(d->remote_uri, &sip->to);
    if (d->local_uri)
        osip_from_clone(d->local_uri, &sip->from);
    if (d->call_id)
        osip_message_set_call_id(sip, d->call_id);
    return 0;
}

// The account chosen for the line's call comes first, then a registered one of the line's group.
// The result can be null, and account_dialog_request turns that into a failure.
alias *line_account(struct line *l)
{
    if (!l)
        return nullptr;
    if (alias *a = phone_line_call_alias(l))
        return a;
    return get_registered_alias(group_of_line(l));
}

// Returns -1 in every case so that a builder can end with one return statement. In the builders
// *dest often points to the same message as sip, so clearing it keeps the caller from freeing the
// message twice. A null log stays silent.
int fail_free(osip_message_t **dest, osip_message_t *sip, const char *log)
{
    if (log)
        klog("%s", log);
    osip_message_free(sip);
    if (dest)
        *dest = nullptr;
    return -1;
}

// The start of a request of method in the dialog d of call c from its
// line's account; 0, or -1 (sip freed and *dest null).
int account_dialog_request(osip_message_t **dest, osip_message_t *sip, const char *method, call *c, osip_dialog_t *d)
{
    // Passing the account on matters: with gi_ignore_contact set, the Request-URI then points to
    // the account's proxy. Builders that call dialog_request with a null account go to the
    // dialog's own target whatever that setting says.
    alias *a = line_account(line_of_call(c));
    if (!a)
        return fail_free(dest, sip, "alias not found!");
    return dialog_request(sip, method, d, a) == 0 ? 0 : fail_free(dest, sip, nullptr);
}

// The challenge of an answer answered into sip: a proxy challenge first.
// keep: the call that keeps a copy of the credentials, or null.
int answer_challenge(osip_message_t *sip, osip_message_t *answer, alias *a, contact *ct, call *keep)
{
    osip_www_authenticate_t *www = nullptr, *prx = nullptr;
    osip_message_get_www_authenticate(answer, 0, &www);
    osip_message_get_proxy_authenticate(answer, 0, &prx);
    // Only an answer that carries a WWW-Authenticate challenge and no proxy challenge, with a call
    // given, goes through call_add_www_auth below and refreshes that call's copy. The other
    // combinations are left to sipmsg_answer_challenge, and no copy is stored here.
    if (!keep || prx || !www)
        return sipmsg_answer_challenge(sip, answer, a, ct, SIPMSG_URI_TO);
    klog("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www), static_cast<void *>(prx));
    if (call_add_www_auth(sip, a, keep, ct, www) != 0) {
        klog("add www auth error!");
        return -1;
    }
    return 0;
}

phone *phone_of_record(void *rec) { return static_cast<phone *>(obj_find_parent(rec, "phone")); }

// The dialog of a call; null, logged (no_call, when given, without a
// call), when none.
osip_dialog_t *dialog_of(call *c, const char *no_call)
{
    // The dialog stays owned by the call. A missing dialog is logged in any case, a missing call
    // only when no_call gives the text for it.
    if (!c) {
        if (no_call)
            klog("%s", no_call);
        return nullptr;
    }
    if (!c->dialog)
        klog("dialog is empty");
    return c->dialog;
}

} // namespace

extern "C" alias *get_alias_by_id(group *g, int index)
{
    if (!g)
        return nullptr;
    for (klist_item *i = g->aliases.head; i; i = i->next) {
        alias *a = static_cast<alias *>(i->item);
        // The ids are offset by two from the index: index 0 finds the alias whose i_id is 2, index
        // 3 the one with 5. The match is on i_id and not on the position in the list, and the
        // first hit wins.
        if (a && a->i_id == index + 2)
            return a;
    }
    return nullptr;
}

// Copies the dialog's route set into the request as Route headers. For a caller each entry goes in
// at the front, so the set A, B, C grows as A, then B A, then C B A; for a callee each is appended
// and the order stays A, B, C. On a clone error the routes already added stay in the message.
extern "C" int request_fill_route_from_dialog(osip_message_t *sip, osip_dialog_t *d)
{
    if (!sip || !d)
        return -1;
    for (int pos = 0; !osip_list_eol(d->route_set, pos); ++pos) {
        osip_from_t *r = static_cast<osip_from_t *>(osip_list_get(d->route_set, pos));
        osip_from_t *copy = nullptr;
        if (!r || osip_from_clone(r, &copy) != 0 || !copy) {
            klog("clone route error!");
            return -1;
        }
        // The caller's route set is in Record-Route order, which is the
        // reverse of the path back to the callee.
        osip_list_add(sip->routes, copy, d->type == CALLER ? 0 : -1);
    }
    // The lists were changed directly, behind the library's back, so the message must be marked as
    // changed or a text printed earlier could be used again.
    osip_message_force_update(sip);
    return 0;
}

extern "C" int request_fill_request_uri_from_dialog(alias *a, osip_message_t *sip, osip_dialog_t *d)
{
    if (!sip || !d)
        return -1;
    // The Contact the remote side gave is preferred, since requests inside a dialog go straight to
    // it. The remote URI is the fallback when no Contact is known.
    const osip_uri_t *target = d->remote_contact_uri && d->remote_contact_uri->url
                                   ? d->remote_contact_uri->url
                                   : (d->remote_uri ? d->remote_uri->url : nullptr);
    osip_uri_t *uri = nullptr;
    // With gi_ignore_contact set and an account given, only the user of the target is kept and the
    // host is the account's proxy: user 201 and proxy gw give "sip:201@gw". Without an account the
    // setting has no effect here.
    if (gi_ignore_contact && a) {
        char buf[512];
        snprintf(buf, sizeof buf, "sip:%s@%s", target ? nz(target->username) : "", nz(a->proxy));
        klog("Request-url:%s", buf);
        uri = uri_from_text(buf);
    } else if (target) {
        osip_uri_clone(target, &uri);
    }
    if (!uri) {
        klog("clone uri error!");
        return -1;
    }
    // The old Request-URI is released only after the new one has been built, so a failure above
    // leaves the message with the one it had.
    osip_uri_free(sip->req_uri);
    sip->req_uri = uri;
    return 0;
}

// Takes the To tag of an answer into the dialog. It returns 0 in all cases, also when there is no
// dialog, answer or tag, so the result doesn't tell whether anything changed. A later answer with
// another tag replaces the earlier one.
extern "C" int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *d, osip_message_t *answer)
{
    if (!d || !answer)
        return 0;
    osip_generic_param_t *tag = nullptr;
    if (!answer->to || osip_to_get_tag(answer->to, &tag) != 0 || !tag || !tag->value) {
        klog("no tag in msg!");
        return 0;
    }
    free(d->remote_tag);
    d->remote_tag = strdup(tag->value);
    // The tag is kept twice: in remote_tag and as a parameter of remote_uri. Both must change
    // together, because dialog_request clones remote_uri into To and would otherwise send the old
    // tag. An existing parameter gets a new value, so that the URI never ends up with two tags.
    if (d->remote_uri) {
        osip_generic_param_t *old = nullptr;
        if (osip_from_get_tag(d->remote_uri, &old) == 0 && old) {
            klog("find tag in dialog->remote_uri");
            osip_free(old->value);
            old->value = strdup(tag->value);
        } else {
            klog("tag not found! insert one");
            osip_from_set_tag(d->remote_uri, strdup(tag->value));
        }
    }
    return 0;
}

// ---- INVITE

extern "C" int build_invite_msg(osip_message_t **dest, phone *p, struct line *l, osip_to_t *callee,
                                osip_call_id_t *callid, osip_from_t *from, int anonymous)
{
    // The callee's URI is required, as both To and the Request-URI are built from its parts.
    if (!dest || !p || !l || !callee || !callee->url)
        return -1;
    if (sipmsg_new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    osip_message_set_method(sip, strdup("INVITE"));
    osip_message_set_version(sip, strdup("SIP/2.0"));

    // The account is looked for in three steps: the one chosen for the line's call, a registered
    // one of the group and, with gi_p2p set, simply the first of the group, registered or not.
    // Without any account there is no home domain or proxy to build from, so the build fails.
    group *g = group_of_line(l);
    alias *a = phone_line_call_alias(l);
    if (!a)
        a = get_registered_alias(g);
    if (!a && gi_p2p && g)
        a = static_cast<alias *>(klist_first(&g->aliases));
    if (!a)
        return fail_free(dest, sip, "alias not found!");

    // To: the callee's address without parameters, display name or tag.
    const osip_uri_t *cu = callee->url;
    osip_to_t *to = nullptr;
    osip_uri_t *tu = nullptr;
    if (osip_to_init(&to) != 0 || osip_uri_init(&tu) != 0) {
        osip_to_free(to);
        osip_uri_free(tu);
        return fail_free(dest, sip, nullptr);
    }
    tu->scheme = strdup(cu->scheme ? cu->scheme : "sip");
    tu->host = cu->host ? strdup(cu->host) : nullptr;
    tu->username = cu->username ? strdup(cu->username) : nullptr;
    tu->password = cu->password ? strdup(cu->password) : nullptr;
    tu->port = cu->port ? strdup(cu->port) : nullptr;
    // From here the To owns its URI and the message owns the To, so later failures only have to
    // free the message.
    to->url = tu;
    sip->to = to;

    // The Replaces of an attended transfer rides in the callee's URI headers.
    for (int pos = 0; !osip_list_eol(cu->headers, pos); ++pos) {
        // The name is matched without regard to case and the first hit ends the search. Other URI
        // headers of the callee are not carried over.
        osip_uri_param_t *h = static_cast<osip_uri_param_t *>(osip_list_get(cu->headers, pos));
        if (h && h->name && h->value && strcasecmp(h->name, "replaces") == 0) {
            osip_message_set_header(sip, h->name, h->value);
            break;
        }
    }

    const char *port = cu->port ? cu->port : "5060";
    char buf[512];
    // The callee's parts go into the record as they are, never through a
    // text that is parsed again: a user from a redirect may hold any byte.
    osip_uri_t *ruri = nullptr;
    // With a host the record is filled field by field. Without one the request goes to the
    // account's proxy, whose text has to be parsed to split it into parts; a placeholder user
    // stands in during parsing and is then swapped for the callee's real user.
    if (cu->host) {
        if (osip_uri_init(&ruri) == 0 && ruri) {
            ruri->scheme = strdup("sip");
            ruri->username = strdup(nz(cu->username));
            ruri->host = strdup(cu->host);
            ruri->port = strdup(port);
        }
    } else {
        snprintf(buf, sizeof buf, "sip:user@%s", nz(a->proxy));
        ruri = uri_from_text(buf);
        if (ruri) {
            osip_free(ruri->username);
            ruri->username = strdup(nz(cu->username));
        }
    }
    if (!ruri)
        return fail_free(dest, sip, "contact error!");
    klog("Request-url:%s", uri_text(ruri).c_str());
    // The added strings belong to the URI afterwards, and the next call gives the URI itself to
    // the message, so neither is freed here.
    osip_uri_uparam_add(ruri, strdup("transport"), strdup("udp"));
    osip_message_set_uri(sip, ruri);

    call *cur = phone_line_current_call(l);
    // The current call's contact is preferred over the account's first one. It supplies the
    // calling number, the display name and the CSeq counter, and may be null when the account has
    // no contacts.
    contact *ct = cur && cur->call_contact ? cur->call_contact : static_cast<contact *>(klist_first(&a->contacts));
    // pnum points into gs_dial_digits itself, and user may point there too. The global must
    // therefore stay allocated until the Contact header, the last use of user, has been written.
    const char *pnum = ui_user_text(gs_dial_digits);
    const char *rpid = ui_user_text(phone_line_caller_name(l));
    const char *user = pnum ? pnum : (ct ? nz(ct->dial_digits) : "");
    const char *home = nz(a->home_domain);

    // A From given by the caller is cloned as it is, including any tag, and no new tag is made.
    // The naming choices below apply only when none is given.
    if (from) {
        osip_from_t *copy = nullptr;
        if (osip_from_clone(from, &copy) == 0)
            sip->from = copy;
    } else {
        // The order of the branches decides. An accepted caller name with gi_remote_pid wins even
        // over an anonymous call. An anonymous call hides only the name when gi_pmode is 1 and the
        // number as well otherwise. For an ordinary call with display name Bob, user 201, home h
        // and no callee port, the result is "Bob" <sip:201@h:5060;user=phone>.
        if (rpid && gi_remote_pid)
            snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s:%s>", rpid, rpid, home, port);
        else if (anonymous && gi_pmode == 1)
            snprintf(buf, sizeof buf, "Anonymous <sip:%s@%s>", user, home);
        else if (anonymous)
            snprintf(buf, sizeof buf, "Anonymous <sip:anonymous@%s>", home);
        else if (ct && ct->display_name && ct->display_name[0])
            snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s:%s;user=phone>", ct->display_name, user, home, port);
        else
            snprintf(buf, sizeof buf, "sip:%s@%s:%s;user=phone", user, home, port);
        if (osip_message_set_from(sip, buf) != 0 || !sip->from)
            return fail_free(dest, sip, "from error!");
        // The tag marks this side of the future dialog. The Call-ID generator serves here only as
        // a source of random text, and the header takes ownership of the string.
        osip_from_set_tag(sip->from, osip_call_id_new_random());
    }
    {
        char *text = nullptr;
        if (sip->from && osip_from_to_str(sip->from, &text) == 0 && text) {
            klog("%s", text);
            osip_free(text);
        }
    }

    // A given Call-ID is reused unchanged; otherwise a random number joined to the client address
    // makes a new one.
    if (callid) {
        osip_call_id_clone(callid, &sip->call_id);
    } else {
        char *num = osip_call_id_new_random();
        snprintf(buf, sizeof buf, "%s@%s", nz(num), get_client_ip(p->client_addr));
        free(num);
        osip_message_set_call_id(sip, buf);
    }
    // The contact's counter is raised even if the INVITE is never sent. Without a contact the
    // numbering starts at 1.
    set_cseq(sip, ct ? ++ct->dialog_cseq : 1, "INVITE");

    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
    // The prefix z9hG4bK is the fixed start that SIP demands of a branch, and the random number
    // after it sets this transaction apart from others. The rport parameter asks for answers to go
    // back to the port the request came from.
    snprintf(buf, sizeof buf, "SIP/2.0/UDP %s;rport;branch=z9hG4bK%u", nz(p->client_addr),
             static_cast<unsigned>(osip_build_random_number()));
    osip_message_set_via(sip, buf);
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);

    // This header depends on an accepted caller name alone and not on gi_remote_pid, which only
    // governs the From above.
    if (rpid) {
        snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s>;party=calling;screen=no;privacy=off", rpid, rpid, home);
        set_header_cut(sip, "Remote-Party-ID", buf);
    }
    snprintf(buf, sizeof buf, "<sip:%s@%s>", user, nz(p->client_addr));
    osip_message_set_contact(sip, buf);
    set_allow(sip);
    set_route_by_alias(sip, a);
    set_mac_header(sip);

    // A calling number from the UI applies to this one INVITE.
    free(gs_dial_digits);
    // Cleared so that the next INVITE falls back to the contact's number and nothing reads the
    // freed text. A build that failed earlier returns before this point and leaves the number in
    // place.
    gs_dial_digits = nullptr;
    return 0;
}

// ---- 3xx

extern "C" int build_3xx_msg(osip_message_t **dest, osip_message_t *request, alias *a, int status)
{
    if (!dest || !request || !a)
        return -1;
    // The phone is needed only for its User-Agent text, so a missing phone is no failure here.
    phone *p = alias_get_phone(a);
    if (sipmsg_new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    sipmsg_answer_head(sip, request, p ? p->user_agent : nullptr, status);
    char buf[320];
    // The Contact of a redirect tells the caller where to try next: the account's forward number
    // at its server.
    snprintf(buf, sizeof buf, "<sip:%s@%s>", nz(a->forward_number), nz(a->server));
    osip_message_set_contact(sip, buf);
    record_routes_copy(request, sip);
    set_route_by_alias(sip, a);
    osip_message_force_update(sip);
    return 0;
}

// ---- re-INVITE

extern "C" int build_reinvite_msg(osip_message_t **dest, phone *p, struct line *l, alias *a)
{
    if (!dest || !p || !l)
        return -1;
    *dest = nullptr;
    // Uses whatever call is current on the line at this moment. To address another call of the
    // line, call build_reinvite_msg_for_call directly.
    return build_reinvite_msg_for_call(dest, p, l, phone_line_current_call(l), a);
}

extern "C" int build_reinvite_msg_for_call(osip_message_t **dest, phone *p, struct line *l, call *c, alias *a)
{
    if (!dest || !p || !l)
        return -1;
    *dest = nullptr;
    // The dialog is checked before a message is allocated, so this failure has nothing to free.
    // The account check comes after the allocation and has to go through fail_free.
    osip_dialog_t *d = dialog_of(c, "current call is empty!");
    if (!d)
        return -1;
    contact *ct = c->call_contact ? c->call_contact : (a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr);
    if (sipmsg_new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    if (!a)
        return fail_free(dest, sip, "alias not found!");
    // No account is passed, so the Request-URI is the dialog's target even when gi_ignore_contact
    // is set. The account a still supplies the home domain and the fallback contact.
    if (dialog_request(sip, "INVITE", d, nullptr) != 0)
        return fail_free(dest, sip, nullptr);
    osip_uri_uparam_add(sip->req_uri, strdup("transport"), strdup("udp"));
    // Mode set brings the contact's counter level with the dialog, so the next INVITE from that
    // contact starts above the number used here.
    set_cseq(sip, dialog_next_cseq(d, ct, cseq_mode::set), "INVITE");
    sipmsg_add_common(sip, p);
    char buf[512];
    // The number comes from the contact alone; gs_dial_digits is not consulted for a re-INVITE.
    const char *digits = ct ? nz(ct->dial_digits) : "";
    if (const char *rpid = ui_user_text(phone_line_caller_name(l))) {
        snprintf(buf, sizeof buf, "\"%s\"<sip:%s@%s>;party=calling;screen=no;privacy=off", rpid, digits,
                 nz(a->home_domain));
        set_header_cut(sip, "Remote-Party-ID", buf);
    }
    snprintf(buf, sizeof buf, "<sip:%s@%s; transport=udp>", digits, nz(p->client_addr));
    osip_message_set_contact(sip, buf);
    set_mac_header(sip);
    request_fill_route_from_dialog(sip, d);
    char *text = nullptr;
    if (osip_message_to_str(sip, &text) == 0 && text) {
        klog("Re-invite msg:\n%s", text);
        osip_free(text);
    }
    return 0;
}

// ---- REFER

extern "C" int build_refer_msg(osip_message_t **dest, phone *p, call *c, osip_uri_t *refer_to, const char *replaces,
                               const char *host)
{
    if (!dest || !p)
        return -1;
    *dest = nullptr;
    // refer_to and the dialog are both checked before the message is made. A null result is
    // already logged by dialog_of.
    osip_dialog_t *d = dialog_of(c, "call is empty!");
    if (!d)
        return -1;
    if (!refer_to)
        return -1;
    osip_message_t *sip = nullptr;
    if (osip_message_init(&sip) != 0 || !sip) {
        klog("refer message init error!");
        return -1;
    }
    *dest = sip;
    if (dialog_request(sip, "REFER", d, nullptr) != 0)
        return fail_free(dest, sip, nullptr);
    if (host && host[0]) {
        // A transfer to a given host: that host is the target and the To.
        char buf[320];
        snprintf(buf, sizeof buf, "sip:%s", host);
        osip_uri_t *u = uri_from_text(buf);
        if (!u)
            return fail_free(dest, sip, "contact error!");
        // Both parts taken from the dialog are replaced. The To pointer is cleared after the free
        // so that the message never holds a dangling one, should setting the new To fail.
        osip_uri_free(sip->req_uri);
        sip->req_uri = u;
        osip_to_free(sip->to);
        sip->to = nullptr;
        osip_message_set_to(sip, buf);
    }
    // The number is taken after the target has been settled, so a host that can't be parsed uses
    // up no CSeq.
    set_cseq(sip, dialog_next_cseq(d, c->call_contact, cseq_mode::raise), "REFER");
    sipmsg_add_common(sip, p);
    request_fill_route_from_dialog(sip, d);
    from_user_contact(sip, p);

    osip_uri_param_t *have = nullptr;
    // The parameter is added only when refer_to has none yet. This changes the caller's own URI,
    // and a second build with the same refer_to finds the parameter and adds no duplicate.
    if (replaces && osip_uri_uparam_get_byname(refer_to, "Replaces", &have) != 0) {
        // The value comes escaped; the URI keeps it plain and escapes it
        // once when printed.
        char *plain = strdup(replaces);
        if (plain)
            __osip_uri_unescape(plain);
        // The URI owns plain from here on. A value such as "a%40b" is stored as "a@b" and printed
        // as "a%40b" again; without the unescape the percent sign would itself be escaped.
        osip_uri_uparam_add(refer_to, strdup("Replaces"), plain);
    }
    // Angle brackets keep the URI's parameters inside the address.
    std::string target = "<" + uri_text(refer_to) + ">";
    osip_message_set_header(sip, "Refer-to", target.c_str());
    std::string by = "<" + uri_text(sip->from ? sip->from->url : nullptr) + ">";
    osip_message_set_header(sip, "Referred-by", by.c_str());
    set_route(sip, p, nullptr);
    return 0;
}

// Repeats a challenged REFER as a new request with credentials and sends it. Unlike the plain
// builders it hands no message back: 0 means that it was passed on for sending.
extern "C" int build_refer_msg_with_auth(osip_message_t *old, osip_message_t *answer, contact *ct, call *c)
{
    if (!old || !answer || !c)
        return -1;
    osip_dialog_t *d = dialog_of(c, nullptr);
    if (!d)
        return -1;
    alias *a = static_cast<alias *>(obj_find_parent(ct, "alias"));
    // The phone is found through the number's account when there is one, else through the call.
    // The same fallback picks the sending account at the end, where c->call_alias steps in.
    phone *p = a ? alias_get_phone(a) : phone_of_record(c);
    if (!p)
        return -1;
    osip_message_t *sip = nullptr;
    if (sipmsg_new_request_like(old, "REFER", &sip) != 0) {
        klog("refer message init error!");
        return -1;
    }
    // The repeated request is a new transaction and needs a new number, which is taken from the
    // dialog and not from the old message.
    set_cseq(sip, dialog_next_cseq(d, ct, cseq_mode::raise), "REFER");
    from_user_contact(sip, p);
    sipmsg_add_common(sip, p);
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(old, "Refer-to", 0, &h) >= 0 && h && h->hvalue)
        osip_message_set_header(sip, "Refer-To", h->hvalue);
    // Reset so that a failed second lookup can't leave the Refer-to header in h and copy its value
    // into Referred-By.
    h = nullptr;
    if (osip_message_header_get_byname(old, "Referred-by", 0, &h) >= 0 && h && h->hvalue)
        osip_message_set_header(sip, "Referred-By", h->hvalue);
    osip_message_set_header(sip, "Supported", "replaces");
    // Credentials come after the method and the Request-URI are in place, because a digest answer
    // is computed over both.
    if (answer_challenge(sip, answer, a, ct, c) != 0) {
        osip_message_free(sip);
        return -1;
    }
    return sipmsg_send_request(a ? a : c->call_alias, sip) ? 0 : -1;
}

// ---- BYE

namespace {

// BYE in dialog d; ct (may be null) is the number whose dialog CSeq counter
// follows the dialog's. sip freed on failure.
int bye_in_dialog(osip_message_t **dest, osip_message_t *sip, phone *p, osip_dialog_t *d, contact *ct)
{
    // With a null ct only the dialog's own counter moves. build_late_answer_msgs uses this, having
    // no contact at hand.
    set_cseq(sip, dialog_next_cseq(d, ct, cseq_mode::raise), "BYE");
    sipmsg_add_common(sip, p);
    osip_message_set_content_length(sip, "0");
    request_fill_route_from_dialog(sip, d);
    from_user_contact(sip, p);
    set_route(sip, p, nullptr);
    *dest = sip;
    return 0;
}

// ACK of a 2xx in dialog d with CSeq number cseq: the Vias of the answer
// (last, when it has any), else a fresh one; the proxy credentials that the
// INVITE carried, when given.
void ack_in_dialog(osip_message_t *sip, phone *p, osip_dialog_t *d, int cseq, osip_message_t *last,
                   const osip_authorization_t *proxy_auth)
{
    // The ACK of a 2xx repeats the number of the INVITE it confirms and changes only the method,
    // so the number is given by the caller and no counter is raised.
    set_cseq(sip, cseq, "ACK");
    char buf[320];
    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
    // The INVITE's answer carries the Vias of the request, so copying them gives the ACK the same
    // ones. The fresh Via serves when there is no answer at hand or it holds none.
    if (last && !osip_list_eol(last->vias, 0)) {
        vias_copy(last, sip);
    } else {
        snprintf(buf, sizeof buf, "SIP/2.0/UDP %s;branch=z9hG4bK%u", nz(p->client_addr),
                 static_cast<unsigned>(osip_build_random_number()));
        osip_message_set_via(sip, buf);
    }
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);
    osip_message_set_content_length(sip, "0");
    request_fill_route_from_dialog(sip, d);
    // SIP wants an ACK to carry the credentials of its INVITE, since an ACK can't be challenged. A
    // clone is added because the message frees its list, while the original stays with its owner.
    if (proxy_auth) {
        osip_authorization_t *copy = nullptr;
        if (osip_authorization_clone(proxy_auth, &copy) == 0 && copy)
            osip_list_add(sip->proxy_authorizations, copy, 0);
    }
    osip_message_force_update(sip);
}

} // namespace

extern "C" int build_bye_msg(osip_message_t **dest, phone *p, call *c)
{
    if (!dest || !p)
        return -1;
    if (sipmsg_new_message(dest) != 0) {
        klog("sip msg init error!");
        return -1;
    }
    osip_message_t *sip = *dest;
    // The message already exists at this point, so a missing call or dialog has to release it.
    if (!c)
        return fail_free(dest, sip, "call is null!");
    osip_dialog_t *d = c->dialog;
    if (!d)
        return fail_free(dest, sip, "dialog is null!");
    // The helper has already freed the message and cleared *dest on failure, so freeing it again
    // here would be a double free.
    if (account_dialog_request(dest, sip, "BYE", c, d) != 0)
        return -1;
    return bye_in_dialog(dest, sip, p, d, c->call_contact);
}

// Repeats a challenged BYE with credentials and sends it. It works from the old request and its
// answer alone and needs no call or dialog record.
extern "C" int build_bye_msg_with_auth(osip_message_t *old, osip_message_t *answer, alias *a)
{
    if (!old || !answer || !a)
        return -1;
    phone *p = alias_get_phone(a);
    contact *ct = get_contact_from_msg(answer, a);
    if (!ct || !p)
        return -1;
    // The account's link to the BYE transaction is dropped before the new request is built, and it
    // stays dropped if a later step fails.
    a->bye_trans = nullptr;
    osip_message_t *sip = nullptr;
    if (sipmsg_new_request_like(old, "BYE", &sip) != 0) {
        klog("sip msg init error!");
        return -1;
    }
    // There is no dialog counter to ask, so the number is the old one plus one: 3 gives 4. A
    // missing or non-positive number counts as 0 and gives 1.
    int n = old->cseq && old->cseq->number ? osip_atoi(old->cseq->number) : 0;
    set_cseq(sip, (n > 0 ? n : 0) + 1, "BYE");
    sipmsg_add_common(sip, p);
    osip_message_set_content_length(sip, "0");
    from_user_contact(sip, p);
    set_route(sip, p, nullptr);
    // The null call means that no copy of the credentials is kept.
    if (answer_challenge(sip, answer, a, ct, nullptr) != 0) {
        osip_message_free(sip);
        return -1;
    }
    return sipmsg_send_request(a, sip) ? 0 : -1;
}

// ---- ACK

extern "C" int build_ack_msg(osip_message_t **dest, phone *p, call *c)
{
    if (!dest || !p)
        return -1;
    CHECKPOINT();
    if (sipmsg_new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    osip_dialog_t *d = c ? c->dialog : nullptr;
    if (!d)
        return fail_free(dest, sip, "dialog is null!");
    if (account_dialog_request(dest, sip, "ACK", c, d) != 0)
        return -1;
    // ack_cseq, when set, names the INVITE to be confirmed and wins over the dialog's number,
    // which later requests may have raised. With ack_cseq 5 and the dialog at 6 the ACK carries 5.
    // It is cleared after one use, and a build that fails before this point keeps it.
    const int cseq = c->ack_cseq ? c->ack_cseq : d->local_cseq;
    c->ack_cseq = 0;
    // The Vias come from the last response of the INVITE transaction. Once that transaction is
    // gone, null is passed and ack_in_dialog makes a fresh Via.
    ack_in_dialog(sip, p, d, cseq, c->inv_trans ? c->inv_trans->last_response : nullptr, c->proxy_auth);
    return 0;
}

// ---- ACK and BYE of an answer that no call waits for

extern "C" int build_late_answer_msgs(osip_message_t **ack, osip_message_t **bye, phone *p, alias *a,
                                      const osip_authorization_t *proxy_auth, osip_message_t *answer)
{
    // Both results are made or neither is. The outputs are cleared before the other checks, so
    // after any failure past this one the caller finds two nulls.
    if (!ack || !bye)
        return -1;
    *ack = *bye = nullptr;
    if (!p || !answer)
        return -1;
    // A temporary dialog is built from the answer so that the normal helpers can be used. It
    // supplies the targets, tags and routes, and is freed at the end because the messages hold
    // their own copies.
    osip_dialog_t *d = nullptr;
    if (osip_dialog_init_as_uac(&d, answer) != 0 || !d) {
        klog("dialog init failed");
        return -1;
    }
    osip_message_t *sip = nullptr;
    int r = -1;
    if (sipmsg_new_message(&sip) == 0 && dialog_request(sip, "ACK", d, a) == 0) {
        // The dialog's CSeq is the INVITE's, from the answer.
        ack_in_dialog(sip, p, d, d->local_cseq, answer, proxy_auth);
        *ack = sip;
        // Ownership has passed to *ack. Clearing sip leaves the common free at the end with only a
        // message that was not finished.
        sip = nullptr;
        if (sipmsg_new_message(&sip) == 0 && dialog_request(sip, "BYE", d, a) == 0) {
            // The order matters: the ACK had to read local_cseq before this call raises it. If the
            // INVITE was number 3, the ACK carries 3 and the BYE 4.
            bye_in_dialog(bye, sip, p, d, nullptr);
            sip = nullptr;
            r = 0;
        }
    }
    osip_message_free(sip);
    osip_dialog_free(d);
    if (r != 0) {
        // An ACK that was finished is dropped when the BYE can't be built, which keeps the pair
        // complete or empty.
        osip_message_free(*ack);
        *ack = nullptr;
        klog("build ack message error!");
    }
    return r;
}

// ---- CANCEL

extern "C" int build_cancel_msg(osip_message_t **dest, phone *p, call *c)
{
    if (!dest || !p)
        return -1;
    *dest = nullptr;
    if (!c) {
        klog("call not exist");
        return -1;
    }
    if (sipmsg_new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    if (!c->inv_trans)
        return fail_free(dest, sip, "invite transaction is null!");
    // The request held by the transaction is preferred, with the call's own inv_msg as fallback.
    // It is only read: everything taken from it is cloned, so the CANCEL can be freed
    // independently.
    osip_message_t *inv = c->inv_trans->orig_request ? c->inv_trans->orig_request : c->inv_msg;
    if (!inv)
        return fail_free(dest, sip, "Cannot find orig sip msg!");
    osip_message_set_method(sip, strdup("CANCEL"));
    osip_message_set_version(sip, strdup("SIP/2.0"));
    klog("original sip message: %p", static_cast<void *>(inv));
    if (inv->to)
        osip_from_clone(inv->to, &sip->to);
    if (inv->from)
        osip_from_clone(inv->from, &sip->from);
    osip_uri_t *uri = nullptr;
    if (inv->req_uri)
        osip_uri_clone(inv->req_uri, &uri);
    osip_message_set_uri(sip, uri);
    klog("uri:%s", uri ? nz(uri->host) : "");
    if (inv->call_id)
        osip_call_id_clone(inv->call_id, &sip->call_id);
    // A CANCEL repeats the INVITE's number and changes only the method, so no counter is touched.
    // It must also share the Request-URI, Call-ID, To and From, which is why they come from the
    // INVITE and not from a dialog.
    set_cseq(sip, inv->cseq && inv->cseq->number ? osip_atoi(inv->cseq->number) : 0, "CANCEL");
    char buf[32];
    snprintf(buf, sizeof buf, "%d", p->max_forwards);
    osip_message_set_header(sip, "Max-Forwards", buf);
    // Only the top Via is copied, branch included. The receiver uses that branch to find the
    // INVITE to cancel, so a fresh one would match nothing and a missing one makes the build fail.
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(inv->vias, 0));
    osip_via_t *copy = nullptr;
    if (!via || osip_via_clone(via, &copy) != 0 || !copy)
        return fail_free(dest, sip, "something wrong!");
    osip_list_add(sip->vias, copy, -1);
    osip_message_set_header(sip, "User-Agent", p->user_agent ? p->user_agent : SIPMSG_DEFAULT_AGENT);
    osip_message_set_content_length(sip, "0");
    // The INVITE's routes are appended in their own order, so the CANCEL takes the same path. No
    // reversal is needed, as these are finished Route headers and not a dialog's route set.
    for (int pos = 0; !osip_list_eol(inv->routes, pos); ++pos) {
        osip_from_t *r = static_cast<osip_from_t *>(osip_list_get(inv->routes, pos));
        osip_from_t *rc = nullptr;
        if (r && osip_from_clone(r, &rc) == 0)
            osip_list_add(sip->routes, rc, -1);
    }
    osip_message_force_update(sip);
    return 0;
}

// ---- NOTIFY of a transfer

extern "C" int build_notify_msg(osip_message_t **dest, phone *p, call *c, const char *event, const char *state,
                                const char *body)
{
    if (!dest || !p)
        return -1;
    if (sipmsg_new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    osip_dialog_t *d = c ? c->dialog : nullptr;
    if (!d)
        return fail_free(dest, sip, "dialog is null!");
    if (dialog_request(sip, "NOTIFY", d, nullptr) != 0)
        return fail_free(dest, sip, nullptr);
    // Mode set makes the contact's counter equal to the dialog's new number. A null contact is
    // accepted.
    set_cseq(sip, dialog_next_cseq(d, c->call_contact, cseq_mode::set), "NOTIFY");
    sipmsg_add_common(sip, p);
    request_fill_route_from_dialog(sip, d);
    from_user_contact(sip, p);
    if (event)
        osip_message_set_header(sip, "Event", event);
    if (state)
        osip_message_set_header(sip, "Subscription-State", state);
    // The length is counted in bytes up to the terminating zero, so the body must be plain text:
    // "SIP/2.0 100 Trying" gives 18. The type message/sipfrag announces a piece of a SIP message,
    // such as the status line of the transferred call.
    if (body) {
        char buf[32];
        snprintf(buf, sizeof buf, "%zu", strlen(body));
        osip_message_set_content_length(sip, buf);
        osip_message_set_content_type(sip, "message/sipfrag");
        osip_message_set_body(sip, body);
    } else {
        osip_message_set_content_length(sip, "0");
    }
    set_route(sip, p, nullptr);
    return 0;
}

// ---- INFO

extern "C" int build_info_msg(osip_message_t **dest, struct line *l, const char *content_type)
{
    if (!dest || !l)
        return -1;
    *dest = nullptr;
    // INFO goes out in the dialog of the line's current call. Without such a dialog or a phone it
    // fails before anything is allocated, and without a log line.
    call *c = phone_line_current_call(l);
    osip_dialog_t *d = c ? c->dialog : nullptr;
    phone *p = phone_of_record(l);
    if (!d || !p)
        return -1;
    if (sipmsg_new_message(dest) != 0)
        return -1;
    osip_message_t *sip = *dest;
    if (dialog_request(sip, "INFO", d, nullptr) != 0)
        return fail_free(dest, sip, nullptr);
    sipmsg_add_common(sip, p);
    // The user of From is the key for the account search below, so this check has to follow
    // dialog_request, which fills From in.
    if (!sip->from || !sip->from->url)
        return fail_free(dest, sip, " no uri in msg");
    const char *user = sip->from->url->username;
    if (!user)
        return fail_free(dest, sip, "user name not found!");
    group *g = group_of_line(l);
    // The account whose dial digits match the From user is preferred, so that the right one is
    // found when a group has several. The line's call account is the fallback when no match is
    // found.
    alias *a = g ? static_cast<alias *>(klist_search_ex(&g->aliases, user, alias_search_by_dial_digits)) : nullptr;
    if (!a)
        a = phone_line_call_alias(l);
    if (!a)
        return fail_free(dest, sip, "alias not found!");
    contact *ct = c->call_contact ? c->call_contact : static_cast<contact *>(klist_first(&a->contacts));
    char buf[320];
    // The user here is the contact's number, not the From user that from_user_contact would take,
    // and it is empty when there is no contact.
    snprintf(buf, sizeof buf, "<sip:%s@%s>", ct ? nz(ct->dial_digits) : "", nz(p->client_addr));
    osip_message_set_contact(sip, buf);
    // Taken only after the account is found, so the failures above use up no number in the dialog.
    set_cseq(sip, dialog_next_cseq(d, ct, cseq_mode::set), "INFO");
    // Without a given type the request is marked as carrying key presses in the dtmf-relay form.
    // This function sets the type only, neither a body nor its length.
    osip_message_set_content_type(sip, content_type ? content_type : "application/dtmf-relay");
    request_fill_route_from_dialog(sip, d);
    set_route(sip, p, nullptr);
    return 0;
}
