// A line through whole calls: UI words, requests from a peer, the peer's
// answers to what the phone sent, and time, in any order, on a line with
// its gateway on mgsim and an account whose server is the peer. So the
// line handlers of every state meet the SIP events of every state, the
// transfer sessions their REFER answers and NOTIFYs, and the timers fire.
//
// An input is records split by "\n%%\n"; the first byte of a record says
// what it is:
//   o  options, one character each: 0-5 the line mode, n no call waiting,
//      e early media, p peer-to-peer, d dispatch, c the CCP/1.0 UI,
//      k the old UI, t T.38; forwarding to 3000: F always, b when busy,
//      f on no answer; a idle 3 s after the far end's hang-up, m music on
//      hold, l pending calls by number, h dialling on hold, DTMF by g the
//      gateway, i INFO or r RFC 2833 INFO, x INVITEs without SDP, v the
//      ringback tone, w callers dropped after 5 s, D '#' as a digit
//   u  a UI word (the rest, with the '\n' the line controller ends it with)
//   s  a request from the peer; $i $l $r are the Call-ID, local and remote
//      tag of the line's current call, $v the peer's and $h the phone's
//      address. S takes the first transfer session's call, P the first
//      pending call.
//   a  an answer of the peer to the last request the phone sent it, i to
//      the last INVITE: the status line and any headers of the record with
//      the request's Via, From, Call-ID and CSeq (and To, with a tag, unless
//      the record has one); placeholders as for s
//   t  time runs on: (1 + next byte % 64) seconds in one-second steps
//   g  from now on the gateway refuses (or hangs up on) requests of the
//      kinds the bytes pick: byte % 6 the request, byte / 6 % 2 hang-up
// The random generator starts from the same seed for every input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "fuzz_phone.h"
#include "gw_clock.h"
#include "gw_paths.h"
#include "gw_random.h"
#include "mgsim.h"

namespace {

struct Rig {
    app a;
    phone p;
    line *l = nullptr;
    alias *al = nullptr;
    mgsim::Sim sim;
    int mg_base = -1; // the gateway's connections between inputs
    int peer = -1;
    int peer_port = 0;
    int ui[2] = {-1, -1};
    sockaddr_in to;
    std::string last_request; // the last request the peer got, not an ACK
    std::string last_invite;
};

// The settings an option character sets, and the value it gives.
struct Option {
    char ch;
    int *setting;
    int value;
    int saved; // the setting's value between inputs
};

Option g_options[] = {
    {'n', &gi_is_waiting, 0, 0},
    {'e', &gi_early_media, 1, 0},
    {'p', &gi_p2p, 1, 0},
    {'d', &gi_dispatch, 1, 0},
    {'c', &gi_old_ui, UI_DIALECT_CCP, 0},
    {'k', &gi_old_ui, UI_DIALECT_OLD, 0},
    {'a', &gi_auto_idle, 3000, 0},
    {'m', &gi_lc_music_on_hold, 1, 0},
    {'l', &gi_pending_lbc, 1, 0},
    {'h', &gi_dial_on_hold, 1, 0},
    {'g', &gi_outband_dtmf_type, 1, 0},
    {'i', &gi_outband_dtmf_type, 2, 0},
    {'r', &gi_outband_dtmf_type, 3, 0},
    {'x', &gi_invite_non_sdp, 1, 0},
    {'v', &gi_virtual_rb_tone, 1, 0},
    {'w', &gi_caller_drop_call_exp, 5000, 0},
    {'D', &gi_pound_key_as_digit, 1, 0},
};
int g_omode;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Replaces a setting's text.
void set_text(char *&field, const std::string &text)
{
    free(field);
    field = strdup(text.c_str());
}

Rig *setup()
{
    auto *r = new Rig();
    for (Option &o : g_options)
        o.saved = *o.setting;
    g_omode = gi_omode;
    const std::string mg = fuzz_root_with_gateway(r->sim, 200);

    fuzz_phone(&r->a, &r->p, true);
    r->p.registrar = strdup("127.0.0.1:9");
    r->peer = fuzz_sip_peer(&r->a, &r->p, &r->to);
    sockaddr_in a;
    socklen_t alen = sizeof a;
    getsockname(r->peer, reinterpret_cast<sockaddr *>(&a), &alen);
    r->peer_port = ntohs(a.sin_port);
    // The peer is the phone's server and the account's.
    const std::string server = addr(r->peer_port);
    set_text(r->p.registrar, server);
    r->p.proxy = strdup(server.c_str());
    group *g = group_create(&r->p);
    r->l = fuzz_line(&r->a, g, mg.c_str(), r->ui);
    r->al = fuzz_account(g);
    set_text(r->al->server, server);
    r->al->proxy = strdup(server.c_str());
    r->al->forward_number = strdup("3000");
    klist_push(&r->p.groups, g);
    r->l->call_alias = r->al;
    gw_clock_fake(1000000);
    return r;
}

bool starts(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// What the phone sent the peer; the requests are kept for the answers.
void read_peer(Rig *r)
{
    char buf[8192];
    for (;;) {
        ssize_t n = recv(r->peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        std::string m(buf, static_cast<size_t>(n));
        if (starts(m, "SIP/2.0") || starts(m, "ACK "))
            continue;
        r->last_request = m;
        if (starts(m, "INVITE "))
            r->last_invite = m;
    }
}

void passes(Rig *r, int n, int ms)
{
    for (int i = 0; i < n; i++) {
        fuzz_pass(&r->a, &r->p, ms);
        read_peer(r);
    }
}

void replace_all(std::string &s, const std::string &what, const std::string &with)
{
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

std::string or_empty(const char *s) { return s ? s : ""; }

void fill(Rig *r, std::string &s, const call *c)
{
    const osip_dialog_t *d = c ? c->dialog : nullptr;
    replace_all(s, "$i", d ? or_empty(d->call_id) : "");
    replace_all(s, "$l", d ? or_empty(d->local_tag) : "");
    replace_all(s, "$r", d ? or_empty(d->remote_tag) : "");
    replace_all(s, "$v", addr(r->peer_port));
    replace_all(s, "$h", addr(ntohs(r->to.sin_port)));
}

call *focus(Rig *r, char kind)
{
    line *l = r->l;
    if (kind == 'S') {
        auto *s = static_cast<ct_session *>(klist_first(&l->ct_sessions));
        return s ? (s->first_call ? s->first_call : s->second_call) : nullptr;
    }
    if (kind == 'P')
        return static_cast<call *>(klist_first(&l->pending_calls));
    return l->current_call;
}

// The header lines of a message that start with one of the names.
std::string header_lines(const std::string &m, std::initializer_list<const char *> names)
{
    std::string out;
    size_t pos = m.find("\r\n");
    while (pos != std::string::npos) {
        pos += 2;
        size_t end = m.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        const std::string line = m.substr(pos, end - pos);
        for (const char *n : names)
            if (strncasecmp(line.c_str(), n, strlen(n)) == 0) {
                out += line + "\r\n";
                break;
            }
        pos = end;
    }
    return out;
}

std::string answer_to(Rig *r, const std::string &request, std::string record)
{
    fill(r, record, r->l->current_call);
    const size_t eol = record.find("\r\n");
    std::string status = eol == std::string::npos ? record : record.substr(0, eol);
    std::string rest = eol == std::string::npos ? "\r\n" : record.substr(eol);
    std::string head =
        status + "\r\n" + header_lines(request, {"Via:", "v:", "From:", "f:", "Call-ID:", "i:", "CSeq:"});
    if (rest.find("\r\nTo:") == std::string::npos && rest.find("\r\nt:") == std::string::npos) {
        std::string to = header_lines(request, {"To:", "t:"});
        if (!to.empty() && to.find(";tag=") == std::string::npos)
            to.insert(to.size() - 2, ";tag=peer1");
        head += to;
    }
    return head + rest.substr(2);
}

void send_to_phone(Rig *r, const std::string &m)
{
    sendto(r->peer, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&r->to), sizeof r->to);
    transport_recv(ksock_find(&r->a.socks, r->p.sip_sock));
}

void options(const std::string &text)
{
    for (char ch : text) {
        if (ch >= '0' && ch <= '5') {
            gi_omode = ch - '0';
            line_state_select(gi_omode);
        }
        for (const Option &o : g_options)
            if (o.ch == ch)
                *o.setting = o.value;
    }
}

void record(Rig *r, const std::string &rec)
{
    const char kind = rec[0];
    std::string text = rec.substr(1);
    switch (kind) {
    case 'o':
        options(text);
        r->l->t38 = text.find('t') != std::string::npos;
        for (char ch : text)
            if (ch == 'F' || ch == 'b' || ch == 'f')
                r->al->forward_mode = ch == 'F' ? 1 : (ch == 'b' ? 2 : 3);
        r->al->call_waiting = gi_is_waiting;
        break;
    case 'u': {
        text += "\n";
        const size_t n = text.size() < GS_BUFFER_SIZE - 1 ? text.size() : GS_BUFFER_SIZE - 1;
        memset(gs_buffer, 0, GS_BUFFER_SIZE);
        memcpy(gs_buffer, text.data(), n);
        ui_trans_process(r->l, gs_buffer);
        break;
    }
    case 's':
    case 'S':
    case 'P':
        fill(r, text, focus(r, kind));
        send_to_phone(r, text);
        break;
    case 'a':
    case 'i': {
        const std::string &req = kind == 'i' ? r->last_invite : r->last_request;
        if (!req.empty())
            send_to_phone(r, answer_to(r, req, text));
        break;
    }
    case 'g':
        // The gateway refuses or hangs up on requests of these kinds.
        for (char ch : text) {
            static const int ops[] = {MG_OP_OPEN_CHANNEL, MG_OP_SET_CHANNEL, MG_OP_ENABLE_CHANNEL,
                                      MG_OP_CLOSE_CHANNEL, MG_OP_EVENT, MG_OP_SESSION_ATTR};
            const auto v = static_cast<unsigned char>(ch);
            r->sim.fault(ops[v % 6], (v / 6) % 2 ? mgsim::Fault::Hangup : mgsim::Fault::Refuse, "no");
        }
        return;
    case 't': {
        const int seconds = 1 + (text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 64);
        passes(r, seconds, 1000);
        return;
    }
    default:
        return;
    }
    passes(r, 2, 20);
}

// Every call, session, transaction and timer of the input goes, so that
// inputs do not add up.
void reset(Rig *r)
{
    line *l = r->l;
    fuzz_drop_calls(&r->p, l);
    fuzz_drop_transactions(&r->a, &r->p);
    fuzz_drop_sends(&r->a, r->ui[0]);
    fuzz_drain(r->peer);
    fuzz_drain(r->ui[1]);
    r->sim.clear_records();
    r->sim.clear_faults();
    fuzz_check_sessions(r->mg_base, [r] { return r->sim.connections(); });
    r->last_request.clear();
    r->last_invite.clear();
    l->state = LS_IDLE;
    l->transfer_flag = 0;
    l->pending_index = 0;
    l->call_alias = r->al;
    r->al->state = ALIAS_REGISTERED;
    r->al->forward_mode = 0;
    for (const Option &o : g_options)
        *o.setting = o.saved;
    gi_omode = g_omode;
    line_state_select(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reset of a rig without calls fixes what is open between inputs.
    static Rig *r = [] {
        Rig *n = setup();
        reset(n);
        return n;
    }();
    if (size > 16384)
        return 0;
    gw_random_seed_for_test(7);
    r->al->call_waiting = gi_is_waiting;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string sep("\n%%\n");
    size_t pos = 0;
    // A bounded number of steps keeps each input quick.
    for (int steps = 0; pos < input.size() && steps < 48; ++steps) {
        size_t end = input.find(sep, pos);
        if (end == std::string::npos)
            end = input.size();
        if (end > pos) {
            record(r, input.substr(pos, end - pos));
            fuzz_check_calls(r->l);
        }
        pos = end + sep.size();
    }
    reset(r);
    return 0;
}
