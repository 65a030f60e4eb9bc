#include "lifecycle/service_manager.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "logging/logging.h"

namespace lifecycle {

namespace {

std::chrono::microseconds PingInterval(const config::ServiceManagerSettings& settings) {
    if (!settings.notify || settings.watchdog.count() == 0) return {};
    // Meant for another process: this one inherited the environment.
    if (settings.watchdogPid && *settings.watchdogPid != static_cast<uint64_t>(::getpid())) return {};
    return std::max(settings.watchdog / 2, std::chrono::microseconds(1));
}

}  // namespace

ServiceManager::ServiceManager(const config::ServiceManagerSettings& settings)
    : notify_(settings.notify), pingEvery_(PingInterval(settings)) {}

ServiceManager::~ServiceManager() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (pinger_.joinable()) pinger_.join();
}

void ServiceManager::Ready() {
    Notify("READY=1");
    if (pingEvery_.count() == 0 || pinger_.joinable()) return;
    pinger_ = std::thread([this] { PingWatchdog(); });
}

void ServiceManager::Stopping() { Notify("STOPPING=1"); }

void ServiceManager::Notify(std::string_view state) {
    if (!notify_) return;
    const std::string text(state);
    // sd_notify reports nothing sent (0) only when NOTIFY_SOCKET is unset, which notify_ rules out.
    if (const int rc = sd_notify(0, text.c_str()); rc < 0) {
        logging::LogFields{"COLLECTOR", "SYSTEMD", {}}.Warnf("Could not tell systemd %s: %s", text,
                                                             std::strerror(-rc));
    }
}

void ServiceManager::PingWatchdog() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, pingEvery_, [this] { return stop_; })) {
        lock.unlock();
        // A failure here is the same as the one READY=1 met, which was logged; every half interval
        // would flood the log.
        sd_notify(0, "WATCHDOG=1");
        lock.lock();
    }
}

}  // namespace lifecycle
