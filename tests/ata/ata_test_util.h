// Helpers of the ata tests: a log capture, a channel without devices and
// the device stand-ins on a thread of their own.
#ifndef ATA_TEST_UTIL_H
#define ATA_TEST_UTIL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ata.h"
#include "devsim.h"

// Collects ata's log lines while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    int count(const std::string &needle) const;
    std::vector<std::string> lines;
};

// Events that reach a channel, as (event, argument) pairs, through a table
// that answers every event the tests send.
extern std::vector<std::pair<std::string, std::string>> g_events;
extern const ata_state_entry recording_table[];
// A line channel record without devices or sockets, in the recording table.
fxo_channel *bare_channel(int line);
void free_bare_channel(fxo_channel *ch);

// Runs the stand-ins of the devices under $GW_ROOT on a thread.
class DevSimThread {
public:
    explicit DevSimThread(const std::string &root, int lines = 1);
    ~DevSimThread();
    DevSim &sim() { return sim_; }
    bool has(const std::string &record);

private:
    DevSim sim_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs loop passes without waiting until pred holds, at most `passes` of
// them, each allowed to wait wait_ms for descriptors.
// Runs loop passes until pred holds. Bounded by passes and by real time: a
// pass may return early when a descriptor is ready, and on a loaded machine
// the stand-ins' threads may need longer than passes * wait_ms, so the wait
// lasts at least 5 s of real time before giving up.
template <class Pred> bool run_until(Pred pred, int passes = 200, int wait_ms = 10)
{
    auto start = std::chrono::steady_clock::now();
    auto floor = std::chrono::milliseconds(std::max(passes * wait_ms, 5000));
    for (int i = 0; i < passes || std::chrono::steady_clock::now() - start < floor; i++) {
        if (pred())
            return true;
        appfw_run_once(wait_ms);
        if (std::chrono::steady_clock::now() - start > 4 * floor)
            break;
    }
    return pred();
}

#endif
