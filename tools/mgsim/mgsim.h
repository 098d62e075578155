// Stand-in of the media gateway process "mg": listens on a local stream path
// or on TCP, answers every request of the gateway protocol, keeps a session
// per connection with its channels, and records each request as one text
// line (to a log file and in memory). A connection that sends nothing, such
// as a line's liveness connection, is simply kept open.
//
// Faults can be asked for per opcode: refuse with a text, stay silent, hang
// up, or pad the reply to a given size.
#ifndef TOOLS_MGSIM_H
#define TOOLS_MGSIM_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mgsim {

enum class Fault { None, Refuse, Silent, Hangup, Oversize };

class Sim {
public:
    Sim();
    ~Sim();
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    // Listening socket: a path (removed first, and again at the end), or TCP
    // on ip and port (0: any free port). 0 / the TCP port, or -1.
    int listen_unix(const std::string &path);
    int listen_tcp(const std::string &ip, int port);

    // What the information request answers.
    void set_name(const std::string &name);
    void set_formats(const std::vector<std::string> &names);
    // Every recorded line also goes to out (null: memory only).
    void set_log(FILE *out);

    // The loop in a thread of its own, or one pass at a time.
    void start();
    void stop();
    int run_once(int timeout_ms);

    void fault(int opcode, Fault kind, const std::string &text = "", int size = 0);
    void clear_faults();
    // Closes every connection (the gateway restarts); returns once done.
    void drop_all();

    std::vector<std::string> records();
    // Forgets the lines recorded so far (a long run keeps its memory flat).
    void clear_records();
    // The recorded lines containing text.
    std::vector<std::string> records_with(const std::string &text);
    // Waits up to ms for a recorded line containing text.
    bool wait_for(const std::string &text, int ms);
    int connections();
    // Open channels over all connections.
    int channels();
    // Session attributes of the connection with that number.
    std::map<std::string, std::string> attrs(int conn);

private:
    struct Conn;
    struct FaultSpec {
        Fault kind = Fault::None;
        std::string text;
        int size = 0;
    };

    void accept_one();
    void read_conn(Conn &c);
    // false: close the connection.
    bool handle(Conn &c, const uint8_t *p, int len);
    bool reply(Conn &c, const std::vector<uint8_t> &payload, int opcode);
    bool refuse(Conn &c, const std::string &text);
    void record(const std::string &line);
    void close_conn(Conn &c);
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    int listen_fd_ = -1;
    std::string path_;
    std::string name_ = "mgsim";
    std::vector<std::string> formats_;
    FILE *log_ = nullptr;
    std::vector<std::unique_ptr<Conn>> conns_;
    int next_conn_ = 1;
    int next_port_ = 10000;
    std::map<int, FaultSpec> faults_;
    std::vector<std::string> records_;
    std::atomic<bool> running_{false};
    std::atomic<int> drop_req_{0};
    int drop_done_ = 0;
    std::thread thread_;
};

} // namespace mgsim

#endif
