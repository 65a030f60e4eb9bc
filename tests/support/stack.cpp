#include "support/stack.h"

#include <cstdlib>
#include <string>

#include "config/config.h"

namespace testsupport {

namespace {

const config::Settings& StackSettings() {
    static const config::Settings settings = config::Load(config::ProcessEnv()).settings;
    return settings;
}

}  // namespace

zkstore::Store& StackStore() {
    // Never destroyed: a level watch of a test may still use it while the program exits.
    static zkstore::Store& store = *new zkstore::Store(zkstore::StoreOptions{StackSettings().zk, {}});
    return store;
}

std::string StackProductKey() {
    static crypto::Keys& keys = *new crypto::Keys(
        StackSettings().keys, StackStore(), [](std::string_view name) -> errs::Result<crypto::WrappedKey> {
            auto [key, err] = StackStore().GetServerKeyConfig(name);
            return {{key.exists, std::move(key.data)}, err};
        });
    if (keys.OLTAKey().empty()) (void)keys.InitOLTAKeys();
    return keys.OLTAKey();
}

bool StackCommand(const std::string& args) {
    const char* script = std::getenv("STACK_SCRIPT");
    if (script == nullptr) return false;
    // Our own fixed arguments only; the script's path is quoted for the shell.
    const std::string command = "'" + std::string(script) + "' " + args + " >/dev/null";
    return std::system(command.c_str()) == 0;
}

bool StackBroker(const std::string& args) { return StackCommand("broker " + args); }

}  // namespace testsupport
