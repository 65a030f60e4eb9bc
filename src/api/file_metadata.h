#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cal/cal.h"
#include "json/json.h"
#include "listener/metadata.h"
#include "rest/rest.h"

namespace api {

// What one chunk may hold: its body's size is the server's limit, its records this one's. And how a
// chunk taken is logged at the info level: whole, file names and all, or by ChunkHeaderLine.
struct ChunkLimits {
    static constexpr size_t kDefaultMaxRecords = 100000;

    size_t maxRecords = kDefaultMaxRecords;
    bool logFiles = true;
};

// A chunk by its header and its records counted by action, without a file name: "Adding file info
// for chunk 4 of volume v1, run 7, incremental: 3 records (Create 2, Delete 1)". The first
// kMaxActionsNamed actions in name order are named, the others counted together.
inline constexpr size_t kMaxActionsNamed = 16;
std::string ChunkHeaderLine(const model::FilesBulkDataJSON& chunk);

// What checking a chunk body costs in memory, as the check gate counts it: what the parser may take
// for each byte of the body (its buffers are sized from the body whatever it holds), and the decoded
// records where the request thread keeps them.
inline constexpr uint64_t kCheckBytesPerBodyByte = 14;
uint64_t CheckCost(size_t bodyBytes, size_t keptRecords);

// How many chunk bodies the chunk routes check at once, together, and how much memory those checks
// may take between them. Checking (a parse of the body and a walk over every record) is nearly all
// a request thread spends on a chunk; without a bound, a burst of agents keeps every core on it
// while the chunks already taken wait for the workers that apply them, and for the database where
// it shares the host, and a few large bodies at once take many times their size. Requests beyond
// the bound wait their turn, in the order they came, with their body read.
class CheckGate {
  public:
    // How long a check waits its turn before it is refused for now.
    static constexpr std::chrono::milliseconds kDefaultWait{5000};
    // At most `slots` at once (at least one), holding at most `budgetBytes` together.
    explicit CheckGate(int slots, uint64_t budgetBytes = UINT64_MAX,
                       std::chrono::milliseconds wait = kDefaultWait)
        : free_(std::max(slots, 1)), budget_(std::max<uint64_t>(budgetBytes, 1)), wait_(wait) {}
    class Held {
      public:
        Held(CheckGate* gate, uint64_t bytes) : gate_(gate), bytes_(bytes) {}
        Held(Held&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), bytes_(other.bytes_) {}
        Held& operator=(Held&&) = delete;
        ~Held() { Release(); }
        void Release() {
            if (gate_ != nullptr) std::exchange(gate_, nullptr)->Leave(bytes_);
        }

      private:
        CheckGate* gate_;
        uint64_t bytes_;
    };
    // Waits for a slot and `bytes` of the budget (a check costing more than the whole budget waits
    // for all of it), after those that came before; nothing when the gate's wait ran out first.
    // Both are given back when the result is released or destroyed.
    std::optional<Held> Enter(uint64_t bytes = 0);
    // Checks waiting their turn.
    size_t Waiting() {
        std::lock_guard lock(mu_);
        return waiting_.size();
    }

  private:
    struct Waiter {
        explicit Waiter(uint64_t b) : bytes(b) {}
        uint64_t bytes;
        bool admitted = false;
        std::condition_variable cv;
    };
    bool FitsLocked(uint64_t bytes) const { return free_ > 0 && used_ + bytes <= budget_; }
    // Lets in the waiters at the head of the line that fit, each woken alone.
    void AdmitLocked();
    void Leave(uint64_t bytes);

    std::mutex mu_;
    int free_;
    const uint64_t budget_;
    const std::chrono::milliseconds wait_;
    uint64_t used_ = 0;
    std::list<Waiter*> waiting_;  // oldest first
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
    std::string TooLarge(const json::DocumentSize& size) const;
    std::string TooLarge(const rest::Request& r, const model::FilesBulkDataJSON& chunk) const;
    // The reason a chunk's volume id cannot name the volume's table, or empty.
    std::string BadVolumeID(std::string_view volumeID) const;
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
