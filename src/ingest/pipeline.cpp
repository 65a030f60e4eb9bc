/*
 * Takes chunks from submitters, journals them and has worker threads run each through a handler
 * until it is forwarded or set aside as a dead letter. A submit appends to the journal first, then
 * queues the entry under its volume; volumes with work wait in ready_, from which workers take one
 * chunk at a time. Turn counters per volume keep applying and forwarding in the order the chunks
 * were taken, even when several workers hold chunks of one volume. The queues and flags are
 * guarded by mu_, which is released around journal appends and handler work. Start queues what the
 * last run left, and Stop drains, halts and joins.
 */
#include "ingest/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "json/json.h"
#include "lifecycle/lifecycle.h"
#include "logging/logging.h"
#include "timeutil/timeutil.h"

namespace ingest {

// Built once, on the first call, so that what the submit methods return can be compared with it,
// as NoteRefusal does with the journal's errors.
const errs::Error& ErrShuttingDown() {
    static const errs::Error err = errs::NewText(kShuttingDown);
    return err;
}

namespace {

const logging::LogFields kPipeline{"COLLECTOR", "PIPELINE", {}};

// Writes the whole file and makes it durable before it is named, so a dead letter is never half
// there. The name is taken only if it is free: an existing dead letter is never replaced.
// `taken` says the name was not free.
errs::Error WriteNew(const std::filesystem::path& path, std::string_view data, bool& taken) {
    taken = false;
    const std::filesystem::path temp = path.string() + ".tmp";
    // O_TRUNC lets a temporary file left by an interrupted attempt be written over. The mode keeps
    // the chunk's bytes readable to the owner alone.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errs::Errorf("creating %s: %s", temp.string(), std::strerror(errno));
    size_t at = 0;
    int err = 0;
    // A write may take fewer bytes than it was given: with 10 bytes to write and 4 taken, the next
    // round starts at byte 4 with 6 to go. A call interrupted by a signal is repeated from the
    // same place.
    while (at < data.size()) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        at += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    // link, unlike rename, fails rather than replace.
    if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        // The error is returned in this case too, so a caller looks at `taken` inside its error
        // branch to tell a used name from a failed write.
        taken = err == EEXIST;
    }
    ::unlink(temp.c_str());
    if (err != 0) return errs::Errorf("writing %s: %s", path.string(), std::strerror(err));
    return {};
}

// How many dead letters the directory holds: one description each.
int64_t CountDeadLetters(const std::filesystem::path& dir) {
    // With the error code form, a directory that does not exist yet gives an empty range, so the
    // count is 0 until SetAside has made it.
    std::error_code ec;
    int64_t n = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
        // Each letter is a .chunk and a .json file, so three letters are six files and count as 3.
        // A description still being written ends in .json.tmp, whose extension is .tmp, and is
        // left out.
        if (f.path().extension() == ".json") ++n;
    }
    return n;
}

// How often the handler is told which chunks it will never meet again.
constexpr std::chrono::seconds kForgetEvery{60};

// Chunks as agents send them are well under this; a larger one's buffer is not kept.
constexpr size_t kKeptBufferBytes = 4 << 20;

// The name goes into a dead letter's description. A value outside the enum is also given as v2.
const char* RouteName(ChunkKind kind) {
    switch (kind) {
        case ChunkKind::V1:
            return "v1";
        case ChunkKind::Reset:
            return "reset";
        default:
            return "v2";
    }
}

}  // namespace

// Without a registry the metrics live in ownMetrics_, so the rest of the code can update them
// without asking. ownMetrics_ has to be declared before the members initialised from it, since
// declaration order decides the order of construction.
Pipeline::Pipeline(Journal& journal, ChunkHandler& handler, PipelineOptions options,
                   metrics::Registry* registry)
    : journal_(journal),
      handler_(handler),
      options_(std::move(options)),
      journalChunks_(
          (registry != nullptr ? *registry : ownMetrics_)
              .GetGauge("collector_journal_chunks", "Chunks in the journal not yet applied and forwarded.")),
      journalBytes_((registry != nullptr ? *registry : ownMetrics_)
                        .GetGauge("collector_journal_bytes", "Bytes the journal's segment files take.")),
      appliedMetric_((registry != nullptr ? *registry : ownMetrics_)
                         .GetCounter("collector_chunks_applied_total", "Chunks applied and forwarded.")),
      retriedMetric_(
          (registry != nullptr ? *registry : ownMetrics_)
              .GetCounter("collector_chunks_retried_total",
                          "Attempts at a chunk that failed for a reason that may pass and were repeated.")),
      deadLetteredMetric_((registry != nullptr ? *registry : ownMetrics_)
                              .GetCounter("collector_chunks_dead_lettered_total",
                                          "Chunks set aside in the dead-letter directory.")),
      busyMetric_((registry != nullptr ? *registry : ownMetrics_)
                      .GetGauge("collector_workers_busy", "Workers holding a chunk.")),
      fullRefusals_(
          (registry != nullptr ? *registry : ownMetrics_)
              .GetCounter("collector_journal_refusals_total",
                          "Entries the journal refused for want of room; a refused chunk is answered 503.",
                          {{"reason", "cap"}})),
      noSpaceRefusals_(
          (registry != nullptr ? *registry : ownMetrics_)
              .GetCounter("collector_journal_refusals_total",
                          "Entries the journal refused for want of room; a refused chunk is answered 503.",
                          {{"reason", "disk"}})) {
    if (registry == nullptr) return;
    registry->GetGauge("collector_journal_max_bytes", "The most the journal's segment files may take.")
        .Set(static_cast<int64_t>(journal_.MaxBytes()));
    // The callback holds its own copy of the queuedAt_ pointer instead of `this`, and
    // OldestSeconds takes the lock inside that object, so reading the metric does not contend for
    // mu_.
    registry->AddCallback("collector_oldest_unapplied_chunk_age_seconds",
                          "Time since the oldest chunk not yet applied and forwarded was queued, 0 for none.",
                          metrics::Type::kGauge, [queued = queuedAt_] { return queued->OldestSeconds(); });
    registry
        ->GetCounter("collector_journal_damaged_bytes_total",
                     "Bytes of damaged journal records stepped over when the journal was opened, each "
                     "stretch reported in a DATALOSS line.")
        .Add(journal_.DamagedBytes());
    // Read from the directory, so that letters an operator replayed or removed are not counted.
    registry->AddCallback("collector_dead_letters", "Chunks set aside in the dead-letter directory.",
                          metrics::Type::kGauge,
                          [dir = options_.deadLetterDir] { return CountDeadLetters(dir); });
}

double Pipeline::Queued::OldestSeconds() {
    std::lock_guard lock(mu);
    if (at.empty()) return 0;
    // Ids grow as chunks are journaled, so the lowest is the one queued first, give or take two
    // submitters racing.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - at.begin()->second).count();
}

// Counts refusals for want of room, by reason; other append errors pass through uncounted. The
// time is stored before refused_ is set under mu_, so a JournalHasRoom that sees the flag also
// finds a time to go with it.
void Pipeline::NoteRefusal(const errs::Error& err) {
    const bool full = err == ErrJournalFull();
    if (!full && err != ErrJournalNoSpace()) return;
    (full ? fullRefusals_ : noSpaceRefusals_).Add();
    lastRefusal_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::lock_guard lock(mu_);
    refused_ = true;
}

// Says no while the files are at the cap, and for kRoomMemory after a refusal. The second test
// covers a full filesystem, which the journal's own size does not show. If kRoomMemory were 10 s,
// a refusal 4 s ago would still mean no, and one 10 s ago yes. refused_ keeps the time from being
// read before there has been a refusal.
bool Pipeline::JournalHasRoom() const {
    if (journal_.DiskBytes() >= journal_.MaxBytes()) return false;
    {
        std::lock_guard lock(mu_);
        if (!refused_) return true;
    }
    const auto last =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRefusal_.load()));
    return std::chrono::steady_clock::now() - last >= kRoomMemory;
}

// Must not take mu_: Start calls it with that lock held, while the submit methods and Run call it
// without.
void Pipeline::SampleJournal() {
    journalChunks_.Set(static_cast<int64_t>(journal_.PendingChunks()));
    journalBytes_.Set(static_cast<int64_t>(journal_.DiskBytes()));
}

// Destroying a std::thread that is still joinable ends the process, so running workers are halted
// and joined first, with no time to drain. The lock is dropped before Stop, which takes it itself;
// after an earlier Stop threads_ is empty and nothing is done.
Pipeline::~Pipeline() {
    bool running = false;
    {
        std::lock_guard lock(mu_);
        running = !threads_.empty();
    }
    if (running) Stop(std::chrono::milliseconds(0));
}

// Call this before the first submit, with the entries oldest first: the order of queueing is the
// order in which a volume's chunks are taken. The new workers wait on mu_ until the whole replay
// is queued.
void Pipeline::Start(std::vector<Entry> replay) {
    std::lock_guard lock(mu_);
    if (!replay.empty()) {
        kPipeline.Infof("%d chunks left in the journal by the last run are queued before any new one",
                        replay.size());
    }
    for (auto& e : replay) EnqueueLocked(std::move(e));
    SampleJournal();
    for (int k = 0; k < options_.workers; ++k) threads_.emplace_back([this] { Work(); });
}

// The caller holds mu_. The entry must already be in the journal, since its id and its place on
// disk come from there.
void Pipeline::EnqueueLocked(Entry entry) {
    inFlight_.insert(entry.id);
    {
        std::lock_guard lock(queuedAt_->mu);
        // The age is counted from here, so a replayed chunk starts at 0 again in this run.
        queuedAt_->at.emplace(entry.id, std::chrono::steady_clock::now());
    }
    // Submitters may get here out of order: if id 8 is queued before id 7, nextID_ becomes 9 and
    // stays 9.
    nextID_ = std::max(nextID_, entry.id + 1);
    // Copied before the entry is moved into the queue, which may empty its string.
    const std::string name = entry.volume;
    Volume& v = volumes_[name];
    v.chunks.push_back(std::move(entry));
    ++queued_;
    ListIfReadyLocked(name, v);
}

// Puts a volume in ready_ at most once, and only while it has a chunk to take and fewer than
// volumeDepth held. With a depth of 2 and five chunks queued, it is listed, taken from, listed
// again and taken from again, then left out until one of the two is given back. Listing at the
// back lets other volumes go between.
void Pipeline::ListIfReadyLocked(const std::string& name, Volume& v) {
    if (v.listed || halted_ || v.chunks.empty() || v.held >= std::max(1, options_.volumeDepth)) return;
    v.listed = true;
    ready_.push_back(name);
    workCv_.notify_one();
}

// Waits until the chunks taken before `seq` have passed the given turn: seq 3 goes on once the
// counter is at least 3. False means the halt came first; a turn already reached counts even
// during a halt.
bool Pipeline::AwaitTurn(const std::string& name, uint64_t Volume::*turn, uint64_t seq) {
    std::unique_lock lock(mu_);
    // The volume stays while this worker holds one of its chunks.
    Volume& v = volumes_[name];
    turnCv_.wait(lock, [&] { return halted_ || v.*turn >= seq; });
    return v.*turn >= seq;
}

// Run may pass a turn that Attempt has passed already, so the counter must not go back: if seq 3
// passes again when the counter is at 5, it stays at 5. All waiters are woken because they share
// turnCv_ across volumes and both turns, and a single wake-up could reach one whose turn has not
// come.
void Pipeline::PassTurn(const std::string& name, uint64_t Volume::*turn, uint64_t seq) {
    std::lock_guard lock(mu_);
    Volume& v = volumes_[name];
    if (v.*turn <= seq) v.*turn = seq + 1;
    turnCv_.notify_all();
}

// Returns once the chunk is journaled, not once it is applied. mu_ is not held during the append,
// which may wait up to roomWait for space; workers need that lock to finish the chunks that free
// it.
errs::Error Pipeline::Submit(ChunkKind kind, std::string_view volume, std::string_view payload) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ErrShuttingDown();
    }
    auto [entry, err] =
        journal_.Append(kind, volume, payload, std::chrono::steady_clock::now() + options_.roomWait);
    if (err) {
        NoteRefusal(err);
        return err;
    }
    SampleJournal();
    // A stop that began meanwhile leaves it queued: it is in the journal either way.
    std::lock_guard lock(mu_);
    EnqueueLocked(std::move(entry));
    return {};
}

errs::Error Pipeline::SubmitAndAwait(ChunkKind kind, std::string_view volume, std::string_view payload,
                                     std::chrono::milliseconds wait) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return ErrShuttingDown();
    }
    // One deadline covers both waits: of 5 s, an append that takes 2 s leaves 3 s for the chunk to
    // be applied.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto [entry, err] = journal_.Append(kind, volume, payload, deadline);
    if (err) {
        NoteRefusal(err);
        return err;
    }
    SampleJournal();
    std::unique_lock lock(mu_);
    const uint64_t id = entry.id;
    // The slot is made before the chunk is queued, under the same lock, so the worker that
    // finishes it finds somewhere to put the outcome.
    awaited_[id] = std::nullopt;
    EnqueueLocked(std::move(entry));
    const bool left =
        finishedCv_.wait_until(lock, deadline, [&] { return halted_ || awaited_[id].has_value(); });
    const std::optional<Outcome> outcome = awaited_[id];
    awaited_.erase(id);
    // A halt can end the wait without an outcome, hence both tests. The error does not withdraw
    // the chunk: it stays in the journal and its queue, and may still be applied later.
    if (!left || !outcome) return errs::NewText(kNotYetApplied);
    if (*outcome == Outcome::DeadLetter) return errs::NewText(kSetAside);
    return {};
}

// Each round takes one chunk from the volume at the front of ready_ and runs it to its end. mu_ is
// held except while Run works and while MaybeForget flushes.
void Pipeline::Work() {
    if (errs::Error err = lifecycle::LowerThisThreadsPriority(options_.workerNice)) {
        kPipeline.Warnf("A worker runs at the service's own priority: %v", err);
    }
    // The worker's buffer for the bytes read back from the journal, kept from chunk to chunk: a
    // fresh one of a chunk's size is new memory, whose first touch costs more than the read.
    std::string buffer;
    std::unique_lock lock(mu_);
    for (;;) {
        workCv_.wait(lock, [this] { return halted_ || !ready_.empty(); });
        if (halted_) return;
        const std::string name = std::move(ready_.front());
        ready_.pop_front();
        Volume& v = volumes_[name];
        v.listed = false;
        ChunkState state;
        Turns turns;
        state.entry = std::move(v.chunks.front());
        v.chunks.pop_front();
        // Numbered in the same locked step that removes it from the queue, so the numbers follow
        // the queue's order.
        const uint64_t seq = v.taken++;
        ++v.held;
        // Listed again before the chunk runs, so that with a depth above 1 another worker can
        // start on the volume's next chunk meanwhile.
        ListIfReadyLocked(name, v);
        ++busy_;
        busyMetric_.Add(1);
        state.again = state.entry.recovered;
        // With a depth of 1 no two workers hold chunks of one volume, so the turns stay empty and
        // Attempt and Run skip the waiting. The lambdas refer to `name`, which outlives them
        // within this round.
        if (options_.volumeDepth > 1) {
            turns.awaitApply = [this, &name, seq] { return AwaitTurn(name, &Volume::applyTurn, seq); };
            turns.passApply = [this, &name, seq] { PassTurn(name, &Volume::applyTurn, seq); };
            turns.awaitForward = [this, &name, seq] { return AwaitTurn(name, &Volume::forwardTurn, seq); };
        }
        buffer.clear();
        state.payload = std::move(buffer);
        lock.unlock();
        const bool finished = Run(state, turns);
        // The capacity is judged, padding included, against 4 MiB (4,194,304 bytes). A bigger
        // buffer is freed with `state`, and this worker's next chunk allocates afresh.
        if (state.payload.capacity() <= kKeptBufferBytes) buffer = std::move(state.payload);
        lock.lock();
        --busy_;
        busyMetric_.Add(-1);
        // The volume is still there although mu_ was released, because `held` has been counting
        // this chunk and the erase below needs it at 0.
        Volume& after = volumes_[name];
        --after.held;
        // An unfinished chunk is only left by a halt, and stays in the journal for the next start.
        if (finished) {
            --queued_;
            inFlight_.erase(state.entry.id);
            {
                std::lock_guard queuedLock(queuedAt_->mu);
                queuedAt_->at.erase(state.entry.id);
            }
            if (const auto it = awaited_.find(state.entry.id); it != awaited_.end()) {
                it->second = state.setAside ? Outcome::DeadLetter : Outcome::Done;
                finishedCv_.notify_all();
            }
            // Its done record is written: the next chunk may forward and finish.
            after.applyTurn = std::max(after.applyTurn, seq + 1);
            // The maximum matters because Run may have passed the apply turn long before, and
            // later chunks may have moved it further on.
            after.forwardTurn = std::max(after.forwardTurn, seq + 1);
            turnCv_.notify_all();
        }
        ListIfReadyLocked(name, after);
        // Drops idle volumes so the map does not grow with every volume seen. With nobody holding
        // a chunk, no number is in use, so the counters can start over; `after` must not be used
        // past this line.
        if (after.chunks.empty() && after.held == 0) volumes_.erase(name);
        idleCv_.notify_all();
        if (finished) MaybeForget(lock);
    }
}

// Enters and leaves with `lock` held, but lets go of it for the flush and the handler. lastForget_
// is set before that, so other workers do not start the same work; a failed flush also waits out
// the interval.
void Pipeline::MaybeForget(std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    if (halted_ || now - lastForget_ < kForgetEvery) return;
    lastForget_ = now;
    // With ids 12 and 15 in flight this is 12; with none in flight and 20 the highest queued, it
    // is 21. It is fixed before the flush because chunks finishing during the flush may have done
    // records it does not cover.
    const uint64_t below = inFlight_.empty() ? nextID_ : *inFlight_.begin();
    lock.unlock();
    // A done record not yet on disk would bring its chunk back after a crash.
    if (errs::Error err = journal_.Flush()) {
        kPipeline.Warnf(
            "The journal's done records could not be flushed; applied chunks are remembered for now: %v",
            err);
    } else {
        handler_.Forget(below);
    }
    lock.lock();
}

// Sleeps for the pause between attempts and returns true as soon as the pipeline is halted, so
// Stop need not sit out a long pause.
bool Pipeline::PauseOrHalt(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // Not on workCv_: a pausing worker would take the wake-up meant for an idle one, which then
    // sleeps with a volume ready.
    return haltCv_.wait_for(lock, d, [this] { return halted_; });
}

Verdict Attempt(ChunkHandler& handler, ChunkState& state, const Turns& turns) {
    if (!state.applied) {
        Verdict v = handler.Prepare(state);
        if (v.outcome != Outcome::Done) return v;
        // Prepare has run without waiting, alongside earlier chunks of the volume; applying is
        // where order begins to matter. The Retry given on a halt is turned by Run into leaving
        // the chunk in the journal.
        if (turns.awaitApply && !turns.awaitApply()) return {Outcome::Retry, "stopping"};
        v = handler.Apply(state);
        if (v.outcome != Outcome::Done) return v;
        state.applied = true;
        // Passed as soon as the chunk is applied, so the volume's next chunk can be applied while
        // this one is being forwarded.
        if (turns.passApply) turns.passApply();
        v = handler.PrepareForward(state);
        if (v.outcome != Outcome::Done) return v;
    }
    if (turns.awaitForward && !turns.awaitForward()) return {Outcome::Retry, "stopping"};
    return handler.Forward(state);
}

// True means the chunk is finished, applied or set aside, and was given to the journal as done.
// False means a halt came first and no done record was given, so the next start replays it.
bool Pipeline::Run(ChunkState& state, const Turns& turns) {
    const std::string& volume = state.entry.volume;
    // The pause doubles up to retryMax and is shared by all causes of failure: from 1 s with a
    // limit of 30 s it goes 1, 2, 4, 8, 16, 30, 30.
    for (auto pause = options_.retryMin;;) {
        // Reads the bytes on the first round, and again if an attempt left the payload empty
        // before the chunk was applied. An entry of length 0 has nothing to read.
        if (state.payload.empty() && !state.applied && state.entry.length > 0) {
            // Room for the decoder to read past the end, so that it parses the chunk where it lies.
            state.payload.reserve(state.entry.length + json::kParsePadding);
            if (errs::Error err = journal_.Read(state.entry, state.payload)) {
                kPipeline.Errorf("Reading chunk of volume %s (journal id %d) failed, trying again: %v",
                                 volume, state.entry.id, err);
                ++retried_;
                retriedMetric_.Add();
                if (PauseOrHalt(pause)) return false;
                pause = std::min(pause * 2, options_.retryMax);
                continue;
            }
        }
        Verdict v;
        try {
            v = Attempt(handler_, state, turns);
        } catch (const std::exception& e) {
            // An exception that left the thread's function would end the process; as a Retry it
            // costs this chunk another attempt.
            v = Verdict{Outcome::Retry, std::string("unexpected failure: ") + e.what()};
        }
        // An attempt whose wait for a turn ended in the halt has nothing to try again.
        if (v.outcome == Outcome::Retry && Halted()) return false;
        // Whatever the outcome, the chunk ends in its turn: a chunk set aside before its turn to
        // apply must not let a later one overtake an earlier one, nor a done record come early.
        if (v.outcome != Outcome::Retry && turns.awaitApply) {
            if (!turns.awaitApply()) return false;
            turns.passApply();
            if (!turns.awaitForward()) return false;
        }
        if (v.outcome == Outcome::DeadLetter) {
            // The letter is written before the chunk is marked done, so its bytes are in the
            // journal until they are in the dead-letter directory. If that fails, the loop goes
            // round through Attempt again.
            if (errs::Error err = SetAside(state, v.cause)) {
                kPipeline.Errorf(
                    "Chunk %d of volume %s (journal id %d) cannot be set aside, trying again: %v",
                    state.chunkNo, volume, state.entry.id, err);
                ++retried_;
                retriedMetric_.Add();
                if (PauseOrHalt(pause)) return false;
                pause = std::min(pause * 2, options_.retryMax);
                continue;
            }
            state.setAside = true;
            kPipeline.Errorf(
                "Chunk %d of volume %s (journal id %d) cannot be applied and is set aside in %s: %s",
                state.chunkNo, volume, state.entry.id, options_.deadLetterDir.string(), v.cause);
            ++deadLettered_;
            deadLetteredMetric_.Add();
        } else if (v.outcome == Outcome::Retry) {
            // The failed attempt may have written part of the chunk, which is the same doubt that
            // a recovered entry carries.
            state.again = true;
            ++retried_;
            retriedMetric_.Add();
            kPipeline.Warnf("Chunk %d of volume %s (journal id %d) failed, trying again in %v: %s",
                            state.chunkNo, volume, state.entry.id, pause, v.cause);
            if (PauseOrHalt(pause)) return false;
            pause = std::min(pause * 2, options_.retryMax);
            continue;
        } else {
            ++applied_;
            appliedMetric_.Add();
        }
        // Not repeated here on failure: the journal keeps the record and writes it ahead of the
        // next one it can, so the chunk counts as finished.
        if (errs::Error err = journal_.Done(state.entry)) {
            kPipeline.Errorf(
                "Marking chunk of volume %s (journal id %d) done is not yet written; it runs again if the "
                "service stops before it is: %v",
                volume, state.entry.id, err);
        }
        SampleJournal();
        return true;
    }
}

// Writes the chunk's bytes and a description side by side under one base name. Any error goes back
// to Run, which tries again after a pause.
errs::Error Pipeline::SetAside(const ChunkState& state, const std::string& cause) const {
    const std::filesystem::path& dir = options_.deadLetterDir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return errs::Errorf("creating %s: %s", dir.string(), ec.message());
    std::string payload = state.payload;
    // The handler may have left the payload empty, in which case the bytes are fetched from the
    // journal, which still has them since Done has not been called.
    if (payload.empty()) {
        if (errs::Error err = journal_.Read(state.entry, payload)) return err;
    }
    DeadLetterJSON meta;
    meta.JournalID = state.entry.id;
    meta.Volume = state.entry.volume;
    meta.Route = RouteName(state.entry.kind);
    meta.ChunkNo = state.chunkNo;
    meta.Cause = cause;
    meta.Time = timeutil::SystemClock()().FormatRFC3339Nano();
    const std::string description = json::Marshal(meta);
    // Journal ids do not repeat, but a journal directory emptied by hand starts them again: a name
    // already taken gets a suffix.
    constexpr int kMaxSuffix = 1000;
    // For id 42 the names tried are 42, then 42-2, 42-3 and so on to 42-1000.
    for (int n = 1; n <= kMaxSuffix; ++n) {
        const std::string base = std::to_string(state.entry.id) + (n == 1 ? "" : "-" + std::to_string(n));
        const auto chunkFile = dir / (base + ".chunk");
        const auto metaFile = dir / (base + ".json");
        // Both names must be free, so that a pair is not made up of two different letters. This
        // check saves needless writing; the link in WriteNew is what decides.
        if (std::filesystem::exists(chunkFile, ec) || std::filesystem::exists(metaFile, ec)) continue;
        bool taken = false;
        if (errs::Error err = WriteNew(chunkFile, payload, taken)) {
            if (taken) continue;
            return err;
        }
        // The description last: a letter is listed by it, so it is never listed without its bytes.
        if (errs::Error err = WriteNew(metaFile, description, taken)) {
            // Bytes without a description would not be listed, and would keep this base name from
            // being used by the next try.
            std::filesystem::remove(chunkFile, ec);
            if (taken) continue;
            return err;
        }
        return {};
    }
    return errs::Errorf("no free name for a dead letter of journal id %d in %s", state.entry.id,
                        dir.string());
}

// Returns how many chunks stay in the journal. A call after the halt gives the count at once.
size_t Pipeline::Stop(std::chrono::milliseconds drain) {
    std::unique_lock lock(mu_);
    if (halted_) return journal_.PendingChunks();
    logging::Info("Received stop request");
    // Set first, so that new submits are refused and the queue can run empty. The wait releases
    // mu_ for the workers, and queued_ includes the chunks they hold, so reaching 0 means those
    // have finished too.
    stopping_ = true;
    idleCv_.wait_for(lock, drain, [this] { return queued_ == 0; });
    halted_ = true;
    // Four kinds of waiter test halted_: idle workers, callers awaiting an outcome, workers
    // waiting for a turn and workers pausing. Each has its own condition variable, and one left
    // out would sleep on or wait out its time.
    workCv_.notify_all();
    finishedCv_.notify_all();
    turnCv_.notify_all();
    haltCv_.notify_all();
    std::vector<std::thread> threads;
    threads.swap(threads_);
    // Workers need mu_ to leave their loops, so joining with it held would deadlock. A handler
    // call under way is not interrupted; the join waits for it.
    lock.unlock();
    for (auto& t : threads) t.join();
    const size_t kept = journal_.PendingChunks();
    if (kept > 0) {
        kPipeline.Warnf(
            "%d chunks not yet applied and forwarded are kept in the journal %s for the next start", kept,
            journal_.Dir().string());
    }
    return kept;
}

// Takes mu_, so it must not be called with that lock held.
bool Pipeline::Halted() const {
    std::lock_guard lock(mu_);
    return halted_;
}

// busy_ and queued_ agree with each other, being changed under mu_, and a chunk held by a worker
// is in both. The other three are raised outside the lock, so a chunk may be counted as applied
// while still in queued_.
Pipeline::Counts Pipeline::GetCounts() const {
    std::lock_guard lock(mu_);
    return Counts{applied_.load(), retried_.load(), deadLettered_.load(), busy_, queued_};
}

}  // namespace ingest
