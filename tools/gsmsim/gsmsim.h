// A stand-in for the gateway's GSM module: a pseudo-terminal whose slave is
// linked where ata opens its serial port, answering AT commands the way the
// module does and injecting network events (RING, +CLIP, +CMT ...).
//
// The simulator is single-threaded and never blocks: whoever owns it calls
// service() whenever the master may be readable (the gsmsim program from its
// poll loop, tests between passes of ata's loop).
#ifndef GSMSIM_H
#define GSMSIM_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

class GsmSim {
public:
    // +CPAS values of the call states.
    enum CallState { CALL_IDLE = 0, CALL_RINGING = 3, CALL_ACTIVE = 4 };

    struct Command {
        int64_t at_ms;     // clock() when the line was complete
        std::string text;  // without CR/LF
    };
    struct Sms {
        std::string number;  // as written in AT+CMGS, quotes removed
        std::string text;    // bytes before the Ctrl-Z
        bool cancelled;      // ended by ESC instead of Ctrl-Z
        int64_t at_ms;       // clock() when the Ctrl-Z (or ESC) came
    };

    GsmSim();
    ~GsmSim();
    GsmSim(const GsmSim &) = delete;
    GsmSim &operator=(const GsmSim &) = delete;

    // Opens the pseudo-terminal and links its slave at link_path (an existing
    // file or link there is replaced). 0, or -1 with errno.
    int open(const std::string &link_path);
    void close();
    // Back to the default behaviour with empty records.
    void reset();
    int master_fd() const { return master_; }
    const std::string &slave_name() const { return slave_name_; }

    // Reads whatever the master has and answers it. Returns the number of
    // bytes taken in (0 when nothing was waiting).
    int service();

    // Network events.
    void ring(const std::string &number = "");  // RING, then +CLIP when a number is given
    void no_carrier();
    void busy();
    void no_answer();
    // The dialled party answers (+CPAS reports 4); false, and nothing
    // changes, when no dialled call is ringing.
    bool remote_answer();
    // Runs what is due by the clock: the answer of a dialled call after
    // answer_after_ms.
    void tick();
    void sms(const std::string &sender, const std::string &text);  // +CMT and its text line
    void raw(const std::string &bytes);                      // written to ata unchanged
    void line(const std::string &text);                      // "\r\n" text "\r\n"

    // Behaviour.
    std::string model = "GTM900B";
    bool answer_model = true;  // false: AT+CGMM gets no answer at all
    bool silent = false;       // answer nothing (a hung module)
    int creg = 1;              // second value of +CREG
    int csq = 23;
    int call_state = CALL_IDLE;
    std::string dialled;       // number of the last ATD
    int answer_after_ms = -1;  // a dialled call answers by itself this long after ATD; -1 never

    // What was received, in order.
    std::vector<Command> commands;
    std::vector<Sms> sms_sent;

    // Clock of the records' times (ms); defaults to gw_now_ms(). The log's
    // stamps are wall-clock time, as in the other programs' logs.
    std::function<int64_t()> clock;
    // Log of received commands, one line each with a time stamp; null = none.
    FILE *log = nullptr;

    // Commands received so far whose text begins with prefix.
    std::vector<Command> find(const std::string &prefix) const;

private:
    void take(unsigned char c);
    void handle(const std::string &cmd);
    void finish_sms(bool cancelled);
    void reply(const std::string &text);
    void record(const std::string &text);
    // A network event in the log ("EV ..."), beside the commands.
    void event(const std::string &text);

    int master_ = -1;
    int slave_ = -1;  // kept open so that the master never sees a hang-up
    std::string slave_name_;
    std::string link_path_;
    std::string buf_;
    bool in_sms_ = false;
    bool skip_lf_ = false;  // the LF of a CR LF that ended a command
    std::string sms_number_;
    int64_t dialled_at_ = 0;
    std::string sms_text_;
    int sms_ref_ = 0;
    bool outgoing_ = false;  // the ringing call is one we dialled
};

#endif
