// Runs an outside program (dnsmasq, turnserver, SIPp) as a test peer.
#ifndef GW_TEST_PEER_H
#define GW_TEST_PEER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Ends a child of the test by its PID: SIGTERM, up to 2 s to go, then
// SIGKILL; the PID becomes -1.
inline void stop_child(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
}

class Peer {
public:
    // Starts argv[0] with its output in log. false when it cannot start.
    bool start(const std::vector<std::string> &argv, const std::string &log)
    {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A test that dies must not leave its server behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execv(args[0], args.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int st;
        return waitpid(pid_, &st, WNOHANG) == 0;
    }
    // True once the program has ended, with its exit status (128 + the
    // signal when a signal ended it); it is then no longer running.
    bool exited(int *status)
    {
        int st = wait_exit(0);
        if (st < 0)
            return false;
        if (status)
            *status = st;
        return true;
    }
    // Waits up to ms for the program to end: its exit status, 128 + the
    // signal that ended it, or -1 while it still runs.
    int wait_exit(int ms)
    {
        for (int i = 0; pid_ > 0 && i <= ms / 10; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (i < ms / 10)
                usleep(10000);
        }
        return -1;
    }
    void stop() { stop_child(pid_); }
    ~Peer() { stop(); }

private:
    pid_t pid_ = -1;
};

inline bool have_binary(const char *path) { return access(path, X_OK) == 0; }

#endif
