/*
 * Drives a line through call flows: a test feeds in UI words or the peer's SIP messages, runs
 * passes, then checks the state, the new words or the phone's next message. begin() has to precede
 * the flow, as it starts the fixture and installs the state table. The waiting helpers read the UI
 * socket around their passes, and mark_ separates words already handed out from new ones. Global
 * settings are saved in SetUp and put back in TearDown.
 */
#include "flow_fixture.h"

#include <algorithm>

#include "gw_clock.h"

void LineFlow::SetUp()
{
    CallFixture::SetUp();
    // Saved by position: TearDown lists the same settings in the same order, so a new one goes
    // into both lists and must fit saved_.
    int *settings[] = {&gi_caller_drop_call_exp, &gi_auto_idle, &unanswer_exp,    &unanswer_fw_exp,       &gi_dispatch,
                       &gi_virtual_rb_tone,      &gi_omode,     &gi_dial_on_hold, &gi_pound_key_as_digit, &gi_old_ui};
    for (size_t i = 0; i < sizeof settings / sizeof settings[0]; ++i)
        saved_[i] = *settings[i];
    saved_handle_ = line_state_handle;
}

void LineFlow::TearDown()
{
    // The base is torn down first, still under the test's settings and state table.
    CallFixture::TearDown();
    int *settings[] = {&gi_caller_drop_call_exp, &gi_auto_idle, &unanswer_exp,    &unanswer_fw_exp,       &gi_dispatch,
                       &gi_virtual_rb_tone,      &gi_omode,     &gi_dial_on_hold, &gi_pound_key_as_digit, &gi_old_ui};
    for (size_t i = 0; i < sizeof settings / sizeof settings[0]; ++i)
        *settings[i] = saved_[i];
    line_state_handle = saved_handle_;
}

void LineFlow::begin(const state_proc_handle *set, int mode)
{
    // The mode is set before start() so that it already applies there; table and state come after
    // it, to override what it left. The closing fresh() drops the startup words.
    gi_omode = mode;
    start();
    line_state_handle = set;
    line_->state = LS_IDLE;
    fresh();
}

void LineFlow::ui(const std::string &word)
{
    // The parser gets a writable copy: "hd" goes in as h, d, line feed, NUL.
    std::vector<char> text(word.begin(), word.end());
    text.push_back('\n');
    text.push_back('\0');
    ui_trans_process(line_, text.data());
}

void LineFlow::step()
{
    pass();
    step_read();
}

void LineFlow::step_read()
{
    // The greeting went before begin(); "RSIP" is a word later on.
    read_ui_words(true);
}

bool LineFlow::run_until(const std::function<bool()> &pred, int real_ms)
{
    // One word at most leaves per pass: reading before each keeps up.
    return CallFixture::run_until(
        [&] {
            step_read();
            return pred();
        },
        real_ms);
}

void LineFlow::advance(int64_t ms, int64_t step_ms)
{
    // Whole steps only, so 25 ms in steps of 10 advances 30. step_ms must be above zero or the
    // loop never ends.
    for (int64_t t = 0; t < ms; t += step_ms) {
        gw_clock_advance(step_ms);
        step();
    }
}

std::vector<std::string> LineFlow::fresh()
{
    // With at most one word leaving per pass, a dozen passes let a backlog drain before the cut.
    for (int i = 0; i < 12; ++i)
        step();
    std::vector<std::string> out(ui_seen_.begin() + static_cast<long>(mark_), ui_seen_.end());
    mark_ = ui_seen_.size();
    return out;
}

std::string LineFlow::sip_from_phone(const std::string &prefix, int real_ms)
{
    std::string got;
    run_until(
        [&] {
            // Skipped messages are consumed, so wait for them in the order they are sent. After a
            // timeout got may hold a non-matching one, hence the second prefix check.
            got = peer_.recv(0);
            return !got.empty() && got.rfind(prefix, 0) == 0;
        },
        real_ms);
    return got.rfind(prefix, 0) == 0 ? got : "";
}

std::string LineFlow::reply(const std::string &request, int status, const std::string &reason, const std::string &body)
{
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    // Starts after the request line. The request needs its blank line, which ends the loop.
    size_t pos = request.find("\r\n") + 2;
    while (pos < request.size()) {
        size_t end = request.find("\r\n", pos);
        std::string line = request.substr(pos, end - pos);
        if (line.empty())
            break;
        std::string name = line.substr(0, line.find(':'));
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        // These headers are echoed unchanged and in order, as the phone matches the response by
        // them. A To that already has a tag keeps it; otherwise it gains ";tag=far1".
        if (name == "via" || name == "from" || name == "call-id" || name == "cseq")
            out += line + "\r\n";
        else if (name == "to")
            out += line + (line.find(";tag=") == std::string::npos ? ";tag=far1" : "") + "\r\n";
        pos = end + 2;
    }
    out += "Contact: <sip:2000@127.0.0.1:" + std::to_string(peer_.port()) + ">\r\n";
    if (!body.empty())
        out += "Content-Type: application/sdp\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

std::string LineFlow::sdp_offer()
{
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

std::string LineFlow::dial(const std::string &number)
{
    // Off hook comes first, then the whole number as a single word.
    ui("hd");
    ui(number);
    return sip_from_phone("INVITE ");
}

bool LineFlow::call_in(const std::string &id, uint32_t ringing_state, const std::string &user)
{
    const std::string port = std::to_string(peer_.port());
    const std::string sdp = sdp_offer();
    peer_send("INVITE sip:" + user + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" +
              id + "\r\nFrom: \"Peer\" <sip:2002@127.0.0.1>;tag=peer" + id + "\r\nTo: <sip:" + user +
              "@127.0.0.1>\r\nCall-ID: " + id + "@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:2002@127.0.0.1:" + port +
              ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    return run_to_state(ringing_state);
}

void LineFlow::peer_request(const std::string &method, const std::string &call_id, const std::string &from_tag,
                            const std::string &to_tag, int cseq)
{
    const std::string port = std::to_string(peer_.port());
    // The branch is built from method and cseq, as in z9hG4bKBYE2, so repeating both looks like a
    // retransmission. call_id is the full value, host part included.
    peer_send(method + " sip:1001@" + std::string(phone_.client_addr) +
              " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" + method + std::to_string(cseq) +
              "\r\nFrom: <sip:2000@127.0.0.1>;tag=" + from_tag + "\r\nTo: <sip:1001@127.0.0.1>;tag=" + to_tag +
              "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
              "\r\nContent-Length: 0\r\n\r\n");
}

int LineFlow::open_sessions() const
{
    int n = 0;
    // Empty slots in the table are null and don't count.
    for (mg_session *s : line_->mgcli->sessions)
        n += s != nullptr;
    return n;
}

bool contains(const std::vector<std::string> &words, const std::string &w)
{
    return std::find(words.begin(), words.end(), w) != words.end();
}

bool in_order(const std::vector<std::string> &words, const std::vector<std::string> &want)
{
    auto at = words.begin();
    for (const std::string &w : want) {
        at = std::find(at, words.end(), w);
        if (at == words.end())
            return false;
        // Moves past the match, so a word wanted twice must occur twice; other words may lie
        // between.
        ++at;
    }
    return true;
}
