#include "cal/cal.h"

#include "logging/logging.h"

namespace cal {

std::shared_ptr<CAL> NewCAL(const config::PoolSettings& settings, mq::Producer* producer, db::SqlDb* store) {
    auto c = std::make_shared<CAL>();
    c->CollectorBrokers = std::make_unique<pool::WorkerPool>(settings.workers);
    c->AggProd = producer;
    c->Store = store;
    c->drainTime = settings.drainTime;
    c->CollectorBrokers->Do("collector Brokers");
    logging::Debugf("collector Pool Inited with workers=%v\n", settings.workers);
    return c;
}

void CAL::Stop() {
    CollectorBrokers->Stop(drainTime);
    logging::Debug("collector Brokers Pool stopped");
}

}  // namespace cal
