// Outside programs run as peers of a test (Kamailio, Dante, dnsmasq,
// turnserver, mgsim, sipagent itself): started in a process group of their
// own, stopped by process id at the latest when their owner goes.
#ifndef GW_TEST_PEERS_H
#define GW_TEST_PEERS_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

bool have_binary(const std::string &path);

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Starts argv[0] with its standard output and error in log ("" keeps
    // the test's). before_exec, when given, runs in the child first; a
    // non-zero result ends the child with that exit status. env: "NAME=value"
    // entries that replace or add to the test's environment. false when no
    // child could be made.
    bool start(const std::vector<std::string> &argv, const std::string &log,
               const std::function<int()> &before_exec = nullptr, const std::vector<std::string> &env = {});
    // Whether it still runs; once it has ended, exit_status() tells how.
    bool running();
    // True once it has ended, with its exit status in *status. Never waits.
    bool exited(int *status);
    // Waits up to ms (real time; 0 only looks) for it to end: its exit
    // status as exit_status() gives it, or -1 while it still runs.
    int wait_exit(int ms);
    // The exit status of a child that has ended: its exit() value, or 128
    // and the signal that ended it; -1 while it runs or never ran.
    int exit_status() const { return exit_status_; }
    // sig (SIGTERM, or SIGKILL for a peer that dies) to its group, then
    // SIGKILL after grace_ms; true when it ended on sig (or had already
    // ended).
    bool stop(int grace_ms = 2000, int sig = SIGTERM);
    pid_t pid() const { return pid_; }

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    int exit_status_ = -1;
};

// Kamailio as a registrar on 127.0.0.1 with its files in a folder of the
// test root: every user's password is the one given; REGISTERs are
// challenged, and the log notes "UA-TEST CHALLENGE <cseq> <user>" and
// "UA-TEST AUTHORIZED <cseq> <expires> <user>". Other requests get 404.
class KamailioPeer {
public:
    static const char *const kBinary;
    explicit KamailioPeer(const GwRoot &root) : root_(root) {}
    // Starts it on a free port and waits until it answers; false when not.
    bool start(const std::string &password);
    void stop() { proc_.stop(); }
    std::string log() const;
    int port() const { return port_; }

private:
    const GwRoot &root_;
    PeerProcess proc_;
    int port_ = 0;
    std::string log_;
};

// Dante as a SOCKS5 server with user name login on ip:port. It checks user
// names against the system's user database, so it runs in a private mount
// namespace that sees the test's own passwd, shadow and group files, which
// leaves the machine's own files alone.
class DantePeer {
public:
    static const char *const kBinary;
    static const char *const kUser;
    static const char *const kPassword;
    // start()'s result when the namespace was refused.
    static const int kNoNamespace = 77;
    // 0 once it accepts connections, kNoNamespace, or -1.
    int start(const GwRoot &root, const std::string &ip, int port);
    void stop() { proc_.stop(); }

private:
    PeerProcess proc_;
};

#endif
