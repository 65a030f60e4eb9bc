// Per-volume file tables against the local MariaDB: every branch of the chunk upsert that changes
// rows, and the paged reads of the older layouts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "db/db.h"
#include "db/local_store.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/random.h"

namespace {

using testsupport::RandomHex;

// The record's VolumeID is a fixed "vol", not the fixture's volume: Apply puts the real volume in
// the chunk's VolID, and the rows still land in that volume's table. RunID 7 and ScannerRunID 3
// are read back from the columns in the stat record test, so changing them here breaks it.
model::FileJSON Rec(std::string action, std::string id, std::string parent, std::string name,
                    bool dir = false) {
    model::FileJSON f;
    f.Action = std::move(action);
    f.FileID = std::move(id);
    f.ParentID = std::move(parent);
    f.Name = std::move(name);
    f.IsDir = dir;
    f.VolumeID = "vol";
    f.RunID = 7;
    f.ScannerRunID = 3;
    return f;
}

model::FileJSON Owned(model::FileJSON f, std::string user) {
    f.UserName = std::move(user);
    return f;
}

// "Delete" and "Rename" name the entry by its old place.
model::FileJSON Moved(std::string action, std::string oldParent, std::string oldName, std::string parent = "",
                      std::string name = "") {
    // FileID stays empty, so the store has to find the row by its old parent and name. For a
    // rename, parent and name give the new place; a delete leaves both empty.
    model::FileJSON f = Rec(std::move(action), "", std::move(parent), std::move(name));
    f.OldParentID = std::move(oldParent);
    f.OldName = std::move(oldName);
    return f;
}

// Holds the columns that make up an entry's place and last action. The defaulted comparison lets a
// test compare a whole table, as a map by file id, in one expectation.
struct Row {
    std::string parent;
    std::string name;
    std::string action;
    friend bool operator==(const Row&, const Row&) = default;
};
// GoogleTest finds this through the argument's namespace and prints readable rows when a
// comparison of maps fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.parent << ", " << r.name << ", " << r.action << "}";
}

class FileTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (local_.settings.uri.empty()) GTEST_SKIP() << "DB_URI is not set: start the local stack";
        ASSERT_FALSE(local_.Init());
        volume_ = "test-" + RandomHex(8) + "-" + RandomHex(4);
        table_ = db::FileTableName(volume_);
        ASSERT_FALSE(store().Files().DropAndCreateFileInfoV2ByVolumeId(volume_));
    }
    void TearDown() override {
        if (!table_.empty()) store().Files().DropFileInfoByVolumeId(table_);
    }
    db::SqlDb& store() { return local_.store; }

    errs::Result<std::vector<model::FileJSON>> Apply(std::vector<model::FileJSON> files,
                                                     bool incremental = false, bool again = false) {
        model::FilesBulkDataJSON chunk;
        chunk.IsInc = incremental;
        chunk.VolID = volume_;
        chunk.Files = std::move(files);
        return store().Files().UpsertFileInfo(chunk, again);
    }
    std::map<std::string, Row> Rows() {
        std::map<std::string, Row> out;
        auto [rows, err] =
            store().Connections()->Query("SELECT fileid, parentid, filename, action FROM `" + table_ + "`");
        EXPECT_FALSE(err) << err.Text();
        if (err) return out;
        while (rows->Next()) {
            out[*rows->Text(0).value] = Row{*rows->Text(1).value, *rows->Text(2).value, *rows->Text(3).value};
        }
        return out;
    }
    // The ids of the "Delete" records after the chunk's own `sent` records.
    static std::multiset<std::string> Reported(const std::vector<model::FileJSON>& out, size_t sent) {
        std::multiset<std::string> ids;
        for (size_t i = sent; i < out.size(); ++i) {
            EXPECT_EQ(out[i].Action, "Delete");
            EXPECT_TRUE(out[i].Name.empty() && out[i].ParentID.empty() && out[i].Size == 0);
            ids.insert(out[i].FileID);
        }
        return ids;
    }

    dbtest::LocalStore local_;
    std::string volume_;
    std::string table_;
    testsupport::LogCapture log_;
};

TEST_F(FileTableTest, DeleteOfADirectoryRemovesItsWholeSubtree) {
    // P0/r/d1/d2/.../d40, two files in each directory, and a sibling that stays.
    std::vector<model::FileJSON> tree = {Rec("Create", "R", "P0", "r", true),
                                         Rec("Create", "keep", "P0", "keep")};
    std::set<std::string> subtree = {"R"};
    std::string parent = "R";
    // Each level adds one directory and two files, so the tree has 2 + 40 * 3 = 122 records, and
    // 121 of them are R and what lies below it. The depth makes sure that the delete follows the
    // chain of parents down and doesn't stop at the direct children.
    for (int d = 1; d <= 40; ++d) {
        const std::string dir = "D" + std::to_string(d);
        tree.push_back(Rec("Create", dir, parent, "d" + std::to_string(d), true));
        for (int f = 0; f < 2; ++f) {
            const std::string file = dir + "F" + std::to_string(f);
            tree.push_back(Rec("Create", file, dir, "f" + std::to_string(f)));
            subtree.insert(file);
        }
        subtree.insert(dir);
        parent = dir;
    }
    ASSERT_FALSE(Apply(tree).err);
    ASSERT_EQ(Rows().size(), tree.size());

    // Not stored: nothing happens and nothing is reported.
    auto [none, noneErr] = Apply({Moved("Delete", "P0", "nothere"), Moved("Delete", "R", "d1/missing")});
    ASSERT_FALSE(noneErr);
    // The two records sent come back with nothing after them. The second one names a path below R
    // whose first part, d1, is stored, so just the last part is absent.
    EXPECT_EQ(none.size(), 2u);
    EXPECT_EQ(Rows().size(), tree.size());

    model::FileJSON del = Rec("Delete", "", "", "r");  // OldName empty: Name names the entry
    del.OldParentID = "P0";
    auto [out, err] = Apply({del});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].Name, "r");
    EXPECT_TRUE(out[0].OldName.empty()) << "the returned records are the ones received";
    const auto reported = Reported(out, 1);
    // Comparing as sets shows that the right ids are reported; the size check on the next line
    // catches an id reported more than once, which the set would hide.
    EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), subtree);
    EXPECT_EQ(reported.size(), subtree.size());
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.count("keep"), 1u);
}

// A chunk prepared ahead of its turn touches no table: the chunk ahead finishes between the two
// halves, a delete applied then must see that chunk's rows, and a chunk never applied writes nothing.
TEST_F(FileTableTest, TheTableIsTouchedOnlyWhenTheChunkIsApplied) {
    auto chunkOf = [&](std::vector<model::FileJSON> files) {
        model::FilesBulkDataJSON chunk;
        chunk.VolID = volume_;
        chunk.Files = std::move(files);
        return chunk;
    };
    // A delete of a directory the chunk ahead creates.
    model::FilesBulkDataJSON del = chunkOf({Moved("Delete", "P0", "d")});
    {
        auto [prepared, err] = store().Files().PrepareUpsert(del);
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(Apply({Rec("Create", "D", "P0", "d", true), Rec("Create", "F", "D", "f")}).err);
        ASSERT_FALSE(store().Files().ApplyUpsert(prepared));
    }
    EXPECT_EQ(Reported(del.Files, 1), (std::multiset<std::string>{"D", "F"}));
    EXPECT_TRUE(Rows().empty());

    // Creates only: built before, nothing written until applied, all of it then.
    model::FilesBulkDataJSON create = chunkOf({Rec("Create", "G", "P0", "g"), Rec("Create", "H", "P0", "h")});
    {
        auto [prepared, err] = store().Files().PrepareUpsert(create);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(Rows().size(), 0u);
        ASSERT_FALSE(store().Files().ApplyUpsert(prepared));
    }
    EXPECT_EQ(Rows().size(), 2u);

    for (auto files : {std::vector<model::FileJSON>{Rec("Create", "K", "P0", "k")},
                       std::vector<model::FileJSON>{Moved("Delete", "P0", "g")}}) {
        model::FilesBulkDataJSON late = chunkOf(files);
        auto [prepared, err] = store().Files().PrepareUpsert(late);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(late.Files.size(), 1u) << "no deletes reported";
    }
    EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(FileTableTest, RenamesInPlaceMovesAndMovesOutOfTheTree) {
    ASSERT_FALSE(Apply({Rec("Create", "A", "P0", "a", true), Rec("Create", "F", "A", "f"),
                        Rec("Create", "B", "P0", "b", true), Rec("Create", "C", "P0", "c", true),
                        Rec("Create", "G", "C", "g")})
                     .err);
    // One rename and its effect, given as differences from the table as the step before left it,
    // so the steps depend on their order.
    struct Step {
        std::string name;
        model::FileJSON record;
        std::map<std::string, Row> changed;  // rows expected to differ from the state before
        std::set<std::string> gone;
        std::multiset<std::string> reported;
    };
    // F starts as A/f and becomes A/f2, and the second step has to name it by that new place.
    // There the new name "b/f3" is a path from P0: "b" is found as B, so F ends up with parent B
    // and name f3. In the last step "zz" is not stored, so C has left the known tree: it is
    // removed with its child G, and both are reported as deleted.
    const Step steps[] = {
        {"in place", Moved("Rename", "A", "f", "A", "f2"), {{"F", {"A", "f2", "Rename"}}}, {}, {}},
        {"move into a found directory",
         Moved("Rename", "A", "f2", "P0", "b/f3"),
         {{"F", {"B", "f3", "Rename"}}},
         {},
         {}},
        {"old place not stored: skipped", Moved("Rename", "A", "nothere", "A", "x"), {}, {}, {}},
        {"move into a directory not stored",
         Moved("Rename", "P0", "c", "P0", "zz/c"),
         {},
         {"C", "G"},
         {"C", "G"}},
    };
    auto before = Rows();
    for (const auto& s : steps) {
        auto [out, err] = Apply({s.record});
        ASSERT_FALSE(err) << s.name << ": " << err.Text();
        // The expected table is the whole previous one with the step's changes applied, so a row
        // touched by mistake also fails the comparison.
        auto want = before;
        for (const auto& [id, row] : s.changed) want[id] = row;
        for (const auto& id : s.gone) want.erase(id);
        const auto now = Rows();
        EXPECT_EQ(now, want) << s.name;
        EXPECT_EQ(Reported(out, 1), s.reported) << s.name;
        before = now;
    }
    // With a FileID a rename is written like a creation.
    model::FileJSON withID = Rec("Rename", "H", "B", "h");
    // H is not stored beforehand and the record has no old place. The row can therefore come only
    // from the FileID and the new place in the record.
    ASSERT_FALSE(Apply({withID}).err);
    // Indexing the returned map adds an empty Row when the id is absent, so a missing row shows up
    // as a mismatch and not as a crash.
    EXPECT_EQ(Rows()["H"], (Row{"B", "h", "Rename"}));
}

TEST_F(FileTableTest, OrderWithinAChunk) {
    ASSERT_FALSE(Apply({Rec("Create", "X", "P0", "x"), Rec("Create", "Y", "P0", "y")}).err);
    struct Case {
        std::string name;
        std::vector<model::FileJSON> chunk;
        bool incremental;
        std::map<std::string, Row> rows;  // expected rows among X, Y, D, E
        std::multiset<std::string> reported;
    };
    const Case cases[] = {
        // As in chunk order: the stored row is replaced, then the delete finds it by its new
        // name and removes it, and its deletion is reported.
        {"create then delete of a stored entry",
         {Rec("Create", "X", "P0", "x2"), Moved("Delete", "P0", "x2")},
         false,
         {{"Y", {"P0", "y", "Create"}}},
         {"X"}},
        {"delete then undelete",
         {Moved("Delete", "P0", "y"), Rec("UnDelete", "Y", "P0", "y2")},
         false,
         {{"Y", {"P0", "y2", "UnDelete"}}},
         {}},
        {"the same id twice: the later values",
         {Owned(Rec("Create", "D", "P0", "d1"), "d1"), Owned(Rec("Create", "E", "P0", "e"), "e"),
          Owned(Rec("Create", "D", "P0", "d2"), "d2"), Rec("Create", "", "P0", "no id")},
         false,
         {{"Y", {"P0", "y2", "UnDelete"}}, {"D", {"P0", "d2", "Create"}}, {"E", {"P0", "e", "Create"}}},
         {}},
        {"incremental create replaces",
         {Owned(Rec("Create", "E", "P0", "e2"), "e2")},
         true,
         {{"Y", {"P0", "y2", "UnDelete"}}, {"D", {"P0", "d2", "Create"}}, {"E", {"P0", "e2", "Create"}}},
         {}},
    };
    for (const auto& c : cases) {
        auto [out, err] = Apply(c.chunk, c.incremental);
        ASSERT_FALSE(err) << c.name << ": " << err.Text();
        EXPECT_EQ(Rows(), c.rows) << c.name;
        EXPECT_EQ(Reported(out, c.chunk.size()), c.reported) << c.name;
    }
    // Each row's stat text is its own record's: the later one's for a repeated id.
    auto [stats, statsErr] = store().Connections()->Query("SELECT fileid, statinfo FROM `" + table_ +
                                                          "` WHERE fileid IN ('D', 'E')");
    ASSERT_FALSE(statsErr);
    std::map<std::string, std::string> owners;
    while (stats->Next()) {
        const std::string stat = stats->Text(1).value.value_or("");
        const size_t at = stat.find("\"user_name\":\"");
        owners[*stats->Text(0).value] =
            at == std::string::npos ? stat : stat.substr(at + 13, stat.find('"', at + 13) - at - 13);
    }
    EXPECT_EQ(owners, (std::map<std::string, std::string>{{"D", "d2"}, {"E", "e2"}}));
    EXPECT_NE(log_.Text().find("found fileID: Y, undoing delete..."), std::string::npos);
    EXPECT_NE(log_.Text().find("Update of file no id failed: FileID can't be empty"), std::string::npos);

    // Without the incremental flag an existing id is a duplicate key: the chunk fails as a whole.
    auto [out, err] = Apply({Rec("Create", "Z", "P0", "z"), Rec("Create", "E", "P0", "e3")});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<errs::ErrorT>()->Code(), errs::ErrDBAccessFailed);
    EXPECT_EQ(err.As<errs::ErrorT>()->Message(), "Bulk Insert into file info table failed");
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(Rows().count("Z"), 0u) << "a failing bulk statement applies none of its rows";

    // The same chunk run again after a crash or a failure, which may have stored some of it: its
    // rows replace the ones there, and nothing is reported deleted.
    ASSERT_FALSE(Apply({Rec("Create", "Z", "P0", "z")}).err);
    auto [again, againErr] =
        Apply({Rec("Create", "Z", "P0", "z"), Rec("Create", "E", "P0", "e3")}, false, true);
    ASSERT_FALSE(againErr) << againErr.Text();
    EXPECT_EQ(Rows()["Z"], (Row{"P0", "z", "Create"}));
    EXPECT_EQ(Rows()["E"], (Row{"P0", "e3", "Create"}));
    EXPECT_EQ(Rows().size(), 4u);
    EXPECT_TRUE(Reported(again, 2).empty());
}

// Names are stored as sent and matched byte for byte: siblings that differ only in case or accents
// are two entries, and a delete or a rename of one never touches the other.
TEST_F(FileTableTest, AnyUtf8NameIsStoredAndMatchedExactly) {
    std::string emoji255;
    while (emoji255.size() + 4 <= 255) emoji255 += "\xF0\x9F\x98\x80";  // U+1F600
    emoji255 += std::string(255 - emoji255.size(), 'e');
    std::string cjk255;
    for (int i = 0; i < 255; ++i) cjk255 += "\xE5\x86\x99";  // 255 characters, 765 bytes
    const struct {
        std::string name;     // stored
        std::string sibling;  // stored beside it, must survive
    } cases[] = {
        {"\xE5\x86\x99\xE7\x9C\x9F.jpg", "photo.jpg"},       // CJK
        {"\xF0\x9F\x8E\x89 party", "party"},                 // emoji
        {"Makefile", "makefile"},                            // case
        {"r\xC3\xA9sum\xC3\xA9", "resume"},                  // precomposed accents
        {"re\xCC\x81sume\xCC\x81", "r\xC3\xA9sum\xC3\xA9"},  // combining accents beside precomposed
        {"STRASSE",
         "stra\xC3\x9F"
         "e"},
        {emoji255, emoji255.substr(0, 248) + "eeeeeee"},
        {cjk255, cjk255.substr(0, 762) + "x"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        const std::string dir = "P" + std::to_string(i);
        ASSERT_FALSE(Apply({Rec("Create", "S" + std::to_string(i), dir, c.sibling),
                            Rec("Create", "N" + std::to_string(i), dir, c.name)})
                         .err);
        EXPECT_EQ(Rows()["N" + std::to_string(i)].name, c.name) << "stored byte for byte";
        auto [renamed, renameErr] = Apply({Moved("Rename", dir, c.name, dir, "renamed")});
        ASSERT_FALSE(renameErr) << renameErr.Text();
        EXPECT_EQ(Rows()["N" + std::to_string(i)].name, "renamed");
        EXPECT_EQ(Rows()["S" + std::to_string(i)].name, c.sibling) << "the sibling is not renamed";
        auto [out, err] = Apply({Moved("Delete", dir, "renamed")});
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(Reported(out, 1), (std::multiset<std::string>{"N" + std::to_string(i)}));
        EXPECT_EQ(Rows().count("S" + std::to_string(i)), 1u) << "the sibling is not deleted";
    }
    // Ids too are exact: two ids that differ in case are two rows.
    ASSERT_FALSE(Apply({Rec("Create", "abc", "Q", "lower"), Rec("Create", "ABC", "Q", "upper")}).err);
    EXPECT_EQ(Rows()["abc"].name, "lower");
    EXPECT_EQ(Rows()["ABC"].name, "upper");
}

// Several records for one id in a chunk, and their mirror images, leave the table as applying the
// records one by one would, and report exactly the ids whose rows are gone.
TEST_F(FileTableTest, ASequenceOnOneIdEndsAsInChunkOrder) {
    struct Case {
        std::string name;
        std::vector<model::FileJSON> stored;  // applied first, in a full scan's chunk
        std::vector<model::FileJSON> chunk;   // incremental
        std::map<std::string, Row> rows;
        std::multiset<std::string> reported;
    };
    const Case cases[] = {
        {"create of a stored id, then its delete",
         {Rec("Create", "X", "P", "x")},
         {Rec("Create", "X", "P", "x2"), Moved("Delete", "P", "x2")},
         {},
         {"X"}},
        {"delete, then a rewrite that is neither a create nor an undelete",
         {Rec("Create", "X", "P", "x")},
         {Moved("Delete", "P", "x"), Rec("Modify", "X", "P", "x")},
         {{"X", {"P", "x", "Modify"}}},
         {}},
        {"a new entry created and deleted in one chunk",
         {},
         {Rec("Create", "N", "P", "n"), Moved("Delete", "P", "n")},
         {},
         {"N"}},
        {"a directory created, then a file in it moved there by path",
         {Rec("Create", "F", "P", "f")},
         {Rec("Create", "D", "P", "d", true), Moved("Rename", "P", "f", "P", "d/f")},
         {{"D", {"P", "d", "Create"}}, {"F", {"D", "f", "Rename"}}},
         {}},
        {"a safe save: old file to a backup name, new file, backup deleted",
         {Rec("Create", "OLD", "P", "doc")},
         {Moved("Rename", "P", "doc", "P", "doc.bak"), Rec("Create", "NEW", "P", "doc"),
          Moved("Delete", "P", "doc.bak")},
         {{"NEW", {"P", "doc", "Create"}}},
         {"OLD"}},
        {"a directory deleted, then a move into it by path finds nothing",
         {Rec("Create", "D", "P", "d", true), Rec("Create", "F", "P", "f")},
         {Moved("Delete", "P", "d"), Moved("Rename", "P", "f", "P", "d/f")},
         {},
         {"D", "F"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(store().Files().DropAndCreateFileInfoV2ByVolumeId(volume_));
        if (!c.stored.empty()) {
            ASSERT_FALSE(Apply(c.stored).err);
        }
        auto [out, err] = Apply(c.chunk, true);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_EQ(Reported(out, c.chunk.size()), c.reported);
    }
}

// A chunk's renames, deletes and inserts commit together: a chunk whose insert fails keeps none of
// its renames or deletes.
TEST_F(FileTableTest, AChunkIsAppliedWholeOrNotAtAll) {
    ASSERT_FALSE(Apply({Rec("Create", "A", "P", "a"), Rec("Create", "B", "P", "b")}).err);
    const auto before = Rows();
    // The second create is a duplicate key in a full scan's chunk: the chunk fails.
    auto [out, err] = Apply({Moved("Rename", "P", "a", "P", "a2"), Moved("Delete", "P", "b"),
                             Rec("Create", "C", "P", "c"), Rec("Create", "A", "P", "again")});
    ASSERT_TRUE(err);
    EXPECT_EQ(Rows(), before);
}

// With its origin, a chunk met again after a crash is not applied a second time, and what is
// forwarded for it is what was forwarded the first time. A reused journal id with other bytes is a
// chunk of its own.
TEST_F(FileTableTest, AChunkIsAppliedOnceAndForwardedTheSame) {
    ASSERT_FALSE(Apply({Rec("Create", "D", "P", "d", true), Rec("Create", "F1", "D", "f1"),
                        Rec("Create", "F2", "D", "f2"), Rec("Create", "G", "P", "g")})
                     .err);
    std::random_device rd;
    const uint64_t journalID = (uint64_t{rd()} << 20) + rd() % 1000000 + 1;
    auto chunkOf = [&] {
        model::FilesBulkDataJSON chunk;
        chunk.IsInc = true;
        chunk.VolID = volume_;
        chunk.ChunkNo = 4;
        chunk.Files =
            std::vector<model::FileJSON>{Moved("Delete", "P", "d"), Moved("Rename", "P", "g", "P", "g2")};
        return chunk;
    };
    struct Cleanup {
        db::SqlDb& store;
        uint64_t id;
        ~Cleanup() {
            const db::Value args[] = {static_cast<int64_t>(id)};
            store.Connections()->Exec("DELETE FROM appliedchunks WHERE journalid = ?", args);
        }
    } cleanup{store(), journalID};
    db::ChunkOrigin origin{journalID, std::string(64, 'a')};
    model::FilesBulkDataJSON first = chunkOf();
    ASSERT_FALSE(store().Files().UpsertFileInfoInPlace(first, false, &origin));
    EXPECT_FALSE(origin.appliedBefore);
    const auto firstReported = Reported(first.Files, 2);
    EXPECT_EQ(firstReported, (std::multiset<std::string>{"D", "F1", "F2"}));
    const auto after = Rows();

    db::ChunkOrigin again{journalID, std::string(64, 'a')};
    model::FilesBulkDataJSON second = chunkOf();
    ASSERT_FALSE(store().Files().UpsertFileInfoInPlace(second, true, &again));
    EXPECT_TRUE(again.appliedBefore);
    EXPECT_EQ(Reported(second.Files, 2), firstReported) << "the same deletes forwarded again";
    EXPECT_EQ(Rows(), after);

    // Not met again: the record is only consulted for a chunk that may have been applied.
    ASSERT_FALSE(Apply({Rec("Create", "G3", "P", "g2")}, true).err);
    db::ChunkOrigin reused{journalID, std::string(64, 'b')};
    model::FilesBulkDataJSON other;
    other.IsInc = true;
    other.VolID = volume_;
    other.Files = std::vector<model::FileJSON>{Rec("Create", "H", "P", "h")};
    ASSERT_FALSE(store().Files().UpsertFileInfoInPlace(other, true, &reused));
    EXPECT_FALSE(reused.appliedBefore);
    EXPECT_EQ(Rows().count("H"), 1u);
}

// A connection lost at any step of a chunk's transaction (here killed while the step waits for a
// row another session holds) fails the whole chunk, to be tried again: nothing of it is kept, not
// even a record's own step, which would otherwise be skipped, nor the record that it was applied.
TEST_F(FileTableTest, ALostConnectionAtAnyStepFailsTheWholeChunk) {
    std::random_device rd;
    const uint64_t journalID = (uint64_t{rd()} << 21) + rd() % 1000000 + 1;
    struct Cleanup {
        db::SqlDb& store;
        uint64_t id;
        ~Cleanup() {
            const db::Value args[] = {static_cast<int64_t>(id)};
            store.Connections()->Exec("DELETE FROM appliedchunks WHERE journalid = ?", args);
        }
    } cleanup{store(), journalID};
    const std::string q = "`" + table_ + "`";
    const struct {
        std::string step;
        std::string hold;     // run in the other session's open transaction
        std::string waiting;  // what the chunk's connection runs while it waits, as a LIKE pattern
        // An incremental chunk deletes an id before it inserts it, and would wait at the delete.
        bool incremental = true;
    } cases[] = {
        {"a rename by path", "UPDATE " + q + " SET action = 'held' WHERE fileid = 'A'",
         "UPDATE " + q + " SET parentid%"},
        {"the bulk delete", "UPDATE " + q + " SET action = 'held' WHERE fileid = 'B'",
         "DELETE FROM " + q + "%"},
        {"the bulk insert",
         "INSERT INTO " + q +
             " (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, size) "
             "VALUES ('M', 'P', 'held', 0, 'v', 1, 1, 0)",
         "INSERT INTO " + q + "%", false},
        {"the applied record",
         "INSERT INTO appliedchunks (journalid, volumeid, runid, chunkno, digest, appliedat) VALUES (" +
             std::to_string(journalID) + ", 'held', 0, 0, 'held', 0)",
         "INSERT INTO appliedchunks%"},
    };
    auto chunkOf = [&](bool incremental) {
        model::FilesBulkDataJSON chunk;
        chunk.IsInc = incremental;
        chunk.VolID = volume_;
        chunk.Files =
            std::vector<model::FileJSON>{Rec("Create", "N", "P", "n"), Moved("Rename", "P", "a", "P", "a2"),
                                         Moved("Delete", "P", "b"), Rec("Create", "M", "P", "m")};
        return chunk;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_FALSE(store().Files().DropAndCreateFileInfoV2ByVolumeId(volume_));
        ASSERT_FALSE(Apply({Rec("Create", "A", "P", "a"), Rec("Create", "B", "P", "b")}).err);
        const auto before = Rows();
        auto [holder, holderErr] = db::Transaction::Begin(*store().Connections());
        ASSERT_FALSE(holderErr);
        ASSERT_FALSE(holder->Conn()->Exec(c.hold).err);
        auto chunk = std::async(std::launch::async, [&] {
            model::FilesBulkDataJSON files = chunkOf(c.incremental);
            db::ChunkOrigin origin{journalID, std::string(64, 'k')};
            return store().Files().UpsertFileInfoInPlace(files, false, &origin);
        });
        bool killed = false;
        for (int i = 0; i < 400 && !killed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const db::Value like[] = {c.waiting};
            auto [rows, err] = store().Connections()->Query(
                "SELECT ID, INFO FROM information_schema.PROCESSLIST WHERE (INFO LIKE ? OR INFO IS NULL) AND "
                "COMMAND <> 'Sleep' AND ID <> CONNECTION_ID() AND TIME_MS > 200 AND USER = "
                "SUBSTRING_INDEX(USER(), '@', 1)",
                like);
            if (err || !rows->Next()) continue;
            const std::string id = rows->Text(0).value.value_or("");
            rows.reset();
            killed = !store().Connections()->Exec("KILL " + id).err;
        }
        ASSERT_TRUE(killed) << "the chunk never waited at " << c.step;
        const errs::Error err = chunk.get();
        ASSERT_TRUE(err) << "the chunk failed";
        EXPECT_TRUE(db::Transient(err)) << err.Text();
        holder.reset();  // rolled back
        EXPECT_EQ(Rows(), before) << "nothing of the chunk was kept";
        // Tried again as after a failure: not recorded as applied, so it is applied, whole.
        model::FilesBulkDataJSON again = chunkOf(c.incremental);
        db::ChunkOrigin origin{journalID, std::string(64, 'k')};
        ASSERT_FALSE(store().Files().UpsertFileInfoInPlace(again, true, &origin));
        EXPECT_FALSE(origin.appliedBefore);
        EXPECT_EQ(Rows(), (std::map<std::string, Row>{{"A", {"P", "a2", "Rename"}},
                                                      {"N", {"P", "n", "Create"}},
                                                      {"M", {"P", "m", "Create"}}}));
        EXPECT_EQ(Reported(again.Files, 4), (std::multiset<std::string>{"B"}));
        const db::Value id[] = {static_cast<int64_t>(journalID)};
        ASSERT_FALSE(store().Connections()->Exec("DELETE FROM appliedchunks WHERE journalid = ?", id).err);
    }
}

TEST_F(FileTableTest, LargeChunksAreSplitWithinTheDriversLimits) {
    std::vector<model::FileJSON> files;
    // The sizes 0 to 9,999 add up to 49,995,000, so a lost or repeated row changes the sum. The
    // inodes start at 2^63, beyond a signed 64-bit integer, and would turn negative if they were
    // handled as signed.
    for (int i = 0; i < 10000; ++i) {
        files.push_back(Rec("Create", "id" + std::to_string(i), "P0", "n" + std::to_string(i)));
        files.back().Size = i;
        files.back().Inode = static_cast<uint64_t>(i) + (uint64_t{1} << 63);
    }
    ASSERT_FALSE(Apply(files).err);
    // The incremental flag is needed here because all the ids are already stored.
    ASSERT_FALSE(Apply(files, true).err) << "10,000 ids deleted and rows inserted again";
    auto [rows, err] =
        store().Connections()->Query("SELECT COUNT(*), SUM(size), MAX(statinfo) FROM `" + table_ + "`");
    ASSERT_FALSE(err);
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(*rows->Text(0).value, "10000");
    EXPECT_EQ(*rows->Text(1).value, "49995000");
    // MAX compares the records as text. The inodes all have 19 digits, so the greatest text
    // belongs to i = 9,999, whose inode is 2^63 + 9,999 = 9223372036854785807.
    const std::string stat = rows->Text(2).value.value_or("NULL");
    EXPECT_NE(stat.find("\"inode\":9223372036854785807,"), std::string::npos) << stat;
}

// A full scan's reset and a chunk of the same volume, at once: the chunk lands whole, before or
// after the reset, never split by it.
TEST_F(FileTableTest, ResetNeverSplitsAChunk) {
    std::vector<model::FileJSON> files;
    for (int i = 0; i < 10000; ++i) files.push_back(Rec("Create", "id" + std::to_string(i), "P0", "n"));
    for (int delayMs : {0, 5, 20, 50, 100}) {
        SCOPED_TRACE(delayMs);
        ASSERT_FALSE(store().Files().DropAndCreateFileInfoV2ByVolumeId(volume_));
        auto chunk = std::async(std::launch::async, [&] { return Apply(files).err; });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const errs::Error resetErr = store().Files().DropAndCreateFileInfoV2ByVolumeId(volume_);
        const errs::Error chunkErr = chunk.get();
        EXPECT_FALSE(resetErr) << resetErr.Text();
        EXPECT_FALSE(chunkErr) << chunkErr.Text();
        const size_t n = Rows().size();
        EXPECT_TRUE(n == 0 || n == files.size()) << n << " rows";
    }
}

TEST_F(FileTableTest, InsertFileInfoByVolumeAndTheStatRecord) {
    EXPECT_FALSE(store().Files().InsertFileInfoByVolume({}));
    model::FileInfoJSON r{"I1", "P0", "name", true, volume_, 9, 4, "Create", 12, "{\"dev\":1}"};
    ASSERT_FALSE(store().Files().InsertFileInfoByVolume({r}));
    EXPECT_EQ(Rows()["I1"], (Row{"P0", "name", "Create"}));

    model::FileJSON f = Rec("Create", "S", "P0", "s");
    f.DeviceID = 1, f.Inode = 2, f.NumLink = 3, f.Mode = 0755, f.UID = "u", f.UserName = "user", f.GID = 4;
    f.RDeviceID = 5, f.BlockSize = 6, f.Blocks = 7, f.Type = "file", f.AccessTime = 8, f.ModifiedTime = 9;
    f.CTime = 10, f.Size = 11;
    ASSERT_FALSE(Apply({f}).err);
    auto [rows, err] = store().Connections()->Query(
        "SELECT statinfo, size, runid, scannerrunid, isdirectory FROM `" + table_ + "` WHERE fileid = 'S'");
    ASSERT_FALSE(err);
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(
        *rows->Text(0).value,
        R"({"dev":1,"inode":2,"num_link":3,"filemode":493,"uid":"u","user_name":"user","gid":4,"rdev":5,)"
        R"("blksize":6,"blocks":7,"fileType":"file","accessTime":8,"modifiedTime":9,"ctime":10})");
    EXPECT_EQ(*rows->Text(1).value, "11");
    EXPECT_EQ(*rows->Text(2).value, "7");
    EXPECT_EQ(*rows->Text(3).value, "3");
    EXPECT_EQ(*rows->Text(4).value, "0");
}

// A separate suite name for the read tests, with the same setup, skip and cleanup.
class FileReadTest : public FileTableTest {};

TEST_F(FileReadTest, OldestLayoutIsPagedByInode) {
    const std::string v1 = "t_v1_" + RandomHex(8);
    ASSERT_FALSE(
        store()
            .Connections()
            ->Exec("CREATE TABLE " + v1 +
                   " (filename VARCHAR(255), accesstime BIGINT, modifiedtime BIGINT, size BIGINT, filetype "
                   "VARCHAR(32), isdirectory INT, inode BIGINT UNSIGNED)")
            .err);
    auto [empty, emptyErr] = store().Files().GetFileInfoV1(v1, 0);
    ASSERT_FALSE(emptyErr);
    EXPECT_TRUE(empty.data.Files.empty());
    EXPECT_EQ(empty.lastInode, 0u);
    // 2,500 rows with gaps between the inodes, inserted out of order, one above 2^63.
    std::string insert = "INSERT INTO " + v1 + " VALUES ";
    for (int i = 2499; i >= 0; --i) {
        const uint64_t inode = i == 2499 ? (uint64_t{1} << 63) + 5 : static_cast<uint64_t>(i) * 3 + 1;
        insert += "('f" + std::to_string(i) + "', 1, 2, 3, 'file', " + std::to_string(i % 2) + ", " +
                  std::to_string(inode) + ")" + (i > 0 ? "," : "");
    }
    ASSERT_FALSE(store().Connections()->Exec(insert).err);
    std::vector<size_t> pages;
    uint64_t after = 0;
    uint64_t previous = 0;
    for (int guard = 0; guard < 10; ++guard) {
        auto [page, err] = store().Files().GetFileInfoV1(v1, after);
        ASSERT_FALSE(err) << err.Text();
        pages.push_back(page.data.Files.size());
        if (page.data.Files.empty()) break;
        for (const auto& f : page.data.Files) {
            EXPECT_GT(f.Inode, previous);
            previous = f.Inode;
        }
        EXPECT_EQ(page.lastInode, page.data.Files.back().Inode);
        EXPECT_EQ(page.data.Files.front().Type, "file");
        after = page.lastInode;
    }
    EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500, 0}));
    EXPECT_EQ(previous, (uint64_t{1} << 63) + 5);
    store().Schema().DropTable(v1);
}

// In a database of its own: the service's start moves any "fileinfo" it finds in its database.
TEST_F(FileReadTest, PreviousLayoutIsPagedByOffsetAndCarriesNullColumns) {
    dbtest::LocalStore own{"collector_test_read_" + RandomHex(8)};
    ASSERT_FALSE(own.Init());
    db::SqlDb& old = own.store;
    ASSERT_FALSE(
        old.Connections()
            ->Exec(
                "CREATE TABLE fileinfo (fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) NOT "
                "NULL, filename VARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128) "
                "NOT NULL, runid INT UNSIGNED NOT NULL, scannerrunid INT UNSIGNED NOT NULL, action "
                "VARCHAR(32) DEFAULT NULL, size BIGINT NOT NULL, statinfo BLOB)")
            .err);
    const std::string quoted = "vol'quote";
    std::string insert = "INSERT INTO fileinfo VALUES ";
    for (int i = 0; i < 1000; ++i) {
        char id[16];
        std::snprintf(id, sizeof(id), "f%04d", i);
        insert += std::string("('") + id + "', 'p', 'n', 0, 'vol''quote', 1, 2, 'Create', 5, '{}'),";
    }
    insert +=
        "('zzz', 'p', 'n', 0, 'vol''quote', 1, 2, NULL, -5, NULL), ('other', 'p', 'n', 0, 'v2', 1, 2, "
        "'Create', 5, '{}')";
    ASSERT_FALSE(old.Connections()->Exec(insert).err);
    auto [page0, err0] = old.Files().GetFileInfoV2(quoted, 0);
    ASSERT_FALSE(err0) << err0.Text();
    ASSERT_EQ(page0.size(), 1000u);
    EXPECT_EQ(page0.front().FileID, "f0000");
    EXPECT_EQ(page0.back().FileID, "f0999");
    EXPECT_EQ(page0.front().VolumeID, quoted);
    EXPECT_EQ(page0.front().StatInfo, "{}");
    EXPECT_FALSE(page0.front().NullStatInfo);
    auto [page1, err1] = old.Files().GetFileInfoV2(quoted, 1);
    EXPECT_FALSE(err1);
    ASSERT_EQ(page1.size(), 1u) << "NULL columns and a negative size are read, not left out";
    EXPECT_TRUE(page1[0].NullAction);
    EXPECT_TRUE(page1[0].NullStatInfo);
    EXPECT_EQ(page1[0].Size, -5);

    // By key: the same rows, each once, and the row after the page is where the next one starts.
    std::vector<size_t> sizes;
    std::set<std::string> seen;
    std::optional<std::string> after;
    for (int guard = 0; guard < 5; ++guard) {
        auto [page, err] = old.Files().GetFileInfoV2After(quoted, after);
        ASSERT_FALSE(err) << err.Text();
        sizes.push_back(page.rowsRead);
        if (page.rowsRead == 0) break;
        for (const auto& r : page.rows) EXPECT_TRUE(seen.insert(r.FileID).second) << r.FileID;
        after = page.lastFileID;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1, 0}));
    auto [volumes, volErr] = old.Files().GetFileInfoV2Volumes();
    EXPECT_FALSE(volErr);
    EXPECT_EQ(volumes, (std::vector<std::string>{"v2", quoted}));

    auto [all, allErr] = store().Scans().GetAllVolumes();
    EXPECT_FALSE(allErr);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

}  // namespace
