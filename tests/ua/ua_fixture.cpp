/*
 * Builds one phone with a single account on a fake clock, so user agent tests need neither real
 * time nor a real line module. SetUp puts the shared settings, the line record, the clock and the
 * random seed into a known state before the phone is created with g_test_line_ops. A test then
 * calls make_account, and open_phone_socket if it needs a bound SIP port. From there advance moves
 * the clock and calls pass, while commands and events sent to the line collect in g_line_record.
 */
#include "ua_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gw_clock.h"
#include "gw_random.h"

LineRecord g_line_record;

// The test program's lines: the phone's line table records what the user
// agent tells them, without the line module's sockets and state machine.
namespace {

int test_line_destroy(void *l)
{
    delete static_cast<test_line *>(l);
    return 0;
}

// The header is given test_line_destroy, which deletes the object as the test_line it really is.
// The parentheses in new test_line() matter: they zero id and t38, which have no initialisers.
line *test_line_create(group *parent)
{
    test_line *l = new test_line();
    obj_header_init(l, "line", parent, test_line_destroy);
    l->hdr.magic = OBJ_MAGIC_CREATED;
    return reinterpret_cast<line *>(l);
}

int test_line_set_config(line *ln, int id, const char *ui_peer, const char *ui_path, const char *mg_addr, int t38)
{
    test_line *l = reinterpret_cast<test_line *>(ln);
    l->id = id;
    l->t38 = t38;
    // A std::string must not be built from a null pointer, so an absent text is stored as an empty
    // one.
    l->ui_peer = ui_peer ? ui_peer : "";
    l->ui_path = ui_path ? ui_path : "";
    l->mg_addr = mg_addr ? mg_addr : "";
    return 0;
}

int test_line_connect(line *) { return 0; }

int test_line_ui_cmd(line *, const char *text)
{
    g_line_record.words.push_back(text ? text : "");
    return 0;
}

int test_line_change_state(line *, int event)
{
    g_line_record.events.push_back(event);
    return 0;
}

} // namespace

// Entries are matched by position: a member inserted in phone_line_ops needs its entry at the same
// place here.
const phone_line_ops g_test_line_ops = {
    test_line_create,
    test_line_destroy,
    test_line_set_config,
    test_line_connect,
    test_line_connect,
    test_line_ui_cmd,
    test_line_change_state,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void reset_settings()
{
    gi_mul_svr = gi_mul_num = gi_reg_mode = gi_exp_mode = gi_reg_send_star = 0;
    gi_pmode = gi_backup_svr = gi_login_logout = gi_p2p = 0;
    gi_is_stun = gi_spam_filter = gi_no_keepalive = 0;
    gi_fast_crypt = gi_rc4_crypt = gi_et263_crypt = gi_avs_crypt = gi_n2c_crypt = gi_vos_crypt = 0;
    gi_old_ui = 0;
    gi_register_retry_interval = 30;
    gi_syscfg_type = 0;
    gi_user_agent = 0;
    gi_remote_pid = 0;
    gi_ignore_reg_409 = 0;
    unanswer_exp = 180000;
    keepalive_exp = 10;
    g_stun_ok = 0;
}

void UaFixture::SetUp()
{
    reset_settings();
    if (!gs_buffer)
        gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE)); // made once by app_init in the program
    g_line_record = LineRecord();
    gw_clock_fake(1000000);
    gw_random_seed_for_test(7);
    ASSERT_EQ(tree_phone_init(&app_, &phone_, &g_test_line_ops), 0);
    app_bind_osip(&app_, phone_.osip);
    phone_.client_addr = strdup("127.0.0.1:5062");
}

void UaFixture::TearDown()
{
    // The app lets go of the oSIP stack before the phone that supplied it is destroyed.
    app_bind_osip(&app_, nullptr);
    tree_phone_destroy(&app_, &phone_);
    gw_clock_real();
}

alias *UaFixture::make_account(const AccountSetup &acct)
{
    group_ = tree_group(&phone_);
    line *l = tree_line(group_);
    phone_line_set_config(l, 1, "/tmp/.ippui0", "/tmp/.ippui_cli0", "/tmp/mg0", 0);
    AccountSpec a;
    a.server = a.proxy = acct.server.c_str();
    a.home_domain = acct.home_domain.c_str();
    a.forward_number = "";
    a.expires = acct.expires;
    a.sub_expires = 3600;
    alias_ = tree_account(group_, a);
    NumberSpec n;
    n.digits = acct.digits.c_str();
    n.login = acct.login.c_str();
    n.password = acct.password.c_str();
    n.display = acct.display.c_str();
    n.current = true;
    contact_ = tree_number(alias_, n);
    return alias_;
}

int UaFixture::open_phone_socket()
{
    free(phone_.client_addr);
    phone_.client_addr = nullptr;
    phone_.sip_port = 0;
    free(phone_.registrar);
    phone_.registrar = strdup("127.0.0.1:9");
    // EXPECT is used because gtest's ASSERT macros return without a value and so can't be used in
    // a function returning int.
    EXPECT_EQ(phone_set_addr(&phone_, nullptr), 0);
    EXPECT_EQ(phone_create_socket(&phone_, &app_.socks), 0);
    phone_.sip_port = local_port(phone_.sip_sock);
    char buf[64];
    snprintf(buf, sizeof buf, "127.0.0.1:%d", phone_.sip_port);
    free(phone_.client_addr);
    phone_.client_addr = strdup(buf);
    return phone_.sip_port;
}

// oSIP's timer calls only queue events on the transactions, so a timeout found here is handled by
// the execute calls of the next pass.
void UaFixture::pass()
{
    ksock_run(&app_.socks, 0);
    osip_ict_execute(phone_.osip);
    osip_nict_execute(phone_.osip);
    osip_ist_execute(phone_.osip);
    osip_nist_execute(phone_.osip);
    phone_trans_remove(&phone_);
    osip_timers_ict_execute(phone_.osip);
    osip_timers_ist_execute(phone_.osip);
    osip_timers_nict_execute(phone_.osip);
    osip_timers_nist_execute(phone_.osip);
    ktimer_run(&app_.timers);
}

// The clock moves in whole steps, so ms is rounded up: advance(25, 10) makes three passes and
// moves 30 ms. The step must be positive or the loop does not end.
void UaFixture::advance(int64_t ms, int64_t step)
{
    for (int64_t t = 0; t < ms; t += step) {
        gw_clock_advance(step);
        pass();
    }
}
