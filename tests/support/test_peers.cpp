/*
 * Starts outside programs, watches them and ends them, with two servers set up on top. PeerProcess
 * forks the child and keeps its PID; reap() alone collects an ended child, storing its exit status
 * and setting pid_ to -1, and the other methods judge by these two fields. KamailioPeer and
 * DantePeer write their configuration into the test root, start the server through a PeerProcess
 * and then poll it over the network, because a successful fork does not yet mean a server that
 * answers.
 */
#include "test_peers.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_net.h"

bool have_binary(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

bool PeerProcess::start(const std::vector<std::string> &argv, const std::string &log,
                        const std::function<int()> &before_exec, const std::vector<std::string> &env)
{
    // An earlier child is ended first, or its PID would be lost. The status is cleared after that,
    // because stop() stores the old child's.
    stop();
    exit_status_ = -1;
    std::vector<char *> args;
    // The array points into the caller's strings and ends with a null, as execve requires.
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The environment is made before the fork: the child of a process with
    // threads may not allocate.
    std::vector<char *> envp;
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; e && *e; ++e) {
        const char *eq = strchr(*e, '=');
        // n takes in the '=', so whole names are compared: for "HOME=/root" it is 5 and an entry
        // "HOME=/tmp" replaces it, while "HOMEX=1" does not.
        const size_t n = eq ? static_cast<size_t>(eq - *e) + 1 : strlen(*e);
        bool replaced = false;
        for (const auto &mine : env)
            replaced = replaced || mine.compare(0, n, *e, n) == 0;
        if (!replaced)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        // Its own group, so that stop() reaches the servers' children too;
        // and a test that dies must not leave its peer behind.
        setpgid(0, 0);
        // The kernel sends this when the thread that forked ends, not only the whole process, so a
        // peer should be started from a thread that outlives it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // When the log cannot be opened, the child runs on with the test's own output.
        if (!log.empty()) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        if (before_exec) {
            // Runs after the redirection, so what it prints lands in the log. _exit leaves out the
            // exit handlers and unflushed buffers copied from the test.
            int r = before_exec();
            if (r != 0)
                _exit(r);
        }
        execve(args[0], args.data(), envp.data());
        // Reached only when execve failed. start() has already returned true in the parent, so a
        // program that cannot be run shows up later as exit status 127.
        _exit(127);
    }
    // Parent and child both set the group, as either may run first; a stop() right after start()
    // then finds the group in place.
    setpgid(pid_, pid_);
    return true;
}

bool PeerProcess::reap(bool block)
{
    int st = 0;
    // With WNOHANG waitpid gives 0 while the child runs, and pid_ stays as it is.
    if (waitpid(pid_, &st, block ? 0 : WNOHANG) != pid_)
        return false;
    // An exit(3) is stored as 3, an end by SIGKILL (9) as 137.
    exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    pid_ = -1;
    return true;
}

bool PeerProcess::running()
{
    if (pid_ <= 0)
        return false;
    // Looking also collects: once this returns false for a started child, its PID is gone and its
    // status is stored.
    return !reap(false);
}

bool PeerProcess::exited(int *status)
{
    // running() has to come first, since it is what stores the status. A child that never started
    // leaves -1 and gives false.
    if (running() || exit_status_ < 0)
        return false;
    if (status)
        *status = exit_status_;
    return true;
}

int PeerProcess::wait_exit(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = -1;
    // exited() is tried before the clock, so ms of 0 still looks once. The pid_ test ends the loop
    // at once when there is no child to wait for.
    while (!exited(&status) && pid_ > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status;
}

bool PeerProcess::stop(int grace_ms, int sig)
{
    if (pid_ <= 0)
        return true;
    // The negative PID addresses the whole group, the second call the child itself in case it
    // leads no group.
    kill(-pid_, sig);
    kill(pid_, sig);
    // The default of 2000 ms makes 200 looks, 10 ms apart. A grace of 0 makes none and goes
    // straight to SIGKILL.
    for (int waited = 0; waited < grace_ms; waited += 10) {
        if (reap(false))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    // Waits without a limit, as SIGKILL cannot be caught or ignored; the child is collected and
    // leaves no zombie.
    reap(true);
    return false;
}

// ---------------------------------------------------------------- Kamailio

const char *const KamailioPeer::kBinary = "/usr/sbin/kamailio";

namespace {

const char *const kKamailioModules = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";

std::string kamailio_config(int port, const std::string &password)
{
    std::ostringstream c;
    c << "#!KAMAILIO\n"
         "debug=2\nlog_stderror=yes\nchildren=1\ndisable_tcp=yes\nauto_aliases=no\n"
      << "listen=udp:127.0.0.1:" << port << "\n"
      << "mpath=\"" << kKamailioModules << "\"\n";
    for (const char *m :
         {"kex", "corex", "tm", "sl", "pv", "maxfwd", "textops", "siputils", "usrloc", "registrar", "auth", "xlog"})
        c << "loadmodule \"" << m << ".so\"\n";
    // With db_mode 0 registrations live in memory only, and an expiry asked below 2 s is raised to
    // 2. The password is pasted into a quoted string, so it must hold no double quote. A REGISTER
    // without valid credentials is challenged and leaves the route before save() is reached.
    c << "modparam(\"usrloc\", \"db_mode\", 0)\n"
         "modparam(\"registrar\", \"min_expires\", 2)\n"
         "request_route {\n"
         "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
         "  if (is_method(\"REGISTER\")) {\n"
         "    $avp(pass) = \""
      << password
      << "\";\n"
         "    if (!pv_auth_check(\"$fd\", \"$avp(pass)\", \"0\", \"0\")) {\n"
         "      xlog(\"L_NOTICE\", \"UA-TEST CHALLENGE $cs $fU\\n\");\n"
         "      auth_challenge(\"$fd\", \"1\");\n"
         "      exit;\n"
         "    }\n"
         "    xlog(\"L_NOTICE\", \"UA-TEST AUTHORIZED $cs $hdr(Expires) $fU\\n\");\n"
         "    if (!save(\"location\")) { sl_reply_error(); }\n"
         "    exit;\n"
         "  }\n"
         "  sl_send_reply(\"404\", \"Not here\");\n"
         "}\n";
    return c.str();
}

} // namespace

bool KamailioPeer::start(const std::string &password)
{
    port_ = free_port(SOCK_DGRAM);
    const std::string dir = root_.mkdir("/kam");
    const std::string cfg = root_.write("/kam/kamailio.cfg", kamailio_config(port_, password));
    log_ = dir + "/kamailio.log";
    // -DD keeps the main process in the foreground, so the PID held here stays the server's; -E
    // sends its log to standard error, which ends up in log_.
    if (!proc_.start({kBinary, "-DD", "-E", "-f", cfg, "-P", dir + "/kamailio.pid", "-Y", dir, "-w", dir}, log_))
        return false;
    // Ready once it answers an OPTIONS (404 from the route).
    UdpPeer probe;
    // Up to 50 probes of 100 ms each, about 5 s, cut short when the server ends. Branch and CSeq
    // change with each probe, so that none is taken for a retransmission of the one before.
    for (int i = 0; i < 50 && proc_.running(); ++i) {
        probe.send("OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(probe.port()) +
                       ";branch=z9hG4bKprobe" + std::to_string(i) +
                       "\r\nMax-Forwards: 5\r\nFrom: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:p@127.0.0.1>\r\n"
                       "Call-ID: probe@127.0.0.1\r\nCSeq: " +
                       std::to_string(i + 1) + " OPTIONS\r\nContent-Length: 0\r\n\r\n",
                   port_);
        if (!probe.recv(100).empty())
            return true;
    }
    return false;
}

std::string KamailioPeer::log() const { return read_file(log_); }

// ---------------------------------------------------------------- Dante

const char *const DantePeer::kBinary = "/usr/sbin/danted";
const char *const DantePeer::kUser = "relayu";
const char *const DantePeer::kPassword = "secret1";

namespace {

// SHA-512 crypt of DantePeer::kPassword.
const char *const kDanteHash =
    "$6$abcdefgh$oGoxMtczJ0/xYkNKQnGuC3pOdNoGsZRZNs7n5JzX8KfMJWEmD2Bx4wBt/tMCPvjE87aPyrlQPEKxEcxV6d4J6.";

} // namespace

int DantePeer::start(const GwRoot &root, const std::string &ip, int port)
{
    const std::string user = kUser;
    std::string passwd = root.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                                   "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                                                       user + ":x:4321:4321::/nonexistent:/usr/sbin/nologin\n");
    std::string shadow = root.write("/etc/shadow", "root:*:19000:0:99999:7:::\n"
                                                   "nobody:*:19000:0:99999:7:::\n" +
                                                       user + ":" + kDanteHash + ":19000:0:99999:7:::\n");
    std::string group = root.write("/etc/group", "root:x:0:\nnogroup:x:65534:\n");
    std::string log = root.dir() + "/danted.log";
    // The client rule lets loopback connect without a login; the socks rule then asks for the user
    // name and passes only UDP association and its replies, so a CONNECT finds no rule that allows
    // it.
    std::string conf =
        root.write("/danted.conf", "logoutput: " + log + "\ninternal: " + ip + " port = " + std::to_string(port) +
                                       "\n"
                                       "external: 127.0.0.1\n"
                                       "socksmethod: username\n"
                                       "clientmethod: none\n"
                                       "user.privileged: root\n"
                                       "user.unprivileged: nobody\n"
                                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                                       "command: udpassociate udpreply }\n");
    auto private_users = [&]() {
        // Runs in the child before the exec. The order matters: first a mount namespace of its
        // own, then every mount made private so that nothing spreads back to the machine, and only
        // then the three files bound over the system's. A refusal at any step ends the child with
        // kNoNamespace.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0 ||
            mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            return kNoNamespace;
        return 0;
    };
    if (!proc_.start({kBinary, "-f", conf, "-p", root.dir() + "/danted.pid"}, root.dir() + "/danted.out",
                     private_users))
        return -1;
    // Wait (bounded) until it accepts connections.
    sockaddr_in a = addr4(ip, port);
    for (int i = 0; i < 100; i++) {
        // running() has just stored the exit status, which tells a refused namespace from a server
        // that ended for another reason.
        if (!proc_.running())
            return proc_.exit_status() == kNoNamespace ? kNoNamespace : -1;
        // Each try takes a new socket, as one whose connect failed cannot be relied on for
        // another. 100 tries with 50 ms between them give the server about 5 s.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (up)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}
