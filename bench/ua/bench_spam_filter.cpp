// The spam filter (--spam) on one received datagram: a typical OPTIONS, and
// 64 KB made of the starts of the expression's alternatives, which make the
// matcher work hardest. The expression sees at most the head of either.
#include <regex.h>

#include <string>

#include <benchmark/benchmark.h>

#include "sipagent.h"

namespace {

struct Spam {
    Spam()
    {
        regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB);
        gi_spam_filter = 1;
    }
};

void run(benchmark::State &state, const std::string &text)
{
    static Spam spam;
    for (auto _ : state)
        benchmark::DoNotOptimize(transport_spam_filter(text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_SpamTypical(benchmark::State &state)
{
    run(state, "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5061;branch=z9hG4bK-1\r\n"
               "From: <sip:a@127.0.0.2>;tag=1\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: 1@127.0.0.2\r\n"
               "CSeq: 1 OPTIONS\r\nUser-Agent: peer\r\nContent-Length: 0\r\n\r\n");
}
BENCHMARK(BM_SpamTypical);

void BM_SpamWorst64K(benchmark::State &state)
{
    std::string text;
    while (text.size() < 65000)
        text += "CANCEL 486 Do Not Disturb User-Agent RTC/1.2 Server ";
    run(state, text);
}
BENCHMARK(BM_SpamWorst64K)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
