/*
 * Pins the JSON form of the model records from both sides. Literal bodies go through
 * json::Unmarshal and the resulting fields are checked; filled records go through json::Marshal
 * and are compared as whole strings, so key names, key order and left-out keys are all fixed here.
 * Rejected input has its own cases, from a broken attribute value to a malformed time. The last
 * two tests turn to printing through gofmt and to comparing constant errors. No state is shared
 * between tests.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include "listener/errors.h"

namespace {

// Key matching ignores case but not the underscore: is_incremental is skipped without an error and
// the flag stays false. VolMetadataJSON further down does write is_incremental, so the two records
// cannot share one key name.
TEST(Records, AgentIncrementalFlagTravelsUnderItsOwnName) {
    struct Case {
        const char* body;
        bool want;
    };
    const Case cases[] = {
        {R"({"is_incremental":true})", false},
        {R"({"IsIncremental":true})", true},
        {R"({"isincremental":true})", true},
        {R"({"ISINCREMENTAL":true})", true},
    };
    for (const auto& c : cases) {
        model::ServerMetadataJSON agent;
        ASSERT_FALSE(json::Unmarshal(c.body, agent)) << c.body;
        EXPECT_EQ(agent.IsIncremental, c.want) << c.body;
    }
}

TEST(Records, ChunkDecoding) {
    model::FilesBulkDataJSON bulk;
    ASSERT_FALSE(json::Unmarshal(R"({"isinc":true,"runID":3,"volumeID":"v1","chunkNo":2})", bulk));
    EXPECT_TRUE(bulk.Files.empty());
    EXPECT_EQ(bulk.VolID, "v1");

    const std::string good =
        R"({"runID":3,"volumeID":"v1","files":[{"efl_id":[1,2,3],"fileid":"f1","parentid":"p","volid":"v1",)"
        R"("runid":3,"scannerrunid":9,"fileName":"a.txt","isDir":false,"inode":12,"filemode":33188,)"
        R"("size":-1,"xattr":{"user.k":"dmFsdWU="},"action":"Add"}]})";
    ASSERT_FALSE(json::Unmarshal(good, bulk));
    ASSERT_EQ(bulk.Files.size(), 1u);
    const auto& f = bulk.Files[0];
    EXPECT_EQ(f.EFLID, (std::array<int64_t, 3>{1, 2, 3}));
    EXPECT_EQ(f.Mode, 33188u);
    EXPECT_EQ(f.Size, -1);
    // Attribute values travel as base64 and are held decoded: dmFsdWU= becomes the five bytes of
    // "value".
    EXPECT_EQ(std::string(f.EA.at("user.k").begin(), f.EA.at("user.k").end()), "value");

    // One bad attribute value fails the whole chunk.
    std::string bad = good;
    // Dropping the padding sign leaves seven characters, no longer a whole number of
    // four-character base64 groups, and the decoder does not accept the shorter form.
    bad.replace(bad.find("dmFsdWU="), 8, "dmFsdWU");
    EXPECT_TRUE(json::Unmarshal(bad, bulk));
    // So does a run id beyond 32 bits.
    std::string wide = good;
    // The search is case-sensitive, so it passes over the top-level runID and changes the runid
    // inside the file entry. 4294967296 is 2^32, one more than an unsigned 32-bit integer can
    // hold.
    wide.replace(wide.find("\"runid\":3"), 9, "\"runid\":4294967296");
    EXPECT_TRUE(json::Unmarshal(wide, bulk));
}

TEST(Records, EncodingsAreExact) {
    model::VolMetadataJSON vol;
    vol.VolumeID = "v<1>";
    vol.ServerName = "srv";
    vol.FilesCount = 10;
    EXPECT_EQ(
        json::Marshal(vol),
        R"({"volumeID":"v\u003c1\u003e","volumeName":"","serverName":"srv","poolName":"","files":10,"size":0,)"
        R"("notInUseSize":0,"usedSize":0,"lastScannedTime":0,"scannerrunid":0})");
    // Once set, the three optional keys appear at fixed places: fileID first, is_incremental
    // before scannerrunid, runid last.
    vol.RunID = 5;
    vol.IsIncr = true;
    vol.FileID = "f";
    EXPECT_EQ(
        json::Marshal(vol),
        R"({"fileID":"f","volumeID":"v\u003c1\u003e","volumeName":"","serverName":"srv","poolName":"",)"
        R"("files":10,"size":0,"notInUseSize":0,"usedSize":0,"lastScannedTime":0,"is_incremental":true,)"
        R"("scannerrunid":0,"runid":5})");

    model::CheckPointEFLInfo cp{7, "completed", {"e2", "e1"}};
    EXPECT_EQ(json::Marshal(cp),
              R"({"runid":7,"lastrunstatus":"completed","epoch_info":{"active":"e2","inactive":"e1"}})");

    model::VolumeScanStatus st;
    st.AgentName = "a";
    st.Status = "running";
    EXPECT_EQ(
        json::Marshal(st),
        R"({"agentName":"a","volumeID":"","volumeName":"","lastScannedTime":0,"startTime":0,"endTime":0,)"
        R"("status":"running","description":""})");

    model::FileJSON f;
    f.FileID = "id";
    EXPECT_EQ(
        json::Marshal(f),
        R"({"efl_id":[0,0,0],"fileid":"id","parentid":"","volid":"","runid":0,"scannerrunid":0,"fileName":"",)"
        R"("old_name":"","isDir":false,"dev":0,"inode":0,"num_link":0,"filemode":0,"uid":"","user_name":"",)"
        R"("gid":0,"rdev":0,"size":0,"blksize":0,"blocks":0,"fileType":"","accessTime":0,"modifiedTime":0,)"
        R"("ctime":0,"xattr":null,"action":""})");

    EXPECT_EQ(json::Marshal(model::ScannerRun{4, 100, "completed", "ok"}),
              R"({"scannerrunID":4,"endtime":100,"status":"completed","description":"ok"})");
    EXPECT_EQ(json::Marshal(model::EpochReq{{"a", "b"}, "v"}),
              R"({"epoch":{"active":"a","inactive":"b"},"volid":"v"})");
}

TEST(Records, AgentWithScheduleAndTimes) {
    model::ServerMetadataJSON agent;
    // Keys stand in the encoder's own order, because the last check demands that encoding the
    // decoded record gives back this exact text, including the +01:00 offset and the six fraction
    // digits.
    const std::string body =
        R"({"resid":12,"servername":"fs1","port":"8443","host_uri":"fs1.example","fqdn":"cn=fs1","iscluster":false,)"
        R"("isserver":true,"schedule":{"type":"weekly","startdate":"2","starttime":"5400","duration":"120"},)"
        R"("nextrun":"2024-03-11T01:30:00+01:00","nextstoprun":"2006-01-02T15:04:05.999999Z","IsIncremental":true})";
    ASSERT_FALSE(json::Unmarshal(body, agent));
    EXPECT_EQ(agent.Schedule.Type, "weekly");
    EXPECT_EQ(agent.Schedule.StartTime, "5400");
    // 01:30 at offset +01:00 is 00:30 UTC: 1710115200 for midnight plus 1800 seconds.
    EXPECT_EQ(agent.NextRunTime.Unix(), 1710117000);
    EXPECT_TRUE(agent.NextStopTime.Equal(schedule::NeverTime));
    EXPECT_EQ(json::Marshal(agent), body);
}

TEST(Records, ScheduleFrequencyIsChecked) {
    struct Case {
        const char* body;
        const char* error;  // nullptr: decodes
        const char* type;
    };
    // A missing type is accepted and stays empty, but a type key that is present must hold an
    // accepted word in exact case: "", null and "Daily" are all refused. A number is refused with
    // a different message.
    const Case cases[] = {
        {R"({"schedule":{"type":"daily"}})", nullptr, "daily"},
        {R"({"schedule":{"starttime":"60"}})", nullptr, ""},
        {R"({"schedule":{"type":"Daily"}})",
         "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: Daily", nullptr},
        {R"({"schedule":{"type":""}})",
         "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: ", nullptr},
        {R"({"schedule":{"type":null}})",
         "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: ", nullptr},
        {R"({"schedule":{"type":3}})",
         "ErrInvalidScheduleFrequency: Error Unmarshalling(JSON) schedule frequency, ", nullptr},
    };
    for (const auto& c : cases) {
        model::ServerMetadataJSON agent;
        const errs::Error err = json::Unmarshal(c.body, agent);
        if (c.error == nullptr) {
            ASSERT_FALSE(err) << c.body << ": " << err.Text();
            EXPECT_EQ(agent.Schedule.Type, c.type);
            continue;
        }
        ASSERT_TRUE(err) << c.body;
        const auto* coded = err.As<errs::ErrorT>();
        ASSERT_NE(coded, nullptr) << err.Text();
        EXPECT_EQ(coded->Code(), errs::ErrInvalidScheduleFrequency);
        // rfind with position 0 tests for a prefix; the text that follows it, such as the detail
        // of a JSON error, is left open.
        EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    }
    model::ServerMetadataJSON agent;
    EXPECT_TRUE(json::Unmarshal(R"({"nextrun":"yesterday"})", agent));
    EXPECT_TRUE(json::Unmarshal(R"({"nextrun":5})", agent));
}

TEST(Records, PrintThroughFieldTables) {
    const model::EpochReq req{{"a", "b"}, "v"};
    EXPECT_EQ(gofmt::Sprintf("%v", req), "{{a b} v}");
    EXPECT_EQ(gofmt::Sprintf("%+v", req), "{Epoch:{Active:a Inactive:b} VolID:v}");
    model::ScannerRunUpdate upd;
    upd.ScannerRunID = 3;
    upd.StatusRequiresModification = true;
    upd.Status = "failed";
    EXPECT_EQ(
        gofmt::Sprintf("%+v", upd),
        "{ScannerRunID:3 EndTimeRequiresModification:false LastUpdateTimeRequiresModification:false "
        "DescriptionRequiresModification:false StatusRequiresModification:true EndTime:0 LastUpdatedTime:0 "
        "Description: Status:failed}");
}

TEST(Records, ConstantErrorsCompareByIdentity) {
    EXPECT_EQ(model::ErrAgentAlreadyRegistered.Text(), "Agent Already Registered");
    EXPECT_EQ(listener::ErrUnknownAgent.Text(), "Unknown Agent");
    const errs::Error copy = model::ErrAgentAlreadyRegistered;
    EXPECT_TRUE(copy == model::ErrAgentAlreadyRegistered);
    // Equality goes by identity, not text: a new error with the same words as ErrUnknownAgent
    // differs from it, while a copy of a constant stays equal to its source.
    EXPECT_FALSE(errs::NewText("Unknown Agent") == listener::ErrUnknownAgent);
    EXPECT_FALSE(copy == listener::ErrUnknownAgent);
}

}  // namespace
