// A transaction layer on the fake clock that records what it sends and
// which callbacks it raises.
#ifndef TESTS_OSIP2_INVITE_INVITE_FIXTURE_H
#define TESTS_OSIP2_INVITE_INVITE_FIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gw_clock.h"
#include "osip2.h"
#include "osip_index.h"
#include "sip_text.h"

// Built once as it is and once on contexts without their index.
#ifndef STACK_WITHOUT_INDEX
#define STACK_WITHOUT_INDEX 0
#endif

struct Sent {
    int64_t at; // ms since the fixture started
    std::string text;
    std::string host; // "" for a null host
    int port;
};

struct Raised {
    int index; // message callback index, or kKill + kind
    int64_t at;
    int status; // of the message passed, 0 for requests and kills
    std::string method;
};

const int kKill = 100;

class InviteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gw_clock_fake(1000000);
        start_ = gw_now_ms();
        set_osip_timer_value(500, 4000, 32000, 32000);
        ASSERT_EQ(osip_init(&osip_), 0);
        if (STACK_WITHOUT_INDEX)
            osip_index::destroy(osip_);
        ASSERT_EQ(osip_index::on(osip_), STACK_WITHOUT_INDEX == 0);
        current_ = this;
        osip_set_cb_send_message(osip_, &InviteTest::on_send);
        for (int i = 0; i < OSIP_MESSAGE_CALLBACK_COUNT; i++)
            osip_set_message_callback(osip_, i, &InviteTest::on_message);
        for (int k = 0; k < OSIP_TRANSACTION_KINDS; k++)
            osip_set_kill_transaction_callback(osip_, k, &InviteTest::on_kill);
    }

    void TearDown() override
    {
        for (osip_list_t *l : {osip_->osip_ict_transactions, osip_->osip_ist_transactions}) {
            while (osip_list_size(l) > 0) {
                osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(l, 0));
                osip_remove_transaction(osip_, tr);
                osip_transaction_free2(tr);
            }
        }
        osip_release(osip_);
        current_ = nullptr;
        gw_clock_real();
    }

    int64_t now() const { return gw_now_ms() - start_; }

    // One pass of the stack's side of the main loop: the timer passes, then
    // the queued events.
    void pass()
    {
        osip_timers_ict_execute(osip_);
        osip_timers_ist_execute(osip_);
        osip_ict_execute(osip_);
        osip_ist_execute(osip_);
    }

    // Runs passes 1 ms apart until `until` ms after the start.
    void run_until(int64_t until)
    {
        pass();
        while (now() < until) {
            gw_clock_advance(1);
            pass();
        }
    }

    // The event of a received message, as the transport makes it.
    static osip_event_t *incoming(const std::string &text) { return osip_parse(crlf(text + "\n").c_str()); }

    // A received message: to its transaction, or (a request) to a new one.
    osip_transaction_t *receive(const std::string &text)
    {
        osip_event_t *evt = incoming(text);
        EXPECT_NE(evt, nullptr) << text;
        if (evt == nullptr)
            return nullptr;
        osip_transaction_t *found = osip_find_transaction(osip_, evt);
        if (osip_find_transaction_and_add_event(osip_, evt) == 0) {
            pass();
            return found;
        }
        osip_transaction_t *tr = osip_create_transaction(osip_, evt);
        if (tr == nullptr) {
            osip_event_free(evt);
            return nullptr;
        }
        osip_transaction_add_event(tr, evt);
        pass();
        return tr;
    }

    // Queues a message to send on a transaction and runs it.
    void send(osip_transaction_t *tr, const std::string &text)
    {
        Msg m = parse_msg(text);
        ASSERT_NE(m, nullptr) << text;
        osip_event_t *evt = osip_new_outgoing_sipmessage(m.release());
        ASSERT_NE(evt, nullptr);
        ASSERT_EQ(osip_transaction_add_event(tr, evt), 0);
        pass();
    }

    // A new INVITE client transaction whose INVITE has been sent.
    osip_transaction_t *start_ict(const std::string &invite)
    {
        Msg m = parse_msg(invite);
        EXPECT_NE(m, nullptr);
        osip_transaction_t *tr = nullptr;
        EXPECT_EQ(osip_transaction_init(&tr, ICT, osip_, m.get()), 0);
        if (tr == nullptr)
            return nullptr;
        send(tr, invite);
        return tr;
    }

    std::vector<int> indexes() const
    {
        std::vector<int> out;
        for (const Raised &r : raised_)
            out.push_back(r.index);
        return out;
    }

    std::vector<int64_t> send_times() const
    {
        std::vector<int64_t> out;
        for (const Sent &s : sent_)
            out.push_back(s.at);
        return out;
    }

    const Raised *find_raised(int index) const
    {
        for (const Raised &r : raised_)
            if (r.index == index)
                return &r;
        return nullptr;
    }

    osip_t *osip_ = nullptr;
    int64_t start_ = 0;
    int send_result_ = 0;
    std::vector<Sent> sent_;
    std::vector<Raised> raised_;

private:
    static InviteTest *current_;

    static int on_send(osip_transaction_t *, osip_message_t *sip, char *host, int port, int)
    {
        current_->sent_.push_back({current_->now(), msg_text(sip), host != nullptr ? host : "", port});
        return current_->send_result_;
    }

    static void on_message(int index, osip_transaction_t *, osip_message_t *sip)
    {
        current_->raised_.push_back({index, current_->now(), sip != nullptr ? sip->status_code : 0,
                                     sip != nullptr && sip->sip_method != nullptr ? sip->sip_method : ""});
    }

    static void on_kill(int kind, osip_transaction_t *)
    {
        current_->raised_.push_back({kKill + kind, current_->now(), 0, ""});
    }
};

inline InviteTest *InviteTest::current_ = nullptr;

// Expected times are nominal; the passes run 1 ms apart and a timer is due
// only once its expiry has passed, so each firing may come a little late.
inline void expect_times(const std::vector<int64_t> &got, const std::vector<int64_t> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_GE(got[i], want[i]) << "entry " << i;
        EXPECT_LE(got[i], want[i] + 10) << "entry " << i;
    }
}

#endif
