// The index of a context's transactions: list order, queued events, next
// timer and the keys by which a received message finds its transaction.
//
// The keys only narrow the search: the matching rules still decide, so a
// key needs to name every transaction that could match, no more. Keys are
// hashes of the texts, which keeps the index free of copies and of pointers
// into the transactions' records.
#include "osip_index.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

using Seq = uint64_t; // order of appending, so list order

struct Entry {
    osip_transaction_t *tr = nullptr;
    bool has_branch = false; // a branch parameter with a value
    uint64_t branch = 0;
    bool has_callid = false;
    uint64_t callid = 0;
    // No branch with the magic cookie: the older rule, by Call-ID, may match
    // it even to a request that has one.
    bool weak = true;
    int64_t wake = OSIP_TIMER_OFF;
};

template <class It> It iter_of(It it) { return it; }
template <class It> It iter_of(std::pair<It, bool> r) { return r.first; }

// A hash table that never rehashes all its entries at once: with tens of
// thousands of transactions a rehash of every table of a kind stalls the
// main loop for about 100 ms, long enough for the socket to overflow. When
// the table is full, one of twice the size takes over and each insertion
// moves a few entries of the old one into it (by node, no copy), so the old
// one is empty before the new one fills. Keys of a map are never inserted
// twice (sequence numbers).
template <class Map> class Growing {
public:
    using key_type = typename Map::key_type;
    using mapped_type = typename Map::mapped_type;

    // The inserted value; may throw std::bad_alloc.
    mapped_type &emplace(const key_type &key, const mapped_type &value)
    {
        for (int i = 0; i < kMovesPerInsert && !old_.empty(); ++i)
            move_one();
        if (static_cast<float>(cur_.size() + 1) > static_cast<float>(cur_.bucket_count()) * cur_.max_load_factor()) {
            Map bigger;
            bigger.reserve(2 * (cur_.size() + old_.size()) + 1);
            while (!old_.empty())
                bigger.insert(old_.extract(old_.begin()));
            old_.swap(cur_);
            cur_.swap(bigger);
        }
        return iter_of(cur_.emplace(key, value))->second;
    }

    // Every value of the key, the current table's first.
    template <class F> void each(const key_type &key, F f) const
    {
        for (const Map *m : {&cur_, &old_}) {
            auto range = m->equal_range(key);
            for (auto it = range.first; it != range.second; ++it)
                f(it->second);
        }
    }

    // The value of the key (the first of them), or null.
    mapped_type *find(const key_type &key)
    {
        for (Map *m : {&cur_, &old_}) {
            auto it = m->find(key);
            if (it != m->end())
                return &it->second;
        }
        return nullptr;
    }
    const mapped_type *find(const key_type &key) const { return const_cast<Growing *>(this)->find(key); }

    // The value of the key; std::out_of_range when there is none.
    const mapped_type &at(const key_type &key) const
    {
        const mapped_type *v = find(key);
        if (v == nullptr)
            throw std::out_of_range("no such key");
        return *v;
    }

    // Takes out the first pair of the key whose value matches.
    template <class P> void erase_first(const key_type &key, P match)
    {
        for (Map *m : {&cur_, &old_}) {
            auto range = m->equal_range(key);
            for (auto it = range.first; it != range.second; ++it) {
                if (match(it->second)) {
                    m->erase(it);
                    return;
                }
            }
        }
    }

    bool empty() const { return cur_.empty() && old_.empty(); }

private:
    static constexpr int kMovesPerInsert = 2;

    void move_one() { cur_.insert(old_.extract(old_.begin())); }

    Map cur_;
    Map old_;
};

struct Kind {
    Growing<std::unordered_map<Seq, Entry>> entries;
    Growing<std::unordered_multimap<int, Seq>> by_id;
    Growing<std::unordered_multimap<uint64_t, Seq>> by_branch;
    Growing<std::unordered_multimap<uint64_t, Seq>> callid_all;
    Growing<std::unordered_multimap<uint64_t, Seq>> callid_weak;
    std::set<Seq> ready;
    std::set<std::pair<int64_t, Seq>> wakes;
};

struct Index {
    Kind kinds[OSIP_TRANSACTION_KINDS];
    Seq next = 1;
    bool broken = false;
};

Index *of(const osip_t *osip)
{
    Index *ix = osip != nullptr ? static_cast<Index *>(osip->index) : nullptr;
    return ix != nullptr && !ix->broken ? ix : nullptr;
}

Kind *kind_of(const osip_t *osip, int kind)
{
    Index *ix = of(osip);
    if (ix == nullptr || kind < 0 || kind >= OSIP_TRANSACTION_KINDS)
        return nullptr;
    return &ix->kinds[kind];
}

// Out of memory: from now on the lists are walked.
void fail(const osip_t *osip)
{
    Index *ix = static_cast<Index *>(osip->index);
    ix->broken = true;
    for (Kind &k : ix->kinds)
        k = Kind();
}

uint64_t hash_of(const char *s) { return std::hash<std::string_view>{}(std::string_view(s)); }

// The value of the first Via's branch parameter, or null.
const char *branch_of(const osip_via_t *via)
{
    if (via == nullptr)
        return nullptr;
    osip_generic_param_t *p = nullptr;
    osip_uri_param_get_byname(via->parameters, "branch", &p);
    return p != nullptr ? p->value : nullptr;
}

bool magic(const char *branch) { return branch != nullptr && strncmp(branch, "z9hG4bK", 7) == 0; }

const osip_via_t *first_via(const osip_message_t *sip)
{
    return sip != nullptr ? static_cast<const osip_via_t *>(osip_list_get(sip->vias, 0)) : nullptr;
}

const char *callid_of(const osip_call_id_t *cid) { return cid != nullptr ? cid->number : nullptr; }

// The entry of a transaction in its list (the first, should it be there twice).
Seq seq_of(const Kind &k, const osip_transaction_t *tr)
{
    Seq found = 0;
    k.by_id.each(tr->transactionid, [&](Seq s) {
        const Entry *e = k.entries.find(s);
        if (e != nullptr && e->tr == tr && (found == 0 || s < found))
            found = s;
    });
    return found;
}

// The entry of a transaction in the index of its owner, or null.
Entry *entry_of(const osip_transaction_t *tr, Kind **k, Seq *s)
{
    if (tr == nullptr || (*k = kind_of(tr->config, tr->ctx_type)) == nullptr)
        return nullptr;
    *s = seq_of(**k, tr);
    return *s != 0 ? (*k)->entries.find(*s) : nullptr;
}

template <class Map, class Key> void erase_pair(Map &m, const Key &key, Seq s)
{
    m.erase_first(key, [s](Seq v) { return v == s; });
}

void set_wake(Kind &k, Seq s, Entry &e)
{
    int64_t wake = __osip_transaction_next_expiry(e.tr);
    if (wake == e.wake)
        return;
    if (e.wake != OSIP_TIMER_OFF)
        k.wakes.erase({e.wake, s});
    e.wake = OSIP_TIMER_OFF;
    if (wake != OSIP_TIMER_OFF) {
        k.wakes.insert({wake, s});
        e.wake = wake;
    }
}

bool has_queued(const osip_transaction_t *tr) { return osip_fifo_size(tr->transactionff) > 0; }

template <class Map, class Key> void take_all(const Map &m, Key key, std::vector<Seq> &seqs)
{
    m.each(key, [&](Seq s) { seqs.push_back(s); });
}

} // namespace

namespace osip_index {

bool create(osip_t *osip)
{
    osip->index = new (std::nothrow) Index;
    return osip->index != nullptr;
}

void destroy(osip_t *osip)
{
    delete static_cast<Index *>(osip->index);
    osip->index = nullptr;
}

bool on(const osip_t *osip) { return of(osip) != nullptr; }

void add(osip_t *osip, int kind, osip_transaction_t *tr)
{
    Index *ix = of(osip);
    Kind *k = kind_of(osip, kind);
    if (k == nullptr || tr == nullptr)
        return;
    try {
        Seq s = ix->next++;
        Entry e;
        e.tr = tr;
        const char *branch = branch_of(tr->topvia);
        if (branch != nullptr) {
            e.has_branch = true;
            e.branch = hash_of(branch);
        }
        e.weak = !magic(branch);
        const char *cid = callid_of(tr->callid);
        if (cid != nullptr) {
            e.has_callid = true;
            e.callid = hash_of(cid);
        }
        Entry &in = k->entries.emplace(s, e);
        k->by_id.emplace(tr->transactionid, s);
        if (e.has_branch)
            k->by_branch.emplace(e.branch, s);
        if (e.has_callid) {
            k->callid_all.emplace(e.callid, s);
            if (e.weak)
                k->callid_weak.emplace(e.callid, s);
        }
        set_wake(*k, s, in);
        if (has_queued(tr))
            k->ready.insert(s);
    } catch (...) {
        fail(osip);
    }
}

void remove(osip_t *osip, int kind, const osip_transaction_t *tr)
{
    Kind *k = kind_of(osip, kind);
    if (k == nullptr || tr == nullptr)
        return;
    Seq s = seq_of(*k, tr);
    const Entry *found = s != 0 ? k->entries.find(s) : nullptr;
    if (found == nullptr)
        return;
    const Entry e = *found;
    erase_pair(k->by_id, tr->transactionid, s);
    if (e.has_branch)
        erase_pair(k->by_branch, e.branch, s);
    if (e.has_callid) {
        erase_pair(k->callid_all, e.callid, s);
        if (e.weak)
            erase_pair(k->callid_weak, e.callid, s);
    }
    if (e.wake != OSIP_TIMER_OFF)
        k->wakes.erase({e.wake, s});
    k->ready.erase(s);
    k->entries.erase_first(s, [](const Entry &) { return true; });
    // Hash tables keep the size of their busiest moment: start afresh once
    // a flood is over.
    if (k->entries.empty())
        *k = Kind();
}

void queued(osip_transaction_t *tr)
{
    Kind *k = nullptr;
    Seq s = 0;
    if (entry_of(tr, &k, &s) == nullptr)
        return;
    try {
        k->ready.insert(s);
    } catch (...) {
        fail(tr->config);
    }
}

void changed(osip_transaction_t *tr)
{
    Kind *k = nullptr;
    Seq s = 0;
    Entry *e = entry_of(tr, &k, &s);
    if (e == nullptr)
        return;
    if (!has_queued(tr))
        k->ready.erase(s);
    try {
        set_wake(*k, s, *e);
    } catch (...) {
        fail(tr->config);
    }
}

bool candidates(osip_t *osip, int kind, const osip_event_t *evt, std::vector<osip_transaction_t *> &out)
{
    Kind *k = kind_of(osip, kind);
    if (k == nullptr)
        return false;
    out.clear();
    if (evt == nullptr)
        return true;
    try {
        std::vector<Seq> seqs;
        if (evt->type >= RCV_REQINVITE && evt->type <= RCV_REQUEST) {
            // Same magic branch, or the older rule by Call-ID.
            const char *branch = branch_of(first_via(evt->sip));
            const char *cid = callid_of(evt->sip != nullptr ? evt->sip->call_id : nullptr);
            if (magic(branch)) {
                take_all(k->by_branch, hash_of(branch), seqs);
                if (cid != nullptr)
                    take_all(k->callid_weak, hash_of(cid), seqs);
            } else if (cid != nullptr) {
                take_all(k->callid_all, hash_of(cid), seqs);
            }
        } else if (evt->type >= RCV_STATUS_1XX && evt->type <= RCV_STATUS_3456XX) {
            const char *branch = branch_of(first_via(evt->sip));
            if (branch != nullptr)
                take_all(k->by_branch, hash_of(branch), seqs);
        } else {
            take_all(k->by_id, evt->transactionid, seqs);
        }
        std::sort(seqs.begin(), seqs.end());
        seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
        for (Seq s : seqs)
            out.push_back(k->entries.at(s).tr);
    } catch (...) {
        fail(osip);
        return false;
    }
    return true;
}

osip_transaction_t *next_ready(osip_t *osip, int kind, uint64_t *after)
{
    Kind *k = kind_of(osip, kind);
    if (k == nullptr || after == nullptr)
        return nullptr;
    auto it = k->ready.upper_bound(*after);
    if (it == k->ready.end())
        return nullptr;
    Seq s = *it;
    k->ready.erase(it);
    *after = s;
    const Entry *e = k->entries.find(s);
    return e != nullptr ? e->tr : nullptr;
}

bool any_ready(osip_t *osip)
{
    Index *ix = of(osip);
    if (ix == nullptr)
        return false;
    for (Kind &k : ix->kinds) {
        // Queues emptied outside the executor leave stale marks.
        while (!k.ready.empty()) {
            Seq s = *k.ready.begin();
            const Entry *e = k.entries.find(s);
            if (e != nullptr && has_queued(e->tr))
                return true;
            k.ready.erase(k.ready.begin());
        }
    }
    return false;
}

void due(osip_t *osip, int kind, int64_t now, std::vector<osip_transaction_t *> &out)
{
    out.clear();
    Kind *k = kind_of(osip, kind);
    if (k == nullptr)
        return;
    try {
        for (auto it = k->wakes.begin(); it != k->wakes.end() && it->first < now; ++it)
            out.push_back(k->entries.at(it->second).tr);
    } catch (...) {
        fail(osip);
        out.clear();
    }
}

int64_t earliest(osip_t *osip)
{
    Index *ix = of(osip);
    int64_t low = OSIP_TIMER_OFF;
    if (ix == nullptr)
        return low;
    for (const Kind &k : ix->kinds)
        if (!k.wakes.empty() && (low == OSIP_TIMER_OFF || k.wakes.begin()->first < low))
            low = k.wakes.begin()->first;
    return low;
}

} // namespace osip_index
