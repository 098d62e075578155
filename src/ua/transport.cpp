// The SIP socket's handlers: scrambling, spam and STUN filters, and the
// hand-over of parsed messages to the stack.
#include "transport.h"
#include "transport_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "avscrypt.h"
#include "et263_encrypt.h"
#include "fastcrypt.h"
#include "gw_clock.h"
#include "log.h"
#include "n2c_crypt.h"
#include "phone.h"
#include "rc4.h"
#include "relay.h"
#include <string>

#include "resolv.h"
#include "sipmsg.h"
#include "source.h"
#include "stun.h"
#include "voscrypt.h"
#include "options.h"

extern "C" {
// Stays 0 until a matching STUN answer has started the registrations in transport_stun_filter.
// Once it is 1, later answers only refresh the port and client address.
int g_stun_ok;
}

namespace {

std::string loggable(const char *text) { return transport_loggable(text); }

} // namespace

namespace {

// `at` must not exceed s.size(): the subtraction is unsigned and would wrap to a huge remainder.
// The caller's loop condition keeps to this.
bool starts_with_nocase(const std::string &s, size_t at, const char *word)
{
    size_t n = strlen(word);
    return s.size() - at >= n && strncasecmp(s.c_str() + at, word, n) == 0;
}

// In one credentials header line [from, to): the values of the response and
// cnonce parameters replaced by "***" (quotes kept). With them and the
// other parameters, a short password falls to a search within seconds.
void mask_digest(std::string &s, size_t from, size_t to)
{
    static const char *const kSecret[] = {"response", "cnonce"};
    // `to` is not a fixed bound: it moves with each replacement, so the scan still ends at this
    // header's line end after the text has changed length.
    for (size_t i = from; i < to; ++i) {
        // A parameter name begins after a blank, a comma or the colon.
        if (s[i] != ' ' && s[i] != ',' && s[i] != '\t' && s[i] != ':')
            continue;
        size_t name = i + 1;
        while (name < to && (s[name] == ' ' || s[name] == '\t'))
            ++name;
        for (const char *secret : kSecret) {
            size_t n = strlen(secret);
            // The name must end before `to`, since an "=" has to follow. Checking for that "="
            // further down also keeps a longer name that merely begins with one of these words
            // from matching.
            if (name + n >= to || strncasecmp(s.c_str() + name, secret, n) != 0)
                continue;
            size_t eq = name + n;
            while (eq < to && (s[eq] == ' ' || s[eq] == '\t'))
                ++eq;
            if (eq >= to || s[eq] != '=')
                continue;
            size_t v = eq + 1;
            while (v < to && (s[v] == ' ' || s[v] == '\t'))
                ++v;
            size_t end = v;
            if (end < to && s[end] == '"') {
                // The search starts after the opening quote. If the closing quote is absent or
                // lies beyond this line, everything up to `to` is masked, so a malformed value is
                // not shown either.
                end = s.find('"', end + 1);
                end = end == std::string::npos || end >= to ? to : end + 1;
            } else {
                while (end < to && s[end] != ',' && s[end] != ' ' && s[end] != '\t' && s[end] != '\r')
                    ++end;
            }
            const char *mask = (v < to && s[v] == '"') ? "\"***\"" : "***";
            s.replace(v, end - v, mask);
            const size_t shown = strlen(mask);
            // With response="abcd", the quoted value is 6 characters and the mask 5, so `to` drops
            // by 1. `i` then lands on the mask's last character, and the loop's increment resumes
            // right behind it.
            to = to + shown - (end - v);
            i = v + shown - 1;
            break;
        }
    }
}

// Every Authorization and Proxy-Authorization line of the header block.
void mask_credentials(std::string &s)
{
    // With no blank line in the text, all of it is treated as headers.
    const size_t head_end = s.find("\r\n\r\n");
    size_t at = 0;
    while (at < s.size() && (head_end == std::string::npos || at < head_end)) {
        size_t eol = s.find('\n', at);
        if (eol == std::string::npos)
            eol = s.size();
        if (starts_with_nocase(s, at, "Authorization:") || starts_with_nocase(s, at, "Proxy-Authorization:")) {
            const size_t before = s.size();
            mask_digest(s, at, eol);
            // The line end shifts by as much as the string grew or shrank. An eol of 120 with the
            // size going from 600 to 571 becomes 91, so the next line is found at 92.
            eol = eol + s.size() - before;
        }
        at = eol + 1;
    }
}

} // namespace

// The bodies of MESSAGE and INFO requests carry SMS texts and keyed digits
// (call passwords among them), so only their head is shown; digest answers
// are shown without their response and cnonce.
std::string transport_loggable(const char *text)
{
    if (!text)
        return "";
    std::string out;
    // Only requests start with their method name. An answer to a MESSAGE starts with the SIP
    // version and is therefore copied whole.
    if (strncmp(text, "MESSAGE ", 8) != 0 && strncmp(text, "INFO ", 5) != 0) {
        out = text;
    } else {
        const char *end = strstr(text, "\r\n\r\n");
        // The 4 keeps the blank line in the head. With the blank line found at 296 in a text of
        // 340 bytes, head is 300 and 40 bytes are reported as not shown. Without a blank line the
        // body counts as 0 and the text is kept whole.
        size_t head = end ? static_cast<size_t>(end - text) + 4 : strlen(text);
        size_t body = strlen(text) - head;
        out.assign(text, head);
        if (body)
            out += "[" + std::to_string(body) + " bytes of body not shown]";
    }
    mask_credentials(out);
    return out;
}

namespace {

// Each call builds a fresh state, so every datagram starts at the beginning of the key stream.
// Carrying one state across datagrams would garble all that follow a lost or reordered one.
rc4_state rc4_for_key()
{
    rc4_state s;
    const char *key = gs_rc4_key ? gs_rc4_key : "";
    rc4_setup(&s, reinterpret_cast<const unsigned char *>(key), static_cast<int>(strlen(key)));
    return s;
}

} // namespace

// ---------------------------------------------------------------- socket handlers

extern "C" size_t transport_spam_span(const char *text)
{
    if (!text)
        return 0;
    // The start line and the headers: the expression's words all stand
    // there, and its ".*" runs make the match cost grow steeply with the
    // length of the text.
    size_t n = strnlen(text, TRANSPORT_SPAM_SPAN);
    // Finds a blank line written as "\n\n" or "\n\r\n" and returns the length up to and including
    // the newline before it. For "a\r\n\r\nbody" that is 3. The i + 2 < n test keeps the
    // look-ahead inside the span.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (text[i] == '\n' && (text[i + 1] == '\n' || (text[i + 1] == '\r' && i + 2 < n && text[i + 2] == '\n')))
            return i + 1;
    }
    return n;
}

// Puts the raw bytes of a telephone-event body in place of the parsed one, because the parser
// reads text and stops at a NUL. `data` must be the same datagram, already descrambled. The result
// is 0 whether or not anything was replaced.
extern "C" int transport_binary_body(osip_message_t *sip, const char *data, int length)
{
    if (!sip || !data || length <= 0 || !sip->content_type || !sip->content_type->type ||
        !sip->content_type->subtype || strcasecmp(sip->content_type->type, "audio") != 0 ||
        strncasecmp(sip->content_type->subtype, "telephone-event", 15) != 0)
        return 0;
    // memmem is bounded by length, whereas a string search would stop at the first NUL.
    const char *end = static_cast<const char *>(memmem(data, static_cast<size_t>(length), "\r\n\r\n", 4));
    if (!end)
        return 0;
    size_t avail = static_cast<size_t>(data + length - (end + 4));
    size_t want = avail;
    // Content-Length can only shorten the body. With 16 bytes present, a value of 4 takes 4, while
    // 40 or a negative number leaves 16, so the copy never runs past the datagram.
    if (sip->content_length && sip->content_length->value) {
        long n = strtol(sip->content_length->value, nullptr, 10);
        if (n >= 0 && static_cast<size_t>(n) < want)
            want = static_cast<size_t>(n);
    }
    // Removal moves the next body to position 0, so the loop keeps taking that one. Each body
    // leaves the list before it is freed, so the list holds no dangling pointer.
    while (sip->bodies && osip_list_eol(sip->bodies, 0) == 0) {
        osip_body_t *b = static_cast<osip_body_t *>(osip_list_get(sip->bodies, 0));
        osip_list_remove(sip->bodies, 0);
        osip_body_free(b);
    }
    if (want > 0)
        osip_message_set_body2(sip, end + 4, want);
    // Marks the message as changed; otherwise osip_message_to_str could return text cached before
    // the body was swapped.
    osip_message_force_update(sip);
    return 0;
}

// Returns 1 for a message to drop and 0 for one to let through, which includes a null text. The
// pattern in gt_regex must be compiled before gi_spam_filter is switched on.
extern "C" int transport_spam_filter(const char *text)
{
    if (!gi_spam_filter) {
        klog("no need to check spam!");
        return 0;
    }
    if (!text)
        return 0;
    // regexec needs a terminated string, so the span is copied instead of being cut in the receive
    // buffer, which the parser still has to read whole.
    const std::string head(text, transport_spam_span(text));
    if (regexec(&gt_regex, head.c_str(), 0, nullptr, 0) == 0) {
        klog("msg match spam pattern!");
        return 1;
    }
    return 0;
}

// Returns 0 when the datagram was a STUN answer and is used up. On -1 transport_recv goes on to
// parse it as SIP.
extern "C" int transport_stun_filter(app *a, const char *data, int length)
{
    phone *p = app_get_phone(a);
    if (!p || !data || length <= 0 || !p->stun_sent)
        return -1;
    StunMessage msg;
    if (!stunParseMessage(data, static_cast<unsigned>(length), &msg, false))
        return -1;
    // Only a binding response that repeats the ID of the phone's own request and carries a mapped
    // address may change the phone's address.
    if (msg.msgHdr.msgType != 0x0101 || memcmp(msg.msgHdr.id.octet, p->stun_id, sizeof p->stun_id) != 0 ||
        !msg.hasMappedAddress)
        return -1;
    struct in_addr in;
    // The STUN parser delivers the address in host order, while inet_ntop expects network order.
    in.s_addr = htonl(msg.mappedAddress.ipv4.addr);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in, ip, sizeof ip);
    const int port = msg.mappedAddress.ipv4.port;
    p->sip_port = port;
    char buf[64];
    // 5060 is SIP's default port and is left out. A mapped port of 6000 is appended to the IP as
    // ":6000".
    if (port == 5060)
        snprintf(buf, sizeof buf, "%s", ip);
    else
        snprintf(buf, sizeof buf, "%s:%d", ip, port);
    free(p->client_addr);
    p->client_addr = strdup(buf);
    klog("NAT IP:%s:%d", p->client_addr ? p->client_addr : "", port);
    if (g_stun_ok)
        return 0;
    ktimer_reset(&a->timers, phone_stun, p);
    // A failure here returns before g_stun_ok is set, so the next matching answer attempts the
    // whole start again.
    if (ktimer_set(&a->timers, 30000, phone_stun, p) != 0) {
        klog("set timer error!");
        return -1;
    }
    if (p->mwi)
        klist_do(&p->groups, &a->timers, group_subscriber);
    klist_do(&p->groups, nullptr, group_connect_mg);
    klist_do(&p->groups, &a->timers, group_register);
    // Set last, after client_addr and sip_port are in place and the groups have been started, so
    // that this start runs once.
    g_stun_ok = 1;
    return 0;
}

extern "C" int transport_error(ksock *entry)
{
    (void)entry;
    return 0;
}

// Sends at most one queued buffer per call. The buffer is popped and destroyed whatever the
// outcome, so a failed send is not repeated from this queue. An empty queue gives 0.
extern "C" int transport_send(ksock *entry)
{
    if (!entry)
        return 0;
    send_buf *b = static_cast<send_buf *>(klist_first(&entry->send_queue));
    if (!b)
        return 0;
    app *a = static_cast<app *>(entry->context);
    phone *p = app_get_phone(a);
    const void *out = b->data;
    int out_len = b->length;
    ssize_t n;
    // Data for the relay goes out as queued, with none of the scrambling below. The relay's error
    // is copied into errno so that both paths share the handling at the end.
    if (p && p->relay && entry->fd == p->sip_sock) {
        n = relay_sendto(p->relay, b->data, static_cast<size_t>(b->length), 0, b->addr,
                         static_cast<socklen_t>(b->addr_len));
        if (n < 0)
            errno = relay_get_last_error(p->relay);
    } else {
        if (gi_fast_crypt && b->length > 2) {
            // The frame is blanks, message and a NUL, filled up to a multiple of 8. A length of
            // 500 gets 3 blanks and a frame of 504; 503 gets 8 blanks and 512. There is always at
            // least one blank. transport_recv strips both ends again.
            const int pad = 8 - ((b->length + 1) % 8);
            const int frame = b->length + pad + 1;
            if (!gs_buffer || frame > GS_BUFFER_SIZE) {
                // Larger than any message the agent builds: not sent.
                klist_pop(&entry->send_queue);
                send_buf_destroy(b);
                return -1;
            }
            memset(gs_buffer, ' ', static_cast<size_t>(pad));
            memcpy(gs_buffer + pad, b->data, static_cast<size_t>(b->length));
            gs_buffer[pad + b->length] = '\0';
            fast_encrypt(reinterpret_cast<unsigned char *>(gs_buffer), frame,
                         reinterpret_cast<unsigned char *>(gs_buffer));
            // Points at the scrambled copy, since b->data stays plain here. gs_buffer is shared
            // with transport_recv, so its contents do not outlast the call.
            out = gs_buffer;
            out_len = frame;
        } else if (gi_rc4_crypt) {
            // Works in place without changing the length, so out and out_len remain valid.
            rc4_state s = rc4_for_key();
            rc4_crypt(&s, b->data, b->length);
        } else if (gi_et263_crypt) {
            et263_crypt(b->data, b->length);
        } else if (gi_vos_crypt || gi_avs_crypt || gi_n2c_crypt) {
            char *buf = reinterpret_cast<char *>(b->data);
            int r = gi_vos_crypt   ? vos_encrypt(&buf, b->length)
                    : gi_avs_crypt ? avs_encrypt(&buf, b->length)
                                   : n2c_encrypt(&buf, b->length);
            // The encoder receives the pointer's address and may put another buffer there. It is
            // stored back so that send_buf_destroy gets the current one, and `out` is read again
            // for the same reason.
            b->data = reinterpret_cast<uint8_t *>(buf);
            if (r > 0)
                b->length = r;
            out = b->data;
            out_len = b->length;
        }
        do {
            n = sendto(entry->fd, out, static_cast<size_t>(out_len), MSG_NOSIGNAL, b->addr,
                       b->addr ? static_cast<socklen_t>(b->addr_len) : 0);
        } while (n < 0 && errno == EINTR);
    }
    // Saved at once, because the pop and the destroy may overwrite errno.
    const int err = errno;
    klist_pop(&entry->send_queue);
    send_buf_destroy(b);
    if (n >= 0) {
        if (!gi_is_stun && p)
            phone_keepalive(p);
        return 0;
    }
    // A full socket buffer is not reported as a socket error, although this datagram has already
    // left the queue.
    if (err == EAGAIN || err == EWOULDBLOCK)
        return 0;
    klog("send error:%s", strerror(err));
    return -1;
}

// Takes one datagram through descrambling, the spam and STUN filters, parsing and the repeat
// filters, then hands it to a transaction. Ignored or filtered messages give 0. From the parse on,
// this function owns the event until a transaction accepts it, so every other exit must free it.
extern "C" int transport_recv(ksock *entry)
{
    if (!entry || !gs_buffer)
        return -1;
    app *a = static_cast<app *>(entry->context);
    phone *p = app_get_phone(a);
    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n;
    // One byte is held back for the terminating NUL.
    const size_t cap = GS_BUFFER_SIZE - 1;
    do {
        // The call overwrites from_len, so it is set again for every retry.
        from_len = sizeof from;
        if (p && p->relay && entry->fd == p->sip_sock) {
            n = relay_recvfrom(p->relay, gs_buffer, cap, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
            if (n < 0)
                errno = relay_get_last_error(p->relay);
        } else {
            n = recvfrom(entry->fd, gs_buffer, cap, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        }
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return ksock_recv_failed();
    if (n > static_cast<ssize_t>(cap))
        n = static_cast<ssize_t>(cap);
    int len = static_cast<int>(n);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    klog("recv %d bytes from:%s:%d", len, ip, ntohs(from.sin_port));
    gs_buffer[len] = '\0';

    char *text = gs_buffer;
    if (gi_et263_crypt) {
        et263_crypt(reinterpret_cast<unsigned char *>(text), len);
    } else if (gi_vos_crypt) {
        // vos_decrypt may move `text`, so the code below must read through `text` and not
        // gs_buffer. A result outside 1 to len leaves the length as it was.
        int r = vos_decrypt(&text, len);
        if (r > 0 && r <= len)
            len = r;
    } else if (gi_avs_crypt) {
        if (avs_decrypt(text, len) == 1)
            len -= 4;
    } else if (gi_n2c_crypt) {
        char *buf = text;
        int r = n2c_decrypt(&buf, len);
        if (r >= 0 && r <= len)
            len = r;
    } else if (gi_rc4_crypt) {
        rc4_state s = rc4_for_key();
        rc4_crypt(&s, reinterpret_cast<unsigned char *>(text), len);
    } else if (gi_fast_crypt && len > 7) {
        if (fast_decrypt(reinterpret_cast<unsigned char *>(text), len, reinterpret_cast<unsigned char *>(text)) != 0) {
            klog("fast_decrypt() error: len=%d", len);
            return -1;
        }
        // Undoes the framing of transport_send. A 504-byte frame with 3 leading blanks becomes 501
        // bytes, then 500 once the trailing NUL is dropped. The regions overlap, hence memmove.
        int lead = 0;
        while (lead < len && text[lead] == ' ')
            ++lead;
        memmove(text, text + lead, static_cast<size_t>(len - lead));
        len -= lead;
        if (len > 0 && text[len - 1] == '\0')
            --len;
    }
    // The avs branch takes off 4 bytes without checking, so a very short datagram could make len
    // negative and put the NUL before the buffer.
    if (len < 0)
        len = 0;
    text[len] = '\0';

    if (transport_spam_filter(text)) {
        klog("message filtered by spam filter!");
        return 0;
    }
    if (p)
        phone_keepalive(p);
    if (transport_stun_filter(a, text, len) == 0) {
        klog("recv stun msg filtered!");
        return 0;
    }
    if (!p || !p->osip)
        return 0;
    // A datagram with a NUL inside is cut there: the parser reads text.
    osip_event_t *ev = osip_parse(text);
    if (!ev || !ev->sip) {
        osip_event_free(ev);
        return 0;
    }
    // Must run while gs_buffer still holds this datagram. It gets the full len, so bytes behind a
    // NUL that the parser did not see are still found.
    transport_binary_body(ev->sip, text, len);
    transport_stamp_via(ev->sip, &from);
    char *printed = nullptr;
    if (osip_message_to_str(ev->sip, &printed) == 0 && printed) {
        klog_nl("Receive a Message:\n%s", loggable(printed).c_str());
        osip_free(printed);
    }
    if (transport_resend_filter(a, ev->sip)) {
        klog("resend message filtered!");
        osip_event_free(ev);
        return 0;
    }
    if (transport_rerecv_filter(a, ev->sip)) {
        klog("rerecv message filtered!");
        osip_event_free(ev);
        return 0;
    }
    // A 2xx that the INVITE's transaction would drop: one after a refusal
    // (a fork answered as another refused, or as the CANCEL took effect),
    // or another fork's after the first 2xx ended the transaction.
    if (ev->type == RCV_STATUS_2XX && ev->sip->cseq && ev->sip->cseq->method &&
        strcmp(ev->sip->cseq->method, "INVITE") == 0) {
        // Only looks the transaction up; the event is not queued, so it can still be freed or
        // passed on below.
        osip_transaction_t *tr = osip_find_transaction(p->osip, ev);
        // Calling or proceeding: the transaction's own answer.
        const bool stray = !tr || tr->state == ICT_COMPLETED || tr->state == ICT_TERMINATED;
        // Only a completed transaction is passed along; for a terminated one the phone gets null.
        // If the phone does not take the answer, it continues on the normal path.
        if (stray && phone_line_late_answer(p, tr && tr->state == ICT_COMPLETED ? tr : nullptr, ev->sip)) {
            osip_event_free(ev);
            return 0;
        }
    }
    // On 0 the transaction has taken the event, so it must not be freed here.
    if (osip_find_transaction_and_add_event(p->osip, ev) == 0)
        return 0;
    klog("no transaction found! type = %d", ev->type);
    // Only requests may open a transaction. An answer that matches none is dropped at the end.
    if (ev->type == RCV_REQINVITE || ev->type == RCV_REQACK || ev->type == RCV_REQUEST) {
        klog("new transaction!");
        osip_transaction_t *tr = osip_create_transaction(p->osip, ev);
        if (tr) {
            // Set before the event is queued, so that the app can be reached from the transaction
            // by the time the event is processed.
            osip_transaction_set_your_instance(tr, a);
            osip_transaction_add_event(tr, ev);
            return 0;
        }
    }
    // Reached by unmatched answers and by requests whose transaction could not be created; the
    // event still belongs to this function.
    osip_event_free(ev);
    return 0;
}
