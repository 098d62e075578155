// Parses, prints and clones every message file given, and as many variants
// of them as asked for (cuts, byte changes, repeated and dropped lines, from
// a fixed seed, so two builds see the same inputs), and writes one line per
// input: its number and a hash of everything read back from it. Two builds
// of the parser are compared by comparing their output:
//
//   parse_dump -n 40000 corpus/*.sip >a.txt   (one build)
//   parse_dump -n 40000 corpus/*.sip >b.txt   (the other)
//   cmp a.txt b.txt
//
// With -s NUMBER the readings of that input are written out in full. The
// number of inputs and of those that parse goes to standard error.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "osipparser2.h"

namespace {

struct Reading {
    std::string text;
    void add(const char *label, const char *value)
    {
        text += label;
        text += value != nullptr ? value : "(null)";
        text += '\n';
    }
    void add(const char *label, int value) { add(label, std::to_string(value).c_str()); }
};

// The texts of a message that the agent reads and replaces.
void read_fields(Reading &r, osip_message *m)
{
    r.add("method ", m->sip_method);
    r.add("status ", m->status_code);
    r.add("reason ", m->reason_phrase);
    if (m->req_uri != nullptr) {
        r.add("ruri user ", m->req_uri->username);
        r.add("ruri host ", m->req_uri->host);
        r.add("ruri port ", m->req_uri->port);
    }
    osip_from *from = osip_message_get_from(m);
    if (from != nullptr) {
        r.add("from display ", from->displayname);
        osip_generic_param_t *tag = nullptr;
        osip_from_get_tag(from, &tag);
        r.add("from tag ", tag != nullptr ? tag->value : nullptr);
    }
    osip_via *via = nullptr;
    for (int pos = 0; osip_message_get_via(m, pos, &via) >= 0; pos++) {
        r.add("via host ", via->host);
        osip_generic_param_t *branch = nullptr;
        osip_via_param_get_byname(via, "branch", &branch);
        r.add("via branch ", branch != nullptr ? branch->value : nullptr);
    }
    osip_call_id *cid = osip_message_get_call_id(m);
    if (cid != nullptr) {
        r.add("call-id ", cid->number);
        r.add("call-id host ", cid->host);
    }
    osip_cseq *cseq = osip_message_get_cseq(m);
    if (cseq != nullptr) {
        r.add("cseq ", cseq->number);
        r.add("cseq method ", cseq->method);
    }
    osip_body *body = nullptr;
    for (int pos = 0; osip_message_get_body(m, pos, &body) >= 0; pos++)
        r.add("body ", body->body);
}

void print(Reading &r, const char *label, osip_message *m)
{
    char *out = nullptr;
    int rc = osip_message_to_str(m, &out);
    r.add(label, rc);
    r.add(label, out);
    osip_free(out);
}

// Everything read back from one input.
std::string read_back(const std::string &text)
{
    Reading r;
    osip_message *m = nullptr;
    if (osip_message_init(&m) != 0)
        return "init failed\n";
    int rc = osip_message_parse(m, text.c_str());
    r.add("parse ", rc);
    if (rc == 0) {
        read_fields(r, m);
        print(r, "print ", m);
        osip_message *copy = nullptr;
        rc = osip_message_clone(m, &copy);
        r.add("clone ", rc);
        if (rc == 0) {
            osip_message_force_update(copy);
            print(r, "clone print ", copy);
            // A caller's replacement of a field.
            if (copy->req_uri != nullptr) {
                osip_free(copy->req_uri->username);
                copy->req_uri->username = osip_strdup("replaced");
                osip_message_force_update(copy);
                print(r, "replaced print ", copy);
            }
            osip_message_free(copy);
        }
    }
    osip_message_free(m);
    return r.text;
}

uint64_t hash(const std::string &s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

struct Rng {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

std::vector<std::string> lines_of(const std::string &t)
{
    std::vector<std::string> out;
    size_t b = 0;
    while (b < t.size()) {
        size_t e = t.find('\n', b);
        e = e == std::string::npos ? t.size() : e + 1;
        out.push_back(t.substr(b, e - b));
        b = e;
    }
    return out;
}

// One variant of a seed message.
std::string mutate(const std::string &seed, Rng &rng)
{
    static const char bytes[] = ":;,=<>\"\\ \t\r\n@/?%[]0123456789abcxyzSIP";
    std::string t = seed;
    int edits = 1 + static_cast<int>(rng.below(4));
    for (int i = 0; i < edits && !t.empty(); i++) {
        size_t at = rng.below(t.size());
        switch (rng.below(6)) {
        case 0:
            t[at] = bytes[rng.below(sizeof bytes - 1)];
            break;
        case 1:
            t.insert(at, 1, bytes[rng.below(sizeof bytes - 1)]);
            break;
        case 2:
            t.erase(at, 1 + rng.below(8));
            break;
        case 3:
            t.resize(at);
            break;
        case 4: { // a line repeated
            std::vector<std::string> ls = lines_of(t);
            size_t k = rng.below(ls.size());
            ls.insert(ls.begin() + static_cast<long>(k), ls[k]);
            t.clear();
            for (const std::string &l : ls)
                t += l;
            break;
        }
        default: { // a line dropped
            std::vector<std::string> ls = lines_of(t);
            ls.erase(ls.begin() + static_cast<long>(rng.below(ls.size())));
            t.clear();
            for (const std::string &l : ls)
                t += l;
        }
        }
    }
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    long variants = 0;
    long show = -1;
    std::vector<std::string> seeds;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            variants = atol(argv[++i]);
        } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            show = atol(argv[++i]);
        } else {
            std::ifstream f(argv[i], std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            seeds.push_back(ss.str());
        }
    }
    if (seeds.empty()) {
        fprintf(stderr, "usage: %s [-n variants] [-s input] message-file...\n", argv[0]);
        return 2;
    }
    Rng rng;
    long parsed = 0;
    long total = static_cast<long>(seeds.size()) + variants;
    for (long i = 0; i < total; i++) {
        const std::string text = i < static_cast<long>(seeds.size())
                                     ? seeds[static_cast<size_t>(i)]
                                     : mutate(seeds[rng.below(seeds.size())], rng);
        std::string r = read_back(text);
        parsed += r.compare(0, 8, "parse 0\n") == 0;
        if (i == show)
            printf("--- input %ld\n%s--- read back\n%s", i, text.c_str(), r.c_str());
        else if (show < 0)
            printf("%ld %016llx\n", i, static_cast<unsigned long long>(hash(r)));
    }
    fprintf(stderr, "%ld inputs, %ld parsed\n", total, parsed);
    return 0;
}
