// SIPp as a test peer on loopback: one scenario, run as UAS on a free port
// until it has run a given number of calls, its exit status the verdict
// (0: every call of the scenario passed).
#ifndef GW_TEST_SIPP_H
#define GW_TEST_SIPP_H

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_net.h"
#include "test_peers.h"

class Sipp {
public:
    static constexpr const char *kBinary = "/usr/bin/sipp";
    static bool installed() { return have_binary(kBinary); }

    using pairs = std::vector<std::pair<std::string, std::string>>;

    // Starts the scenario with its logs in dir; keys fill "[name]" in the
    // scenario's messages, texts replace words anywhere in it (a status
    // line, which SIPp reads when it loads the file). False when SIPp does
    // not start listening within 5 s.
    bool start(const std::string &path, const std::string &dir, int calls = 1, const pairs &keys = {},
               const pairs &texts = {})
    {
        std::string scenario = path;
        if (!texts.empty()) {
            std::string xml = read_file(path);
            for (const auto &t : texts)
                for (size_t at = xml.find(t.first); at != std::string::npos; at = xml.find(t.first, at))
                    xml.replace(at, t.first.size(), t.second);
            scenario = dir + "/scenario.xml";
            std::ofstream(scenario) << xml;
        }
        port_ = ::free_port();
        int control = ::free_port();
        log_ = dir + "/sipp.log";
        errors_ = dir + "/sipp_errors.log";
        messages_ = dir + "/sipp_messages.log";
        std::vector<std::string> argv = {kBinary,
                                         "-sf",
                                         scenario,
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(port_),
                                         "-cp",
                                         std::to_string(control),
                                         "-m",
                                         std::to_string(calls),
                                         "-nostdin",
                                         "-timeout",
                                         "30",
                                         "-timeout_error",
                                         "-trace_err",
                                         "-error_file",
                                         errors_,
                                         "-trace_msg",
                                         "-message_file",
                                         messages_};
        for (const auto &k : keys) {
            argv.push_back("-key");
            argv.push_back(k.first);
            argv.push_back(k.second);
        }
        if (!peer_.start(argv, log_))
            return false;
        // Listening once the port is taken.
        for (int i = 0; i < 500; i++) {
            if (!port_free(port_))
                return true;
            if (!peer_.running())
                return false;
            usleep(10000);
        }
        return false;
    }
    int port() const { return port_; }
    // The exit status within ms, or -1 while SIPp still runs.
    int wait(int ms) { return peer_.wait_exit(ms); }
    void stop() { peer_.stop(); }
    // SIPp's screen output, errors and messages, for a failing test.
    std::string logs() const { return read_file(log_) + read_file(errors_) + read_file(messages_); }

private:
    // Whether nobody has the UDP port bound, read from the kernel's table
    // (binding it to find out could take it from SIPp).
    static bool port_free(int port)
    {
        std::ifstream in("/proc/net/udp");
        std::string line;
        char want[8];
        snprintf(want, sizeof want, ":%04X", port);
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
                return false;
        }
        return true;
    }

    PeerProcess peer_;
    int port_ = 0;
    std::string log_, errors_, messages_;
};

#endif
