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
#include "json/json.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "model/records.h"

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

// A node as read: absent, or its data with the status that a versioned write or delete needs.
struct NodeRead {
    bool exists = false;
    std::string data;
    NodeStat stat;
};
using ServerKey = NodeRead;

// The settings node of the default, and the reserved children of the agent-settings node that are
// never taken for agents (the last two belong to other services of the product).
inline constexpr std::string_view kDefaultScanConfigName = "scnrdefaultinfo";
inline constexpr std::string_view kReservedAgentKeys[] = {"scnrdefaultinfo", "agtdefaultinfo",
                                                          "agtglobalinfo"};
// The longest agent key accepted, in bytes.
inline constexpr size_t kMaxAgentKeyBytes = 512;

// Whether `name` may address an agent's settings: one node name of valid UTF-8 without control
// characters, at most kMaxAgentKeyBytes, not "." or ".." and not reserved. The refusal is an
// ErrInvalidInput error.
errs::Error CheckAgentKey(std::string_view name);

// Scanner settings as read: the record, and whether its node exists.
struct ScanInfo {
    model::AgtScanInfo info;
    bool exists = false;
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
    // Where the store shows whether its session is connected; none when null.
    metrics::Registry* metrics = nullptr;
    // Reads only, for a check made before the service starts that must leave the tree as it found
    // it: no node is created (a parameter without its node reads as its default, as the service
    // would create it), and every write fails with ErrConfigWriteFailed.
    bool readOnly = false;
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
    // Whether the store's session is connected now, as the session's own events last said; never
    // waits on ZooKeeper.
    bool Connected() const;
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
    // The node's data and status; an absent node is no error.
    errs::Result<NodeRead> ReadNode(const std::string& path);

    // Scanner settings under the agent-settings node: "scnrdefaultinfo" names the default, any
    // other name an agent, whose key must pass CheckAgentKey. Writes and deletes are conditional on
    // the version just read, so a concurrent writer makes them fail rather than be overwritten.
    errs::Result<NodeRead> GetScanConfig(std::string_view name);
    errs::Error SetScanConfig(std::string_view name, const model::AgtScanInfo& info);
    // The agent's own node stays, so that the agent is still listed.
    errs::Error DeleteScanConfig(std::string_view name);
    errs::Result<ScanInfo> GetDefaultScanInfo();
    // Only agent keys: the default is refused here.
    errs::Result<ScanInfo> GetAgtScanInfobyName(std::string_view name);
    // One record per agent node, in listing order; an agent node without settings gives an empty
    // record. Null when there are no agent nodes.
    errs::Result<json::Slice<model::AgtScanInfo>> GetAllAgtScanSettings();
    // The names of the agent nodes that hold settings of their own.
    errs::Result<std::vector<std::string>> ConfiguredAgentKeys();

    // The identity of the open session, opened if need be.
    errs::Result<SessionIdentity> SessionId();
    // Closes the session; the next operation opens a new one.
    void Close();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zkstore
