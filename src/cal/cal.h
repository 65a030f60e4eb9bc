#pragma once
// The collector access layer: what the ingestion handlers share, built once at start-up: the
// worker pool that applies file chunks, the store they are applied to and the producer that
// forwards them to the aggregator.

#include <chrono>
#include <memory>

#include "config/config.h"
#include "pool/worker_pool.h"

namespace db {
class SqlDb;
}
namespace mq {
class Producer;
}

namespace cal {

struct CAL {
    std::unique_ptr<pool::WorkerPool> CollectorBrokers;
    mq::Producer* AggProd = nullptr;
    db::SqlDb* Store = nullptr;
    std::chrono::milliseconds drainTime{0};

    // Stops the pool: no new chunks; pending ones are applied for at most the drain time.
    void Stop();
};

// Creates the pool with the configured workers and starts it. `producer` and `store` must outlive
// the access layer.
std::shared_ptr<CAL> NewCAL(const config::PoolSettings& settings, mq::Producer* producer, db::SqlDb* store);

}  // namespace cal
