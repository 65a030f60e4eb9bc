#include "listener/metadata.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"

namespace {

// A source that hands out the bytes 0, 1, 2, ... and fails from call number failAt on.
class CountingSource {
  public:
    explicit CountingSource(int failAt = -1) : failAt_(failAt) {}
    listener::RandomSource Source() {
        return [this](std::span<unsigned char> out) -> errs::Error {
            if (calls_++ == failAt_) return errs::NewText("entropy pool exhausted");
            for (auto& b : out) b = next_++;
            return {};
        };
    }
    int Calls() const { return calls_; }

  private:
    int failAt_;
    int calls_ = 0;
    unsigned char next_ = 0;
};

TEST(NewUUID, VersionAndVariantBitsOverTheSourceBytes) {
    struct Case {
        unsigned char fill;
        const char* uuid;
    };
    const Case cases[] = {
        {0x00, "00000000-0000-4000-8000-000000000000"},
        {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
    };
    for (const auto& c : cases) {
        auto [uuid, err] = listener::NewUUID([&c](std::span<unsigned char> out) -> errs::Error {
            for (auto& b : out) b = c.fill;
            return {};
        });
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(uuid, c.uuid);
    }
    CountingSource counting;
    EXPECT_EQ(listener::NewUUID(counting.Source()).value, "00010203-0405-4607-8809-0a0b0c0d0e0f");

    // The real generator: well formed, and not the same twice.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto first = listener::NewUUID();
    const auto second = listener::NewUUID();
    ASSERT_FALSE(first.err);
    ASSERT_FALSE(second.err);
    EXPECT_TRUE(std::regex_match(first.value, uuid4)) << first.value;
    EXPECT_NE(first.value, second.value);
}

TEST(NewUUID, SourceFailureIsAnError) {
    CountingSource failing(0);
    auto [uuid, err] = listener::NewUUID(failing.Source());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "entropy pool exhausted");
    EXPECT_EQ(uuid, "");
}

// A v1 chunk whose ids cannot all be made fails as a whole, before the store is asked anything (no
// store is connected here, so a call to it would not end in this error), and comes back as received.
TEST(PopulateFileInfoV1, IdFailureStopsTheChunkBeforeTheStore) {
    testsupport::LogCapture log;
    model::FilesBulkDataJSON chunk;
    chunk.VolID = "vol-7";
    for (const char* name : {"a", "b", "c"}) {
        model::FileJSON f;
        f.FileID = std::string("agent-") + name;
        chunk.Files.push_back(f);
    }
    // Two ids per record: the first record's file id, its parent id, the last record's parent id.
    for (const int failAt : {0, 1, 5}) {
        SCOPED_TRACE(failAt);
        CountingSource source(failAt);
        db::SqlDb unconnected(db::DatastoreType::MySQL, nullptr);
        auto [back, err] = listener::PopulateFileInfoV1(unconnected, chunk, source.Source());
        ASSERT_TRUE(err);
        const auto* coded = err.As<errs::ErrorT>();
        ASSERT_NE(coded, nullptr) << err.Text();
        EXPECT_EQ(coded->Code(), errs::ErrInternalError) << err.Text();
        EXPECT_NE(err.Text().find("vol-7"), std::string::npos) << err.Text();
        EXPECT_NE(err.Text().find("entropy pool exhausted"), std::string::npos) << err.Text();
        EXPECT_EQ(source.Calls(), failAt + 1);
        ASSERT_EQ(back.Files.size(), 3u);
        EXPECT_EQ(back.Files[0].FileID, "agent-a");
        EXPECT_EQ(back.Files[0].ParentID, "");
        EXPECT_EQ(back.Files[2].FileID, "agent-c");
        EXPECT_EQ(back.Files[2].ParentID, "");
    }
    EXPECT_NE(log.Text().find("entropy pool exhausted"), std::string::npos) << log.Text();
}

}  // namespace
