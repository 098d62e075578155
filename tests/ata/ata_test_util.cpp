#include "ata_test_util.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void sink(void *context, int, const char *line)
{
    static_cast<LogCapture *>(context)->lines.emplace_back(line);
}

int record_event(void *, const char *event, void *argument)
{
    // A null argument becomes "<null>", as std::string cannot be built from null; an empty
    // argument stays "".
    g_events.emplace_back(event, argument ? static_cast<const char *>(argument) : "<null>");
    return 0;
}

} // namespace

std::vector<std::pair<std::string, std::string>> g_events;

const ata_state_entry recording_table[] = {
    {"DTMFKeyPress", record_event},   {"StarKeyPress", record_event},   {"PoundKeyPress", record_event},
    {"IPPINFO_DL_TONE", record_event}, {"IPPINFO_WT_TONE", record_event}, {"IPPINFO_BZ_TONE", record_event},
    {"IPPINFO_RG", record_event},      {"IPPINFO_SS", record_event},      {"IPPINFO_HD", record_event},
    {"IPPINFO_HU", record_event},      {"IPPINFO_CI", record_event},      {"GateWayFW", record_event},
    {"IPPINFO_SCRI", record_event},    {"IPPINFO_CSTATE", record_event},  {"IPPINFO_IDLE", record_event},
    {"IPPINFO_RSIP", record_event},    {"IPPINFO_MUSIC", record_event},   {"IPPINFO_CNT", record_event},
    {"IPPINFO_DIAL", record_event},    {"UNPLUG", record_event},          {"PLUG", record_event},
    {nullptr, nullptr},
};

LogCapture::LogCapture()
{
    appfw_set_log_sink(sink, this);
}

LogCapture::~LogCapture()
{
    // No earlier sink is restored, so captures must not be nested.
    appfw_set_log_sink(nullptr, nullptr);
}

int LogCapture::count(const std::string &needle) const
{
    int n = 0;
    for (auto &l : lines)
        n += l.find(needle) != std::string::npos;
    return n;
}

fxo_channel *bare_channel(int line)
{
    auto *ch = static_cast<fxo_channel *>(calloc(1, sizeof(fxo_channel)));
    ch->line = line;
    ch->last_key = 0xff;
    // After calloc these would be 0, a valid descriptor; -1 makes free_bare_channel skip the
    // close.
    ch->player.ctl_fd = -1;
    ch->player.stream_fd = -1;
    ata_state_machine_init(ch);
    _ata_load_state(ch, "TEST STATE", recording_table, -1, 1, nullptr);
    return ch;
}

void free_bare_channel(fxo_channel *ch)
{
    if (!ch)
        return;
    if (ch->ui) {
        close(ch->ui->sock);
        free(ch->ui);
    }
    if (ch->player.ctl_fd >= 0)
        ata_dev_close(ch->player.ctl_fd);
    free(ch->line_led);
    free(ch->caller_number);
    free(ch->pdial_number);
    free(ch);
}

DevSimThread::DevSimThread(const std::string &root, int lines) : sim_(root, lines)
{
    if (sim_.start() < 0)
        abort();
    thread_ = std::thread([this] {
        while (!stop_)
            sim_.run_once(5);
    });
}

DevSimThread::~DevSimThread()
{
    stop_ = true;
    // The thread uses sim_, so it must end before the members are destroyed.
    thread_.join();
}

bool DevSimThread::has(const std::string &record)
{
    for (auto &r : sim_.records()) {
        if (r == record)
            return true;
    }
    return false;
}
