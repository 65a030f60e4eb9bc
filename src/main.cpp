// The collector's entry point: brings the service up in its fixed order, waits for SIGINT or
// SIGTERM, and tears down what it brought up, last first.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/http_rest.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "diag/diag_server.h"
#include "lifecycle/lifecycle.h"
#include "logging/logging.h"
#include "mq/producer.h"
#include "tokencheck/tokencheck.h"
#include "zkstore/zkstore.h"

namespace {

constexpr uint16_t kDefaultDiagPort = 6060;

uint16_t DiagPort() {
    const char* v = std::getenv("COLLECTOR_DIAG_PORT");
    if (v == nullptr || *v == '\0') return kDefaultDiagPort;
    char* end = nullptr;
    const long port = std::strtol(v, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) {
        logging::Warn("COLLECTOR_DIAG_PORT is not a port number, using 6060: ", v);
        return kDefaultDiagPort;
    }
    return static_cast<uint16_t>(port);
}

lifecycle::ExitActions gExitActions;
std::unique_ptr<mq::Producer> gProducer;
crypto::PKey gVerifyKey;  // kept for the life of the process

// An orderly end: the on-exit actions, then the process ends with status 0. Tasks still running
// end with the process, as they would if it were killed; nothing waits for them.
[[noreturn]] void Exit() {
    gExitActions.RunAll();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main() {
    lifecycle::IgnoreBrokenPipes();
    lifecycle::HoldSignals();
    // The first log line reads the level from the configuration store and follows it from then on.
    logging::SetLevelSource(zkstore::GetLogLevelW);
    logging::Info("Starting OLTA Collector Service...");
    gExitActions.Register([] { logging::Info("OLTA Collector Service stopped successfully..."); });

    if (auto err = lifecycle::SubscribeSignals()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf("Failed to subscribe to signals: %v", err);
        Exit();
    }

    const uint16_t diagPort = DiagPort();
    auto diagServer = std::make_shared<diag::DiagServer>(diagPort);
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

    auto [verifyKey, keyErr] = crypto::ReadPublicFromKeyFiles("");
    if (keyErr) {
        logging::LogFields{"COLLECTOR", "INIT", keyErr}.Fatalf("Failed to initialize the verify keys");
        Exit();
    }
    gVerifyKey = verifyKey;
    if (auto err = crypto::InitOLTAKeys()) {
        logging::LogFields{"POLICY", "INIT", err}.Fatalf("Failed to initialize the OLTA key");
        Exit();
    }
    tokencheck::SetKeySource([] { return crypto::OLTAKey(); });

    db::SqlDb& store = db::Instance();
    if (auto err = store.Init()) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf("Error initializing DB, exiting, err: %v\n", err);
        Exit();
    }
    gExitActions.Register([&store] { store.ShutDown(); });

    // Step 8's shared HTTP client comes with the agent client; nothing uses it yet.
    auto [producer, producerErr] = mq::NewProducer();
    if (producerErr || !producer) {
        logging::LogFields{"COLLECTOR-REST", "INIT", {}}.Fatalf(
            "Error while getting kafka producer, exiting, err: %v", producerErr);
        Exit();
    }
    // Closed by the REST shutdown, after the pool has drained; the object lives to the end.
    gProducer = std::move(producer);

    if (auto err = api::Init(gProducer.get())) {
        logging::LogFields{"COLLECTOR", "INIT", err}.Fatalf(
            "Error initializing REST server, exiting, err: %v\n", err);
        Exit();
    }
    gExitActions.Register([] { api::Shutdown(); });

    lifecycle::WaitSignal();
    logging::Info("Shutting down OLTA Collector Service.");
    Exit();
}
