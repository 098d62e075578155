// The transaction layer with 100 to 5,000 live non-INVITE server transactions
// (unanswered OPTIONS, as a flood leaves them): one executor pass, one round
// of timer passes with the wait, and the lookup of a received request that
// matches none (a new request) or one (a repetition). BM_OptionsFlood is
// the stack's whole share of one received OPTIONS in a main-loop pass, with
// up to 32,000 live transactions (1,000 a second, each living 32 s).
#include <stdio.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "osip2.h"

namespace {

std::string options_text(int i)
{
    const std::string n = std::to_string(i);
    std::string s = "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\n";
    s += "Via: SIP/2.0/UDP 127.0.0.2:5061;branch=z9hG4bK-" + n + "-bench\r\n";
    s += "From: <sip:sipp@127.0.0.2:5061>;tag=" + n + "\r\n";
    s += "To: <sip:100@127.0.0.1>\r\n";
    s += "Call-ID: " + n + "-bench@127.0.0.2\r\n";
    s += "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    return s;
}

int send_nothing(osip_transaction_t *, osip_message_t *, char *, int, int) { return 0; }

// A context holding n server transactions, each past its first event.
struct Stack {
    osip_t *osip = nullptr;

    explicit Stack(int n)
    {
        osip_init(&osip);
        osip_set_cb_send_message(osip, send_nothing);
        for (int i = 0; i < n; i++) {
            osip_event_t *evt = osip_parse(options_text(i).c_str());
            osip_transaction_t *tr = osip_create_transaction(osip, evt);
            osip_transaction_add_event(tr, evt);
        }
        osip_nist_execute(osip);
    }
    ~Stack()
    {
        osip_list_t *li = osip->osip_nist_transactions;
        while (osip_list_size(li) > 0) {
            osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(li, 0));
            osip_remove_transaction(osip, tr);
            osip_transaction_free2(tr);
        }
        osip_release(osip);
    }
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;
};

void BM_ExecutorPass(benchmark::State &state)
{
    Stack s(static_cast<int>(state.range(0)));
    for (auto _ : state)
        osip_transaction_loop(s.osip);
    state.SetItemsProcessed(state.iterations());
}

void BM_TimerPasses(benchmark::State &state)
{
    Stack s(static_cast<int>(state.range(0)));
    struct timeval tv;
    for (auto _ : state) {
        osip_timers_gettimeout(s.osip, &tv);
        osip_timers_ict_execute(s.osip);
        osip_timers_ist_execute(s.osip);
        osip_timers_nict_execute(s.osip);
        osip_timers_nist_execute(s.osip);
        benchmark::DoNotOptimize(tv);
    }
    state.SetItemsProcessed(state.iterations());
}

void lookup(benchmark::State &state, bool hit)
{
    const int n = static_cast<int>(state.range(0));
    Stack s(n);
    // Repetitions of requests spread over the list; new requests match none.
    std::vector<osip_event_t *> events;
    for (int i = 0; i < 64; i++)
        events.push_back(osip_parse(options_text(hit ? (i * 7919) % n : n + i).c_str()));
    size_t k = 0;
    for (auto _ : state) {
        osip_transaction_t *tr = osip_find_transaction(s.osip, events[k++ % events.size()]);
        if ((tr != nullptr) != hit) {
            state.SkipWithError("unexpected lookup result");
            break;
        }
        benchmark::DoNotOptimize(tr);
    }
    for (osip_event_t *evt : events)
        osip_event_free(evt);
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupNew(benchmark::State &state) { lookup(state, false); }

void BM_LookupRepeated(benchmark::State &state) { lookup(state, true); }

// Parse, lookup (no match), a new transaction, the passes and the wait, and
// the free of the oldest transaction, which keeps the number alive constant.
// Each request is new (building its text is counted too, some 0.2 us).
void BM_OptionsFlood(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    Stack s(n);
    int k = n;
    struct timeval tv;
    for (auto _ : state) {
        osip_event_t *evt = osip_parse(options_text(k++).c_str());
        if (osip_find_transaction_and_add_event(s.osip, evt) != 0) {
            osip_transaction_t *tr = osip_create_transaction(s.osip, evt);
            osip_transaction_add_event(tr, evt);
        }
        osip_transaction_loop(s.osip);
        osip_timers_gettimeout(s.osip, &tv);
        osip_timers_ict_execute(s.osip);
        osip_timers_ist_execute(s.osip);
        osip_timers_nict_execute(s.osip);
        osip_timers_nist_execute(s.osip);
        osip_transaction_t *old = static_cast<osip_transaction_t *>(osip_list_get(s.osip->osip_nist_transactions, 0));
        osip_remove_transaction(s.osip, old);
        osip_transaction_free2(old);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_OptionsFlood)->Arg(100)->Arg(1000)->Arg(5000)->Arg(32000);
BENCHMARK(BM_ExecutorPass)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_TimerPasses)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_LookupNew)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_LookupRepeated)->Arg(100)->Arg(1000)->Arg(5000);

BENCHMARK_MAIN();
