#pragma once
// The scanner-settings part of the stack's configuration tree, as a test finds it and leaves it:
// the default is put back as it was, and every agent node the test named is removed, settings
// node first.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/random.h"
#include "zkstore/zkstore.h"

namespace testsupport {

class SettingsTree {
  public:
    // False when the stack is not up.
    bool Open() {
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        if (runDir == nullptr || std::getenv("ZK_URI") == nullptr) return false;
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(runDir);
        settings_ = config::Load(config::ProcessEnv()).settings.zk;
        store_ = std::make_unique<zkstore::Store>(zkstore::StoreOptions{settings_, {}});
        auto [def, err] = store_->ReadNode(DefaultPath());
        EXPECT_FALSE(err) << err.Text();
        default_ = def;
        tag_ = "settings-" + std::to_string(getpid()) + "-" + RandomHex(6);
        return true;
    }
    ~SettingsTree() {
        if (!store_) return;
        for (const auto& key : agents_) {
            (void)store_->DeleteNode(AgentPath(key) + "/scnrconfig", -1);
            (void)store_->DeleteNode(AgentPath(key), -1);
        }
        const errs::Error err =
            default_.exists ? Put(DefaultPath(), default_.data) : store_->DeleteNode(DefaultPath(), -1);
        if (err && err.Text() != "zk: no node") ADD_FAILURE() << "default not restored: " << err.Text();
        store_.reset();
        if (!saved_.empty()) std::filesystem::current_path(saved_);
    }

    zkstore::Store& Store() { return *store_; }
    const config::ZkSettings& Settings() const { return settings_; }
    // An agent key of this run; its nodes are removed at the end.
    std::string Agent(const std::string& name) {
        agents_.push_back(tag_ + "-" + name);
        return agents_.back();
    }
    // Removes at the end a node named by some other means.
    void Forget(const std::string& key) { agents_.push_back(key); }
    static std::string DefaultPath() { return std::string(zkstore::kAgentConfigPath) + "/scnrdefaultinfo"; }
    static std::string AgentPath(const std::string& key) {
        return std::string(zkstore::kAgentConfigPath) + "/" + key;
    }
    // Writes a node whatever is there, creating it if need be.
    errs::Error Put(const std::string& path, const std::string& data) {
        auto [exists, err] = store_->Exists(path);
        if (err) return err;
        return exists ? store_->SetNode(path, data, -1) : store_->CreateNode(path, data);
    }
    std::string Data(const std::string& path) {
        auto [node, err] = store_->ReadNode(path);
        if (err) return "error: " + err.Text();
        return node.exists ? node.data : "absent";
    }
    std::vector<std::string> Children() {
        auto [names, err] = store_->TListChildrens(std::string(zkstore::kAgentConfigPath));
        EXPECT_FALSE(err) << err.Text();
        return names;
    }

  private:
    std::filesystem::path saved_;
    config::ZkSettings settings_;
    std::unique_ptr<zkstore::Store> store_;
    zkstore::NodeRead default_;
    std::string tag_;
    std::vector<std::string> agents_;
};

}  // namespace testsupport
