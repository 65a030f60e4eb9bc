#include "listener/jobs.h"

#include <vector>

#include "gofmt/gofmt.h"
#include "logging/logging.h"
#include "schedule/scheduler.h"

namespace listener {

namespace {

const logging::LogFields kExecute{"COLLECTOR", "EXECUTE", {}};
const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
constexpr char kRunning[] = "running";
constexpr char kFailed[] = "failed";
constexpr char kKeyStatusUpdate[] = "statusUpdate";
// The width of the status columns of the run and of its volumes.
constexpr size_t kStatusChars = 255;

// The update of a polled run: the heartbeat always, the rest as the agent's answer says.
model::ScannerRunUpdate UpdateFromAnswer(const model::ScannerJobStatusReq& run, const std::string& answer,
                                         const errs::Error& err, int64_t now) {
    model::ScannerRunUpdate update;
    update.ScannerRunID = run.RunID;
    update.LastUpdateTimeRequiresModification = true;
    update.LastUpdatedTime = now;
    auto end = [&](const std::string& status) {
        update.StatusRequiresModification = true;
        update.Status = status;
        update.EndTimeRequiresModification = true;
        update.EndTime = now;
    };
    auto describe = [&](const char* description) {
        update.DescriptionRequiresModification = true;
        update.Description = description;
    };
    if (err) {
        kExecute.Errorf("Error returned while trying to communicate with olta agent %v", err);
        end(kFailed);
        describe("unable to contact scanner");
    } else if (answer == kFailed) {
        kExecute.Infof("Job: %d has failed for res: %d, agnet: %s", run.RunID, run.ResID, run.AgentName);
        end(kFailed);
        describe("scanner could not update status");
    } else if (answer == kRunning) {
        kExecute.Infof("Job: %d still running for res: %d, agnet: %s", run.RunID, run.ResID, run.AgentName);
    } else {
        kExecute.Infof("Job: %d is in %s status for res: %d, agnet: %s", run.RunID, answer, run.ResID,
                       run.AgentName);
        end(answer);
    }
    return update;
}

}  // namespace

errs::Error UpdateScannerRunStatus(db::ScanStore& store, uint32_t scannerRunID, int64_t endTime,
                                   const std::string& status, const std::string& description) {
    return store.UpdateScannerRunHistory({scannerRunID, endTime, status, description});
}

errs::Result<model::ScannerRunStatusResp> GetScannerRunStatus(db::ScanStore& store, uint32_t scannerRunID) {
    auto [status, err] = store.GetScannerStatusByRunID(scannerRunID);
    if (err) return {{}, err};
    return {std::move(status), {}};
}

errs::Result<json::Slice<model::ScannerRunStatusResp>> GetAgentsScanStatus(db::ScanStore& store) {
    return store.GetScanStatusForAllAgents();
}

JobManager::JobManager(db::ScanStore& store, const agentclient::AgentClient& agents, mq::Producer& producer,
                       timeutil::Clock clock, JobManagerOptions options)
    : store_(store),
      agents_(agents),
      producer_(producer),
      clock_(std::move(clock)),
      options_(options),
      pollsAnswered_((options.metrics != nullptr ? *options.metrics : ownMetrics_)
                         .GetCounter("collector_job_manager_polls_total",
                                     "Agents asked by the job manager how a quiet run is doing, by outcome.",
                                     {{"result", "answered"}})),
      pollsFailed_((options.metrics != nullptr ? *options.metrics : ownMetrics_)
                       .GetCounter("collector_job_manager_polls_total",
                                   "Agents asked by the job manager how a quiet run is doing, by outcome.",
                                   {{"result", "failed"}})) {}

JobManager::~JobManager() { Stop(); }

void JobManager::Start() {
    std::lock_guard lock(mu_);
    if (loop_.joinable() || stopping_) return;
    loop_ = std::thread([this] { Loop(); });
}

void JobManager::RequestStop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
}

void JobManager::Stop() {
    RequestStop();
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

bool JobManager::Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
}

void JobManager::Loop() {
    kExecute.Debugf("Started Job Manager in Collector ");
    schedule::Ticker ticker(options_.tick, schedule::Ticker::Clock::now());
    for (;;) {
        const auto due = ticker.NextPass(schedule::Ticker::Clock::now());
        {
            std::unique_lock lock(mu_);
            if (cv_.wait_until(lock, due, [this] { return stopping_; })) return;
        }
        RunTick(clock_().Unix());
    }
}

void JobManager::RunTick(int64_t now) {
    // The store has logged a failed read; the next tick reads again.
    auto [runs, err] = store_.GetScannerRunDetailsWithStatus(kRunning);
    if (err) return;
    // A poll may wait up to 300 s on its agent: each run is timed when it is reached, and its
    // answer when it comes, not at the tick's start, or a long tick would stamp late runs with an
    // old time and have them all look silent again at the next one.
    const auto started = std::chrono::steady_clock::now();
    const auto at = [&] {
        return now +
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                   .count();
    };
    for (const auto& run : runs) {
        if (Stopping()) return;
        if (at() - run.LastUpdatedTime < options_.quietSeconds) continue;
        if (at() > now) {
            // The list was read a while ago: a heartbeat or an end since then leaves the run alone.
            auto [fresh, freshErr] = store_.GetRunHeartbeat(run.RunID);
            if (freshErr || fresh.status != kRunning || at() - fresh.lastUpdated < options_.quietSeconds)
                continue;
        }
        Poll(run, at);
    }
}

void JobManager::Poll(const model::ScannerJobStatusReq& run, const std::function<int64_t()>& clock) {
    // Where starts and stops go: an empty registered port gives "host:", which the client reads as
    // its default port.
    auto [answer, err] =
        agents_.GetJobStatusScanner(run.AgentName, run.AgentHost + ":" + run.AgentPort, run.RunID);
    // At shutdown the agent calls are abandoned: their failure says nothing about the run.
    if (err && Stopping()) return;
    // A status the columns cannot hold would fail the update on every tick and leave the run
    // polled for ever: such an answer is as good as none.
    if (!err && store_.SqlDialect().ColumnChars(answer.status) > kStatusChars) {
        err =
            errs::New(errs::ErrAgentResponseInvalidFormat,
                      gofmt::Sprintf("Agent: %s answered a job status of more than %d characters for run %d",
                                     run.AgentName, kStatusChars, run.RunID));
    }
    (err ? pollsFailed_ : pollsAnswered_).Add();
    // The run's times are those of the answer (or of the failed call).
    const int64_t now = clock();
    const model::ScannerRunUpdate update = UpdateFromAnswer(run, answer.status, err, now);
    // Only while the run is still running: an agent's own report that landed since the read wins.
    auto [changed, updateErr] = store_.UpdateScannerRunHistoryWithParams(update, kRunning);
    if (updateErr) {
        kExecute.WithStatus(updateErr).Warnf("Error updating status for runID: %d", run.RunID);
        return;
    }
    if (changed == 0 || !update.StatusRequiresModification) return;
    if (errs::Error volumesErr = store_.UpdateVolumeScanSummaryWithParams(update, {"queued", kRunning})) {
        kExecute.WithStatus(volumesErr).Warnf("Error updating volume status for runID: %d", run.RunID);
    }
    const model::VolumeScanStatusUpdate message{
        run.AgentName, run.RunID, now, update.Status,
        update.DescriptionRequiresModification ? update.Description : ""};
    if (errs::Error sendErr =
            producer_.Send({kKeyStatusUpdate, json::Marshal(message), mq::kInsightsTopic, 0})) {
        kHandler.Errorf("Error while sending status summary update to aggregator: %v", sendErr);
    }
}

}  // namespace listener
