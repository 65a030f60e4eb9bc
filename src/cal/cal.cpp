#include "cal/cal.h"

#include <algorithm>
#include <unordered_map>

#include "db/db.h"
#include "json/json.h"
#include "lifecycle/lifecycle.h"
#include "listener/metadata.h"
#include "logging/logging.h"

namespace cal {

namespace {

// What identifies a journaled chunk that its route journals as received.
struct Envelope {
    uint32_t RunID = 0;
    std::string VolID;
    int64_t ChunkNo = 0;

    JSON_FIELDS(Envelope, JSON_FIELD(RunID, "runID"), JSON_FIELD(VolID, "volumeID"),
                JSON_FIELD(ChunkNo, "chunkNo"))
};

// The chunks taken within the window before this start: the ones applied, from the store's record
// of them (those before their volume's last reset left out), and the ones still in the journal. A
// chunk of the older route is journaled with ids made on arrival, so its bytes are not its body's:
// it is known again only while the process that took it runs.
void LoadRecentChunks(ingest::RecentChunks& recent, const ingest::Journal& journal, db::SqlDb* store,
                      const std::vector<ingest::Entry>& pending) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (store != nullptr && store->Connections() != nullptr) {
        auto [keys, err] = store->Files().AppliedChunkKeys(now - kResendWindow.count());
        if (err) {
            logging::LogFields{"COLLECTOR", "INIT", err}.Warnf(
                "Chunks applied before this start are not known if sent again: %v", err);
        }
        std::unordered_map<std::string, uint64_t> lastReset;
        for (const auto& k : keys) {
            if (k.chunkNo < 0) lastReset[k.volumeID] = std::max(lastReset[k.volumeID], k.journalID);
        }
        for (const auto& k : keys) {
            const auto reset = lastReset.find(k.volumeID);
            if (k.chunkNo < 0 || (reset != lastReset.end() && k.journalID < reset->second)) continue;
            recent.Remember({k.volumeID, k.runID, k.chunkNo, k.digest},
                            std::chrono::seconds(std::max<int64_t>(0, now - k.appliedAt)));
        }
    }
    std::string payload;
    for (const auto& e : pending) {
        if (e.kind == ingest::ChunkKind::Reset) {
            recent.ForgetVolume(e.volume);
            continue;
        }
        if (e.kind != ingest::ChunkKind::V2) continue;
        payload.clear();
        Envelope env;
        if (journal.Read(e, payload) || json::Unmarshal(payload, env)) continue;
        recent.Remember({env.VolID, env.RunID, env.ChunkNo, listener::Digest(payload)},
                        std::chrono::seconds(0));
    }
}

}  // namespace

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
    c->recent = std::make_unique<ingest::RecentChunks>(kResendWindow, kResendKeys);
    LoadRecentChunks(*c->recent, *c->journal, store, pending);
    c->applier = std::make_unique<listener::ChunkApplier>(store, producer, registry, c->recent.get());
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
