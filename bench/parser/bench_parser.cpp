// Messages per second and bytes per second of osip_message_parse alone and
// of parse + print, on four typical messages of the gateway's traffic.
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "osipparser2.h"

namespace {

// A file that cannot be opened gives an empty string, which run() reports as an error. Binary mode
// keeps the CRLF line ends as they are.
std::string load(const char *name)
{
    std::ifstream f(std::string(PARSER_CORPUS_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void run(benchmark::State &state, const char *file, bool print)
{
    // Loaded before the timed loop, so file access does not count.
    const std::string text = load(file);
    if (text.empty()) {
        state.SkipWithError("message file missing");
        return;
    }
    // Each pass uses a fresh message, so its init and free are part of the measured time in both
    // variants.
    for (auto _ : state) {
        osip_message_t *m = nullptr;
        osip_message_init(&m);
        if (osip_message_parse(m, text.c_str()) != 0) {
            state.SkipWithError("parse failed");
            // An error leaves the loop early, so the message has to be freed on each of these
            // paths.
            osip_message_free(m);
            return;
        }
        if (print) {
            char *out = nullptr;
            if (osip_message_to_str(m, &out) != 0) {
                state.SkipWithError("print failed");
                osip_message_free(m);
                return;
            }
            benchmark::DoNotOptimize(out);
            osip_free(out);
        }
        benchmark::DoNotOptimize(m);
        osip_message_free(m);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts input bytes only, also when printing: 1,000 passes over a 500-byte message give
    // 500,000 bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["msg_bytes"] = static_cast<double>(text.size());
}

void BM_Parse(benchmark::State &state, const char *file)
{
    run(state, file, false);
}

void BM_ParsePrint(benchmark::State &state, const char *file)
{
    run(state, file, true);
}

}  // namespace

// The second argument only labels the result, as in BM_Parse/invite_sdp; the third names the file
// to load.
BENCHMARK_CAPTURE(BM_Parse, invite_sdp, "invite_sdp.sip");
BENCHMARK_CAPTURE(BM_Parse, ok_record_route, "ok_record_route.sip");
BENCHMARK_CAPTURE(BM_Parse, register_auth, "register_auth.sip");
BENCHMARK_CAPTURE(BM_Parse, unauthorized_401, "unauthorized.sip");
BENCHMARK_CAPTURE(BM_ParsePrint, invite_sdp, "invite_sdp.sip");
BENCHMARK_CAPTURE(BM_ParsePrint, ok_record_route, "ok_record_route.sip");
BENCHMARK_CAPTURE(BM_ParsePrint, register_auth, "register_auth.sip");
BENCHMARK_CAPTURE(BM_ParsePrint, unauthorized_401, "unauthorized.sip");

BENCHMARK_MAIN();
