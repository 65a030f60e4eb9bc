#pragma once
// The dead-letter directory as an operator sees it: what is set aside, and sending one chunk back
// to the service the way an agent would, once whatever stopped it is mended.

#include <filesystem>
#include <string>
#include <vector>

#include "errs/errs.h"
#include "ingest/pipeline.h"

namespace httpclient {
class Client;
}

namespace ingest {

struct DeadLetter {
    DeadLetterJSON meta;
    std::filesystem::path chunkFile;
    std::filesystem::path metaFile;
};

// The dead letters in `dir`, oldest journal id first; a directory that does not exist holds none. A
// description that cannot be read is listed with its cause as the text it holds.
errs::Result<std::vector<DeadLetter>> ListDeadLetters(const std::filesystem::path& dir);

// Posts the chunk to its route under `baseURL` ("http://host:port") with the token, and removes both
// files once the service has taken it (200). Any other answer leaves the files and is the error.
errs::Error ReplayDeadLetter(const DeadLetter& letter, const httpclient::Client& client,
                             const std::string& baseURL, const std::string& token);

}  // namespace ingest
