/*
 * Plays the device end of the DSP and GPIO sockets from a single poll loop. After start, run_once
 * is called repeatedly; it hands each ready message to handle_request or handle_data, depending on
 * the kind byte its connection sent first. Control text goes through command_locked, which sends
 * records to data connections with deliver or sets GPIO values that later requests read. The mutex
 * guards the records, GPIO values and detector counters, because command and records may be called
 * from another thread while run_once is running.
 */
#include "devsim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <sstream>

#include "audio.h"
#include "gw_log.h"
#include "gpio.h"
#include "utils.h"

namespace {

// Returns a non-blocking listening socket, or -1. Sockets accepted from it do not inherit the
// non-blocking flag on Linux, which is why the accept4 calls ask for it again.
int listen_at(const std::string &path, int type)
{
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    // The test uses >= to leave room for the terminating zero that strcpy writes.
    if (path.size() >= sizeof(sa.sun_path)) {
        fprintf(stderr, "devsim: path too long: %s\n", path.c_str());
        return -1;
    }
    strcpy(sa.sun_path, path.c_str());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sockaddr_un)) < 0 || chmod(path.c_str(), 0600) < 0 ||
        listen(fd, 16) < 0) {
        fprintf(stderr, "devsim: %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Appends to out and stops at the first bad pair, so after a failure out may hold the bytes before
// it: "12zz" leaves 0x12 and returns false. Empty text succeeds and adds nothing.
bool unhex(const std::string &text, std::vector<unsigned char> &out)
{
    if (text.size() % 2)
        return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int h = val(text[i]), l = val(text[i + 1]);
        if (h < 0 || l < 0)
            return false;
        out.push_back((unsigned char)(h << 4 | l));
    }
    return true;
}

// Copies four bytes in the host's byte order; memcpy avoids an unaligned read. The caller checks
// that four bytes are there.
int32_t word(const unsigned char *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Cuts the result at 511 characters. Hex dumps can be longer, so callers append them to the
// returned string instead of passing them through the format.
std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

// G.711 A-law compression of a 16-bit sample.
unsigned char linear2alaw(int pcm)
{
    int mask;
    if (pcm >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // Maps -1 to 0 and -32768 to 32767, so a negative sample has a magnitude that fits the
        // same segments as a positive one.
        pcm = -pcm - 1;
    }
    pcm >>= 3; // 13-bit magnitude
    static const int seg_end[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    // The segment is the first whose end is not below the magnitude. Sample 1000 gives magnitude
    // 125, segment 2 and low bits 15, so 0x2F, which the mask turns into 0xFA.
    int seg = 0;
    while (seg < 8 && pcm > seg_end[seg])
        seg++;
    if (seg >= 8)
        return (unsigned char)(0x7F ^ mask);
    int aval = seg << 4;
    aval |= seg < 2 ? (pcm >> 1) & 0x0F : (pcm >> seg) & 0x0F;
    return (unsigned char)(aval ^ mask);
}

// The key's place in the string gives both tones: '5' is at index 5, so row 5 / 4 = 1 is 770 Hz
// and column 5 % 4 = 1 is 1336 Hz. A zero key is refused separately because strchr would match the
// string's terminator.
bool dtmf_pair(char key, double &row, double &col)
{
    static const char keys[] = "123A456B789C*0#D";
    static const double rows[] = {697, 770, 852, 941};
    static const double cols[] = {1209, 1336, 1477, 1633};
    const char *p = strchr(keys, key);
    if (!key || !p)
        return false;
    long i = p - keys;
    row = rows[i / 4];
    col = cols[i % 4];
    return true;
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

} // namespace

DevSim::DevSim(std::string root, int lines) : root_(std::move(root)), lines_(lines) {}

// Also works after start has failed halfway: a device enters devices_ only once its socket
// listens, and the control socket and log are checked before use. The log file stays on disk.
DevSim::~DevSim()
{
    for (auto &d : devices_) {
        for (auto &c : d->conns)
            close(c.fd);
        if (d->listen_fd >= 0) {
            close(d->listen_fd);
            unlink(d->path.c_str());
        }
    }
    for (auto &c : ctl_conns_)
        close(c.fd);
    if (ctl_fd_ >= 0) {
        close(ctl_fd_);
        unlink((root_ + "/devsim.ctl").c_str());
    }
    if (log_)
        fclose(log_);
}

int DevSim::start()
{
    // The result is ignored because the folder may already exist; if it can't be made, the first
    // bind below fails. The root folder itself must exist.
    mkdir((root_ + "/dev").c_str(), 0755);
    std::vector<std::string> names;
    for (int i = 0; i < lines_; i++) {
        names.push_back(fmt("vpdspctl%d", i));
        names.push_back(fmt("vpdsp%d", i));
    }
    // The samples, tone and silence commands send to vpdsp1, so it must exist even with a single
    // line.
    if (lines_ < 2)
        names.push_back("vpdsp1");
    names.push_back("gpio");
    for (auto &n : names) {
        auto d = std::make_unique<Device>();
        d->name = n;
        d->path = root_ + "/dev/" + n;
        d->listen_fd = listen_at(d->path, SOCK_SEQPACKET);
        if (d->listen_fd < 0)
            return -1;
        devices_.push_back(std::move(d));
    }
    ctl_fd_ = listen_at(root_ + "/devsim.ctl", SOCK_STREAM);
    if (ctl_fd_ < 0)
        return -1;
    log_ = fopen((root_ + "/devsim.log").c_str(), "a");
    if (!log_) {
        perror("devsim: devsim.log");
        return -1;
    }
    return 0;
}

// Callers hold mutex_, since records() may be copying the list from another thread. The flush lets
// a reader of the log see each line at once.
void DevSim::record(const std::string &line)
{
    records_.push_back(line);
    if (log_) {
        char stamp[GW_LOG_STAMP_LEN + 1];
        fprintf(log_, "%s %s\n", gw_log_stamp(stamp, sizeof stamp), line.c_str());
        fflush(log_);
    }
}

DevSim::Device *DevSim::find(const std::string &name)
{
    for (auto &d : devices_) {
        if (d->name == name)
            return d.get();
    }
    return nullptr;
}

// Returns -1 for an unknown device, otherwise the number of data connections that took the whole
// record, which may be 0. A connection whose buffer is full misses the record rather than stalling
// the loop.
int DevSim::deliver(const std::string &name, const void *data, size_t n)
{
    Device *d = find(name);
    if (!d)
        return -1;
    int count = 0;
    for (auto &c : d->conns) {
        if (c.kind == ATA_DEV_HELLO_DATA && send(c.fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)n)
            count++;
    }
    return count;
}

void DevSim::handle_data(Device &dev, const unsigned char *buf, size_t n)
{
    // "vpdspctl" also begins with "vpdsp", so control devices have to be excluded by name. Shorter
    // packets lack the six header bytes and are logged as plain writes.
    if (starts_with(dev.name, "vpdsp") && !starts_with(dev.name, "vpdspctl") && n >= 6) {
        // A prompt packet: kind, length, sequence, timestamp, then the data.
        unsigned kind = buf[0] | (buf[1] << 8);
        unsigned len = buf[2];
        unsigned ts = buf[4] | (buf[5] << 8);
        // At most 80 data bytes are logged, while size keeps the real packet length: a 166-byte
        // packet shows size=166 and 80 bytes of hex.
        size_t data = n > 86 ? 80 : n - 6;
        record(fmt("%s packet kind=%u len=%u seq=%u ts=%u size=%zu data=", dev.name.c_str(), kind, len, buf[3], ts,
                   n) +
               hex(buf + 6, data));
        return;
    }
    record(fmt("%s write %zu ", dev.name.c_str(), n) + hex(buf, n));
}

// Sends one answer on every path, including for malformed and unknown requests, which get result
// -1 and EINVAL. The answer starts as an echo of the request's arguments, so a case changes only
// what differs.
void DevSim::handle_request(Device &dev, int fd, const unsigned char *buf, size_t n)
{
    ata_dev_answer ans;
    memset(&ans, 0, sizeof(ans));
    if (n != sizeof(ata_dev_request)) {
        record(dev.name + " bad request");
        ans.result = -1;
        ans.err = EINVAL;
        send(fd, &ans, sizeof(ans), MSG_NOSIGNAL);
        return;
    }
    ata_dev_request req;
    memcpy(&req, buf, sizeof(req));
    // The length comes from the peer and sizes the copy below, so it is limited to what the
    // argument array holds.
    if (req.len > ATA_DEV_MAX_ARG)
        req.len = ATA_DEV_MAX_ARG;
    ans.len = req.len;
    memcpy(ans.arg, req.arg, req.len);
    const char *name = dev.name.c_str();
    bool word_arg = req.len >= 4;
    int32_t a0 = word_arg ? word(req.arg) : 0;
    int32_t a1 = req.len >= 8 ? word(req.arg + 4) : 0;

    if (dev.name == "gpio") {
        switch (req.request) {
        case GPIO_REQ_READ: {
            // A line that was never set reads as 0. Only the low byte of the second word is
            // replaced: 0x1200 with value 1 is answered as 0x1201.
            int v = gpio_values_.count(a0) ? gpio_values_[a0] : 0;
            int32_t out = (a1 & ~0xff) | (v & 0xff);
            memcpy(ans.arg + 4, &out, 4);
            record(fmt("gpio read %d = %d", a0, v));
            break;
        }
        case GPIO_REQ_WRITE:
            gpio_values_[a0] = a1 & 0xff;
            record(fmt("gpio write %d %d", a0, a1 & 0xff));
            break;
        case GPIO_REQ_IRQ:
            record(fmt("gpio irq mask=0x%x enable=%d", (unsigned)a0, a1));
            break;
        case GPIO_REQ_IRQ2:
            record(fmt("gpio irq2 %d", a0));
            break;
        case GPIO_REQ_IRQ3:
            record(fmt("gpio irq3 %d", a0));
            break;
        default:
            record(fmt("gpio unknown 0x%x", req.request));
            ans.result = -1;
            ans.err = EINVAL;
        }
    } else {
        switch (req.request) {
        case VPDSP_TONE:
            record(fmt("%s tone 0x%x", name, (unsigned)a0));
            break;
        case VPDSP_DETECT:
            record(fmt("%s detect %d", name, a0));
            break;
        case VPDSP_CODEC:
            if ((unsigned)a0 == VPDSP_CODEC_START)
                record(fmt("%s codec start", name));
            else if ((unsigned)a0 == VPDSP_CODEC_STOP)
                record(fmt("%s codec stop", name));
            else
                record(fmt("%s codec 0x%x", name, (unsigned)a0));
            break;
        case VPDSP_DTMF_GEN:
            // Tells a request without an argument from one whose argument is 0, as a0 is 0 in both
            // cases.
            if (word_arg)
                record(fmt("%s dtmfgen 0x%x", name, (unsigned)a0));
            else
                record(fmt("%s dtmfgen", name));
            break;
        case VPDSP_GPIO_CONFIG:
            record(fmt("%s gpioconfig ", name) + hex(req.arg, req.len));
            break;
        case VPDSP_GPIO_CTL:
            record(fmt("%s gpioctl ", name) + hex(req.arg, req.len));
            break;
        default:
            record(fmt("%s unknown 0x%x", name, req.request));
            ans.result = -1;
            ans.err = EINVAL;
        }
    }
    send(fd, &ans, sizeof(ans), MSG_NOSIGNAL);
}

std::vector<std::string> DevSim::records()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::string DevSim::command(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return command_locked(line);
}

// The caller must hold mutex_. serve_ctl calls this directly because run_once already has the
// lock, and taking a std::mutex twice in one thread is not allowed.
std::string DevSim::command_locked(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "key") {
        int l = -1, code = -1;
        unsigned ts = 0, flags = 0;
        in >> l >> code >> ts;
        // Tested before the flags are read, so leaving out the optional flags is no error and they
        // stay 0.
        if (in.fail())
            return "error usage: key LINE CODE TIMESTAMP [FLAGS]";
        in >> std::hex >> flags;
        unsigned char rec[128] = {0};
        rec[0] = 0xEA;
        rec[1] = (unsigned char)flags;
        // The timestamp goes low byte first: 1000 is 0x3E8, stored as 0xE8 then 0x03.
        rec[4] = ts & 0xff;
        rec[5] = (ts >> 8) & 0xff;
        rec[6] = (unsigned char)code;
        int n = deliver(fmt("vpdspctl%d", l), rec, sizeof(rec));
        return n < 0 ? "error no such line" : fmt("ok %d", n);
    }
    if (verb == "dsp" || verb == "samples" || verb == "irq") {
        std::string dev;
        if (verb == "dsp") {
            int l = -1;
            in >> l;
            dev = fmt("vpdspctl%d", l);
        } else {
            dev = verb == "samples" ? "vpdsp1" : "gpio";
        }
        std::string text;
        in >> text;
        std::vector<unsigned char> data;
        // Has to come before unhex, which would accept the empty text and leave data empty, giving
        // an error.
        if (verb == "irq" && text.empty())
            data.assign(4, 0);
        else if (!unhex(text, data) || data.empty() || data.size() > 4096)
            return "error bad hex";
        int n = deliver(dev, data.data(), data.size());
        return n < 0 ? "error no such device" : fmt("ok %d", n);
    }
    if (verb == "tone" || verb == "silence") {
        // Detector records of 61 sample pairs at 8000 samples a second.
        std::string key = "0";
        int ms = 0;
        if (verb == "tone")
            in >> key;
        in >> ms;
        double row = 0, col = 0;
        if (in.fail() || ms <= 0 || ms > 10000 || (verb == "tone" && (key.size() != 1 || !dtmf_pair(key[0], row, col))))
            return "error usage: tone KEY MS | silence MS";
        // Eight samples make a millisecond. Records are sent whole, so the length rounds up: 100
        // ms is 800 samples, which takes 7 records or 854 samples.
        int samples = ms * 8;
        int sent = 0;
        for (int t = 0; t < samples; t += 122) {
            unsigned char rec[128] = {0};
            rec[2] = 61;
            rec[4] = detector_ts_ & 0xff;
            rec[5] = (detector_ts_ >> 8) & 0xff;
            for (int k = 0; k < 122; k++) {
                // The sample counter runs on across records and commands, so the sine waves
                // continue without a jump at record borders.
                int n = detector_sample_++;
                double v = 0;
                if (verb == "tone")
                    v = 8000 * (std::sin(2 * M_PI * row * n / 8000) + std::sin(2 * M_PI * col * n / 8000));
                // The second byte of each pair is the earlier sample.
                rec[6 + (k ^ 1)] = linear2alaw((int)v);
            }
            detector_ts_ = (uint16_t)(detector_ts_ + 122);
            // Keeps the count of the last record only; the answer is the number of connections
            // reached, not of records sent.
            sent = deliver("vpdsp1", rec, sizeof(rec));
        }
        return sent < 0 ? "error no such device" : fmt("ok %d", sent);
    }
    if (verb == "gpio") {
        int l = -1, v = 0;
        in >> l >> v;
        if (in.fail())
            return "error usage: gpio LINE VALUE";
        gpio_values_[l] = v;
        return "ok 0";
    }
    return "error unknown command";
}

void DevSim::accept_ctl()
{
    int fd = accept4(ctl_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0)
        ctl_conns_.push_back({fd, ""});
}

// Input is a byte stream, so text after the last newline stays in pending until the rest arrives.
// Closing a connection shifts the indexes of those after it, which run_once has to notice.
void DevSim::serve_ctl(size_t i)
{
    char buf[1024];
    ssize_t n = recv(ctl_conns_[i].fd, buf, sizeof(buf), 0);
    if (n <= 0) {
        if (n < 0 && errno == EAGAIN)
            return;
        close(ctl_conns_[i].fd);
        ctl_conns_.erase(ctl_conns_.begin() + (long)i);
        return;
    }
    std::string &p = ctl_conns_[i].pending;
    p.append(buf, (size_t)n);
    // Limits what a client that never sends a newline can pile up; the whole buffer is dropped,
    // including the newest bytes.
    if (p.size() > 65536)
        p.clear();
    size_t nl;
    while ((nl = p.find('\n')) != std::string::npos) {
        std::string line = p.substr(0, nl);
        p.erase(0, nl + 1);
        std::string answer = command_locked(line) + "\n";
        send(ctl_conns_[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
}

void DevSim::run_once(int max_wait_ms)
{
    // Index map: 0 = control listener, then control connections, then per
    // device its listener and its connections.
    std::vector<pollfd> fds;
    struct Ref {
        int kind; // 0 ctl listen, 1 ctl conn, 2 dev listen, 3 dev conn
        size_t a, b;
    };
    std::vector<Ref> refs;
    fds.push_back({ctl_fd_, POLLIN, 0});
    refs.push_back({0, 0, 0});
    for (size_t i = 0; i < ctl_conns_.size(); i++) {
        fds.push_back({ctl_conns_[i].fd, POLLIN, 0});
        refs.push_back({1, i, 0});
    }
    for (size_t d = 0; d < devices_.size(); d++) {
        fds.push_back({devices_[d]->listen_fd, POLLIN, 0});
        refs.push_back({2, d, 0});
        for (size_t c = 0; c < devices_[d]->conns.size(); c++) {
            fds.push_back({devices_[d]->conns[c].fd, POLLIN, 0});
            refs.push_back({3, d, c});
        }
    }
    // Waits without the lock, so command and records from another thread are not held up for
    // max_wait_ms.
    if (poll(fds.data(), fds.size(), max_wait_ms) <= 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<size_t, size_t>> closed;
    bool ctl_changed = false;
    for (size_t i = 0; i < fds.size(); i++) {
        if (!fds[i].revents)
            continue;
        const Ref &r = refs[i];
        if (r.kind == 0) {
            accept_ctl();
        } else if (r.kind == 1) {
            // Once a control connection has been erased, the remaining control indexes are off by
            // one. Those connections are skipped for this pass; their input stays unread, so the
            // next poll reports them again.
            if (!ctl_changed)
                serve_ctl(r.a);
            ctl_changed = ctl_changed || r.a >= ctl_conns_.size() || ctl_conns_[r.a].fd != fds[i].fd;
        } else if (r.kind == 2) {
            int fd = accept4(devices_[r.a]->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
                devices_[r.a]->conns.push_back({fd, 0});
        } else {
            Device &dev = *devices_[r.a];
            Conn &c = dev.conns[r.b];
            unsigned char buf[4096];
            ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                // Only noted here, because erasing now would shift the indexes that later refs of
                // the same device still use.
                if (n == 0 || errno != EAGAIN)
                    closed.push_back({r.a, r.b});
                continue;
            }
            // The first message is the hello: its first byte fixes the connection's kind and the
            // rest is ignored. Sequenced-packet sockets keep message borders, so the hello can't
            // run into the following request.
            if (!c.kind) {
                c.kind = (char)buf[0];
                if (c.kind == ATA_DEV_HELLO_DATA)
                    record(dev.name + " open");
            } else if (c.kind == ATA_DEV_HELLO_CTL) {
                handle_request(dev, c.fd, buf, (size_t)n);
            } else {
                handle_data(dev, buf, (size_t)n);
            }
        }
    }
    // Close from the back so that the indexes still hold.
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        Device &dev = *devices_[it->first];
        Conn c = dev.conns[it->second];
        if (c.kind == ATA_DEV_HELLO_DATA)
            record(dev.name + " close");
        close(c.fd);
        dev.conns.erase(dev.conns.begin() + (long)it->second);
    }
}
