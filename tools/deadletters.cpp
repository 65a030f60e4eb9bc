// Lists the chunks the service set aside, and sends one back once its cause is mended:
//   deadletters list [DIR]
//   deadletters replay DIR NAME URL
// DIR is the dead-letter directory ("dead-letters" in the journal directory: $COLLECTOR_JOURNAL_DIR,
// or "journal" in the working directory). URL is the service's REST address, e.g.
// http://127.0.0.1:8080. The token, of group "server", is read from $COLLECTOR_TOKEN so that it does
// not show in the process list. A replayed chunk's files are removed once the service answers 200.
// NAME is a letter's first column in the list: its journal id, with a suffix where that name was
// already taken.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "httpclient/httpclient.h"
#include "ingest/dead_letters.h"
#include "lifecycle/lifecycle.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: deadletters list [DIR]\n"
                 "       COLLECTOR_TOKEN=... deadletters replay DIR NAME URL\n");
    return 2;
}

std::filesystem::path DefaultDir() {
    const char* journal = std::getenv("COLLECTOR_JOURNAL_DIR");
    return std::filesystem::path(journal != nullptr && *journal != '\0' ? journal : "journal") /
           "dead-letters";
}

}  // namespace

int main(int argc, char** argv) {
    lifecycle::IgnoreBrokenPipes();
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "list" && argc <= 3) {
        const std::filesystem::path dir = argc == 3 ? std::filesystem::path(argv[2]) : DefaultDir();
        auto [letters, err] = ingest::ListDeadLetters(dir);
        if (err) {
            std::fprintf(stderr, "deadletters: %s\n", err.Text().c_str());
            return 1;
        }
        for (const auto& l : letters) {
            std::printf("%s\tvolume=%s\troute=%s\tchunk=%lld\ttime=%s\tcause=%s\n",
                        l.metaFile.stem().string().c_str(), l.meta.Volume.c_str(), l.meta.Route.c_str(),
                        static_cast<long long>(l.meta.ChunkNo), l.meta.Time.c_str(), l.meta.Cause.c_str());
        }
        return 0;
    }
    if (command == "replay" && argc == 5) {
        const char* token = std::getenv("COLLECTOR_TOKEN");
        if (token == nullptr || *token == '\0') {
            std::fprintf(stderr, "deadletters: set COLLECTOR_TOKEN to a token of group \"server\"\n");
            return 2;
        }
        auto [letters, err] = ingest::ListDeadLetters(argv[2]);
        if (err) {
            std::fprintf(stderr, "deadletters: %s\n", err.Text().c_str());
            return 1;
        }
        const std::string id = argv[3];
        for (const auto& l : letters) {
            // By its files' name: the journal id, with a suffix where that name was taken.
            if (l.metaFile.stem().string() != id) continue;
            if (errs::Error initErr = httpclient::GlobalInit()) {
                std::fprintf(stderr, "deadletters: %s\n", initErr.Text().c_str());
                return 1;
            }
            auto [client, clientErr] = httpclient::Client::New({});
            if (clientErr) {
                std::fprintf(stderr, "deadletters: %s\n", clientErr.Text().c_str());
                return 1;
            }
            if (errs::Error replayErr = ingest::ReplayDeadLetter(l, *client, argv[4], token)) {
                std::fprintf(stderr, "deadletters: chunk %s not replayed: %s\n", id.c_str(),
                             replayErr.Text().c_str());
                return 1;
            }
            std::printf("chunk %s of volume %s replayed\n", id.c_str(), l.meta.Volume.c_str());
            return 0;
        }
        std::fprintf(stderr, "deadletters: no dead letter %s in %s\n", id.c_str(), argv[2]);
        return 1;
    }
    return Usage();
}
