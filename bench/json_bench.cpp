// Throughput of the records' JSON layer on a realistic file chunk, beside nlohmann/json.
//   build/bench/json_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>

#include "json/json.h"
#include "model/records.h"
#include "sample_chunk.h"

// The records through nlohmann's own conversions: the like-for-like reference for a record layer.
namespace model {

// Sits in namespace model beside the record because nlohmann finds to_json and from_json by
// argument-dependent lookup. The conversion of a bulk record reaches this overload once per file,
// through push_back.
void to_json(nlohmann::json& j, const FileJSON& f) {
    // Starts as an explicit object so that a file without attributes dumps as {}; a
    // default-constructed value would dump as null.
    nlohmann::json ea = nlohmann::json::object();
    for (const auto& [k, v] : f.EA) {
        std::string b64;
        json::AppendBase64(b64, v.data(), v.size());
        // Drops the first and last characters, the quotes around the encoded text, since dump adds
        // its own. Three bytes encode to 4 characters, 6 with quotes, and substr(1, 4) keeps the
        // 4.
        ea[k] = b64.substr(1, b64.size() - 2);
    }
    // A braced list whose elements are all pairs starting with a string becomes an object, not an
    // array. The keys must match those from_json reads, or the round trip throws. Their order here
    // doesn't matter: nlohmann::json keeps object keys sorted.
    j = nlohmann::json{{"efl_id", f.EFLID},
                       {"fileid", f.FileID},
                       {"parentid", f.ParentID},
                       {"volid", f.VolumeID},
                       {"runid", f.RunID},
                       {"scannerrunid", f.ScannerRunID},
                       {"fileName", f.Name},
                       {"old_name", f.OldName},
                       {"isDir", f.IsDir},
                       {"dev", f.DeviceID},
                       {"inode", f.Inode},
                       {"num_link", f.NumLink},
                       {"filemode", f.Mode},
                       {"uid", f.UID},
                       {"user_name", f.UserName},
                       {"gid", f.GID},
                       {"rdev", f.RDeviceID},
                       {"size", f.Size},
                       {"blksize", f.BlockSize},
                       {"blocks", f.Blocks},
                       {"fileType", f.Type},
                       {"accessTime", f.AccessTime},
                       {"modifiedTime", f.ModifiedTime},
                       {"ctime", f.CTime},
                       {"xattr", ea},
                       {"action", f.Action}};
}

// Each key is required: at throws when one is missing, and get_to throws when the value has an
// incompatible type. Key order in the text is irrelevant, since the lookups run on the parsed
// document.
void from_json(const nlohmann::json& j, FileJSON& f) {
    j.at("efl_id").get_to(f.EFLID);
    j.at("fileid").get_to(f.FileID);
    j.at("parentid").get_to(f.ParentID);
    j.at("volid").get_to(f.VolumeID);
    j.at("runid").get_to(f.RunID);
    j.at("scannerrunid").get_to(f.ScannerRunID);
    j.at("fileName").get_to(f.Name);
    j.at("old_name").get_to(f.OldName);
    j.at("isDir").get_to(f.IsDir);
    j.at("dev").get_to(f.DeviceID);
    j.at("inode").get_to(f.Inode);
    j.at("num_link").get_to(f.NumLink);
    j.at("filemode").get_to(f.Mode);
    j.at("uid").get_to(f.UID);
    j.at("user_name").get_to(f.UserName);
    j.at("gid").get_to(f.GID);
    j.at("rdev").get_to(f.RDeviceID);
    j.at("size").get_to(f.Size);
    j.at("blksize").get_to(f.BlockSize);
    j.at("blocks").get_to(f.Blocks);
    j.at("fileType").get_to(f.Type);
    j.at("accessTime").get_to(f.AccessTime);
    j.at("modifiedTime").get_to(f.ModifiedTime);
    j.at("ctime").get_to(f.CTime);
    for (const auto& [k, v] : j.at("xattr").items()) {
        json::Bytes bytes;
        (void)json::DecodeBase64(v.get<std::string>(), bytes);
        // The buffer is declared anew for each attribute, so its contents can be moved into the
        // map without a second copy of the decoded bytes.
        f.EA[k] = std::move(bytes);
    }
    j.at("action").get_to(f.Action);
}

void to_json(nlohmann::json& j, const FilesBulkDataJSON& b) {
    j = nlohmann::json{{"isinc", b.IsInc}, {"runID", b.RunID}, {"volumeID", b.VolID}, {"chunkNo", b.ChunkNo}};
    // Set to an array before the loop so that a bulk without files still has a "files" list, which
    // from_json looks up with at.
    j["files"] = nlohmann::json::array();
    for (const auto& f : b.Files) j["files"].push_back(f);
}

void from_json(const nlohmann::json& j, FilesBulkDataJSON& b) {
    j.at("isinc").get_to(b.IsInc);
    j.at("runID").get_to(b.RunID);
    j.at("volumeID").get_to(b.VolID);
    j.at("chunkNo").get_to(b.ChunkNo);
    // Appends without clearing, so b must arrive with no files. get<FilesBulkDataJSON>() meets
    // this by filling a newly constructed record.
    for (const auto& f : j.at("files")) b.Files.push_back(f.get<FileJSON>());
}

}  // namespace model

namespace {

// Goes from text to document to records and back again, the nlohmann counterpart of
// BM_DecodeEncode. The parsed document is a temporary that is freed before the dump begins, and
// that cost is timed too.
void BM_NlohmannRecordsDecodeEncode(benchmark::State& state) {
    const std::string& text = benchdata::SampleChunk();
    for (auto _ : state) {
        auto bulk = nlohmann::json::parse(text).get<model::FilesBulkDataJSON>();
        std::string out = nlohmann::json(bulk).dump();
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the input length once per iteration, although the text is both read and written. With
    // a 2,000-byte chunk, 1,000 iterations count as 2,000,000 bytes, so the rates of all these
    // benchmarks compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Decode(benchmark::State& state) {
    const std::string& text = benchdata::SampleChunk();
    for (auto _ : state) {
        // Built and destroyed inside the loop, so allocating and freeing the records is part of
        // the decode time.
        model::FilesBulkDataJSON bulk;
        if (auto err = json::Unmarshal(text, bulk)) state.SkipWithError(err.Text().c_str());
        benchmark::DoNotOptimize(bulk);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Every record checked, none kept.
void BM_Check(benchmark::State& state) {
    const std::string& text = benchdata::SampleChunk();
    for (auto _ : state) {
        model::FilesBulkDataJSON bulk;
        if (auto err = json::Check(text, bulk)) state.SkipWithError(err.Text().c_str());
        benchmark::DoNotOptimize(bulk);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// What the v2 chunk route does on its request thread: the body measured off its parse, then every
// record checked, none kept.
void BM_MeasureAndCheck(benchmark::State& state) {
    const std::string& text = benchdata::SampleChunk();
    for (auto _ : state) {
        model::FilesBulkDataJSON bulk;
        json::DocumentSize measured;
        // Called back with the document's size; the empty error it returns means no objection, so
        // the work goes on. It captures measured by reference, which therefore has to outlive the
        // UnmarshalAdmitted call.
        auto admit = [&measured](const json::DocumentSize& size) -> errs::Error {
            measured = size;
            return {};
        };
        if (auto err = json::UnmarshalAdmitted(text, bulk, true, admit))
            state.SkipWithError(err.Text().c_str());
        benchmark::DoNotOptimize(measured);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The measure taken from the text, as the route does for a body that does not parse.
void BM_Measure(benchmark::State& state) {
    const std::string& text = benchdata::SampleChunk();
    for (auto _ : state) {
        json::DocumentSize size = json::MeasureDocument(text);
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Encode(benchmark::State& state) {
    model::FilesBulkDataJSON bulk;
    // Decoding happens once, outside the timing. An error raised before the loop makes it run zero
    // iterations, so a failed decode yields no encode figure.
    if (json::Unmarshal(benchdata::SampleChunk(), bulk)) state.SkipWithError("decode failed");
    std::string out;
    for (auto _ : state) {
        // The string outlives the iterations and clear leaves its capacity in place, so later
        // passes mostly write into memory already allocated. The nlohmann dumps return a new
        // string each time.
        out.clear();
        json::MarshalTo(out, bulk);
        benchmark::DoNotOptimize(out.data());
    }
    // Uses the length of the sample text, not of out, to stay on the same scale as the decoding
    // benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchdata::SampleChunk().size()));
}

void BM_DecodeEncode(benchmark::State& state) {
    const std::string& text = benchdata::SampleChunk();
    std::string out;
    for (auto _ : state) {
        // Unlike out, the records are rebuilt on each pass, so their allocation stays in the
        // measured time.
        model::FilesBulkDataJSON bulk;
        if (auto err = json::Unmarshal(text, bulk)) state.SkipWithError(err.Text().c_str());
        out.clear();
        json::MarshalTo(out, bulk);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Stops at the generic document, with no conversion to records, so it does less than BM_Decode.
void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = benchdata::SampleChunk();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
    const auto doc = nlohmann::json::parse(benchdata::SampleChunk());
    for (auto _ : state) {
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchdata::SampleChunk().size()));
}

// The same round trip as BM_NlohmannRecordsDecodeEncode without the records; the gap between the
// two is the cost of converting to records and back.
void BM_NlohmannParseDump(benchmark::State& state) {
    const std::string& text = benchdata::SampleChunk();
    for (auto _ : state) {
        std::string out = nlohmann::json::parse(text).dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// No iteration count is fixed, so the library picks one for each benchmark from how long it takes.
BENCHMARK(BM_Decode);
BENCHMARK(BM_Check);
BENCHMARK(BM_Measure);
BENCHMARK(BM_MeasureAndCheck);
BENCHMARK(BM_Encode);
BENCHMARK(BM_DecodeEncode);
BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_NlohmannDump);
BENCHMARK(BM_NlohmannParseDump);
BENCHMARK(BM_NlohmannRecordsDecodeEncode);

}  // namespace

BENCHMARK_MAIN();
