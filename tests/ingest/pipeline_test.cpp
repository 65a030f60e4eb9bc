#include "ingest/pipeline.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "metrics/metrics.h"
#include "support/log_capture.h"
#include "support/metrics_text.h"
#include "support/temp_dir.h"

namespace {

using ingest::ChunkKind;
using ingest::ChunkState;
using ingest::Outcome;
using ingest::Verdict;
using namespace std::chrono_literals;

// Hands each chunk's steps to the test's functions and records what it saw: `fn` applies, `prepare`
// and `forward` run in their places around it; each is Done unless given.
class FakeHandler : public ingest::ChunkHandler {
  public:
    using Step = std::function<Verdict(ChunkState&)>;
    Step prepare;
    Step fn = [](ChunkState&) { return Verdict{}; };
    Step forward;
    Verdict Prepare(ChunkState& state) override { return Run(state, prepare, false); }
    Verdict Apply(ChunkState& state) override { return Run(state, fn, false); }
    Verdict Forward(ChunkState& state) override { return Run(state, forward, true); }

    // A chunk is in the handler from the first step of an attempt to the step that ends it.
    Verdict Run(ChunkState& state, const Step& step, bool last) {
        {
            std::lock_guard lock(mu);
            if (inside.insert(&state).second) {
                ++inFlight[state.entry.volume];
                maxInFlight = std::max(maxInFlight, inFlight[state.entry.volume]);
            }
        }
        Verdict v = step ? step(state) : Verdict{};
        if (v.outcome != Outcome::Done || last) {
            std::lock_guard lock(mu);
            inside.erase(&state);
            --inFlight[state.entry.volume];
            if (v.outcome != Outcome::Retry) seen[state.entry.volume].push_back(state.payload);
            cv.notify_all();
        }
        return v;
    }
    // Waits until `n` chunks were finished, or a while.
    bool WaitFinished(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] {
            size_t total = 0;
            for (const auto& [v, list] : seen) total += list.size();
            return total >= n;
        });
    }

    std::mutex mu;
    std::condition_variable cv;
    std::set<const ChunkState*> inside;
    std::map<std::string, int> inFlight;
    int maxInFlight = 0;
    std::map<std::string, std::vector<std::string>> seen;
};

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override { OpenJournal(); }
    void OpenJournal() {
        auto [j, err] = ingest::Journal::Open({dir_.Path() / "journal", 1 << 20, 0}, replay_);
        ASSERT_FALSE(err) << err.Text();
        journal_ = std::move(j);
    }
    std::unique_ptr<ingest::Pipeline> Make(int workers = 4, int volumeDepth = 1) {
        ingest::PipelineOptions options;
        options.workers = workers;
        options.volumeDepth = volumeDepth;
        options.retryMin = 1ms;
        options.retryMax = 4ms;
        options.roomWait = 10ms;
        options.deadLetterDir = dir_.Path() / "dead";
        return std::make_unique<ingest::Pipeline>(*journal_, handler_, options, &metrics_);
    }

    testsupport::TempDir dir_;
    testsupport::LogCapture log_;
    metrics::Registry metrics_;
    std::vector<ingest::Entry> replay_;
    std::unique_ptr<ingest::Journal> journal_;
    FakeHandler handler_;
};

// Chunks of one volume are handled one at a time in the order they came; different volumes are
// handled side by side: the first chunk of "a" waits until a chunk of "b" is being handled.
TEST_F(PipelineTest, OneVolumeInOrderVolumesInParallel) {
    std::mutex mu;
    std::condition_variable cv;
    bool bStarted = false;
    bool parallel = false;
    handler_.fn = [&](ChunkState& s) {
        std::unique_lock lock(mu);
        if (s.entry.volume == "b") {
            bStarted = true;
            cv.notify_all();
        } else if (s.payload == "a0") {
            parallel = cv.wait_for(lock, 10s, [&] { return bStarted; });
        }
        return Verdict{};
    };
    auto p = Make();
    p->Start({});
    std::map<std::string, std::vector<std::string>> sent;
    for (int i = 0; i < 30; ++i) {
        for (const char* v : {"a", "b", "c"}) {
            const std::string payload = v + std::to_string(i);
            ASSERT_FALSE(p->Submit(ChunkKind::V2, v, payload));
            sent[v].push_back(payload);
        }
    }
    ASSERT_TRUE(handler_.WaitFinished(90));
    EXPECT_EQ(p->Stop(1s), 0u);
    EXPECT_TRUE(parallel);
    EXPECT_EQ(handler_.maxInFlight, 1);
    EXPECT_EQ(handler_.seen, sent);
    EXPECT_EQ(journal_->PendingChunks(), 0u);
    EXPECT_EQ(p->GetCounts().applied, 90u);
}

// Workers run below the process's priority, so that under a full CPU the threads that answer
// requests run first; the thread that starts the pipeline keeps its own.
TEST_F(PipelineTest, WorkersRunBelowTheProcesssPriority) {
    const auto niceOfThisThread = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
    const int base = niceOfThisThread();
    std::set<int> seen;
    handler_.fn = [&](ChunkState&) {
        std::lock_guard lock(handler_.mu);
        seen.insert(niceOfThisThread());
        return Verdict{};
    };
    ingest::PipelineOptions options;
    options.workers = 3;
    options.workerNice = 4;
    options.deadLetterDir = dir_.Path() / "dead";
    ingest::Pipeline p(*journal_, handler_, options, &metrics_);
    p.Start({});
    for (int i = 0; i < 12; ++i) ASSERT_FALSE(p.Submit(ChunkKind::V2, "v" + std::to_string(i % 3), "x"));
    ASSERT_TRUE(handler_.WaitFinished(12));
    EXPECT_EQ(p.Stop(1s), 0u);
    EXPECT_EQ(seen, std::set<int>{std::min(19, base + 4)});
    EXPECT_EQ(niceOfThisThread(), base);
}

// With several chunks of one volume held at once, the pipeline applies and forwards them in the
// order they came, whatever happens to one of them (set aside before its turn, its apply failing and
// tried again while the next waits, its forward failing), while the next chunk's prepare step
// overlaps: the first chunk's apply waits until the second chunk is being prepared.
TEST_F(PipelineTest, ChunksOfOneVolumeOverlapButApplyAndForwardInOrder) {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> entered;
    std::map<std::string, int> failures;
    std::map<std::string, std::vector<std::string>> applied;
    std::map<std::string, std::vector<std::string>> forwarded;
    bool overlapped = false;
    handler_.prepare = [&](ChunkState& s) {
        const std::string& name = s.payload;
        std::unique_lock lock(mu);
        entered.insert(name);
        cv.notify_all();
        if (name == "a0") overlapped = cv.wait_for(lock, 10s, [&] { return entered.count("a1") != 0; });
        return name == "a7" ? Verdict{Outcome::DeadLetter, "does not decode"} : Verdict{};
    };
    handler_.fn = [&](ChunkState& s) {
        std::lock_guard lock(mu);
        if (s.payload == "a11" && ++failures[s.payload] <= 2) return Verdict{Outcome::Retry, "store down"};
        applied[s.entry.volume].push_back(s.payload);
        return Verdict{};
    };
    handler_.forward = [&](ChunkState& s) {
        std::lock_guard lock(mu);
        if (s.payload == "a15" && ++failures[s.payload] <= 1) return Verdict{Outcome::Retry, "broker down"};
        forwarded[s.entry.volume].push_back(s.payload);
        return Verdict{};
    };
    auto pipeline = Make(4, 3);
    ingest::Pipeline& p = *pipeline;
    p.Start({});
    std::map<std::string, std::vector<std::string>> want;
    for (int i = 0; i < 40; ++i) {
        for (const char* v : {"a", "b"}) {
            const std::string payload = v + std::to_string(i);
            ASSERT_FALSE(p.Submit(ChunkKind::V2, v, payload));
            if (payload != "a7") want[v].push_back(payload);
        }
    }
    ASSERT_TRUE(handler_.WaitFinished(80));
    EXPECT_EQ(p.Stop(1s), 0u);
    EXPECT_TRUE(overlapped);
    EXPECT_GT(handler_.maxInFlight, 1);
    EXPECT_EQ(applied, want);
    EXPECT_EQ(forwarded, want);
    EXPECT_EQ(p.GetCounts().deadLettered, 1u);
    EXPECT_EQ(p.GetCounts().applied, 79u);
    EXPECT_EQ(journal_->PendingChunks(), 0u);
}

// A wait for a chunk (a full scan's reset) ends once every chunk of its volume queued before it and
// then the reset itself have left, and none queued after it is applied before it. A wait that runs
// out leaves the chunk queued in its place; one set aside says so.
TEST_F(PipelineTest, AChunkWaitedForTakesItsTurnAmongItsVolumesChunks) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;
    bool release = true;
    handler_.prepare = [&](ChunkState& s) {
        if (s.entry.kind != ChunkKind::Reset) std::this_thread::sleep_for(5ms);
        std::unique_lock lock(mu);
        if (s.payload == "held") cv.wait_for(lock, 10s, [&] { return release; });
        return Verdict{};
    };
    handler_.fn = [&](ChunkState& s) {
        if (s.payload == "refused") return Verdict{Outcome::DeadLetter, "cannot reset"};
        std::lock_guard lock(mu);
        order.push_back(s.entry.kind == ChunkKind::Reset ? "reset:" + s.payload : s.payload);
        return Verdict{};
    };
    auto pipeline = Make(4, 3);
    ingest::Pipeline& p = *pipeline;
    p.Start({});
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(p.Submit(ChunkKind::V2, "a", "a" + std::to_string(i)));
    ASSERT_FALSE(p.SubmitAndAwait(ChunkKind::Reset, "a", "a", 10s));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "reset:a"}));
    }
    ASSERT_FALSE(p.Submit(ChunkKind::V2, "a", "a6"));

    {
        std::lock_guard lock(mu);
        release = false;
    }
    ASSERT_FALSE(p.Submit(ChunkKind::V2, "a", "held"));
    EXPECT_EQ(p.SubmitAndAwait(ChunkKind::Reset, "a", "late", 50ms).Text(), ingest::kNotYetApplied);
    ASSERT_FALSE(p.Submit(ChunkKind::V2, "a", "a7"));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(p.SubmitAndAwait(ChunkKind::Reset, "a", "refused", 10s).Text(), ingest::kSetAside);
    EXPECT_EQ(p.Stop(5s), 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "reset:a", "a6", "held",
                                               "reset:late", "a7"}));
}

// A halt while a chunk retries and the next ones wait for their turn ends every wait; all of them
// stay in the journal.
TEST_F(PipelineTest, AHaltEndsTheWaitsForTurns) {
    handler_.fn = [](ChunkState&) { return Verdict{Outcome::Retry, "store down"}; };
    auto pipeline = Make(3, 3);
    ingest::Pipeline& p = *pipeline;
    p.Start({});
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(p.Submit(ChunkKind::V2, "vol", "c" + std::to_string(i)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (p.GetCounts().busy < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(p.GetCounts().busy, 3);
    EXPECT_EQ(p.Stop(0ms), 5u);
    EXPECT_EQ(journal_->PendingChunks(), 5u);
    EXPECT_EQ(p.GetCounts().applied, 0u);
}

// A failure that may pass is tried again with the state the handler left, so a chunk applied
// before its forward failed is not applied twice, and marked as one an earlier attempt may have
// reached the store with; a chunk no retry mends is set aside with its bytes and its cause, and
// named in one line.
TEST_F(PipelineTest, RetriesKeepStateAndDeadLettersAreSetAside) {
    int applies = 0;
    int sends = 0;
    std::vector<bool> againAtApply;
    std::vector<bool> againAtSend;
    handler_.fn = [&](ChunkState& s) {
        againAtApply.push_back(s.again);
        if (s.payload == "poison") {
            s.chunkNo = 42;
            return Verdict{Outcome::DeadLetter, "table missing"};
        }
        ++applies;
        return Verdict{};
    };
    handler_.forward = [&](ChunkState& s) {
        againAtSend.push_back(s.again);
        return ++sends < 4 ? Verdict{Outcome::Retry, "broker down"} : Verdict{};
    };
    auto p = Make(1);
    p->Start({});
    ASSERT_FALSE(p->Submit(ChunkKind::V1, "vol", "good"));
    ASSERT_FALSE(p->Submit(ChunkKind::V1, "vol", "poison"));
    ASSERT_TRUE(handler_.WaitFinished(2));
    p->Stop(1s);
    EXPECT_EQ(applies, 1);
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(againAtApply, (std::vector<bool>{false, false}));
    EXPECT_EQ(againAtSend, (std::vector<bool>{false, true, true, true}));
    const auto counts = p->GetCounts();
    EXPECT_EQ(counts.retried, 3u);
    EXPECT_EQ(counts.deadLettered, 1u);
    EXPECT_EQ(counts.applied, 1u);
    const std::string page = metrics_.Render();
    for (const char* line : {"collector_chunks_applied_total 1\n", "collector_chunks_retried_total 3\n",
                             "collector_chunks_dead_lettered_total 1\n", "collector_journal_chunks 0\n",
                             "collector_workers_busy 0\n"}) {
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
    }

    // Journal ids start at 1: the poison chunk is the second.
    const auto dead = dir_.Path() / "dead";
    std::ifstream chunk(dead / "2.chunk");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(chunk), {}), "poison");
    std::ifstream metaFile(dead / "2.json");
    ingest::DeadLetterJSON meta;
    ASSERT_FALSE(json::Unmarshal(std::string(std::istreambuf_iterator<char>(metaFile), {}), meta));
    EXPECT_EQ(meta.Volume, "vol");
    EXPECT_EQ(meta.Route, "v1");
    EXPECT_EQ(meta.ChunkNo, 42);
    EXPECT_EQ(meta.Cause, "table missing");
    EXPECT_NE(
        log_.Text().find("Chunk 42 of volume vol (journal id 2) cannot be applied and is set aside in "),
        std::string::npos)
        << log_.Text();
    EXPECT_EQ(journal_->PendingChunks(), 0u);
}

// A dead letter never replaces another, even one left under the same journal id by a journal
// directory emptied by hand; the gauge counts the letters present. A chunk set aside is finished
// whatever its volume, so the drain of a stop does not wait for it.
TEST_F(PipelineTest, DeadLettersAreNeverReplacedAndAreCounted) {
    const auto dead = dir_.Path() / "dead";
    std::filesystem::create_directories(dead);
    std::ofstream(dead / "1.chunk") << "earlier";
    std::ofstream(dead / "1.json") << R"({"journalId":1,"volume":"old"})";
    handler_.fn = [](ChunkState&) { return Verdict{Outcome::DeadLetter, "no table"}; };
    auto p = Make(1);
    p->Start({});
    ASSERT_FALSE(p->Submit(ChunkKind::V2, "", "first"));
    ASSERT_FALSE(p->Submit(ChunkKind::V2, "vol", "second"));
    ASSERT_TRUE(handler_.WaitFinished(2));
    for (int i = 0; i < 1000 && p->GetCounts().queued > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(p->GetCounts().queued, 0u);
    EXPECT_EQ(p->Stop(std::chrono::hours(1)), 0u);

    const auto read = [](const std::filesystem::path& f) {
        std::ifstream in(f);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(dead / "1.chunk"), "earlier");
    EXPECT_EQ(read(dead / "1-2.chunk"), "first");
    EXPECT_EQ(read(dead / "2.chunk"), "second");
    ingest::DeadLetterJSON meta;
    ASSERT_FALSE(json::Unmarshal(read(dead / "1-2.json"), meta));
    EXPECT_EQ(meta.JournalID, 1u);
    EXPECT_EQ(meta.Volume, "");
    EXPECT_NE(metrics_.Render().find("collector_dead_letters 3\n"), std::string::npos) << metrics_.Render();
    std::filesystem::remove(dead / "1.json");
    EXPECT_NE(metrics_.Render().find("collector_dead_letters 2\n"), std::string::npos) << metrics_.Render();
}

// A stop while the store is down: new chunks are refused, the drain ends, and what was taken stays
// in the journal, reported as kept. The next start runs it first, before chunks that came later,
// marked as chunks an earlier run may have applied.
TEST_F(PipelineTest, StopKeepsWhatIsLeftAndTheNextStartRunsItFirst) {
    handler_.fn = [](ChunkState&) { return Verdict{Outcome::Retry, "store down"}; };
    {
        auto p = Make(2);
        p->Start({});
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(p->Submit(ChunkKind::V2, "vol", "old" + std::to_string(i)));
        EXPECT_EQ(p->Stop(20ms), 3u);
        EXPECT_EQ(p->Submit(ChunkKind::V2, "vol", "late").Text(), ingest::kShuttingDown);
        EXPECT_NE(log_.Text().find("3 chunks not yet applied and forwarded are kept in the journal"),
                  std::string::npos)
            << log_.Text();
    }
    journal_.reset();
    OpenJournal();
    ASSERT_EQ(replay_.size(), 3u);
    std::map<std::string, bool> again;
    handler_.fn = [&again](ChunkState& s) {
        again[s.payload] = s.again;
        return Verdict{};
    };
    auto p = Make(2);
    p->Start(replay_);
    ASSERT_FALSE(p->Submit(ChunkKind::V2, "vol", "new"));
    ASSERT_TRUE(handler_.WaitFinished(4));
    p->Stop(1s);
    const std::vector<std::string> want = {"old0", "old1", "old2", "new"};
    EXPECT_EQ(handler_.seen["vol"], want);
    const std::map<std::string, bool> wantAgain = {
        {"old0", true}, {"old1", true}, {"old2", true}, {"new", false}};
    EXPECT_EQ(again, wantAgain);
    EXPECT_EQ(journal_->PendingChunks(), 0u);
}

// With the journal at its cap and nothing finishing, a chunk is refused once its wait for room is
// over.
TEST_F(PipelineTest, FullJournalRefusesAfterTheWait) {
    handler_.fn = [](ChunkState&) { return Verdict{Outcome::Retry, "store down"}; };
    journal_.reset();
    auto [j, err] = ingest::Journal::Open({dir_.Path() / "small", 3000, 1000}, replay_);
    ASSERT_FALSE(err);
    journal_ = std::move(j);
    auto p = Make(1);
    p->Start({});
    errs::Error refused;
    for (int i = 0; i < 10 && !refused; ++i) refused = p->Submit(ChunkKind::V2, "vol", std::string(900, 'x'));
    EXPECT_EQ(refused.Text(), ingest::kJournalFull);
    p->Stop(0ms);
}

// What an operator pages on while the journal fills: its cap, the refusals, how long the oldest
// chunk has waited; and readiness turns false with the first refusal.
TEST_F(PipelineTest, FullJournalShowsOnTheMetricsAndReadiness) {
    handler_.fn = [](ChunkState&) { return Verdict{Outcome::Retry, "store down"}; };
    journal_.reset();
    auto [j, err] = ingest::Journal::Open({dir_.Path() / "small", 3000, 1000}, replay_);
    ASSERT_FALSE(err);
    journal_ = std::move(j);
    auto p = Make(1);
    p->Start({});
    const auto value = [this](const std::string& series) {
        return testsupport::MetricValue(metrics_.Render(), series).value_or(-1);
    };
    EXPECT_EQ(value("collector_journal_max_bytes"), 3000);
    EXPECT_EQ(value("collector_oldest_unapplied_chunk_age_seconds"), 0);
    EXPECT_TRUE(p->JournalHasRoom());
    ASSERT_FALSE(p->Submit(ChunkKind::V2, "vol", std::string(900, 'x')));
    EXPECT_TRUE(p->JournalHasRoom());
    errs::Error refused;
    int refusals = 0;
    for (int i = 0; i < 10 && refusals < 2; ++i) {
        refused = p->Submit(ChunkKind::V2, "vol", std::string(900, 'x'));
        if (refused) ++refusals;
    }
    ASSERT_EQ(refused.Text(), ingest::kJournalFull);
    EXPECT_FALSE(p->JournalHasRoom());
    EXPECT_EQ(value("collector_journal_refusals_total{reason=\"cap\"}"), 2);
    EXPECT_EQ(value("collector_journal_refusals_total{reason=\"disk\"}"), 0);
    // The first chunk is still held, retried: its age grows from the moment it was queued.
    const double age = value("collector_oldest_unapplied_chunk_age_seconds");
    EXPECT_GT(age, 0);
    bool grew = false;
    for (int i = 0; i < 1000 && !grew; ++i) {
        std::this_thread::sleep_for(1ms);
        grew = value("collector_oldest_unapplied_chunk_age_seconds") > age;
    }
    EXPECT_TRUE(grew);
    p->Stop(0ms);
}

// Once a chunk has left the pipeline its age no longer counts.
TEST_F(PipelineTest, OldestAgeIsZeroWhenEverythingIsApplied) {
    auto p = Make(1);
    p->Start({});
    ASSERT_FALSE(p->Submit(ChunkKind::V2, "vol", "a"));
    ASSERT_TRUE(handler_.WaitFinished(1));
    bool zero = false;
    for (int i = 0; i < 1000 && !zero; ++i) {
        zero = testsupport::MetricValue(metrics_.Render(), "collector_oldest_unapplied_chunk_age_seconds") ==
               0.0;
        if (!zero) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(zero) << metrics_.Render();
    p->Stop(0ms);
}

}  // namespace
