/*
 * Plays the far end of the line's calls: it composes requests and answers as raw SIP text, sends
 * them from the peer's socket and searches what comes back. Messages read from that socket go into
 * backlog_, which next_starting and none_starting share, so one search does not lose what a later
 * one needs. said and mg_since each remember how far they have read a growing record and return
 * only what is new. A test calls begin first and then makes its calls with up or incoming; both
 * drain the line's words, so the next said shows what the test's own step caused.
 */
#include "line_calls_fixture.h"

#include <string.h>

#include <algorithm>

namespace {

// An answer has to carry all Via headers of its request in their order, because the phone finds
// its transaction by the branch in the topmost one. Both the full and the short header name are
// taken.
std::string via_lines(const std::string &request)
{
    std::string out;
    size_t pos = 0;
    while (pos < request.size()) {
        size_t end = request.find("\r\n", pos);
        // end == pos is the empty line that closes the headers, so the body is never searched.
        if (end == std::string::npos || end == pos)
            break;
        std::string line = request.substr(pos, end - pos);
        if (line.rfind("Via:", 0) == 0 || line.rfind("v:", 0) == 0)
            out += line + "\r\n";
        pos = end + 2;
    }
    return out;
}

// No direction line and a real address: a live offer, which in a re-INVITE also takes a call off
// hold.
const char *kOffer = "v=0\r\n"
                     "o=peer 1 1 IN IP4 127.0.0.1\r\n"
                     "s=-\r\n"
                     "c=IN IP4 127.0.0.1\r\n"
                     "t=0 0\r\n"
                     "m=audio 40000 RTP/AVP 0 101\r\n"
                     "a=rtpmap:0 PCMU/8000\r\n"
                     "a=rtpmap:101 telephone-event/8000\r\n";

} // namespace

bool contains(const std::vector<std::string> &v, const std::string &w)
{
    return std::find(v.begin(), v.end(), w) != v.end();
}

std::vector<std::string> from(const std::vector<std::string> &v, const std::string &w)
{
    // If w does not occur, it is the end and the result is empty, so a comparison with the
    // expected words fails instead of reading past the list.
    auto it = std::find(v.begin(), v.end(), w);
    return std::vector<std::string>(it, v.end());
}

void LineCalls::SetUp() { CallFixture::SetUp(); }

void LineCalls::begin(uint32_t state, const state_proc_handle *set)
{
    start();
    // The recorder of the fixture gives way to the real tables; it puts
    // back what it found when the test ends.
    line_state_handle = set;
    // Written straight into the field: no handler runs, so a test that needs the timers of a state
    // arms them itself.
    line_->state = state;
    alias_->call_waiting = 1;
    // Words and gateway records of the start are skipped here, so a test sees only its own.
    said();
    mg_since("");
}

void LineCalls::ui(const std::string &word)
{
    std::string text = word + "\n";
    // The handler gets a buffer of its own with a closing zero, which it may write to.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    ui_trans_process(line_, buf.data());
}

std::vector<std::string> LineCalls::said()
{
    const std::vector<std::string> all = ui_words();
    // min covers a list that was cleared in the meantime: with 5 words seen and only 2 in the
    // list, the copy begins at 2 and is empty.
    std::vector<std::string> out(all.begin() + static_cast<long>(std::min(said_seen_, all.size())), all.end());
    said_seen_ = all.size();
    return out;
}

call *LineCalls::incoming(const std::string &call_id, const std::string &display)
{
    const std::string p = std::to_string(peer_.port());
    const std::string s = std::to_string(phone_.sip_port);
    // Branch and tag are made from the Call-ID: w1 gives branch z9hG4bKw1 and tag fw1. A test's
    // CANCEL can name the same transaction that way, and each call needs an id of its own.
    const std::string msg = "INVITE sip:1001@127.0.0.1:" + s +
                            " SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1:" +
                            p + ";branch=z9hG4bK" + call_id +
                            "\r\n"
                            "From: \"" +
                            display + "\" <sip:2002@127.0.0.1:" + p + ">;tag=f" + call_id +
                            "\r\n"
                            "To: <sip:1001@127.0.0.1:" +
                            s +
                            ">\r\n"
                            "Call-ID: " +
                            call_id +
                            "\r\n"
                            "CSeq: 1 INVITE\r\n"
                            "Contact: <sip:2002@127.0.0.1:" +
                            p +
                            ">\r\n"
                            "Max-Forwards: 70\r\n"
                            "Content-Type: application/sdp\r\n"
                            "Content-Length: " +
                            std::to_string(strlen(kOffer)) + "\r\n\r\n" + kOffer;
    // Both are noted before sending, since the INVITE may become the current call or join the
    // pending ones.
    const int pending = line_->pending_calls.count;
    call *before = line_->current_call;
    peer_send(msg);
    run_until([&] { return line_->current_call != before || line_->pending_calls.count != pending; });
    // The provisional answers are of no interest here.
    next_starting("SIP/2.0 180", 500);
    said();
    if (line_->current_call != before)
        return line_->current_call;
    // A new pending call is looked for at the end of the list. If neither value changed, the line
    // took no call and the result is null.
    return line_->pending_calls.count != pending ? static_cast<call *>(klist_last(&line_->pending_calls)) : nullptr;
}

void LineCalls::in_dialog(call *c, const std::string &method, int cseq, const std::string &extra_headers,
                          const std::string &content_type, const std::string &body)
{
    // A failed ASSERT leaves only this function: nothing is sent, and the test itself goes on.
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->dialog, nullptr);
    const std::string p = std::to_string(peer_.port());
    const std::string s = std::to_string(phone_.sip_port);
    // The dialog is seen from the phone, so the tags change places: its remote tag goes into From
    // and its local tag into To.
    const osip_dialog_t *d = c->dialog;
    // The branch is made of method and number, such as z9hG4bKNOTIFY20. A second NOTIFY in the
    // same dialog needs another cseq, or it looks like a repeat of the first.
    std::string msg = method + " sip:1001@127.0.0.1:" + s +
                      " SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:" +
                      p + ";branch=z9hG4bK" + method + std::to_string(cseq) +
                      "\r\n"
                      "From: <sip:2002@127.0.0.1:" +
                      p + ">;tag=" + (d->remote_tag ? d->remote_tag : "") +
                      "\r\n"
                      "To: <sip:1001@127.0.0.1:" +
                      s + ">;tag=" + (d->local_tag ? d->local_tag : "") +
                      "\r\n"
                      "Call-ID: " +
                      (d->call_id ? d->call_id : "") +
                      "\r\n"
                      "CSeq: " +
                      std::to_string(cseq) + " " + method +
                      "\r\n"
                      "Contact: <sip:2002@127.0.0.1:" +
                      p +
                      ">\r\n"
                      "Max-Forwards: 70\r\n" +
                      extra_headers;
    if (!content_type.empty())
        msg += "Content-Type: " + content_type + "\r\n";
    msg += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    peer_send(msg);
}

void LineCalls::respond(const std::string &request, int status, const std::string &body,
                        const std::string &extra_headers, const std::string &to_tag)
{
    const std::string p = std::to_string(peer_.port());
    std::string to = header_line(request, "To");
    // The tag depends only on the request unless to_tag is given, so repeated answers stay in one
    // dialog: Call-ID 12345678ab gives peer12345678. Another to_tag plays another fork.
    if (to.find(";tag=") == std::string::npos)
        to += ";tag=" + (to_tag.empty() ? "peer" + header_line(request, "Call-ID").substr(0, 8) : to_tag);
    std::string msg = "SIP/2.0 " + std::to_string(status) + " Answer\r\n" + via_lines(request) +
                      "From: " + header_line(request, "From") + "\r\nTo: " + to +
                      "\r\nCall-ID: " + header_line(request, "Call-ID") + "\r\nCSeq: " + header_line(request, "CSeq") +
                      "\r\nContact: <sip:3000@127.0.0.1:" + p + ">\r\n" + extra_headers;
    // The body "sdp" is short for the peer's offer; other text is sent as it stands, also typed as
    // SDP.
    const std::string sdp = body == "sdp" ? kOffer : body;
    if (!sdp.empty())
        msg += "Content-Type: application/sdp\r\n";
    msg += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    peer_send(msg);
}

std::string LineCalls::next_starting(const std::string &prefix, int real_ms)
{
    // Takes the oldest match out of the backlog and leaves the others in their order.
    auto take = [&]() -> std::string {
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it)
            if (it->rfind(prefix, 0) == 0) {
                std::string m = *it;
                backlog_.erase(it);
                return m;
            }
        return "";
    };
    // The backlog comes first: the message may have been read during an earlier search.
    std::string got = take();
    if (!got.empty())
        return got;
    run_until(
        [&] {
            // Empties the socket before searching, so messages behind the wanted one are kept too.
            for (std::string m = peer_.recv(0); !m.empty(); m = peer_.recv(0))
                backlog_.push_back(m);
            got = take();
            return !got.empty();
        },
        real_ms);
    return got;
}

bool LineCalls::none_starting(const std::string &prefix, int64_t ms)
{
    // Goes in steps of 10 ms so that timers fire in their order; 1990 ms are 199 steps. The whole
    // time passes even if a match comes early.
    for (int64_t t = 0; t < ms; t += 10) {
        advance(10, 10);
        for (std::string m = peer_.recv(0); !m.empty(); m = peer_.recv(0))
            backlog_.push_back(m);
    }
    // Older messages in the backlog count too, and none is removed: a test has to take an expected
    // match with next_starting first.
    for (const std::string &m : backlog_)
        if (m.rfind(prefix, 0) == 0)
            return false;
    return true;
}

bool LineCalls::armed(ktimer_cb callback, void *arg)
{
    void *want = arg ? arg : line_;
    for (klist_item *i = app_.timers.items.head; i; i = i->next) {
        const ktimer_item *t = static_cast<const ktimer_item *>(i->item);
        // Both must match, because several sessions can have a timer with the same callback.
        // Without arg the line itself is meant.
        if (t->callback == callback && t->arg == want)
            return true;
    }
    return false;
}

std::vector<std::string> LineCalls::mg_since(const std::string &what)
{
    const std::vector<std::string> all = sim_.records();
    std::vector<std::string> out;
    for (size_t i = mg_seen_; i < all.size(); ++i)
        if (all[i].find(what) != std::string::npos)
            out.push_back(all[i]);
    // The mark passes the records that did not match as well, so a second search for another text
    // no longer finds them.
    mg_seen_ = all.size();
    return out;
}

call *LineCalls::up(const std::string &call_id)
{
    call *c = connected_call(call_id);
    // Only the words are drained. The gateway records of the new call stay for mg_since, and a
    // test that does not want them calls mg_since("") itself.
    said();
    return c;
}

std::string LineCalls::offer() { return kOffer; }
