#pragma once
// The collector access layer: the worker pool that applies file chunks and the producer that
// forwards to the aggregator, shared by every REST handler.

#include <atomic>
#include <chrono>
#include <memory>

#include "pool/worker_pool.h"

namespace mq {
class Producer;
}

namespace cal {

struct CAL {
    std::unique_ptr<pool::WorkerPool> CollectorBrokers;
    std::atomic<mq::Producer*> AggProd{nullptr};
    std::chrono::milliseconds drainTime{0};

    // Stops the pool: no new chunks; pending ones are applied for at most the drain time.
    void Stop();
};

// Reads COLLECTOR_THREADS and COLLECTOR_DRAIN_SECONDS, creates the pool and starts it.
std::shared_ptr<CAL> NewCAL();

}  // namespace cal
