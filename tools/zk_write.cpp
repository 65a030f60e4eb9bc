// Writes one node of the configuration tree through the collector's own store (same TLS, same
// credential, same ACL), for provisioning a local stack:
//   zk_write [--if-absent] PATH DATA
// Run it in the collector's working directory with its environment.

#include <cstdio>
#include <string>

#include "config/config.h"
#include "lifecycle/lifecycle.h"
#include "logging/logging.h"
#include "zkstore/zkstore.h"

int main(int argc, char** argv) {
    lifecycle::IgnoreBrokenPipes();
    bool ifAbsent = false;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--if-absent") {
        ifAbsent = true;
        first = 2;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: zk_write [--if-absent] PATH DATA\n");
        return 2;
    }
    logging::SetOutput([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
    const std::string path = argv[first];
    const std::string data = argv[first + 1];
    zkstore::Store store(zkstore::StoreOptions{config::Load(config::ProcessEnv()).settings.zk, {}});
    if (auto err = store.SanityCheck()) {
        std::fprintf(stderr, "zk_write: %s\n", err.Text().c_str());
        return 1;
    }
    auto [exists, err] = store.Exists(path);
    if (err) {
        std::fprintf(stderr, "zk_write: %s\n", err.Text().c_str());
        return 1;
    }
    if (exists && ifAbsent) return 0;
    errs::Error werr = exists ? store.SetNode(path, data, -1) : store.CreateNode(path, data);
    if (werr) {
        std::fprintf(stderr, "zk_write: %s\n", werr.Text().c_str());
        return 1;
    }
    return 0;
}
