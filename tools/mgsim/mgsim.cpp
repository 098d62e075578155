// Media gateway stand-in.
#include "mgsim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "gw_log.h"
#include "mgcli.h"
#include "mgproto.h"
#include "mgrec.h"

namespace mgsim {

namespace {

// The largest frame: a two-byte length followed by as many bytes as 16 bits can count, 65537 in
// all.
const size_t kMaxFrame = 2 + 65535;

// Reads the least significant byte first, whatever the host's byte order: 01 02 00 00 gives 1 +
// 512 = 513. The caller makes sure that four bytes are there.
uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

std::string ep(const sockaddr_in *s)
{
    if (!s)
        return "-";
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(s->sin_port));
}

// The name, then the numeric fields separated by slashes. snprintf cuts a very long name to fit
// the buffer.
std::string fmt_text(const media_fmt *f)
{
    if (!f)
        return "-";
    char b[160];
    snprintf(b, sizeof b, "%s/%u/%u/%u/%u/%u/%u/%u", f->name ? f->name : "", f->payload_type,
             f->bit_rate, f->clock_rate, f->bytes_per_frame, f->samples_per_frame,
             f->frames_per_packet, f->ms_per_frame);
    return b;
}

std::string chan_text(const channel_info &ci)
{
    return "id=" + std::to_string(ci.channel_id) + " kind=" + std::to_string(ci.kind) +
           " mode=" + std::to_string(ci.mode) + " fmt=" + fmt_text(ci.fmt) +
           " lrtp=" + ep(ci.local_rtp) + " lrtcp=" + ep(ci.local_rtcp) +
           " rrtp=" + ep(ci.remote_rtp) + " rrtcp=" + ep(ci.remote_rtcp);
}

// Printable form of a text from the wire.
std::string clean(const uint8_t *p, size_t n)
{
    // Each byte yields one character, and a newline becomes a question mark, so a peer cannot
    // break up the log's lines.
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (p[i] >= 0x20 && p[i] < 0x7f) ? (char)p[i] : '?';
    return s;
}

// Takes ip in network byte order but port in host order. The caller owns the result, which comes
// from calloc because such addresses are released with free(). Null when memory runs out.
sockaddr_in *new_ep(uint32_t ip, int port)
{
    auto *s = (sockaddr_in *)calloc(1, sizeof(sockaddr_in));
    if (!s)
        return nullptr;
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = ip;
    s->sin_port = htons((uint16_t)port);
    return s;
}

// Moves an address from a request into a stored channel. A null src means the request left it out,
// and the old one stays. Clearing src keeps the later channel_info_free() of the request from
// freeing the moved address.
void take(sockaddr_in *&dst, sockaddr_in *&src)
{
    if (!src)
        return;
    free(dst);
    dst = src;
    src = nullptr;
}

} // namespace

// State of one peer. in holds received bytes that do not yet make up a whole frame. The destructor
// frees the channels still open but not fd, which close_conn() or ~Sim() closes.
struct Sim::Conn {
    int fd = -1;
    int id = 0;
    std::vector<uint8_t> in;
    std::map<uint32_t, channel_info> channels;
    std::map<std::string, std::string> attrs;
    ~Conn()
    {
        for (auto &c : channels)
            channel_info_free(&c.second);
    }
};

Sim::Sim()
{
    formats_ = {"ulaw", "alaw", "g729a", "g7231", "gsm"};
}

Sim::~Sim()
{
    // The worker thread uses conns_ and the listening socket, so it has to be joined before either
    // is torn down.
    stop();
    for (auto &c : conns_)
        if (c->fd >= 0)
            close(c->fd);
    conns_.clear();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (!path_.empty())
        unlink(path_.c_str());
}

int Sim::listen_unix(const std::string &path)
{
    sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    // The path must leave room for the closing NUL, which the memset above supplies.
    if (path.empty() || path.size() >= sizeof sun.sun_path)
        return -1;
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // bind() fails on a path that exists, even when it is only the socket file of a program that
    // has ended.
    unlink(path.c_str());
    if (bind(fd, (sockaddr *)&sun, sizeof sun) != 0 || listen(fd, 32) != 0) {
        close(fd);
        return -1;
    }
    listen_fd_ = fd;
    path_ = path;
    return 0;
}

int Sim::listen_tcp(const std::string &ip, int port)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a restarted program bind the port while old connections to it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (sockaddr *)&sin, sizeof sin) != 0 || listen(fd, 32) != 0) {
        close(fd);
        return -1;
    }
    // With port 0 the kernel picks a free one, so the port returned is read back from the socket.
    socklen_t l = sizeof sin;
    getsockname(fd, (sockaddr *)&sin, &l);
    listen_fd_ = fd;
    return ntohs(sin.sin_port);
}

void Sim::set_name(const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    name_ = name;
}

void Sim::set_formats(const std::vector<std::string> &names)
{
    std::lock_guard<std::mutex> g(mu_);
    formats_ = names;
}

void Sim::set_log(FILE *out)
{
    std::lock_guard<std::mutex> g(mu_);
    log_ = out;
}

void Sim::fault(int opcode, Fault kind, const std::string &text, int size)
{
    std::lock_guard<std::mutex> g(mu_);
    // One fault per opcode; a later call replaces the earlier one. Refuse uses the text, Oversize
    // the size.
    faults_[opcode] = FaultSpec{kind, text, size};
}

void Sim::clear_faults()
{
    std::lock_guard<std::mutex> g(mu_);
    faults_.clear();
}

// The caller must hold mu_, as run_once() does for the whole of its handling. Taking it here as
// well would deadlock, since the mutex is not recursive.
void Sim::record(const std::string &line)
{
    records_.push_back(line);
    if (log_) {
        char stamp[GW_LOG_STAMP_LEN + 1];
        fprintf(log_, "%s %s\n", gw_log_stamp(stamp, sizeof stamp), line.c_str());
        fflush(log_);
    }
    cv_.notify_all();
}

std::vector<std::string> Sim::records()
{
    std::lock_guard<std::mutex> g(mu_);
    return records_;
}

void Sim::clear_records()
{
    std::lock_guard<std::mutex> g(mu_);
    records_.clear();
    records_.shrink_to_fit();
}

std::vector<std::string> Sim::records_with(const std::string &text)
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const std::string &r : records_)
        if (r.find(text) != std::string::npos)
            out.push_back(r);
    return out;
}

// Lines already recorded count too, so a test that waits for a new one calls clear_records()
// first. False when ms pass without a match.
bool Sim::wait_for(const std::string &text, int ms)
{
    std::unique_lock<std::mutex> g(mu_);
    auto found = [&] {
        for (auto &r : records_)
            if (r.find(text) != std::string::npos)
                return true;
        return false;
    };
    return cv_.wait_for(g, std::chrono::milliseconds(ms), found);
}

int Sim::connections()
{
    std::lock_guard<std::mutex> g(mu_);
    return (int)conns_.size();
}

int Sim::channels()
{
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto &c : conns_)
        n += (int)c->channels.size();
    return n;
}

std::map<std::string, std::string> Sim::attrs(int conn)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &c : conns_)
        if (c->id == conn)
            return c->attrs;
    return {};
}

// Closes the socket but leaves the Conn in conns_, because callers may be walking that list;
// run_once() erases it afterwards. A second call finds fd at -1 and records nothing.
void Sim::close_conn(Conn &c)
{
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
        record("conn " + std::to_string(c.id) + " closed");
    }
}

void Sim::accept_one()
{
    // Every waiting connection, so that their order is the order they came.
    for (int i = 0; i < 64; i++) {
        // The listening socket does not block, so an empty queue ends the loop with an error
        // return.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->id = next_conn_++;
        record("conn " + std::to_string(c->id) + " open");
        conns_.push_back(std::move(c));
    }
}

// Sends the payload behind a two-byte length, low byte first: 300 bytes are announced as 2C 01.
// False means the frame did not go out whole, and read_conn() then closes the connection.
bool Sim::reply(Conn &c, const std::vector<uint8_t> &payload, int opcode)
{
    std::vector<uint8_t> p = payload;
    auto f = faults_.find(opcode);
    // An Oversize fault pads the real answer with zeros: a size of 1000 turns a 10-byte payload
    // into 1000 bytes. The cap is the most that the length field can express.
    if (f != faults_.end() && f->second.kind == Fault::Oversize && f->second.size > (int)p.size())
        p.resize((size_t)std::min(f->second.size, 65535), 0);
    std::vector<uint8_t> frame;
    frame.reserve(2 + p.size());
    frame.push_back((uint8_t)p.size());
    frame.push_back((uint8_t)(p.size() >> 8));
    frame.insert(frame.end(), p.begin(), p.end());
    // Replies are small; a blocking wait for room keeps the frame whole.
    size_t off = 0;
    while (off < frame.size()) {
        ssize_t r = send(c.fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (r < 0 && (errno == EINTR))
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf = {c.fd, POLLOUT, 0};
            // A peer that makes no room for a second is given up. mu_ is held meanwhile, so the
            // accessors wait as well.
            if (poll(&pf, 1, 1000) <= 0)
                return false;
            continue;
        }
        if (r <= 0)
            return false;
        off += (size_t)r;
    }
    return true;
}

bool Sim::refuse(Conn &c, const std::string &text)
{
    // A zero byte, the text and a closing NUL: "busy" makes 6 bytes. The opcode -1 passed on
    // equals no request byte, so an Oversize fault set for the request does not pad the refusal.
    std::vector<uint8_t> p(1 + text.size() + 1, 0);
    p[0] = 0;
    memcpy(p.data() + 1, text.data(), text.size());
    return reply(c, p, -1);
}

// Handles one frame without its length prefix; p[0] is the opcode. False asks read_conn() to close
// the connection, while a refusal that was sent returns true and keeps it open.
bool Sim::handle(Conn &c, const uint8_t *p, int len)
{
    std::string who = "conn " + std::to_string(c.id) + " ";
    if (len < 1) {
        record(who + "empty");
        return refuse(c, "empty request");
    }
    int op = p[0];
    // Faults come before any decoding, so they apply to malformed requests as well. Oversize falls
    // through to the normal handling and takes effect in reply().
    auto fi = faults_.find(op);
    if (fi != faults_.end()) {
        switch (fi->second.kind) {
        case Fault::Refuse:
            record(who + "refused op=" + std::to_string(op));
            return refuse(c, fi->second.text);
        case Fault::Silent:
            record(who + "silent op=" + std::to_string(op));
            return true;
        case Fault::Hangup:
            record(who + "hangup op=" + std::to_string(op));
            return false;
        default:
            break;
        }
    }
    std::vector<uint8_t> out;
    switch (op) {
    case MG_OP_INFO: {
        record(who + "info");
        // dev.formats points into this array and the names point into formats_, so both must stay
        // unchanged until the encoding is done. mu_, held by run_once(), keeps set_formats() out.
        media_fmt fmts[MG_MAX_FORMATS];
        device_info dev;
        memset(&dev, 0, sizeof dev);
        dev.kind = "audio";
        dev.name = (char *)"audio";
        for (const auto &n : formats_) {
            if (dev.format_count == MG_MAX_FORMATS)
                break;
            media_fmt &f = fmts[dev.format_count];
            // A name without a row in mg_codec_table is still announced, with these values.
            f = media_fmt{(char *)n.c_str(), 0, 64000, 8000, 8, 8, 20, 1};
            for (auto &row : mg_codec_table)
                if (n == row.name) {
                    f = row;
                    f.name = (char *)n.c_str();
                }
            dev.formats[dev.format_count++] = &f;
        }
        media_gateway_info mgi;
        memset(&mgi, 0, sizeof mgi);
        mgi.name = (char *)name_.c_str();
        mgi.device_count = 1;
        mgi.devices[0] = &dev;
        // Room for the opcode, one gateway, one device and the full number of formats; the buffer
        // is cut to the encoded length below.
        out.assign(1 + MG_INFO_LEN + DEVICE_INFO_LEN + MG_MAX_FORMATS * MEDIA_FMT_LEN, 0);
        out[0] = MG_OP_INFO_OK;
        int n = encode_media_gateway_info(&mgi, out.data() + 1, (int)out.size() - 1);
        if (n < 0)
            return refuse(c, "info does not fit");
        out.resize((size_t)n + 1);
        return reply(c, out, op);
    }
    case MG_OP_OPEN_CHANNEL: {
        channel_info ci;
        if (decode_channel_info(p + 1, len - 1, &ci) < 0) {
            record(who + "open-channel bad");
            return refuse(c, "bad channel");
        }
        record(who + "open-channel " + chan_text(ci));
        // An id already in use or a full table is refused. The decoded channel was not stored, so
        // it is freed here.
        if (c.channels.count(ci.channel_id) || c.channels.size() >= MG_MAX_CHANNELS) {
            channel_info_free(&ci);
            return refuse(c, "channel not available");
        }
        // Without a local RTP address the channel gets the next port on loopback, and RTCP the one
        // after it. The ports are only announced; no socket is opened for them. After 60000 and
        // 60001 the counter reaches 60002 and wraps to 10000.
        if (!ci.local_rtp) {
            ci.local_rtp = new_ep(htonl(INADDR_LOOPBACK), next_port_);
            free(ci.local_rtcp);
            ci.local_rtcp = new_ep(htonl(INADDR_LOOPBACK), next_port_ + 1);
            next_port_ += 2;
            if (next_port_ > 60000)
                next_port_ = 10000;
        }
        // A shallow copy: the map now owns the addresses and the format. ci still points to them
        // for the encoding below and must not be freed.
        c.channels[ci.channel_id] = ci;
        out.assign(1 + CHANNEL_INFO_FMT_LEN, 0);
        out[0] = MG_OP_OPEN_CHANNEL_OK;
        int n = encode_channel_info(&ci, out.data() + 1, (int)out.size() - 1);
        if (n < 0)
            return refuse(c, "channel does not encode");
        out.resize((size_t)n + 1);
        return reply(c, out, op);
    }
    case MG_OP_SET_CHANNEL: {
        channel_info ci;
        // The id takes bytes 1 to 4 and the channel starts at byte 5. Testing len first keeps len
        // - 5 from going negative.
        if (len < 5 || decode_channel_info(p + 5, len - 5, &ci) < 0) {
            record(who + "set-channel bad");
            return refuse(c, "bad channel");
        }
        uint32_t id = get32(p + 1);
        record(who + "set-channel " + std::to_string(id) + " " + chan_text(ci));
        auto it = c.channels.find(id);
        if (it == c.channels.end()) {
            channel_info_free(&ci);
            return refuse(c, "no such channel");
        }
        channel_info &have = it->second;
        // Kind and mode are always overwritten, whereas addresses and format change only when the
        // request carries them.
        have.kind = ci.kind;
        have.mode = ci.mode;
        take(have.local_rtp, ci.local_rtp);
        take(have.local_rtcp, ci.local_rtcp);
        take(have.remote_rtp, ci.remote_rtp);
        take(have.remote_rtcp, ci.remote_rtcp);
        // The telephone-event update names no codec of the channel.
        if (ci.fmt && ci.fmt->name && strcmp(ci.fmt->name, "rfc2833") != 0) {
            if (have.fmt) {
                media_fmt_free(have.fmt);
                free(have.fmt);
            }
            have.fmt = ci.fmt;
            // The format now belongs to the stored channel; without this the channel_info_free()
            // below would release it.
            ci.fmt = nullptr;
        }
        channel_info_free(&ci);
        // The answer repeats the id and then gives the whole merged channel, not just what was
        // changed.
        out.assign(5 + CHANNEL_INFO_FMT_LEN, 0);
        out[0] = MG_OP_SET_CHANNEL_OK;
        put32(out.data() + 1, id);
        int n = encode_channel_info(&have, out.data() + 5, (int)out.size() - 5);
        if (n < 0)
            return refuse(c, "channel does not encode");
        out.resize((size_t)n + 5);
        return reply(c, out, op);
    }
    case MG_OP_ENABLE_CHANNEL: {
        if (len < 6) {
            record(who + "enable bad");
            return refuse(c, "bad request");
        }
        uint32_t id = get32(p + 1);
        // The mode is logged but not stored; the channel's own mode changes only through a
        // set-channel request.
        record(who + "enable id=" + std::to_string(id) + " mode=" + std::to_string(p[5]));
        if (!c.channels.count(id))
            return refuse(c, "no such channel");
        return reply(c, {MG_OP_ENABLE_CHANNEL_OK}, op);
    }
    case MG_OP_CLOSE_CHANNEL: {
        if (len < 5) {
            record(who + "close-channel bad");
            return refuse(c, "bad request");
        }
        uint32_t id = get32(p + 1);
        record(who + "close-channel id=" + std::to_string(id));
        auto it = c.channels.find(id);
        if (it == c.channels.end())
            return refuse(c, "no such channel");
        // Erasing the map entry does not free what its pointers own, and ~Conn() sees only the
        // channels still in the map.
        channel_info_free(&it->second);
        c.channels.erase(it);
        return reply(c, {MG_OP_CLOSE_CHANNEL_OK}, op);
    }
    case MG_OP_EVENT: {
        // Type at byte 1, id at 2 to 5, data length at 6 and 7, data from 8. Two bytes of data
        // thus need a frame of at least 10. The length is read only once 8 bytes are known to be
        // there.
        if (len < 8 || 8 + (p[6] | (p[7] << 8)) > len) {
            record(who + "event bad");
            return refuse(c, "bad event");
        }
        int dlen = p[6] | (p[7] << 8);
        std::string line = who + "event type=" + std::to_string(p[1]) +
                           " id=" + std::to_string(get32(p + 2)) + " len=" + std::to_string(dlen);
        if (p[1] == MG_EVENT_DTMF && dlen >= 2)
            line += " pt=" + std::to_string(p[8]) + " digit=" + clean(p + 9, 1);
        record(line);
        return reply(c, {MG_OP_EVENT_OK}, op);
    }
    case MG_OP_SESSION_ATTR: {
        // Name length, name, value length, value. For crypt=aes the name length 5 is at byte 1,
        // the value length 3 at byte 7, and the frame needs 3 + 5 + 3 = 11 bytes. A length that
        // lies outside the frame becomes -1.
        int nl = len >= 2 ? p[1] : -1;
        int vl = (nl >= 0 && 2 + nl < len) ? p[2 + nl] : -1;
        if (nl < 0 || vl < 0 || 3 + nl + vl > len) {
            record(who + "attr bad");
            return refuse(c, "bad attribute");
        }
        std::string name((const char *)p + 2, (size_t)nl);
        std::string value((const char *)p + 3 + nl, (size_t)vl);
        c.attrs[name] = value;
        // Only the method name is shown; other values may be keys.
        record(who + "attr " + clean(p + 2, (size_t)nl) + "=" +
               (name == "crypt" ? clean(p + 3 + nl, (size_t)vl) : "<" + std::to_string(vl) + ">"));
        return reply(c, {MG_OP_SESSION_ATTR_OK}, op);
    }
    default:
        record(who + "unknown op=" + std::to_string(op));
        return refuse(c, "unknown request");
    }
}

// Takes one chunk and handles every frame that is complete by then. Whatever stays in the socket
// makes the next poll() report it again.
void Sim::read_conn(Conn &c)
{
    uint8_t buf[4096];
    ssize_t r = recv(c.fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (r <= 0) {
        close_conn(c);
        return;
    }
    c.in.insert(c.in.end(), buf, buf + r);
    // handle() may lead to a close, after which the frames still buffered are not run. A length of
    // zero is a complete frame and is answered as an empty request.
    while (c.fd >= 0 && c.in.size() >= 2) {
        size_t l = c.in[0] | (c.in[1] << 8);
        if (c.in.size() < 2 + l)
            break;
        std::vector<uint8_t> frame(c.in.begin() + 2, c.in.begin() + 2 + (long)l);
        c.in.erase(c.in.begin(), c.in.begin() + 2 + (long)l);
        if (!handle(c, frame.data(), (int)frame.size()))
            close_conn(c);
    }
    if (c.in.size() > kMaxFrame)
        close_conn(c);
}

// One pass of poll and handling. Returns poll()'s result, or 0 when the pass served a drop request
// instead.
int Sim::run_once(int timeout_ms)
{
    std::vector<pollfd> fds;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (listen_fd_ >= 0)
            fds.push_back({listen_fd_, POLLIN, 0});
        for (auto &c : conns_)
            fds.push_back({c->fd, POLLIN, 0});
    }
    // Polling goes on without the lock, so that other threads can read records or set faults
    // during the timeout.
    int r = poll(fds.data(), fds.size(), timeout_ms);
    std::lock_guard<std::mutex> g(mu_);
    // One pass serves all requests counted so far. It returns at once because the polled
    // descriptors have just been closed.
    int want = drop_req_.load();
    if (want != drop_done_) {
        for (auto &c : conns_)
            close_conn(*c);
        conns_.clear();
        drop_done_ = want;
        cv_.notify_all();
        return 0;
    }
    if (r <= 0)
        return r;
    for (auto &pf : fds) {
        if (!pf.revents)
            continue;
        // The listening socket is first in fds, so new connections are accepted before this pass
        // closes any descriptor. A reused descriptor number therefore cannot match an old entry
        // further down.
        if (pf.fd == listen_fd_) {
            accept_one();
            continue;
        }
        for (auto &c : conns_)
            if (c->fd == pf.fd)
                read_conn(*c);
    }
    // Closed connections are removed only here, after the loops over conns_; erasing one also
    // frees its channels.
    for (auto it = conns_.begin(); it != conns_.end();)
        it = (*it)->fd < 0 ? conns_.erase(it) : it + 1;
    return r;
}

void Sim::loop()
{
    // The short timeout bounds how long stop() and drop_all() wait for an idle worker.
    while (running_)
        run_once(20);
}

void Sim::start()
{
    if (running_)
        return;
    // Set before the thread starts, or loop() could find it false and end at once.
    running_ = true;
    thread_ = std::thread([this] { loop(); });
}

void Sim::stop()
{
    if (!running_)
        return;
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

// Closes every connection and returns once that is done, or after 5 seconds. Without the worker
// thread it runs the pass itself.
void Sim::drop_all()
{
    int want = ++drop_req_;
    if (!running_) {
        run_once(0);
        return;
    }
    std::unique_lock<std::mutex> g(mu_);
    // Compared with >= because one pass may serve several callers: if 4 and 5 were both asked for,
    // drop_done_ goes straight to 5 and releases both.
    cv_.wait_for(g, std::chrono::seconds(5), [&] { return drop_done_ >= want; });
}

} // namespace mgsim
