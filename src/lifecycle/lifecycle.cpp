#include "lifecycle/lifecycle.h"

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace lifecycle {

namespace {

// SIGHUP among them: by default it ends the process, which under a service manager or a closed
// terminal would skip the drain.
sigset_t HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

// The signals are blocked before any thread starts, so every thread inherits the block and only
// the main thread's sigwait ever takes them: no thread can be ended by them, and the sanitizers'
// deferred signal delivery has nothing to defer.
void IgnoreBrokenPipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void FixAllocatorSettings(const config::AllocatorSettings& operatorSet) {
    // Setting either threshold turns off glibc's adjustment of both.
    if (!operatorSet.mmapThresholdSet) mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    if (!operatorSet.trimThresholdSet) mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    if (!operatorSet.arenaMaxSet) mallopt(M_ARENA_MAX, kAllocatorArenas);
}

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

errs::Error LowerThisThreadsPriority(int by) {
    if (by <= 0) return {};
    // On Linux the nice value is the thread's own, named by its thread id.
    const auto tid = static_cast<id_t>(gettid());
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0)
        return errs::Errorf("reading the thread's priority: %s", std::strerror(errno));
    if (setpriority(PRIO_PROCESS, tid, std::min(19, now + by)) != 0) {
        return errs::Errorf("lowering the thread's priority: %s", std::strerror(errno));
    }
    return {};
}

void HoldSignals() {
    const sigset_t set = HeldSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

errs::Error SubscribeSignals() {
    // A signal that came before the subscription ends the process, as it would have then.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) return errs::Errorf("signal queue: %s", std::strerror(errno));
    if (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
        sigismember(&pending, SIGHUP) == 1) {
        const sigset_t set = HeldSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return {};
}

int WaitSignal() {
    const sigset_t set = HeldSignals();
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    return signo;
}

void RunWithin(std::chrono::milliseconds limit, const std::function<void()>& action,
               std::function<void()> overrun) {
    struct Watch {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the watcher, which may still be waking when this returns and the process ends.
    auto watch = std::make_shared<Watch>();
    std::thread([watch, limit, overrun = std::move(overrun)] {
        std::unique_lock lock(watch->mu);
        if (watch->cv.wait_for(lock, limit, [&] { return watch->done; })) return;
        lock.unlock();
        overrun();
    }).detach();
    action();
    std::lock_guard lock(watch->mu);
    watch->done = true;
    watch->cv.notify_all();
}

}  // namespace lifecycle
