// Mints a token the collector accepts, with the product key obtained exactly as the service
// obtains it (run it in the service's working directory, with its environment):
//   mint_token --type uauth --role rootadmin --lifetime 3600
// The token is printed on standard output; the key never is.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "crypt/crypt.h"
#include "json/json.h"
#include "lifecycle/lifecycle.h"
#include "logging/logging.h"
#include "tokencheck/tokencheck.h"
#include "zkstore/zkstore.h"

namespace {

struct TokenClaims {
    int64_t exp = 0;
    int64_t iat = 0;
    std::string roles;
    std::string type;

    JSON_FIELDS(TokenClaims, JSON_FIELD(exp, "exp"), JSON_FIELD(iat, "iat"), JSON_FIELD(roles, "roles"),
                JSON_FIELD(type, "type"))
};

int Usage() {
    std::fprintf(stderr, "usage: mint_token --type uauth|sauth --role ROLE [--lifetime SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    lifecycle::IgnoreBrokenPipes();
    TokenClaims claims;
    long lifetime = 3600;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--type") {
            claims.type = argv[i + 1];
        } else if (flag == "--role") {
            claims.roles = argv[i + 1];
        } else if (flag == "--lifetime") {
            lifetime = std::strtol(argv[i + 1], nullptr, 10);
        } else {
            return Usage();
        }
    }
    if (argc % 2 == 0 || claims.type.empty() || claims.roles.empty() || lifetime <= 0) return Usage();
    // Only errors reach the terminal; the tool's output is the token alone.
    logging::SetOutput([](std::string_view line) {
        if (line.find("level=\"error\"") != std::string_view::npos)
            std::fwrite(line.data(), 1, line.size(), stderr);
    });
    const config::Settings settings = config::Load(config::ProcessEnv()).settings;
    zkstore::Store zk(zkstore::StoreOptions{settings.zk, {}});
    crypto::Keys keys(settings.keys, zk, [&zk](std::string_view name) -> errs::Result<crypto::WrappedKey> {
        auto [key, err] = zk.GetServerKeyConfig(name);
        return {{key.exists, std::move(key.data)}, err};
    });
    if (auto err = keys.InitOLTAKeys()) {
        std::fprintf(stderr, "mint_token: cannot load the product key: %s\n", err.Text().c_str());
        return 1;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    claims.iat = now;
    claims.exp = now + lifetime;
    std::printf("%s\n", tokencheck::MintHS256(json::Marshal(claims), keys.OLTAKey()).c_str());
    return 0;
}
