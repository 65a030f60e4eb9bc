#include "app/check.h"

#include <unistd.h>

#include <string>

#include "agentclient/agentclient.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "logging/logging.h"
#include "mq/producer.h"
#include "tlsfiles/tlsfiles.h"
#include "zkstore/zkstore.h"

namespace app {

namespace {

// One line however the error text is laid out.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

class Lines {
  public:
    explicit Lines(std::ostream& out) : out_(out) {}
    void Ok(std::string_view what, std::string_view detail) {
        out_ << "ok " << what << ": " << detail << '\n' << std::flush;
    }
    bool Failed(std::string_view what, const std::string& why) {
        out_ << "FAILED " << what << ": " << OneLine(why) << '\n' << std::flush;
        return false;
    }
    bool Failed(std::string_view what, const errs::Error& err) { return Failed(what, err.Text()); }
    void Warning(std::string_view what, std::string_view text) {
        out_ << "warning " << what << ": " << text << '\n' << std::flush;
    }

  private:
    std::ostream& out_;
};

void WriteStderr(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n <= 0) return;
        line.remove_prefix(static_cast<size_t>(n));
    }
}

// The checks in the order the service's start meets them, but ZooKeeper's before the product key,
// which may be read from it. False at the first that fails.
bool RunChecks(const config::Loaded& loaded, const errs::Error& httpInit, Lines& lines) {
    const config::Settings& settings = loaded.settings;
    lines.Ok("settings", loaded.warnings.empty()
                             ? "read from the environment"
                             : std::to_string(loaded.warnings.size()) + " replaced by their defaults");
    for (const auto& warning : loaded.warnings) lines.Warning("settings", warning);

    // ZooKeeper always, and the brokers in secure mode, use these three.
    const tlsfiles::TLSFiles tls = tlsfiles::ServiceTLSFiles();
    auto [roots, rootsErr] = tlsfiles::ReadWholeFile(tls.ca);
    if (rootsErr) return lines.Failed("TLS files", rootsErr);
    if (tlsfiles::CountPEMCertificates(roots) == 0) {
        return lines.Failed("TLS files", tls.ca + " holds no PEM certificate");
    }
    if (errs::Error err = tlsfiles::CheckKeyPair(tls.cert, tls.key)) return lines.Failed("TLS files", err);
    lines.Ok("TLS files", tls.ca + ", " + tls.cert + " and its key " + tls.key);

    if (httpInit) return lines.Failed("agent client", httpInit);
    auto [agents, agentsErr] = agentclient::NewAgentClient(settings.peers.agentsPlainHTTP, {}, {});
    if (agentsErr) return lines.Failed("agent client", agentsErr);
    lines.Ok("agent client", settings.peers.agentsPlainHTTP ? "plain HTTP towards the agents (OLTA_NOHTTPS)"
                                                            : "HTTPS with the TLS files");

    const std::string certsDir = crypto::CertsDir(settings.keys.certsDir);
    if (auto [key, err] = crypto::ReadPublicFromKeyFiles(settings.keys.certsDir); err) {
        return lines.Failed("key files", err);
    }
    if (auto [key, err] = crypto::ReadPrivateFromKeyFiles(settings.keys.certsDir); err) {
        return lines.Failed("key files", err);
    }
    lines.Ok("key files", "the key pair in " + certsDir);

    zkstore::Store zk(zkstore::StoreOptions{settings.zk, {}, nullptr, true});
    if (errs::Error err = zk.InitZK()) return lines.Failed("ZooKeeper", err);
    lines.Ok("ZooKeeper", settings.zk.uri + " (TLS, authenticated)");

    crypto::Keys keys(settings.keys, zk, [&zk](std::string_view name) -> errs::Result<crypto::WrappedKey> {
        auto [key, err] = zk.GetServerKeyConfig(name);
        return {{key.exists, std::move(key.data)}, err};
    });
    if (errs::Error err = keys.InitOLTAKeys()) return lines.Failed("product key", err);
    lines.Ok("product key", "unwrapped with the private key");

    auto [probe, dbErr] = db::ProbeDatabase(keys, settings.db, kCheckDatabaseLoginTimeout);
    if (dbErr) return lines.Failed("database", dbErr);
    const std::string server =
        std::string(probe.type == db::DatastoreType::MSSQL ? "SQL Server" : "MySQL") + " at " + probe.address;
    lines.Ok("database", probe.databaseExists
                             ? server + ", database " + settings.db.name
                             : server + ", no database " + settings.db.name + " yet (the start creates it)");

    auto [kafka, kafkaErr] = mq::ReadKafkaConfig(zk, settings.kafka);
    if (kafkaErr) return lines.Failed("brokers", kafkaErr);
    mq::ProducerOptions once;
    once.attempts = 1;
    once.attemptPause = {};
    once.metadataWait = kCheckBrokerWait;
    auto [producer, producerErr] = mq::NewProducer(zk, settings.kafka, once);
    if (producerErr || !producer) return lines.Failed("brokers", producerErr);
    // Nothing was sent, so nothing is flushed.
    (void)producer->Close();
    lines.Ok("brokers", kafka.uri + (kafka.secure ? " (TLS)" : " (plain text)"));
    return true;
}

}  // namespace

int Check(const config::Loaded& loaded, errs::Error httpInit, std::ostream& out) {
    // Standard output holds only the check's lines; the modules' own reports of a failure stay
    // beside them on standard error. The level is not read from ZooKeeper, which may be what fails.
    logging::SetOutput(WriteStderr);
    logging::SetLevelSource([] { return errs::Result<logging::LevelWatch>{{"error", nullptr}, {}}; });
    Lines lines(out);
    return RunChecks(loaded, httpInit, lines) ? 0 : 1;
}

}  // namespace app
