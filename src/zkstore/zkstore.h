#pragma once
// The collector's access to the product's configuration tree in ZooKeeper: one authenticated
// connection over mutual TLS, opened on first use and shared by every thread; named parameters
// with defaults; media volume settings; stored server keys; children listing; and the watch on the
// log-level node. Nothing is cached: every read goes to ZooKeeper.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/params.h"
#include "errs/errs.h"
#include "logging/logging.h"

namespace zkstore {

inline constexpr std::string_view kRoot = "/veltrano/olta";
inline constexpr std::string_view kConfigPath = "/veltrano/olta/config";
inline constexpr std::string_view kLogLevelPath = "/veltrano/olta/config/loglevel";
inline constexpr std::string_view kAgentConfigPath = "/veltrano/olta/config/agentconfig";
inline constexpr std::string_view kServerKeyPath = "/veltrano/olta/config/datascale/serverkey";

struct ConfParamT {
    std::string_view name;
    std::string_view defVal;
};

// The shared parameter table, in its order.
const std::vector<ConfParamT>& ConfParams();

struct ParamLookup {
    std::string name;
    std::string defVal;
    bool found = false;
};
// The table row whose name equals `name` in small letters.
ParamLookup IsValidParamName(std::string_view name);

struct MediaVolume {
    std::string path;
    std::string serverName;
};

struct NodeStat {
    int32_t version = 0;
    int64_t mtime = 0;
    int32_t dataLength = 0;
};

struct ServerKey {
    bool exists = false;
    std::string data;
    NodeStat stat;
};

// The id and password of a session: with them a second client can take the session over, which is
// how a test makes ZooKeeper expire it.
struct SessionIdentity {
    int64_t id = 0;
    std::string password;
};

struct StoreOptions {
    config::ZkSettings zk;
    // Runs inside SetConfigParam between its read and its versioned write, so that a test can make
    // another writer get in between.
    std::function<void()> betweenReadAndWrite;
};

// One store per process in the service. Its session is opened on first use and replaced when
// ZooKeeper expires it; the log-level watcher keeps what it uses alive on its own.
class Store : public config::ParamSource {
  public:
    explicit Store(StoreOptions options);
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens, authenticates and prepares the connection; does nothing when it is open.
    errs::Error InitZK();
    errs::Error CreateNode(const std::string& path, std::string_view data);
    errs::Error SanityCheck();
    errs::Error DatascaleInitCheck();
    // The parameter's value; its node is created with the default first when absent.
    errs::Result<std::string> GetConfigParam(std::string_view name) override;
    // Writes the value at the version just read; a concurrent change makes it fail.
    errs::Error SetConfigParam(std::string_view name, std::string_view value) override;
    errs::Result<MediaVolume> GetMediaVolume();
    errs::Result<ServerKey> GetServerKeyConfig(std::string_view name);
    errs::Result<std::vector<std::string>> TListChildrens(const std::string& path);
    // The current level text and the queue on which each later value arrives; what logging needs.
    errs::Result<logging::LevelWatch> GetLogLevelW();
    // Generic node access for the modules built on the store (scanner settings).
    errs::Result<std::string> GetNode(const std::string& path);
    errs::Error SetNode(const std::string& path, std::string_view data, int32_t version);
    errs::Error DeleteNode(const std::string& path, int32_t version);
    errs::Result<bool> Exists(const std::string& path);

    // The identity of the open session, opened if need be.
    errs::Result<SessionIdentity> SessionId();
    // Closes the session; the next operation opens a new one.
    void Close();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zkstore
