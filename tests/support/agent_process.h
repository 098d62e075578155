// A sipagent program run whole by a test, with a private root of its own
// (its store, its UI and gateway paths, its log) so that several can run
// side by side; the UI peer socket of its line is held by the test.
#ifndef GW_AGENT_PROCESS_H
#define GW_AGENT_PROCESS_H

#include <string>
#include <vector>

#include "test_peers.h"

class AgentProcess {
public:
    // name: a short label for failure messages.
    explicit AgentProcess(const std::string &name);
    ~AgentProcess();
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    const std::string &dir() const { return dir_; }
    const std::string &name() const { return name_; }
    // A key of the configuration store (its factory file), before start().
    void store(const std::string &key, const std::string &value);
    // An environment variable of the program (the keys of --envcfg).
    void env(const std::string &key, const std::string &value);
    // The options of one line whose UI peer is the test's socket and whose
    // gateway path leads nowhere (the line goes on without it).
    std::vector<std::string> line_options() const;

    // Starts the program at path with args; false when it cannot.
    bool start(const std::string &path, const std::vector<std::string> &args);
    // SIGTERM, then SIGKILL.
    void stop() { proc_.stop(); }
    bool running() { return proc_.running(); }

    // Waits up to ms for the next UI word from the program (its trailing
    // NUL dropped); "" when none came. Every word is kept in words().
    std::string next_word(int ms);
    // Waits up to ms for the word; the words before it are passed over.
    bool wait_word(const std::string &word, int ms);
    const std::vector<std::string> &words() const { return words_; }
    // Sends a UI word to the program's line, as ata does (with a NUL).
    void send_word(const std::string &text);

    // The program's log without its colour codes.
    std::string log() const;
    // Waits up to ms until the log, from byte from on, contains text; the
    // place just after it, or std::string::npos.
    size_t wait_log(const std::string &text, int ms, size_t from = 0) const;

private:
    std::string name_;
    std::string dir_;
    std::string store_;
    std::vector<std::string> env_;
    int ui_fd_ = -1;
    PeerProcess proc_;
    std::vector<std::string> words_;
};

#endif
