#include "app/collector.h"

#include <algorithm>

#include "app/build_info.h"
#include "httpclient/httpclient.h"
#include "lifecycle/lifecycle.h"
#include "listener/migrate.h"
#include "logging/logging.h"
#include "metrics/process.h"
#include "timeutil/timeutil.h"

namespace app {

namespace {

// The limits of an outbound client as the defaults give them, its calls counted under `peer`.
httpclient::Options CountedAs(metrics::Registry& metrics, std::string peer) {
    httpclient::Options options;
    options.metrics = &metrics;
    options.peer = std::move(peer);
    return options;
}

crypto::WrappedKeySource ServerKeysOf(zkstore::Store& store) {
    return [&store](std::string_view name) -> errs::Result<crypto::WrappedKey> {
        auto [key, err] = store.GetServerKeyConfig(name);
        return {{key.exists, std::move(key.data)}, err};
    };
}

}  // namespace

Collector::Collector(const config::Loaded& loaded, errs::Error httpInit)
    : settings_(loaded.settings),
      warnings_(loaded.warnings),
      httpInit_(std::move(httpInit)),
      zk_(zkstore::StoreOptions{settings_.zk, {}, &metrics_}) {
    // Before any line: a log shipper reads every line in one format.
    logging::SetLineFormat(settings_.log.json ? logging::LineFormat::Json : logging::LineFormat::Text);
    logging::SetLevelSource([this] { return zk_.GetLogLevelW(); });
    AddBuildInfo(metrics_);
    metrics::AddProcessMetrics(metrics_);
    readiness_.SetCheck("zookeeper", [this] { return zk_.Connected(); });
    readiness_.Publish(metrics_);
}

void Collector::AddSchedulerMetrics() {
    schedule::Scheduler* scheduler = scheduler_.get();
    metrics_.AddCallback("collector_scheduler_entries", "Agents with an entry in the scan scheduler.",
                         metrics::Type::kGauge, [scheduler] { return scheduler->Jobs().size(); });
    metrics_.AddCallback("collector_scheduler_next_start_timestamp_seconds",
                         "The earliest next start of the scheduler's entries, in seconds since the epoch; 0 "
                         "for none.",
                         metrics::Type::kGauge, [scheduler] {
                             return static_cast<double>(schedule::EarliestStart(scheduler->Jobs()));
                         });
}

// The fatal line of either step that opens the journal: its directory's lock, or the journal itself.
bool Collector::JournalFailed(const errs::Error& err) const {
    logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
        "Error opening the chunk journal in %s, exiting, err: %v\n", settings_.pool.journalDir.string(), err);
    return false;
}

bool Collector::Start() {
    // The agent client comes first, as the module start-up that precedes the service's own.
    if (httpInit_) {
        logging::LogFields{"COLLECTOR", "INIT", httpInit_}.Fatalf("Failed to initialize HTTPs client.");
        return false;
    }
    auto [agentClient, agentErr] =
        agentclient::NewAgentClient(settings_.peers.agentsPlainHTTP, {}, CountedAs(metrics_, "agent"));
    if (agentErr) {
        logging::LogFields{"COLLECTOR", "INIT", agentErr}.Fatalf("Failed to initialize HTTPs client.");
        return false;
    }
    agents_ = std::move(agentClient);

    logging::Info("Starting OLTA Collector Service...");
    auto [lock, lockErr] = ingest::DirLock::Acquire(settings_.pool.journalDir);
    if (lockErr) return JournalFailed(lockErr);
    journalLock_ = std::move(lock);
    announced_ = true;
    for (const auto& warning : warnings_) logging::LogFields{"COLLECTOR", "INIT", {}}.Warnf("%s", warning);

    if (auto err = lifecycle::SubscribeSignals()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf("Failed to subscribe to signals: %v", err);
        return false;
    }

    diag_ =
        std::make_shared<diag::DiagServer>(settings_.diagPort, metrics_, &readiness_, settings_.diagAddress);
    readiness_.Start();
    diagThread_ = std::thread([diag = diag_] {
        const errs::Error err = diag->ListenAndServe();
        logging::Error(err.Text());
    });

    // The verification key is read to prove the key pair is in place; no check consults it.
    if (auto [verifyKey, keyErr] = crypto::ReadPublicFromKeyFiles(settings_.keys.certsDir); keyErr) {
        logging::LogFields{"COLLECTOR", "INIT", keyErr}.Fatalf("Failed to initialize the verify keys");
        return false;
    }
    keys_ = std::make_unique<crypto::Keys>(settings_.keys, zk_, ServerKeysOf(zk_));
    if (auto err = keys_->InitOLTAKeys()) {
        logging::LogFields{"POLICY", "INIT", err}.Fatalf("Failed to initialize the OLTA key");
        return false;
    }

    auto store = std::make_unique<db::SqlDb>(metrics_);
    if (auto err = store->Init(*keys_, settings_.db)) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf("Error initializing DB, exiting, err: %v\n", err);
        return false;
    }
    store_ = std::move(store);
    readiness_.SetCheck("database",
                        [pool = store_->Connections()] { return pool != nullptr && !pool->Ping(); });

    auto [policyHTTP, policyErr] = httpclient::Client::New(CountedAs(metrics_, "policy"));
    if (policyErr) {
        logging::LogFields{"COLLECTOR", "INIT", policyErr}.Fatalf(
            "Error creating the policy service client, exiting, err: %v", policyErr);
        return false;
    }
    policy_ = std::make_unique<listener::PolicyClient>(std::move(policyHTTP), settings_.peers.policyURL);

    mq::ProducerOptions producerOptions;
    producerOptions.metrics = &metrics_;
    auto [producer, producerErr] = mq::NewProducer(zk_, settings_.kafka, producerOptions);
    if (producerErr || !producer) {
        logging::LogFields{"COLLECTOR-REST", "INIT", {}}.Fatalf(
            "Error while getting kafka producer, exiting, err: %v", producerErr);
        return false;
    }
    producer_ = std::move(producer);
    readiness_.SetCheck("kafka", [producer = producer_.get()] { return producer->HasBroker(); });

    scheduler_ = std::make_unique<schedule::Scheduler>(timeutil::SystemClock());
    AddSchedulerMetrics();
    agentSchedules_ =
        std::make_unique<listener::AgentSchedules>(*store_, *scheduler_, timeutil::SystemClock());
    registry_ = std::make_unique<listener::Registry>(store_->Agents(), *policy_, *scheduler_,
                                                     listener::StoredDefaults(zk_), timeutil::SystemClock());
    runs_ = std::make_unique<listener::ScanRuns>(*store_, *agentSchedules_, *agents_,
                                                 listener::StoredRunSettings(zk_), timeutil::SystemClock());
    trigger_ = std::make_unique<listener::trigger>(*runs_, store_->Agents(), timeutil::SystemClock());

    // At the panic level a fatal line is not written and does not end the process: this step's
    // failure then lets the start go on.
    if (auto err = registry_->CheckMissingFDN()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf("Error while checking missing fdn err :%v", err);
    }

    const listener::AgentIDLookup agentID = [registry = registry_.get()](std::string_view name) {
        return registry->getAgentID(name);
    };
    if (auto err = listener::MigrateSP1toSP2(
            *store_, agentID,
            [producer = producer_.get()](const mq::Message& m) { return producer->Send(m); })) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error while migrating collector DB from sp1 to sp2, exiting, err: %v\n", err);
        return false;
    }
    if (auto err = listener::UpdateSP2(*store_)) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error while updating collector DB from sp2 to sp2 update 1, exiting, err: %v\n", err);
        return false;
    }

    if (auto err = agentSchedules_->SchedulerInit(*trigger_)) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error initializing scheduler in collector, exiting, err: %v\n", err);
        return false;
    }

    // What the last run acknowledged and had not applied is queued before the server opens.
    auto [chunks, journalErr] =
        cal::NewCAL(settings_.pool, producer_.get(), store_.get(), &metrics_, std::move(journalLock_));
    if (journalErr) return JournalFailed(journalErr);
    chunks_ = std::move(chunks);
    readiness_.SetCheck("journal", [pipeline = chunks_->Chunks.get()] { return pipeline->JournalHasRoom(); });

    api::Services services;
    services.registry = registry_.get();
    services.runs = runs_.get();
    services.agentID = agentID;
    services.scannerSettings = std::make_shared<listener::ScannerSettings>(
        zk_, store_->Agents(),
        [agents = &store_->Agents(), policy = policy_.get()](std::string_view host) {
            return listener::GetPhysicalResourceIdByHostName(*agents, *policy, host);
        },
        [schedules = agentSchedules_.get()](uint32_t resid, const schedule::ScheduleT& sched) {
            return schedules->UpdateAgentScanSchedule(resid, sched);
        });
    rest_ = std::make_unique<api::HTTPRest>(api::Context{
        chunks_,
        [keys = keys_.get()] { return keys->OLTAKey(); },
        settings_.rest,
        metrics_,
        api::ChunkChecksFor(lifecycle::UsableCores()),
        std::move(services),
        {},
    });
    if (auto err = rest_->Do()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error initializing REST server, exiting, err: %v\n", err);
        return false;
    }

    listener::JobManagerOptions jobOptions;
    jobOptions.metrics = &metrics_;
    jobs_ = std::make_unique<listener::JobManager>(store_->Scans(), *agents_, *producer_,
                                                   timeutil::SystemClock(), jobOptions);
    jobs_->Start();
    // What follows a start (systemd's READY=1) may count on the port answering; one that could not
    // be bound was logged, and the service goes on without it.
    rest_->WaitReady();
    return true;
}

void Collector::Stop() {
    if (stopped_) return;
    stopped_ = true;
    readiness_.Stop();
    // First: a handler or task waiting on a peer gives up within a second instead of holding the
    // stop for the peer's whole time limit. The job manager is told before, so that a poll failing
    // from here on is not taken for an unreachable agent.
    if (jobs_) jobs_->RequestStop();
    if (agents_) agents_->Cancel();
    if (policy_) policy_->Cancel();
    // Before the producer closes, and with the store still open: a pass or tick in progress
    // finishes and nothing runs afterwards.
    if (scheduler_) scheduler_->Stop();
    if (jobs_) jobs_->Stop();
    // The server stops first, so that no chunk is accepted that the pool would then refuse
    // (requests in progress are answered); the pool then applies what is pending, for at most the
    // drain time; the producer closes last, so that the chunks applied while draining are still
    // forwarded.
    if (rest_) rest_->StopServing();
    if (chunks_) chunks_->Stop();
    if (producer_) {
        if (errs::Error err = producer_->Close()) {
            logging::LogFields{"COLLECTOR-REST", "SHUTDOWN", err}.Errorf(
                "Error while closing the producer: %v", err);
        }
    }
    if (store_) store_->ShutDown();
    if (diag_) {
        if (auto err = diag_->Shutdown()) {
            logging::Errorf("Unable to shutdown Debug HTTP server on PORT %d: %s", settings_.diagPort, err);
        }
        if (diagThread_.joinable()) diagThread_.join();
    }
    if (announced_) logging::Info("OLTA Collector Service stopped successfully...");
}

}  // namespace app
