// Stand-ins of the board's DSP and GPIO devices.
//
// Under a root folder (normally $GW_ROOT) it creates dev/vpdspctl%d,
// dev/vpdsp%d (and dev/vpdsp1) and dev/gpio as UNIX sockets in the form
// that ata's device layer speaks (ata/utils.h), answers every request as
// the device would, writes one line per request or packet to devsim.log and
// takes text commands on the stream socket devsim.ctl:
//
//   key LINE CODE TIMESTAMP [FLAGS]   a DTMF record on dev/vpdspctlLINE
//   dsp LINE HEX                      any record on dev/vpdspctlLINE
//   samples HEX                       a detector record on dev/vpdsp1
//   tone KEY MS                       the key's tone pair as detector records
//   silence MS                        silence as detector records
//   irq [HEX]                         a 4-byte report on dev/gpio
//   gpio LINE VALUE                   the value the next read of LINE gets
//
// Each command is answered "ok N" (N = connections that got the record) or
// "error TEXT".
#ifndef DEVSIM_H
#define DEVSIM_H

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DevSim {
public:
    DevSim(std::string root, int lines);
    ~DevSim();
    // Creates the sockets. 0, or -1 with a message on standard error.
    int start();
    // One pass: waits at most max_wait_ms for something to do.
    void run_once(int max_wait_ms);
    // Runs a control command line; returns the answer line. Safe to call
    // from another thread than the one running run_once.
    std::string command(const std::string &line);
    // A copy of every line written to the log so far (any thread).
    std::vector<std::string> records();

private:
    struct Conn {
        int fd;
        char kind; // 0 until the hello, then 'D' or 'C'
    };
    struct Device {
        std::string name; // "vpdspctl0", "vpdsp1", "gpio"
        std::string path;
        int listen_fd = -1;
        std::vector<Conn> conns;
    };

    std::string command_locked(const std::string &line);
    void record(const std::string &line);
    void handle_data(Device &dev, const unsigned char *buf, size_t n);
    void handle_request(Device &dev, int fd, const unsigned char *buf, size_t n);
    int deliver(const std::string &name, const void *data, size_t n);
    Device *find(const std::string &name);
    void accept_ctl();
    void serve_ctl(size_t i);

    std::string root_;
    int lines_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::map<int, int> gpio_values_;
    uint16_t detector_ts_ = 0;
    long detector_sample_ = 0;
    int ctl_fd_ = -1;
    struct CtlConn {
        int fd;
        std::string pending;
    };
    std::vector<CtlConn> ctl_conns_;
    FILE *log_ = nullptr;
    std::vector<std::string> records_;
    std::mutex mutex_;
};

#endif
