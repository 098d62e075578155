// Matching received messages to transactions, and where messages go.
#include <string.h>

#include <utility>
#include <vector>

#include "stack_fixture.h"

using namespace stk;

namespace {

// Checks matching at two levels: match_request asks the rule about one given transaction, while
// lookup asks the whole stack and compares the answer with a plain list walk. A case that passes
// the first and fails the second points at the search, not at the rule.
class MatchTest : public StackTest {
protected:
    // A server transaction for the request, its request run.
    osip_transaction_t *server(const Req &r)
    {
        osip_transaction_t *tr = receive(request_text(r));
        EXPECT_NE(tr, nullptr);
        // The pass consumes the queued request, so that later matching meets a transaction that
        // has already left its initial state.
        pass();
        return tr;
    }
    int match_request(osip_transaction_t *tr, const Req &r)
    {
        osip_message_t *m = request(r);
        // The message is built afresh for each call and freed here, so a match leaves nothing
        // behind in the transaction.
        int rc = __osip_transaction_matching_request_osip_to_xist_17_2_3(tr, m);
        osip_message_free(m);
        return rc;
    }
    // What the stack's lookup finds for the message; it must be what a walk
    // of the list the message belongs to finds, the first match in order.
    osip_transaction_t *lookup(const std::string &text, const char *name)
    {
        osip_event_t *evt = osip_parse(text.c_str());
        EXPECT_NE(evt, nullptr) << name;
        if (evt == nullptr)
            return nullptr;
        const osip_message_t *m = evt->sip;
        // An ACK is searched among the INVITE transactions because it can belong to the INVITE it
        // acknowledges. A CANCEL is not: it has a transaction of its own and goes to the
        // non-INVITE list.
        bool invite = strcmp(m->cseq->method, "INVITE") == 0 || strcmp(m->cseq->method, "ACK") == 0;
        // A status code of 0 marks a request, which belongs to a server list; any other value
        // marks a response, which belongs to a client list.
        osip_list_t *li = m->status_code != 0 ? (invite ? osip_->osip_ict_transactions : osip_->osip_nict_transactions)
                                              : (invite ? osip_->osip_ist_transactions : osip_->osip_nist_transactions);
        osip_transaction_t *found = osip_find_transaction(osip_, evt);
        // Both searches must agree on the very same pointer, and also when both find nothing. This
        // is checked for each message, whatever the caller expects of the result.
        EXPECT_EQ(found, osip_transaction_find(li, evt)) << name;
        osip_event_free(evt);
        return found;
    }
};

TEST_F(MatchTest, ResponseToClientTransaction)
{
    Req base = Req().m("BYE").br("z9hG4bKabc");
    osip_transaction_t *tr = client(base);
    struct Case {
        const char *name;
        Req resp;
        int rc;
    } cases[] = {
        {"same branch and method", base, 0},
        {"other branch", Req(base).br("z9hG4bKabd"), -1},
        {"branch differs in case", Req(base).br("z9hG4bKABC"), -1},
        {"other CSeq method", Req(base).cseq("CANCEL"), -1},
        {"no branch", Req(base).nobranch(), -1},
        {"no Via", Req(base).novia(), -1},
        {"other sent-by is not looked at", Req(base).by("10.9.9.9:7000"), 0},
    };
    // Each case is put to the rule directly and then to the stack. Only one client transaction
    // exists at this point, so a response that fails the rule must not lead the lookup to tr
    // either.
    for (const Case &c : cases) {
        osip_message_t *m = response(c.resp, 200);
        EXPECT_EQ(__osip_transaction_matching_response_osip_to_xict_17_1_3(tr, m), c.rc) << c.name;
        osip_message_free(m);
        EXPECT_EQ(lookup(response_text(c.resp, 200), c.name) == tr, c.rc == 0) << c.name;
    }
    // A server transaction never matches a response.
    osip_transaction_t *srv = server(Req().m("BYE").br("z9hG4bKabc"));
    // The response fits the server transaction's branch and method exactly, so the refusal comes
    // from the kind of transaction alone.
    osip_message_t *m = response(base, 200);
    EXPECT_EQ(__osip_transaction_matching_response_osip_to_xict_17_1_3(srv, m), -1);
    EXPECT_EQ(__osip_transaction_matching_response_osip_to_xict_17_1_3(nullptr, m), -1);
    osip_message_free(m);
    // A branch present without a value never matches.
    Req nov = Req(base).br("");
    // Both sides carry the same valueless branch, so comparing the two texts alone would wrongly
    // report a match.
    osip_transaction_t *tr2 = client(Req(nov).cid("c2@h"));
    m = response(Req(nov).cid("c2@h"), 200);
    EXPECT_EQ(__osip_transaction_matching_response_osip_to_xict_17_1_3(tr2, m), -1);
    osip_message_free(m);
}

TEST_F(MatchTest, RequestByMagicCookieBranch)
{
    // The INVITE and the REGISTER share a branch on purpose, so the branch cannot tell them apart.
    // They also differ in port: the INVITE's sent-by has none, the REGISTER's has 5061, which
    // gives the port cases below both starting points.
    Req inv = Req().m("INVITE").br("z9hG4bK776asdhds").by("10.0.0.1");
    osip_transaction_t *ist = server(inv);
    Req reg = Req().m("REGISTER").br("z9hG4bK776asdhds").by("10.0.0.1:5061");
    osip_transaction_t *nist = server(reg);
    struct Case {
        const char *name;
        osip_transaction_t *tr;
        Req req;
        int rc;
    } cases[] = {
        {"repeated INVITE", ist, inv, 0},
        {"ACK with the INVITE's branch", ist, Req(inv).m("ACK"), 0},
        {"ACK, other branch of the same length", ist, Req(inv).m("ACK").br("z9hG4bK776asdhdX"), -1},
        {"branch of another length", ist, Req(inv).br("z9hG4bK776asdhds1"), -1},
        {"CANCEL is its own transaction", ist, Req(inv).m("CANCEL"), -1},
        {"other sent-by host", ist, Req(inv).by("10.0.0.9"), -1},
        {"request port 5060, transaction none", ist, Req(inv).by("10.0.0.1:5060"), 0},
        {"request port 5061, transaction none", ist, Req(inv).by("10.0.0.1:5061"), -1},
        {"same explicit port", nist, reg, 0},
        {"request none, transaction 5061", nist, Req(reg).by("10.0.0.1"), -1},
        {"other explicit port", nist, Req(reg).by("10.0.0.1:5062"), -1},
        {"request without branch", ist, Req(inv).nobranch(), -1},
        // Call-ID and tags do not count under the branch rule.
        {"other Call-ID", ist, Req(inv).cid("zz@h"), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(match_request(c.tr, c.req), c.rc) << c.name;
        osip_transaction_t *found = lookup(request_text(c.req), c.name);
        // Checked in one direction only: a request that its paired transaction refuses may still
        // belong to another one, and lookup has already compared the result with the list walk.
        EXPECT_TRUE(c.rc != 0 || found != nullptr) << c.name;
    }

    // The default port seen from the other side: here the transaction names 5060 and the request
    // leaves it out.
    Req reg_none = Req().m("REGISTER").br("z9hG4bKport").by("10.0.0.1:5060").cid("p@h");
    osip_transaction_t *nist5060 = server(reg_none);
    EXPECT_EQ(match_request(nist5060, Req(reg_none).by("10.0.0.1")), 0) << "transaction 5060, request none";
    // A client transaction never matches a request.
    osip_transaction_t *nict = client(Req().m("OPTIONS").br("z9hG4bKc").cid("cl@h"));
    // Branch, method and Call-ID are all equal, so only the transaction's kind can refuse the
    // request.
    EXPECT_EQ(match_request(nict, Req().m("OPTIONS").br("z9hG4bKc").cid("cl@h")), -1);
}

TEST_F(MatchTest, RequestByTheOldRuleWithoutMagicCookie)
{
    // This branch has 7 characters, just as many as the bare cookie z9hG4bK used in a case below,
    // so that case cannot be settled by length.
    Req inv = Req().m("INVITE").br("old1234").by("10.0.0.1:5060");
    osip_transaction_t *ist = server(inv);
    // Its own Call-ID keeps this transaction apart from the first one, since without a branch
    // there is less left to tell them apart.
    Req noinv = Req().m("INVITE").nobranch().cid("nb@h");
    osip_transaction_t *ist_nb = server(noinv);
    // Under the old rule the fields themselves are compared. The whole Via counts, so an added
    // received parameter is enough to break the match. A new To tag breaks it for a repeated
    // INVITE but not for an ACK, because an ACK takes its tag from the response, which the stored
    // INVITE came before.
    struct Case {
        const char *name;
        osip_transaction_t *tr;
        Req req;
        int rc;
    } cases[] = {
        {"same fields", ist, inv, 0},
        {"other Call-ID", ist, Req(inv).cid("other@h"), -1},
        {"To tag added on a repeated INVITE", ist, Req(inv).tag("t9"), -1},
        {"ACK whose To carries a tag", ist, Req(inv).m("ACK").tag("t9"), 0},
        {"other Via text", ist, Req(inv).vp(";received=1.2.3.4"), -1},
        // Same length, one without the cookie: the old rule, and the Via
        // text then differs.
        {"other branch, same length", ist, Req(inv).br("z9hG4bK"), -1},
        {"one branch missing", ist, Req(inv).nobranch(), -1},
        {"no branch at all", ist_nb, noinv, 0},
        {"no branch, ACK", ist_nb, Req(noinv).m("ACK").tag("x1"), 0},
        {"no branch, other CSeq method", ist_nb, Req(noinv).cseq("BYE").m("BYE"), -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(match_request(c.tr, c.req), c.rc) << c.name;
        osip_transaction_t *found = lookup(request_text(c.req), c.name);
        EXPECT_TRUE(c.rc != 0 || found != nullptr) << c.name;
    }

    // The transaction's To has a tag and the ACK's has none.
    Req tagged = Req().m("INVITE").br("old9999").tag("mine").cid("t@h");
    osip_transaction_t *ist_t = server(tagged);
    // Once the stored INVITE has a To tag, the ACK's tag is compared as well: a missing one and a
    // different one fail, and only the same one passes. Above, where the stored INVITE had none,
    // the ACK's t9 was let through.
    EXPECT_EQ(match_request(ist_t, Req(tagged).m("ACK").tag("")), -1);
    EXPECT_EQ(match_request(ist_t, Req(tagged).m("ACK")), 0);
    EXPECT_EQ(match_request(ist_t, Req(tagged).m("ACK").tag("theirs")), -1);
}

// Transactions that share a Call-ID or a branch, or match a request twice:
// the lookup takes the first in list order, as a walk of the list does.
TEST_F(MatchTest, LookupTakesTheFirstMatchInListOrder)
{
    // All four requests share one Call-ID, and two of them fall under the old rule. The search by
    // Call-ID therefore meets several candidates and has to apply the full rule to each.
    Req a = Req().m("OPTIONS").br("z9hG4bKsame").cid("shared@h");
    Req b = Req(a).br("z9hG4bKother");
    Req old = Req(a).br("oldbranch0");
    Req none = Req(a).nobranch();
    osip_transaction_t *ta = server(a);
    osip_transaction_t *tb = server(b);
    osip_transaction_t *told = server(old);
    osip_transaction_t *tnone = server(none);
    // A second transaction for the very same request, behind the first.
    osip_message_t *m = request(a);
    osip_transaction_t *ta2 = nullptr;
    // Created directly, because a second copy arriving from the network would match ta instead of
    // starting a new transaction.
    ASSERT_EQ(osip_transaction_init(&ta2, NIST, osip_, m), 0);
    // ta2 stays in use after this, so it must not depend on the message it was created from.
    osip_message_free(m);
    EXPECT_EQ(lookup(request_text(a), "first of two"), ta);
    EXPECT_EQ(lookup(request_text(b), "by branch"), tb);
    EXPECT_EQ(lookup(request_text(old), "old rule, own branch"), told);
    EXPECT_EQ(lookup(request_text(none), "old rule, no branch"), tnone);
    // A shared Call-ID alone must not be enough when the branch has the magic cookie.
    EXPECT_EQ(lookup(request_text(Req(a).br("z9hG4bKnew")), "new branch, shared Call-ID"), nullptr);
    EXPECT_EQ(lookup(request_text(Req(old).br("oldbranch1")), "old rule, other Via"), nullptr);
    // Taken out of the stack before it is freed, so that no later search can reach freed memory.
    ASSERT_EQ(osip_remove_transaction(osip_, ta), 0);
    osip_transaction_free2(ta);
    // Removing the first of two equal entries must leave the second one findable, not drop both.
    EXPECT_EQ(lookup(request_text(a), "the second once the first is gone"), ta2);

    // Events to send find their transaction by id.
    osip_event_t *evt = osip_new_outgoing_sipmessage(response(b, 200));
    ASSERT_NE(evt, nullptr);
    evt->transactionid = tb->transactionid;
    EXPECT_EQ(osip_find_transaction(osip_, evt), tb);
    // The same message with an id that is not in use finds nothing, although its branch still fits
    // tb: for these events the id decides and the headers are not a fallback.
    evt->transactionid = 999999;
    EXPECT_EQ(osip_find_transaction(osip_, evt), nullptr);
    osip_event_free(evt);
}

// Thousands of server transactions, some gone on the way: each one is
// found by its request while the index's tables grow and move their
// entries from the old table to the new one, and none that has gone.
TEST_F(MatchTest, LookupFindsEachOfThousandsWhileTheTablesGrow)
{
    // Leaves out the list walk that lookup adds, which would be too slow to repeat for each of the
    // thousands of searches.
    auto find = [this](const Req &r) {
        osip_event_t *evt = osip_parse(request_text(r).c_str());
        osip_transaction_t *tr = evt != nullptr ? osip_find_transaction(osip_, evt) : nullptr;
        osip_event_free(evt);
        return tr;
    };
    // Past two growths of the tables (at about 540 and 1,100 entries); on
    // the lists every lookup is a walk, and nothing grows.
    const int count = STACK_WITHOUT_INDEX ? 300 : 2000;
    // Each transaction is kept with the request that created it, so that it can be searched for
    // again at any later point.
    std::vector<std::pair<Req, osip_transaction_t *>> live;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // Every fifth by the older rule (no magic cookie): by Call-ID.
        Req r = Req().m("OPTIONS").br(i % 5 == 0 ? "old" + n : "z9hG4bKmany" + n).cid(n + "@many");
        osip_message_t *m = request(r);
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(osip_transaction_init(&tr, NIST, osip_, m), 0) << i;
        osip_message_free(m);
        live.emplace_back(r, tr);
        // One removal for every three insertions: 2000 rounds remove 666 and leave 1334 live,
        // which is still past the second growth. Removing along the way makes entries vanish while
        // a table may be half moved.
        if (i % 3 == 2) {
            const size_t at = live.size() / 2;
            // A copy and not a reference, because the erase below destroys the element and the
            // request is still needed to search for it.
            const Req gone = live[at].first;
            ASSERT_EQ(osip_remove_transaction(osip_, live[at].second), 0);
            osip_transaction_free2(live[at].second);
            live.erase(live.begin() + static_cast<long>(at));
            EXPECT_EQ(find(gone), nullptr) << i;
            // Chosen after the erase, so the index fits the shortened vector. The factor 7 spreads
            // the picks over old and new entries; at i = 2 two entries are left and 14 % 2 picks
            // the first.
            const auto &older = live[static_cast<size_t>(i * 7) % live.size()];
            EXPECT_EQ(find(older.first), older.second) << i;
        }
    }
    for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(find(live[i].first), live[i].second) << i;
        // As a walk of the list finds it.
        if (i % 50 == 0) {
            EXPECT_EQ(lookup(request_text(live[i].first), "after the growth"), live[i].second);
        }
    }
}

TEST_F(MatchTest, ClientDestinationFromTheFirstRoute)
{
    struct Case {
        const char *name;
        std::string routes;
        std::string host;
        int port;
    } cases[] = {
        {"no Route", "", "<null>", 5060},
        {"Route without port", "Route: <sip:proxy.example.com;lr>\r\n", "proxy.example.com", 5060},
        {"Route with port", "Route: <sip:10.1.1.1:5070;lr>\r\nRoute: <sip:10.2.2.2:5080;lr>\r\n", "10.1.1.1", 5070},
    };
    int n = 0;
    for (const Case &c : cases) {
        osip_transaction_t *tr = client(Req().m("OPTIONS").ext(c.routes).cid("d" + std::to_string(n++)));
        ASSERT_NE(tr, nullptr);
        char *host = nullptr;
        int port = 0;
        ASSERT_EQ(osip_transaction_get_destination(tr, &host, &port), 0);
        pass();
        ASSERT_FALSE(sent_.empty()) << c.name;
        // sent_ keeps the sends of earlier cases, so the last entry is the one that belongs to
        // this case.
        EXPECT_EQ(sent_.back().host, c.host) << c.name;
        EXPECT_EQ(sent_.back().port, c.port) << c.name;
    }
    osip_transaction_t *srv = server(Req().cid("srv@h"));
    // Deliberately neither null nor 0, to show that a refused call resets both outputs and does
    // not leave the caller's old values in place.
    char *host = reinterpret_cast<char *>(1);
    int port = 1;
    EXPECT_EQ(osip_transaction_get_destination(srv, &host, &port), -1);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(port, 0);
}

TEST(ResponseDestinationTest, FromTheFirstVia)
{
    struct Case {
        const char *name;
        std::string sent_by;
        std::string params;
        int rc;
        std::string host;
        int port;
    } cases[] = {
        {"sent-by", "10.0.0.1", "", 0, "10.0.0.1", 5060},
        {"sent-by with port", "10.0.0.1:5070", "", 0, "10.0.0.1", 5070},
        {"received", "10.0.0.1:5070", ";received=192.0.2.7", 0, "192.0.2.7", 5070},
        {"rport with value", "10.0.0.1:5070", ";received=192.0.2.7;rport=40000", 0, "192.0.2.7", 40000},
        {"rport without value", "10.0.0.1:5070", ";rport", 0, "10.0.0.1", 5070},
        {"multicast maddr", "10.0.0.1", ";maddr=239.1.2.3;received=192.0.2.7", 0, "239.1.2.3", 5060},
        {"IPv6 multicast maddr", "10.0.0.1", ";maddr=ff02::1", 0, "ff02::1", 5060},
        // A unicast maddr would let a peer aim our answers anywhere.
        {"unicast maddr ignored", "10.0.0.1", ";maddr=203.0.113.5;received=192.0.2.7", 0, "192.0.2.7", 5060},
        {"name maddr ignored", "10.0.0.1", ";maddr=evil.example.com", 0, "10.0.0.1", 5060},
        {"port 0", "10.0.0.1:0", "", -1, "", 0},
        {"port 65536", "10.0.0.1:65536", "", -1, "", 0},
        {"rport 0", "10.0.0.1", ";rport=0", -1, "", 0},
        {"rport not a number", "10.0.0.1", ";rport=abc", -1, "", 0},
        {"port 65535", "10.0.0.1:65535", "", 0, "10.0.0.1", 65535},
    };
    for (const Case &c : cases) {
        osip_message_t *m = response(Req().by(c.sent_by).vp(c.params), 200);
        ASSERT_NE(m, nullptr) << c.name;
        char *host = nullptr;
        int port = 0;
        EXPECT_EQ(__osip_response_destination(m, &host, &port), c.rc) << c.name;
        // After a failure only the return code is checked; this test promises nothing about the
        // outputs.
        if (c.rc == 0) {
            EXPECT_STREQ(host, c.host.c_str()) << c.name;
            EXPECT_EQ(port, c.port) << c.name;
        }
        osip_message_free(m);
    }
    // Without a Via there is nothing to take an address from, so the call has to fail.
    osip_message_t *m = response(Req().novia(), 200);
    char *host = nullptr;
    int port = 0;
    EXPECT_EQ(__osip_response_destination(m, &host, &port), -1);
    osip_message_free(m);
}

} // namespace
