/*
 * Lists the dead-letter directory in journal id order and posts one listed chunk back to the
 * service over HTTP. Each description is paired with the chunk file of the same stem, and both
 * paths travel in the listing, so a replay can read the chunk and then remove the pair.
 */
#include "ingest/dead_letters.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "httpclient/httpclient.h"
#include "json/json.h"

namespace ingest {

namespace {

// Replaces whatever `out` held; an empty file counts as read and gives an empty text.
bool ReadWhole(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

errs::Result<std::vector<DeadLetter>> ListDeadLetters(const std::filesystem::path& dir) {
    std::vector<DeadLetter> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return {std::move(out), {}};
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
        if (f.path().extension() != ".json") continue;
        DeadLetter letter;
        letter.metaFile = f.path();
        letter.chunkFile = f.path();
        // Only the name is derived, "17.json" giving "17.chunk"; a missing chunk file shows up
        // when a replay tries to read it.
        letter.chunkFile.replace_extension(".chunk");
        std::string text;
        if (!ReadWhole(letter.metaFile, text)) {
            letter.meta.Cause = "description unreadable";
        } else if (errs::Error err = json::Unmarshal(text, letter.meta)) {
            letter.meta.Cause = "description unreadable: " + err.Text();
        }
        out.push_back(std::move(letter));
    }
    // A directory that cannot be opened yields an end iterator, so the loop runs zero times and
    // the failure surfaces here.
    if (ec) return {{}, errs::Errorf("reading %s: %s", dir.string(), ec.message())};
    std::sort(out.begin(), out.end(),
              [](const DeadLetter& a, const DeadLetter& b) { return a.meta.JournalID < b.meta.JournalID; });
    return {std::move(out), {}};
}

errs::Error ReplayDeadLetter(const DeadLetter& letter, const httpclient::Client& client,
                             const std::string& baseURL, const std::string& token) {
    // The route becomes part of the URL, so it is checked before anything is read or sent.
    if (letter.meta.Route != "v1" && letter.meta.Route != "v2") {
        return errs::Errorf("dead letter %s names no route", letter.metaFile.string());
    }
    std::string body;
    if (!ReadWhole(letter.chunkFile, body))
        return errs::Errorf("reading %s failed", letter.chunkFile.string());
    const std::string url = baseURL + "/api/" + letter.meta.Route + "/collector/detaileddata";
    auto [answer, err] = client.Post(url, "application/json", body, true, {"Authorization: Bearer " + token});
    if (err) return err;
    // Post reports a completed exchange without an error whatever its status, so a refusal must be
    // caught here, before the files are removed.
    if (answer.status != 200) return errs::Errorf("the service answered %d: %s", answer.status, answer.body);
    std::error_code ec;
    std::filesystem::remove(letter.chunkFile, ec);
    std::filesystem::remove(letter.metaFile, ec);
    if (ec) return errs::Errorf("the chunk was taken, but removing its files failed: %s", ec.message());
    return {};
}

}  // namespace ingest
