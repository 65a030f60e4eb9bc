#include "lifecycle/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lifecycle {

namespace {

// The handler only writes the signal number into a pipe; the pipe is the queue.
int gSignalPipe[2] = {-1, -1};

void OnSignal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

errs::Error SubscribeSignals() {
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
        return errs::Errorf("signal queue: %s", std::strerror(errno));
    }
    // A full pipe must never block the handler; signals past the first are not needed anyway.
    ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signo : {SIGINT, SIGTERM}) {
        if (::sigaction(signo, &sa, nullptr) != 0)
            return errs::Errorf("signal queue: %s", std::strerror(errno));
    }
    return {};
}

int WaitSignal() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

void ExitActions::Register(std::function<void()> action) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(action));
}

void ExitActions::RunAll() {
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(mu_);
            if (actions_.empty()) return;
            action = std::move(actions_.back());
            actions_.pop_back();
        }
        action();
    }
}

}  // namespace lifecycle
