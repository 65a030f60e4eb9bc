#pragma once
// Tells systemd how the service is doing when it was started with Type=notify: ready once the REST
// server serves, stopping when the drain begins, and alive every half of the watchdog's time from
// then on (WatchdogSec=). Without NOTIFY_SOCKET every call does nothing.

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "config/config.h"

namespace lifecycle {

class ServiceManager {
  public:
    explicit ServiceManager(const config::ServiceManagerSettings& settings);
    // Stops the watchdog's pings.
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // READY=1, and the watchdog's pings begin: systemd arms the watchdog once the start is done.
    void Ready();
    // STOPPING=1. The pings go on until the process ends, so that a long drain is not taken for a
    // hung process.
    void Stopping();

  private:
    void Notify(std::string_view state);
    void PingWatchdog();

    const bool notify_;
    // Half of the watchdog's time; zero when there is no watchdog for this process.
    const std::chrono::microseconds pingEvery_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread pinger_;
};

}  // namespace lifecycle
