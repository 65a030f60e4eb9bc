// Decodes the input as one of the API's records. The first byte picks the record ('A' the file
// chunk, 'B' the next one in kRecords, ...; any byte picks one), the rest is the JSON text.
// A record that decodes must survive encode, decode, encode with the same text both times:
// agents and the aggregator read what we write, and the store keeps it. Any text that parses must
// measure the same off its parse as from its text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "json/json.h"
#include "model/records.h"

namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view record, std::string_view detail) {
    std::fprintf(stderr, "json_records: %.*s: %.*s: %.*s\n", static_cast<int>(record.size()), record.data(),
                 static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Whether a decoded record is one whose encoding decodes again. An agent row or settings whose schedule was
// never given keeps an empty schedule type, which the schedule decoder refuses by design.
template <class T>
bool Reencodable(const T&) {
    return true;
}
bool Reencodable(const model::ServerMetadataJSON& r) { return !r.Schedule.Type.value.empty(); }
bool Reencodable(const model::AgtScanInfo& r) { return !r.Schedule.Type.value.empty(); }

template <class T>
void RoundTrip(std::string_view text) {
    T first;
    if (json::Unmarshal(text, first) || !Reencodable(first)) return;
    const std::string encoded = json::Marshal(first);
    T second;
    if (errs::Error err = json::Unmarshal(encoded, second)) {
        Fail("our own encoding does not decode", T::kTypeName, encoded + " -> " + err.Text());
    }
    const std::string again = json::Marshal(second);
    if (again != encoded) Fail("encoding changed on a round trip", T::kTypeName, encoded + " -> " + again);
}

// A body that parses is refused or admitted on the measure read off its parse, which must be the
// one its text gives, or a chunk would be taken that the text measure refuses.
void CheckMeasure(std::string_view text) {
    auto admit = [&](const json::DocumentSize& parsed) -> errs::Error {
        const json::DocumentSize scanned = json::MeasureDocument(text);
        if (parsed.memberArrayElements != scanned.memberArrayElements || parsed.nodes != scanned.nodes) {
            Fail("the measure of the parse is not that of the text", "document", text);
        }
        return {};
    };
    auto none = [](const json::Value&) -> errs::Error { return {}; };
    (void)json::ParseAndVisit(text, admit, none);
}

using RoundTripFn = void (*)(std::string_view);

// Append only: the first byte of every corpus file indexes this table.
constexpr RoundTripFn kRecords[] = {
    &RoundTrip<model::FilesBulkDataJSON>,  // A
    &RoundTrip<model::FileJSON>,
    &RoundTrip<model::VolMetadataJSON>,
    &RoundTrip<model::VolumeScanStatus>,
    &RoundTrip<model::VolumeScanStatusUpdate>,  // E
    &RoundTrip<model::ScannerRun>,
    &RoundTrip<model::ScannerRunStatusReq>,
    &RoundTrip<model::AgentReq>,
    &RoundTrip<model::EpochReq>,  // I
    &RoundTrip<model::EpochInfo>,
    &RoundTrip<model::SkipVolume>,
    &RoundTrip<model::ServerMetadataJSON>,
    &RoundTrip<model::FileInfoJSON>,  // M
    &RoundTrip<model::ScannerRunStatusResp>,
    &RoundTrip<model::CheckPointEFLInfo>,
    &RoundTrip<model::ScannerRunUpdate>,
    &RoundTrip<model::ScannerJobStatusReq>,  // Q
    &RoundTrip<model::AgtScanInfo>,
    &RoundTrip<model::AgentFdnInfo>,
};

}  // namespace

// Times that carry the local offset decode into the local zone; a zone with daylight saving and
// a history of odd offsets makes that path and its corner cases reachable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Europe/Amsterdam", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t pick = static_cast<uint8_t>(data[0] - 'A') % std::size(kRecords);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    kRecords[pick](text);
    CheckMeasure(text);
    return 0;
}
