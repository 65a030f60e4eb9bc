// What a chunk's records cost in memory against their bytes on the wire: the peak while a body is
// decoded (the parsed document and the records) and what the decoded chunk keeps, for the smallest
// record (an empty object) and for a record as a scanner sends it.
//   build-bench/bench/record_cost

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "api/file_metadata.h"
#include "json/json.h"
#include "model/records.h"
#include "sample_chunk.h"

namespace {

std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

void* Allocate(size_t n) {
    void* p = std::malloc(n + 16);
    if (p == nullptr) return nullptr;
    *static_cast<size_t*>(p) = n;
    const size_t live = gLive.fetch_add(n) + n;
    size_t peak = gPeak.load();
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + 16;
}

void Free(void* p) {
    if (p == nullptr) return;
    void* base = static_cast<char*>(p) - 16;
    gLive.fetch_sub(*static_cast<size_t*>(base));
    std::free(base);
}

struct Cost {
    size_t records = 0;
    size_t wire = 0;
    size_t peak = 0;      // above what was live before the decode
    size_t retained = 0;  // the decoded chunk alone
};

// In a thread of its own, so that the decoder's per-thread parser starts empty and is counted.
Cost Measure(const std::string& body) {
    Cost c;
    std::thread([&] {
        model::FilesBulkDataJSON chunk;
        const size_t before = gLive.load();
        gPeak.store(before);
        if (json::Unmarshal(body, chunk)) std::abort();
        c.peak = gPeak.load() - before;
        const size_t withChunk = gLive.load();
        c.records = chunk.Files.size();
        c.wire = body.size();
        chunk = model::FilesBulkDataJSON();
        c.retained = withChunk - gLive.load();
    }).join();
    return c;
}

void Report(const char* name, const Cost& c) {
    const double perRecordWire = static_cast<double>(c.wire) / static_cast<double>(c.records);
    std::printf("%-18s %8zu %10.1f %12.1f %12.1f %10.1f %10.1f\n", name, c.records, perRecordWire,
                static_cast<double>(c.peak) / static_cast<double>(c.records),
                static_cast<double>(c.retained) / static_cast<double>(c.records),
                static_cast<double>(c.peak) / static_cast<double>(c.wire),
                static_cast<double>(c.retained) / static_cast<double>(c.wire));
}

}  // namespace

void* operator new(size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

int main() {
    auto emptyChunk = [](size_t n) {
        std::string body = R"({"volumeID":"v","files":[)";
        for (size_t i = 0; i < n; ++i) body += i ? ",{}" : "{}";
        return body + "]}";
    };

    std::printf(
        "sizeof(FileJSON) = %zu bytes; the check gate counts %llu bytes per body byte, and the "
        "records where the request thread keeps them\n",
        sizeof(model::FileJSON), static_cast<unsigned long long>(api::kCheckBytesPerBodyByte));
    std::printf("%-18s %8s %10s %12s %12s %10s %10s\n", "chunk", "records", "wire B/rec", "peak B/rec",
                "kept B/rec", "peak/wire", "kept/wire");
    // The most records the default record limit lets through, each as small as a record can be.
    Report("empty, 100,000", Measure(emptyChunk(100000)));
    Report("scanner records", Measure(benchdata::SampleChunk()));
    return 0;
}
