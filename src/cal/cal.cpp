#include "cal/cal.h"

#include "logging/logging.h"

namespace cal {

std::shared_ptr<CAL> NewCAL() {
    const int workers = pool::WorkerCountFromEnv();
    auto c = std::make_shared<CAL>();
    c->CollectorBrokers = std::make_unique<pool::WorkerPool>(workers);
    c->drainTime = pool::DrainTimeFromEnv();
    c->CollectorBrokers->Do("collector Brokers");
    logging::Debugf("collector Pool Inited with workers=%v\n", workers);
    return c;
}

void CAL::Stop() {
    CollectorBrokers->Stop(drainTime);
    logging::Debug("collector Brokers Pool stopped");
}

}  // namespace cal
