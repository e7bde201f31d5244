// How the programs stop: the stop signals are blocked before any thread
// starts, so no serving thread ever takes one, and main waits for them.
#pragma once

#include <csignal>
#include <initializer_list>
#include <pthread.h>

class stop_signals {
  public:
    explicit stop_signals(std::initializer_list<int> signals) {
        sigemptyset(&set_);
        for (int signal_number : signals)
            sigaddset(&set_, signal_number);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }

    // Returns the signal that arrived.
    int wait() const {
        int signal_number = 0;
        sigwait(&set_, &signal_number);
        return signal_number;
    }

  private:
    sigset_t set_;
};
