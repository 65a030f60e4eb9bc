// The collector's entry point and composition root: reads the settings once, builds the service's
// objects in their fixed order, hands each consumer what it uses, waits for SIGINT or SIGTERM, and
// tears down what it brought up, last first.
//
// The objects built here live until the process ends: it ends with _Exit, so none is destroyed
// under a thread that still uses it (the level watcher, the ZooKeeper client's threads).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agentclient/agentclient.h"
#include "api/http_rest.h"
#include "api/registration.h"
#include "api/scan_runs.h"
#include "api/scanner_settings.h"
#include "api/volumes.h"
#include "cal/cal.h"
#include "config/config.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "diag/diag_server.h"
#include "httpclient/httpclient.h"
#include "lifecycle/lifecycle.h"
#include "listener/jobs.h"
#include "listener/migrate.h"
#include "listener/policy.h"
#include "listener/registry.h"
#include "listener/runs.h"
#include "listener/scheduling.h"
#include "listener/settings.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "mq/producer.h"
#include "schedule/scheduler.h"
#include "timeutil/timeutil.h"
#include "zkstore/zkstore.h"

namespace {

lifecycle::ExitActions gExitActions;
// How long the on-exit actions may take: the drain time and a few seconds for the steps around it.
std::chrono::milliseconds gExitLimit{30000};
constexpr std::chrono::seconds kExitGrace{5};

// An orderly end: the on-exit actions, then the process ends with status 0. Tasks still running
// end with the process, as they would if it were killed; nothing waits for them. A step still
// waiting at the limit (a statement blocked in the store, a handler on it) ends the process with
// status 1: what was acknowledged and not yet applied is in the journal for the next start, and a
// transaction cut off is rolled back by the server.
[[noreturn]] void Exit() {
    gExitActions.RunAllWithin(gExitLimit, [] {
        logging::Errorf(
            "Shutdown did not finish within %v, exiting now; chunks not yet applied stay in the "
            "journal for the next start",
            gExitLimit);
        std::fflush(stdout);
        std::_Exit(1);
    });
    std::fflush(stdout);
    std::_Exit(0);
}

crypto::WrappedKeySource ServerKeysOf(zkstore::Store& store) {
    return [&store](std::string_view name) -> errs::Result<crypto::WrappedKey> {
        auto [key, err] = store.GetServerKeyConfig(name);
        return {{key.exists, std::move(key.data)}, err};
    };
}

}  // namespace

int main() {
    const config::Loaded loaded = config::Load(config::ProcessEnv());
    const config::Settings& settings = loaded.settings;
    gExitLimit = settings.pool.drainTime + kExitGrace;
    lifecycle::FixAllocatorSettings(settings.allocator);
    lifecycle::IgnoreBrokenPipes();
    lifecycle::HoldSignals();
    // libcurl's global set-up is not thread-safe: it comes before anything starts a thread.
    const errs::Error curlErr = httpclient::GlobalInit();

    // Every module that counts is handed this one registry; the diagnostics listener renders it.
    auto& metricsRegistry = *new metrics::Registry();
    // The first log line reads the level from the configuration store and follows it from then on.
    auto& zk = *new zkstore::Store(zkstore::StoreOptions{settings.zk, {}, &metricsRegistry});
    logging::SetLevelSource([&zk] { return zk.GetLogLevelW(); });

    // The agent client comes first, as the module start-up that precedes the service's own.
    if (curlErr) {
        logging::LogFields{"COLLECTOR", "INIT", curlErr}.Fatalf("Failed to initialize HTTPs client.");
        Exit();
    }
    auto [agentClient, agentErr] = agentclient::NewAgentClient(settings.peers.agentsPlainHTTP, {}, {});
    if (agentErr) {
        logging::LogFields{"COLLECTOR", "INIT", agentErr}.Fatalf("Failed to initialize HTTPs client.");
        Exit();
    }
    agentclient::AgentClient& agents = *agentClient.release();

    logging::Info("Starting OLTA Collector Service...");
    // Before anything is touched: a second service on the same journal would remove the segments
    // the first one writes, and answer for chunks it may never apply.
    auto [journalLock, lockErr] = ingest::DirLock::Acquire(settings.pool.journalDir);
    if (lockErr) {
        logging::LogFields{"COLLECTOR", "INIT", lockErr}.Fatalf(
            "Error opening the chunk journal in %s, exiting, err: %v\n", settings.pool.journalDir.string(),
            lockErr);
        Exit();
    }
    gExitActions.Register([] { logging::Info("OLTA Collector Service stopped successfully..."); });
    for (const auto& warning : loaded.warnings)
        logging::LogFields{"COLLECTOR", "INIT", {}}.Warnf("%s", warning);

    if (auto err = lifecycle::SubscribeSignals()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf("Failed to subscribe to signals: %v", err);
        Exit();
    }

    const uint16_t diagPort = settings.diagPort;
    auto diagServer = std::make_shared<diag::DiagServer>(diagPort, metricsRegistry);
    auto diagThread = std::make_shared<std::thread>([diagServer] {
        const errs::Error err = diagServer->ListenAndServe();
        logging::Error(err.Text());
    });
    gExitActions.Register([diagServer, diagThread, diagPort] {
        if (auto err = diagServer->Shutdown()) {
            logging::Errorf("Unable to shutdown Debug HTTP server on PORT %d: %s", diagPort, err);
        }
        diagThread->join();
    });

    // The verification key is read to prove the key pair is in place; no check consults it.
    if (auto [verifyKey, keyErr] = crypto::ReadPublicFromKeyFiles(settings.keys.certsDir); keyErr) {
        logging::LogFields{"COLLECTOR", "INIT", keyErr}.Fatalf("Failed to initialize the verify keys");
        Exit();
    }
    auto& keys = *new crypto::Keys(settings.keys, zk, ServerKeysOf(zk));
    if (auto err = keys.InitOLTAKeys()) {
        logging::LogFields{"POLICY", "INIT", err}.Fatalf("Failed to initialize the OLTA key");
        Exit();
    }

    auto& store = *new db::SqlDb(metricsRegistry);
    if (auto err = store.Init(keys, settings.db)) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf("Error initializing DB, exiting, err: %v\n", err);
        Exit();
    }
    gExitActions.Register([&store] { store.ShutDown(); });

    auto [policyHTTP, policyErr] = httpclient::Client::New({});
    if (policyErr) {
        logging::LogFields{"COLLECTOR", "INIT", policyErr}.Fatalf(
            "Error creating the policy service client, exiting, err: %v", policyErr);
        Exit();
    }
    auto& policy = *new listener::PolicyClient(std::move(policyHTTP), settings.peers.policyURL);

    auto [producer, producerErr] = mq::NewProducer(zk, settings.kafka);
    if (producerErr || !producer) {
        logging::LogFields{"COLLECTOR-REST", "INIT", {}}.Fatalf(
            "Error while getting kafka producer, exiting, err: %v", producerErr);
        Exit();
    }
    // Closed by the REST shutdown, after the pool has drained.
    mq::Producer* aggProducer = producer.release();

    // The scan runs move schedules on through the agent schedules, which are built on the
    // scheduler, whose callbacks lead to the scan runs: bound below, before the scheduler starts.
    auto& runSlot = *new listener::DeferredRunControl();
    auto& trigger = *new listener::trigger(runSlot, store, timeutil::SystemClock());
    auto& scheduler = *new schedule::Scheduler(trigger, timeutil::SystemClock());
    auto& agentSchedules = *new listener::AgentSchedules(store, scheduler, timeutil::SystemClock());
    auto& registry = *new listener::Registry(store, policy, scheduler, listener::StoredDefaults(zk),
                                             timeutil::SystemClock());
    auto& runs = *new listener::ScanRuns(store, agentSchedules, agents, listener::StoredRunSettings(zk),
                                         timeutil::SystemClock());
    runSlot.Bind(runs);

    // At the panic level a fatal line is not written and does not end the process: this step's
    // failure then lets the start go on.
    if (auto err = registry.CheckMissingFDN()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf("Error while checking missing fdn err :%v", err);
    }

    const listener::AgentIDLookup agentID = [&registry](std::string_view name) {
        return registry.getAgentID(name);
    };
    if (auto err = listener::MigrateSP1toSP2(
            store, agentID, [aggProducer](const mq::Message& m) { return aggProducer->Send(m); })) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error while migrating collector DB from sp1 to sp2, exiting, err: %v\n", err);
        Exit();
    }
    if (auto err = listener::UpdateSP2(store)) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error while updating collector DB from sp2 to sp2 update 1, exiting, err: %v\n", err);
        Exit();
    }

    if (auto err = agentSchedules.SchedulerInit()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error initializing scheduler in collector, exiting, err: %v\n", err);
        Exit();
    }
    // Before the store closes, should the start end early; stopped again (a no-op) below.
    gExitActions.Register([&scheduler] { scheduler.Stop(); });

    // What the last run acknowledged and had not applied is queued before the server opens.
    auto [chunks, journalErr] =
        cal::NewCAL(settings.pool, aggProducer, &store, &metricsRegistry, std::move(journalLock));
    if (journalErr) {
        logging::LogFields{"COLLECTOR", "INIT", journalErr}.Fatalf(
            "Error opening the chunk journal in %s, exiting, err: %v\n", settings.pool.journalDir.string(),
            journalErr);
        Exit();
    }
    // Before the store closes, should the start end early; stopped again (a no-op) by the REST
    // shutdown.
    gExitActions.Register([chunks] { chunks->Stop(); });

    auto& rest = *new api::HTTPRest(api::Context{
        chunks,
        [&keys] { return keys.OLTAKey(); },
        settings.rest,
        metricsRegistry,
        api::ChunkChecksFor(lifecycle::UsableCores()),
    });
    rest.SetHandler("RegisterScanner", std::make_shared<api::RegisterScannerHandler>(registry));
    rest.SetHandler("StartScannerRun", std::make_shared<api::StartScannerRunHandler>(runs));
    rest.SetHandler("StopScannerRun", std::make_shared<api::StopScannerRunHandler>(runs));
    api::SetAgentLookupHandlers(rest, agentID);
    api::SetScannerSettingsHandlers(
        rest, std::make_shared<listener::ScannerSettings>(
                  zk, store,
                  [&store, &policy](std::string_view host) {
                      return listener::GetPhysicalResourceIdByHostName(store, policy, host);
                  },
                  [&agentSchedules](uint32_t resid, const schedule::ScheduleT& sched) {
                      return agentSchedules.UpdateAgentScanSchedule(resid, sched);
                  }));
    if (auto err = rest.Do()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error initializing REST server, exiting, err: %v\n", err);
        Exit();
    }
    gExitActions.Register([&rest] { rest.Shutdown(); });

    auto& jobs = *new listener::JobManager(store, agents, *aggProducer);
    jobs.Start();
    // Before the REST shutdown closes the producer, and with the store still open: a pass or tick
    // in progress finishes (its peer calls abandoned just before) and nothing runs afterwards.
    gExitActions.Register([&scheduler, &jobs] {
        scheduler.Stop();
        jobs.Stop();
    });
    // First at exit: a handler or task waiting on a peer gives up within a second instead of
    // holding the shutdown for the peer's whole time limit.
    gExitActions.Register([&agents, &policy, &jobs] {
        // Told first, so that a poll failing from here on is not taken for an unreachable agent.
        jobs.RequestStop();
        agents.Cancel();
        policy.Cancel();
    });

    lifecycle::WaitSignal();
    logging::Info("Shutting down OLTA Collector Service.");
    Exit();
}
