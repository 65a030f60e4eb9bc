#pragma once
// The service as one object: its parts as members in start-up order, built and started by Start,
// stopped in reverse by Stop. It is the composition root: each part is handed what it uses here
// and nowhere else.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentclient/agentclient.h"
#include "api/http_rest.h"
#include "cal/cal.h"
#include "config/config.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "diag/diag_server.h"
#include "diag/readiness.h"
#include "errs/errs.h"
#include "listener/jobs.h"
#include "listener/policy.h"
#include "listener/registry.h"
#include "listener/runs.h"
#include "listener/scheduling.h"
#include "listener/settings.h"
#include "metrics/metrics.h"
#include "mq/producer.h"
#include "schedule/scheduler.h"
#include "zkstore/zkstore.h"

namespace app {

class Collector {
  public:
    // `loaded` as read from the environment; `httpInit` is the result of the HTTP clients' global
    // set-up, which must come before any thread starts and is reported by the first step.
    Collector(const config::Loaded& loaded, errs::Error httpInit);
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Builds and starts every part in start-up order, and returns once the REST server listens (or
    // has logged that its port cannot be bound). A step that fails writes its fatal line and Start
    // returns false; what was started before it is stopped by Stop as usual.
    bool Start();
    // Stops what Start started, last first, each part once; later calls do nothing.
    void Stop();

  private:
    bool JournalFailed(const errs::Error& err) const;
    // The scheduler's entries and next start, sampled when the page is rendered.
    void AddSchedulerMetrics();

    const config::Settings settings_;
    const std::vector<std::string> warnings_;
    const errs::Error httpInit_;

    // Every module that counts is handed this one registry; the diagnostics listener renders it.
    metrics::Registry metrics_;
    // The first log line reads the level from the configuration store and follows it from then on.
    zkstore::Store zk_;
    std::unique_ptr<agentclient::AgentClient> agents_;
    // Held from the first step that touches anything: a second service on the same journal would
    // remove the segments this one writes, and answer for chunks it may never apply.
    ingest::DirLock journalLock_;
    bool announced_ = false;  // the start was announced, so its end is too
    // Each dependency fails until the part it probes is built; stopped first of all by Stop, as
    // a service that stops is no longer ready, and before any part its checks read is closed.
    diag::Readiness readiness_{{"database", "kafka", "zookeeper", "journal"}};
    std::shared_ptr<diag::DiagServer> diag_;
    std::thread diagThread_;
    std::unique_ptr<crypto::Keys> keys_;
    std::unique_ptr<db::SqlDb> store_;
    std::unique_ptr<listener::PolicyClient> policy_;
    std::unique_ptr<mq::Producer> producer_;
    // The scan runs move schedules on through the agent schedules, which are built on the
    // scheduler; the scheduler reaches the runs through the trigger it is given when it starts.
    std::unique_ptr<schedule::Scheduler> scheduler_;
    std::unique_ptr<listener::AgentSchedules> agentSchedules_;
    std::unique_ptr<listener::Registry> registry_;
    std::unique_ptr<listener::ScanRuns> runs_;
    std::unique_ptr<listener::trigger> trigger_;
    std::shared_ptr<cal::CAL> chunks_;
    std::unique_ptr<api::HTTPRest> rest_;
    std::unique_ptr<listener::JobManager> jobs_;
    bool stopped_ = false;
};

}  // namespace app
