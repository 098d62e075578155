// A line under a private app record whose UI words are read straight from
// the registry's queue.
#ifndef LINES_HARNESS_H
#define LINES_HARNESS_H

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "recorder.h"

class LineHarness {
public:
    LineHarness()
    {
        app_frame_init(&app_);
        line_init(&line_, &app_);
        line_.state = LS_IDLE;
        socketpair(AF_UNIX, SOCK_DGRAM, 0, pair_);
        line_.ui_fd = pair_[0];
        line_.ui_peer = strdup("/nowhere/.ippui0");
        ksock_register(&app_.socks, line_.ui_fd, ui_trans_send, ui_trans_recv, ui_trans_error, &line_);
    }
    ~LineHarness()
    {
        line_destroy(&line_);
        klist_destroy(&app_.socks);
        ktimer_destroy(&app_.timers);
        close(pair_[0]);
        close(pair_[1]);
    }
    // The queued datagrams, each as sent (NUL included), and clears them.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        ksock *e = ksock_find(&app_.socks, line_.ui_fd);
        if (!e)
            return out;
        while (send_buf *b = static_cast<send_buf *>(klist_pop(&e->send_queue))) {
            out.emplace_back(reinterpret_cast<char *>(b->data), static_cast<size_t>(b->length));
            send_buf_destroy(b);
        }
        return out;
    }
    // The same without the terminating NUL of each word.
    std::vector<std::string> words()
    {
        std::vector<std::string> out;
        for (std::string &s : take()) {
            if (!s.empty() && s.back() == '\0')
                s.pop_back();
            out.push_back(s);
        }
        return out;
    }
    app app_;
    line line_;
    int pair_[2] = {-1, -1};
    RecorderScope rec_;
};

#endif
