#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cal/cal.h"
#include "json/json.h"
#include "listener/metadata.h"
#include "rest/rest.h"

namespace api {

// What one chunk may hold. Real chunks carry about a thousand records and well under a megabyte;
// the limits keep what a chunk costs to decode, apply and forward bounded by what was sent.
struct ChunkLimits {
    static constexpr size_t kDefaultMaxRecords = 100000;
    // Values of the parsed document per record allowed: far above what a real record needs.
    static constexpr size_t kNodesPerRecord = 64;
    // Decoded records may take at most this many bytes per byte of the body, plus an allowance of
    // the order of any request's own overhead: an agent's record is several hundred bytes on the
    // wire, about what it takes decoded.
    static constexpr size_t kDecodedPerWireByte = 8;
    static constexpr size_t kDecodedAllowance = 4 << 10;

    size_t maxRecords = kDefaultMaxRecords;
};

// How many chunk bodies the chunk routes check at once, together. Checking (a parse of the body and
// a walk over every record) is nearly all a request thread spends on a chunk; without a bound, a
// burst of agents keeps every core on it while the chunks already taken wait for the workers that
// apply them, and for the database where it shares the host. Agents beyond the bound wait their
// turn with their body read, which is what the burst would have cost them in CPU anyway.
class CheckGate {
  public:
    // At most `slots` at once, at least one.
    explicit CheckGate(int slots) : free_(std::max(slots, 1)) {}
    class Held {
      public:
        explicit Held(CheckGate* gate) : gate_(gate) {}
        Held(Held&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held() { Release(); }
        void Release() {
            if (gate_ != nullptr) std::exchange(gate_, nullptr)->Leave();
        }

      private:
        CheckGate* gate_;
    };
    // Waits for a slot; it is given back when the result is released or destroyed.
    Held Enter() {
        std::unique_lock lock(mu_);
        freed_.wait(lock, [this] { return free_ > 0; });
        --free_;
        return Held(this);
    }

  private:
    void Leave() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        // One waiter per slot: waking them all would have each but one spin and sleep again.
        freed_.notify_one();
    }

    std::mutex mu_;
    std::condition_variable freed_;
    int free_;
};

class FileMetadataBase : public rest::RestHandler {
  public:
    // Without a gate, bodies are checked as they come.
    explicit FileMetadataBase(std::shared_ptr<cal::CAL> cal, ChunkLimits limits = {},
                              std::shared_ptr<CheckGate> checks = nullptr)
        : CALSession(std::move(cal)), limits_(limits), checks_(std::move(checks)) {}
    std::shared_ptr<cal::CAL> CALSession;

  protected:
    errs::Error Serve(rest::ResponseWriter& w, rest::Request& r, listener::APIVersion version);

  private:
    // The reason a chunk is refused before anything is queued, or empty: first on the measure of
    // its body, before its records are decoded, then on its decoded records.
    std::string TooLarge(const json::DocumentSize& size, size_t bodyBytes) const;
    std::string TooLarge(const rest::Request& r, const model::FilesBulkDataJSON& chunk) const;
    // Whether a body of this size, for a volume id of this size, could hold a record too large to
    // forward: only then must its records be measured one by one.
    bool MayHoldUnforwardable(size_t bodyBytes, size_t volIdBytes) const;
    size_t MaxMessageBytes() const;
    // What one forward message may carry of a chunk.
    size_t ForwardBudget() const;

    ChunkLimits limits_;
    std::shared_ptr<CheckGate> checks_;
};

// DetailedData, "/api/v2/collector/detaileddata": agents that send their own ids.
class FileMetadataHandler : public FileMetadataBase {
  public:
    using FileMetadataBase::FileMetadataBase;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override {
        return Serve(w, r, listener::APIVersion::V2);
    }
};

// DetailedDataV1, "/api/v1/collector/detaileddata": older agents; ids are made up here.
class FileMetadataV1Handler : public FileMetadataBase {
  public:
    using FileMetadataBase::FileMetadataBase;
    errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override {
        return Serve(w, r, listener::APIVersion::V1);
    }
};

}  // namespace api
