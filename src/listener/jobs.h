#pragma once
// Scan runs after their start: an agent's report of its run's end, the reads of run statuses, and
// the job manager, which asks the agents of runs that have gone quiet how their jobs are doing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agentclient/agentclient.h"
#include "db/scans.h"
#include "errs/errs.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "model/records.h"
#include "mq/producer.h"
#include "timeutil/timeutil.h"

namespace listener {

errs::Error UpdateScannerRunStatus(db::ScanStore& store, uint32_t scannerRunID, int64_t endTime,
                                   const std::string& status, const std::string& description);
// On an error the record is empty.
errs::Result<model::ScannerRunStatusResp> GetScannerRunStatus(db::ScanStore& store, uint32_t scannerRunID);
errs::Result<json::Slice<model::ScannerRunStatusResp>> GetAgentsScanStatus(db::ScanStore& store);

struct JobManagerOptions {
    std::chrono::milliseconds tick{30000};
    // A run whose heartbeat is at least this old is polled.
    int64_t quietSeconds = 1800;
    // Where the polls are counted (collector_job_manager_polls_total); it must outlive the manager.
    metrics::Registry* metrics = nullptr;
};

class JobManager {
  public:
    // All three must outlive the manager; it must be stopped before they are closed.
    JobManager(db::ScanStore& store, const agentclient::AgentClient& agents, mq::Producer& producer,
               timeutil::Clock clock = timeutil::SystemClock(), JobManagerOptions options = {});
    ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    // Runs a tick every period on a thread of its own, the first one period after the start.
    void Start();
    // Wakes the thread and waits for it; a tick in progress finishes its current poll first.
    void Stop();
    // The first half of Stop, which does not wait: from now on a poll that fails (its call
    // abandoned at shutdown) records nothing, and no further run is polled.
    void RequestStop();

    // One tick at `now` (seconds since the epoch): every running run that has been quiet long enough
    // is polled and its answer recorded.
    void RunTick(int64_t now);

  private:
    // `clock` gives the time, in the tick's terms, at which the poll's answer is recorded.
    void Poll(const model::ScannerJobStatusReq& run, const std::function<int64_t()>& clock);
    bool Stopping();
    void Loop();

    db::ScanStore& store_;
    const agentclient::AgentClient& agents_;
    mq::Producer& producer_;
    timeutil::Clock clock_;
    JobManagerOptions options_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread loop_;
    metrics::Registry ownMetrics_;
    metrics::Counter& pollsAnswered_;
    metrics::Counter& pollsFailed_;
};

}  // namespace listener
