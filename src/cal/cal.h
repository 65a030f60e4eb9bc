#pragma once
// The collector access layer: what the ingestion handlers share, built once at start-up: the
// journal and pipeline that carry file chunks to the store and on to the aggregator, the store
// and the producer.

#include <chrono>
#include <memory>

#include "config/config.h"
#include "errs/errs.h"
#include "ingest/journal.h"
#include "ingest/pipeline.h"
#include "ingest/recent_chunks.h"
#include "metrics/metrics.h"

namespace db {
class SqlDb;
}
namespace mq {
class Producer;
}

namespace cal {

// How long a chunk taken is known when an agent sends it again, and how many are known at most.
inline constexpr std::chrono::seconds kResendWindow{3600};
inline constexpr size_t kResendKeys = 200000;

struct CAL {
    std::unique_ptr<ingest::Journal> journal;
    // The chunks taken lately; made before the applier, which forgets a volume's at its reset.
    std::unique_ptr<ingest::RecentChunks> recent;
    std::unique_ptr<ingest::ChunkHandler> applier;
    std::unique_ptr<ingest::Pipeline> Chunks;
    mq::Producer* AggProd = nullptr;
    db::SqlDb* Store = nullptr;
    std::chrono::milliseconds drainTime{0};

    // No new chunks; queued ones are applied for at most the drain time and the rest stay in the
    // journal, which is then closed.
    void Stop();
};

// Opens the journal, queues what the last run left in it and starts the workers. `producer` and
// `store` must outlive the access layer.
// With a registry, the pipeline's figures are kept there; it must outlive the access layer.
// `lock` is the journal directory's, when the caller took it first; else the journal takes it.
errs::Result<std::shared_ptr<CAL>> NewCAL(const config::PoolSettings& settings, mq::Producer* producer,
                                          db::SqlDb* store, metrics::Registry* registry = nullptr,
                                          ingest::DirLock lock = {});

}  // namespace cal
