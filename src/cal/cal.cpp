#include "cal/cal.h"

#include "lifecycle/lifecycle.h"
#include "listener/metadata.h"
#include "logging/logging.h"

namespace cal {

errs::Result<std::shared_ptr<CAL>> NewCAL(const config::PoolSettings& settings, mq::Producer* producer,
                                          db::SqlDb* store, metrics::Registry* registry,
                                          ingest::DirLock lock) {
    auto c = std::make_shared<CAL>();
    c->AggProd = producer;
    c->Store = store;
    c->drainTime = settings.drainTime;
    std::vector<ingest::Entry> pending;
    auto [journal, err] =
        ingest::Journal::Open({settings.journalDir, settings.journalMaxBytes, 0}, pending, std::move(lock));
    if (err) return {nullptr, err};
    c->journal = std::move(journal);
    c->applier = std::make_unique<listener::ChunkApplier>(store, producer, registry);
    ingest::PipelineOptions options;
    options.workers = settings.workers;
    // Three chunks of a volume at once: one decoded while one is applied and one forwarded.
    options.volumeDepth = 3;
    options.workerNice = lifecycle::kBackgroundNice;
    options.deadLetterDir = settings.journalDir / "dead-letters";
    c->Chunks = std::make_unique<ingest::Pipeline>(*c->journal, *c->applier, options, registry);
    c->Chunks->Start(std::move(pending));
    logging::Debugf("collector Pool Inited with workers=%v\n", settings.workers);
    return {std::move(c), {}};
}

void CAL::Stop() {
    if (!Chunks || Chunks->Halted()) return;
    Chunks->Stop(drainTime);
    journal->Close();
    logging::Debug("collector Brokers Pool stopped");
}

}  // namespace cal
