#pragma once
// The path of an acknowledged chunk from the journal to the store and the aggregator: workers take
// the chunks of one volume one at a time, in the order they came, and the chunks of different
// volumes side by side. A chunk that fails for a reason that may pass (the store or the broker
// gone) is tried again with growing pauses, so the pipeline waits out an outage instead of
// dropping what it holds; one that no retry can mend is set aside in the dead-letter directory.
// Memory holds only the chunks being worked on: the queue holds where each chunk is in the journal.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "errs/errs.h"
#include "ingest/journal.h"
#include "json/json.h"
#include "metrics/metrics.h"

namespace ingest {

// One chunk's way through the pipeline, kept between the attempts at it.
struct ChunkState {
    Entry entry;
    std::string payload;   // the journaled bytes; a handler may clear them once used
    int64_t chunkNo = -1;  // the chunk's own number once known, for the operator's lines
    bool applied = false;
    bool setAside = false;  // ended in the dead-letter directory
    // An earlier attempt may have reached the store before it failed or the process ended: the
    // handler must apply the chunk so that a second time changes nothing.
    bool again = false;
    std::vector<std::string> forward;  // messages still to send once applied
    // What the handler's Prepare made for its later steps (the decoded chunk, its rows laid out);
    // the handler drops it when done with it, and a new attempt's Prepare replaces it.
    std::shared_ptr<void> prepared;
};

enum class Outcome {
    Done,        // applied and forwarded
    Retry,       // failed for a reason that may pass; the same state is handed back later
    DeadLetter,  // failed for a reason no retry mends
};

struct Verdict {
    Outcome outcome = Outcome::Done;
    std::string cause;  // for a retry or a dead letter
};

// What the pipeline does with a chunk, in steps. With several chunks of one volume held at once,
// Apply runs in the chunk's turn to apply (after the chunk before it was applied) and Forward in its
// turn to forward, so both happen in the order the chunks came; Prepare and PrepareForward run
// outside the turns and overlap the chunks around it. A step that does not give Done ends the
// attempt with its verdict; an attempt at a chunk applied already (its forward failed) starts at
// Forward.
class ChunkHandler {
  public:
    virtual ~ChunkHandler() = default;
    virtual Verdict Prepare(ChunkState& /*state*/) { return {}; }
    virtual Verdict Apply(ChunkState& state) = 0;
    virtual Verdict PrepareForward(ChunkState& /*state*/) { return {}; }
    virtual Verdict Forward(ChunkState& /*state*/) { return {}; }
    // Every chunk below the journal id has left the pipeline and its done record is on disk: it is
    // never met again. Called now and then by a worker between chunks.
    virtual void Forget(uint64_t /*belowJournalID*/) {}
};

// A chunk's turns among the chunks of its volume held at once; empty when they are not shared
// (every step is the chunk's turn). A wait gives false when the pipeline halts.
struct Turns {
    std::function<bool()> awaitApply;
    std::function<void()> passApply;
    std::function<bool()> awaitForward;
};

// One attempt at a chunk: the handler's steps in order, each in its turn.
Verdict Attempt(ChunkHandler& handler, ChunkState& state, const Turns& turns = {});

struct PipelineOptions {
    int workers = 5;
    // The first pause after a failure that may pass, doubled with each failure up to the cap. The
    // cap leaves a second for the attempt after the longest pause: a chunk must be applied again
    // within 5 s of the store's return.
    std::chrono::milliseconds retryMin{100};
    std::chrono::milliseconds retryMax{4000};
    // How long a chunk waits for room in a full journal before it is refused.
    std::chrono::milliseconds roomWait{5000};
    std::filesystem::path deadLetterDir;
    // Chunks of one volume held by workers at once. Above 1 only the handler's steps outside the
    // turns overlap.
    int volumeDepth = 1;
    // How far below the process's priority the workers run (a nice increment, 0 for none).
    int workerNice = 0;
};

// What the dead-letter directory keeps beside a chunk's bytes ("<journal id>.chunk"), in
// "<journal id>.json". A name already taken (only after the journal directory was emptied by hand)
// gets a suffix, "<journal id>-2"; a dead letter is never replaced.
struct DeadLetterJSON {
    uint64_t JournalID = 0;
    std::string Volume;
    std::string Route;  // "v1" or "v2"
    int64_t ChunkNo = -1;
    std::string Cause;
    std::string Time;

    JSON_FIELDS(DeadLetterJSON, JSON_FIELD(JournalID, "journalId"), JSON_FIELD(Volume, "volume"),
                JSON_FIELD(Route, "route"), JSON_FIELD(ChunkNo, "chunkNo"), JSON_FIELD(Cause, "cause"),
                JSON_FIELD(Time, "time"))
};

// Why a chunk was not taken.
inline constexpr char kShuttingDown[] = "Service is shutting down, chunk not accepted ";
// The error itself, which callers tell apart by identity.
const errs::Error& ErrShuttingDown();
// Why a chunk waited for did not leave the pipeline applied: its wait ended first (it stays queued
// and is applied in its turn), or it was set aside.
inline constexpr char kNotYetApplied[] = "not yet applied";
inline constexpr char kSetAside[] = "set aside in the dead-letter directory";

class Pipeline {
  public:
    // With a registry, the pipeline keeps the journal's depth, its own totals and its busy workers
    // there; the registry must outlive it.
    Pipeline(Journal& journal, ChunkHandler& handler, PipelineOptions options,
             metrics::Registry* registry = nullptr);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Queues the chunks a previous run left in the journal ahead of any new one, and starts the
    // workers.
    void Start(std::vector<Entry> replay);
    // Journals the chunk and queues it; once this returns without error the chunk is on disk.
    // Refused with kShuttingDown once a stop began, with kJournalFull when no room came, and with
    // kJournalNoSpace when the filesystem has none.
    errs::Error Submit(ChunkKind kind, std::string_view volume, std::string_view payload);
    // Submit, then waits until the chunk has left the pipeline: kNotYetApplied when that takes
    // longer than `wait` (the chunk stays queued), kSetAside when it was set aside.
    errs::Error SubmitAndAwait(ChunkKind kind, std::string_view volume, std::string_view payload,
                               std::chrono::milliseconds wait);
    // No new chunks; the workers go on for at most `drain`, then finish the attempt in hand. What
    // is left stays in the journal for the next start; returns how many chunks that is.
    size_t Stop(std::chrono::milliseconds drain);
    // Whether a stop has run.
    bool Halted() const;

    struct Counts {
        uint64_t applied = 0;       // chunks done
        uint64_t retried = 0;       // attempts that failed and were tried again
        uint64_t deadLettered = 0;  // chunks set aside
        int busy = 0;               // workers holding a chunk
        size_t queued = 0;          // chunks waiting, the ones being worked on included
    };
    Counts GetCounts() const;
    // Whether a chunk would be taken now: the journal is below its cap and no chunk was refused
    // for want of room (the cap or the disk) in the last kRoomMemory.
    bool JournalHasRoom() const;
    static constexpr std::chrono::seconds kRoomMemory{10};

  private:
    struct Volume {
        std::deque<Entry> chunks;  // not yet taken by a worker
        int held = 0;              // taken and not finished
        bool listed = false;       // in ready_
        // Chunks are numbered as they are taken; the turns are the numbers that may apply and
        // forward next.
        uint64_t taken = 0;
        uint64_t applyTurn = 0;
        uint64_t forwardTurn = 0;
    };

    void EnqueueLocked(Entry entry);
    // Lists the volume as ready if it has a chunk to take and room to take it.
    void ListIfReadyLocked(const std::string& name, Volume& v);
    // Waits for the volume's turn `turn` to reach `seq`; false if the pipeline halted first.
    bool AwaitTurn(const std::string& name, uint64_t Volume::*turn, uint64_t seq);
    void PassTurn(const std::string& name, uint64_t Volume::*turn, uint64_t seq);
    void Work();
    // Runs one chunk until it is done or set aside (true), or the pipeline halts (false).
    bool Run(ChunkState& state, const Turns& turns);
    // Writes the chunk and its cause to the dead-letter directory, under names not yet taken.
    errs::Error SetAside(const ChunkState& state, const std::string& cause) const;
    // Sleeps for `d` unless the pipeline halts first; says whether it halted.
    bool PauseOrHalt(std::chrono::milliseconds d);
    void SampleJournal();
    // Counts a refusal for want of room, and remembers when it was.
    void NoteRefusal(const errs::Error& err);
    // Now and then, once the done records so far are durable, tells the handler which chunks it
    // will never meet again. Takes and gives back `lock`.
    void MaybeForget(std::unique_lock<std::mutex>& lock);

    Journal& journal_;
    ChunkHandler& handler_;
    const PipelineOptions options_;

    mutable std::mutex mu_;
    std::condition_variable workCv_;      // a volume became ready, or the halt
    std::condition_variable idleCv_;      // a chunk finished
    std::condition_variable turnCv_;      // a turn passed, or the halt
    std::condition_variable haltCv_;      // the halt, for workers pausing between attempts
    std::condition_variable finishedCv_;  // a chunk someone waits for left, or the halt
    // The chunks waited for by journal id, with how they left once they have.
    std::unordered_map<uint64_t, std::optional<Outcome>> awaited_;
    // The journal ids of the chunks queued or being worked on, and the next id above all seen:
    // below the lowest of them, every chunk has left.
    std::set<uint64_t> inFlight_;
    uint64_t nextID_ = 0;
    std::chrono::steady_clock::time_point lastForget_{};
    std::unordered_map<std::string, Volume> volumes_;
    std::deque<std::string> ready_;  // volumes with chunks to take and room to take them
    size_t queued_ = 0;
    int busy_ = 0;
    bool stopping_ = false;
    bool halted_ = false;
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> applied_{0};
    std::atomic<uint64_t> retried_{0};
    std::atomic<uint64_t> deadLettered_{0};
    // When each chunk queued or being worked on was queued, by journal id; shared with the
    // registry's callback, which may outlive the pipeline.
    struct Queued {
        std::mutex mu;
        std::map<uint64_t, std::chrono::steady_clock::time_point> at;
        double OldestSeconds();
    };
    const std::shared_ptr<Queued> queuedAt_ = std::make_shared<Queued>();
    std::atomic<std::chrono::steady_clock::rep> lastRefusal_{0};
    bool refused_ = false;  // guarded by mu_
    // Stand-ins when there is no registry, so the counting needs no checks.
    metrics::Registry ownMetrics_;
    metrics::Gauge& journalChunks_;
    metrics::Gauge& journalBytes_;
    metrics::Counter& appliedMetric_;
    metrics::Counter& retriedMetric_;
    metrics::Counter& deadLetteredMetric_;
    metrics::Gauge& busyMetric_;
    metrics::Counter& fullRefusals_;
    metrics::Counter& noSpaceRefusals_;
};

}  // namespace ingest
