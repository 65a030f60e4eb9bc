// Seeded random scan histories against a model of the upsert that applies a chunk's records one by
// one: after every chunk the volume's table and the ids reported deleted must be the model's. A
// failing seed is printed and reproduces the history.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/local_store.h"
#include "support/log_capture.h"
#include "support/random.h"

namespace {

// Generates create, delete, rename and rewrite records, feeds them chunk by chunk to both the SQL
// store and an in-memory tree, and compares the two. History reads the Model to pick entries that
// exist and builds records; the test body sends these to the store first, then to Model::Apply,
// and checks the table read back by Rows() and the ids the store appended. Incremental chunks must
// be generated from the model as it stands after the previous chunk, so generating and applying
// alternate. Row equality covers the action too, so a right tree with a stale action still fails.
struct Row {
    std::string parent;
    std::string name;
    bool dir = false;
    std::string action;
    friend bool operator==(const Row&, const Row&) = default;
};
// Lets GoogleTest print readable rows when two tables differ; a directory shows a "/" after its
// name.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.parent << ", " << r.name << (r.dir ? "/" : "") << ", " << r.action << "}";
}
using Table = std::map<std::string, Row>;

// The root's id: the parent of the top entries, itself not a row.
const std::string kRoot = "R";

// The model: a record at a time, as the aggregator applies them.
class Model {
  public:
    // Keyed by file id. A child refers to its directory by id, so renaming or moving a directory
    // changes one row and its descendants follow.
    Table rows;

    // The id of the entry at `path` (names split at "/") under `parent`.
    std::optional<std::string> Find(const std::string& parent, const std::string& path) const {
        // Resolves one name per turn: "a/b" under R first finds the row named "a" with parent R,
        // then "b" with that row's id as parent. Names are compared byte for byte, so "A1" and
        // "a1" are different entries. Any name without a row ends the search with nullopt.
        std::string current = parent;
        size_t i = 0;
        std::optional<std::string> found;
        for (;;) {
            const size_t j = path.find('/', i);
            const std::string name = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
            found.reset();
            for (const auto& [id, r] : rows) {
                if (r.parent == current && r.name == name) found = id;
            }
            if (!found) return std::nullopt;
            current = *found;
            if (j == std::string::npos) return found;
            i = j + 1;
        }
    }
    // The id must not be a reference to a key inside `rows`: it is still read after the erase.
    // Callers pass their own copies.
    void RemoveTree(const std::string& id, std::set<std::string>& gone) {
        // Children are collected before any is removed, because the recursion erases from `rows`
        // and would invalidate the iterator of a loop still running over it.
        std::vector<std::string> children;
        for (const auto& [c, r] : rows) {
            if (r.parent == id) children.push_back(c);
        }
        for (const auto& c : children) RemoveTree(c, gone);
        rows.erase(id);
        gone.insert(id);
    }
    // Applies a chunk; gives the ids whose rows it removed and did not write again.
    std::set<std::string> Apply(const std::vector<model::FileJSON>& chunk) {
        std::set<std::string> gone;
        for (const auto& r : chunk) {
            // A record without an old name is looked up by its current one.
            const std::string oldName = r.OldName.empty() ? r.Name : r.OldName;
            if (r.Action == "Delete") {
                if (auto id = Find(r.OldParentID, oldName)) RemoveTree(*id, gone);
            } else if (r.Action == "Rename" && r.FileID.empty()) {
                // Only a rename without an id is resolved by path; one that carries an id falls to
                // the last branch and is written like a create. An unknown source is skipped and
                // leaves the table as it was.
                auto id = Find(r.OldParentID, oldName);
                if (!id) continue;
                const size_t slash = r.Name.rfind('/');
                if (slash == std::string::npos) {
                    rows[*id].parent = r.ParentID;
                    rows[*id].name = r.Name;
                    rows[*id].action = r.Action;
                } else if (auto dir = Find(r.ParentID, r.Name.substr(0, slash))) {
                    rows[*id].parent = *dir;
                    rows[*id].name = r.Name.substr(slash + 1);
                    rows[*id].action = r.Action;
                } else {
                    // With no target directory the entry has left the known tree, so it goes with
                    // its descendants and their ids count as deleted.
                    RemoveTree(*id, gone);
                }
            } else {
                rows[r.FileID] = Row{r.ParentID, r.Name, r.IsDir, r.Action};
                // An id deleted earlier in the chunk and written again is not reported. Only this
                // id is taken back; descendants removed with it stay in the set.
                gone.erase(r.FileID);
            }
        }
        return gone;
    }
};

// Makes chunks of a scan history on the model's current tree.
class History {
  public:
    explicit History(uint64_t seed) : rng_(seed) {}

    std::vector<model::FileJSON> FullScan(size_t entries) {
        std::vector<model::FileJSON> out;
        // Holds only the root and directories already emitted, so a parent's record comes before
        // those of its children, even across the chunks the scan is later cut into.
        std::vector<std::string> dirs = {kRoot};
        for (size_t i = 0; i < entries; ++i) {
            const bool dir = Pick(4) == 0;
            const std::string parent = dirs[Pick(dirs.size())];
            const std::string id = NewID();
            out.push_back(Record("Create", id, parent, NameFor(parent, out), dir));
            if (dir) dirs.push_back(id);
        }
        return out;
    }

    // An incremental chunk of `n` operations on the tree `m` holds before it.
    std::vector<model::FileJSON> Incremental(const Model& m, size_t n) {
        // Because the copy is updated record by record, a later operation may rename or delete
        // what an earlier one in the same chunk created. The caller's model is untouched and takes
        // the chunk afterwards.
        Model view = m;  // follows the chunk, so that later operations name what earlier ones made
        std::vector<model::FileJSON> out;
        for (size_t k = 0; k < n; ++k) {
            // An operation can give no record, or up to three, so a chunk's length is not `n`.
            std::vector<model::FileJSON> op = Operation(view);
            for (auto& r : op) {
                view.Apply({r});
                out.push_back(std::move(r));
            }
        }
        return out;
    }

  private:
    // `n` must not be zero, as it is the divisor.
    size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
    // The counter runs on for the life of the History, so the second full scan never reuses an id
    // of the first.
    std::string NewID() { return "i" + std::to_string(next_++); }

    // A name not yet used under the parent, sometimes one differing from a sibling only in case or
    // accents, sometimes outside Latin-1.
    std::string NameFor(const std::string& parent, const std::vector<model::FileJSON>& also,
                        const Model* m = nullptr) {
        static const char* stems[] = {
            "a",        "A",        "r\xC3\xA9sum\xC3\xA9", "resume", "\xE5\x86\x99",
            "Makefile", "makefile", "\xF0\x9F\x8E\x89",     "x y",    "n"};
        // Ten stems with six digits give 60 names for a parent, and the loop ends only while one
        // of them is free. Uniqueness among siblings matters because deletes and renames find
        // their entry by parent and name.
        for (;;) {
            std::string name = std::string(stems[Pick(std::size(stems))]) + std::to_string(Pick(6));
            bool taken = false;
            for (const auto& r : also) taken = taken || (r.ParentID == parent && r.Name == name);
            if (m != nullptr) taken = taken || m->Find(parent, name).has_value();
            if (!taken) return name;
        }
    }
    model::FileJSON Record(std::string action, std::string id, std::string parent, std::string name,
                           bool dir = false) {
        model::FileJSON f;
        f.Action = std::move(action);
        f.FileID = std::move(id);
        f.ParentID = std::move(parent);
        f.Name = std::move(name);
        f.IsDir = dir;
        f.VolumeID = "vol";
        f.RunID = 1;
        f.ScannerRunID = 1;
        return f;
    }
    // The path of an entry from the root.
    static std::string PathOf(const Model& m, std::string id) {
        // Climbs from the entry to the root, putting names in front: "b" in directory "a" gives
        // "a/b". Each parent on the way must be a row or the root, else at() throws; the root
        // itself gives an empty path.
        std::string path;
        while (id != kRoot) {
            const Row& r = m.rows.at(id);
            path = path.empty() ? r.name : r.name + "/" + path;
            id = r.parent;
        }
        return path;
    }
    std::vector<std::string> Ids(const Model& m, bool dirsOnly) const {
        std::vector<std::string> out;
        for (const auto& [id, r] : m.rows) {
            if (!dirsOnly || r.dir) out.push_back(id);
        }
        return out;
    }
    // An entry counts as inside itself, so a directory is also refused as its own target.
    bool Inside(const Model& m, std::string id, const std::string& ancestor) const {
        while (id != kRoot) {
            if (id == ancestor) return true;
            id = m.rows.at(id).parent;
        }
        return false;
    }

    std::vector<model::FileJSON> Operation(const Model& m) {
        const auto all = Ids(m, false);
        auto dirs = Ids(m, true);
        dirs.push_back(kRoot);
        // An empty tree allows only a create, since the kinds that pick a stored entry need one to
        // pick.
        const size_t kind = all.empty() ? 0 : Pick(9);
        auto byPath = [&](std::string action, const std::string& id, bool fromRoot) {
            const Row& r = m.rows.at(id);
            // The file id stays empty, which makes the receiver find the entry by path. The same
            // entry is named either as "b" under its parent's id or as "a/b" under R.
            model::FileJSON f = Record(std::move(action), "", "", "");
            f.OldParentID = fromRoot ? kRoot : r.parent;
            f.OldName = fromRoot ? PathOf(m, id) : r.name;
            return f;
        };
        switch (kind) {
            case 0: {  // create
                const std::string parent = dirs[Pick(dirs.size())];
                return {Record("Create", NewID(), parent, NameFor(parent, {}, &m), Pick(3) == 0)};
            }
            case 1: {  // delete by path, from the parent or from the root
                return {byPath("Delete", all[Pick(all.size())], Pick(2) == 0)};
            }
            case 2: {  // rename in place
                const std::string id = all[Pick(all.size())];
                model::FileJSON f = byPath("Rename", id, false);
                f.ParentID = m.rows.at(id).parent;
                f.Name = NameFor(f.ParentID, {}, &m);
                return {f};
            }
            case 3: {  // move by path into a directory, or into one that is not there
                const std::string id = all[Pick(all.size())];
                const std::string to = dirs[Pick(dirs.size())];
                // Moving a directory below itself would form a parent cycle cut off from the root,
                // and the climbs in PathOf and Inside would not end.
                if (to != kRoot && Inside(m, to, id)) return {};
                model::FileJSON f = byPath("Rename", id, Pick(2) == 0);
                f.ParentID = kRoot;
                const std::string name = NameFor(to, {}, &m);
                // No stem starts with "missing", so that directory is not found and the model
                // removes the entry. "./" before a name at the root keeps a slash in it; the model
                // looks for a row named ".", finds none and removes the entry as well.
                f.Name = Pick(5) == 0  ? "missing" + std::to_string(Pick(3)) + "/" + name
                         : to == kRoot ? "./" + name
                                       : PathOf(m, to) + "/" + name;
                return {f};
            }
            case 4: {  // rewrite of a stored id with another action
                const std::string id = all[Pick(all.size())];
                const Row& r = m.rows.at(id);
                static const char* actions[] = {"Modify", "UnDelete", "Create", "Rename"};
                // The id is set, so even "Rename" here takes the write branch: parent and name
                // stay and only the action changes.
                return {Record(actions[Pick(std::size(actions))], id, r.parent, r.name, r.dir)};
            }
            case 5: {  // deleted, then written again under its id
                const std::string id = all[Pick(all.size())];
                const Row r = m.rows.at(id);
                if (r.dir) return {};
                // The delete puts the id among the removed and the second record takes it out
                // again, so the chunk must leave the row in place and report nothing for it.
                return {byPath("Delete", id, false),
                        Record(Pick(2) ? "UnDelete" : "Modify", id, r.parent, r.name)};
            }
            case 6: {  // created, then deleted
                const std::string parent = dirs[Pick(dirs.size())];
                const std::string name = NameFor(parent, {}, &m);
                model::FileJSON del = Record("Delete", "", "", "");
                del.OldParentID = parent;
                del.OldName = name;
                // The id must be reported as deleted although the table never held it before this
                // chunk.
                return {Record("Create", NewID(), parent, name), del};
            }
            case 7: {  // a safe save of a file
                const std::string id = all[Pick(all.size())];
                const Row r = m.rows.at(id);
                if (r.dir) return {};
                model::FileJSON backup = byPath("Rename", id, false);
                backup.ParentID = r.parent;
                backup.Name = r.name + ".bak";
                model::FileJSON del = Record("Delete", "", "", "");
                del.OldParentID = r.parent;
                del.OldName = r.name + ".bak";
                // An existing backup would give two siblings one name, and the delete by name
                // could then hit the wrong one.
                if (m.Find(r.parent, r.name + ".bak")) return {};
                // The old id moves to the backup name, a new id takes the original name, and the
                // delete removes the old id. The name survives under the new id, and only the old
                // id is reported.
                return {backup, Record("Create", NewID(), r.parent, r.name), del};
            }
            default: {  // the same new id twice
                const std::string parent = dirs[Pick(dirs.size())];
                const std::string id = NewID();
                const std::string name = NameFor(parent, {}, &m);
                // The second record overwrites the first, leaving one row with the action
                // "Modify".
                return {Record("Create", id, parent, name), Record("Modify", id, parent, name)};
            }
        }
    }

    std::mt19937_64 rng_;
    uint64_t next_ = 0;
};

class ScanHistoryTest : public ::testing::TestWithParam<uint64_t> {
  protected:
    void SetUp() override {
        // A skip or a failed Init leaves `table_` empty, which tells TearDown, run in either case,
        // that there is nothing to remove.
        if (local_.settings.uri.empty()) GTEST_SKIP() << "DB_URI is not set: start the local stack";
        ASSERT_FALSE(local_.Init());
        volume_ = "hist-" + testsupport::RandomHex(10);
        table_ = db::FileTableName(volume_);
    }
    void TearDown() override {
        if (table_.empty()) return;
        local_.store.Files().DropFileInfoByVolumeId(table_);
        const db::Value volume[] = {volume_};
        // The default LocalStore does not drop its database, so this volume's rows in the shared
        // table have to be deleted here.
        local_.store.Connections()->Exec("DELETE FROM appliedchunks WHERE volumeid = ?", volume);
    }
    Table Rows() {
        Table out;
        auto [rows, err] = local_.store.Connections()->Query(
            "SELECT fileid, parentid, filename, isdirectory, action FROM `" + table_ + "`");
        // A function that returns a value cannot use ASSERT, so a failed query is recorded here
        // and gives an empty table.
        EXPECT_FALSE(err) << err.Text();
        if (err) return out;
        while (rows->Next()) {
            out[*rows->Text(0).value] = Row{*rows->Text(1).value, *rows->Text(2).value,
                                            *rows->Text(3).value == "1", *rows->Text(4).value};
        }
        return out;
    }

    dbtest::LocalStore local_;
    std::string volume_;
    std::string table_;
    testsupport::LogCapture log_;
};

// Two full scans, each followed by incremental chunks; some chunks are met again as after a crash
// before their done record, which must change nothing and report the same deletes.
TEST_P(ScanHistoryTest, TheTableAndTheReportedDeletesAreTheModels) {
    const uint64_t seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed));
    History history(seed);
    // A generator of its own, so that deciding on replays draws nothing from the history's
    // sequence.
    std::mt19937_64 coin(seed ^ 0x5eed);
    // The random part sits above 24 free low bits, so the 86 or so ids a test counts up stay in
    // its own range and do not meet those of another run unless the same number is drawn.
    uint64_t journalID = (uint64_t{std::random_device{}()} << 24) + 1;
    for (int scan = 0; scan < 2; ++scan) {
        ASSERT_FALSE(local_.store.Files().DropAndCreateFileInfoV2ByVolumeId(volume_));
        Model model;
        auto apply = [&](std::vector<model::FileJSON> files, bool incremental, int chunkNo) {
            model::FilesBulkDataJSON chunk;
            chunk.IsInc = incremental;
            chunk.VolID = volume_;
            chunk.ChunkNo = chunkNo;
            chunk.Files = files;
            // Taken before the upsert, which appends the deleted ids behind the records sent;
            // entries from this index on are its report.
            const size_t sent = files.size();
            db::ChunkOrigin origin{++journalID, std::string(64, 'c')};
            ASSERT_FALSE(local_.store.Files().UpsertFileInfoInPlace(chunk, false, &origin));
            const std::set<std::string> want = model.Apply(files);
            std::set<std::string> reported;
            for (size_t i = sent; i < chunk.Files.size(); ++i) reported.insert(chunk.Files[i].FileID);
            // The set would hide a repeated id, so its size is compared with the number of
            // appended entries.
            EXPECT_EQ(chunk.Files.size() - sent, reported.size())
                << "chunk " << chunkNo << ": an id reported twice";
            ASSERT_EQ(reported, want) << "chunk " << chunkNo;
            ASSERT_EQ(Rows(), model.rows) << "chunk " << chunkNo;
            if (coin() % 4 == 0) {
                model::FilesBulkDataJSON again = chunk;
                // `chunk` now also carries the appended deletes, so the replay gets the original
                // records back.
                again.Files = files;
                // The same journal id and digest mark this as the chunk already applied. The
                // deletes must be reported again although their rows are already gone.
                db::ChunkOrigin replay{origin.journalID, origin.digest};
                ASSERT_FALSE(local_.store.Files().UpsertFileInfoInPlace(again, true, &replay));
                EXPECT_TRUE(replay.appliedBefore);
                std::set<std::string> second;
                for (size_t i = sent; i < again.Files.size(); ++i) second.insert(again.Files[i].FileID);
                EXPECT_EQ(second, want) << "chunk " << chunkNo << " met again";
                ASSERT_EQ(Rows(), model.rows) << "chunk " << chunkNo << " met again";
            }
        };
        const auto full = history.FullScan(600);
        // 600 entries go out as chunks of 250, 250 and 100.
        for (size_t at = 0, no = 0; at < full.size(); at += 250, ++no) {
            std::vector<model::FileJSON> part(
                full.begin() + static_cast<std::ptrdiff_t>(at),
                full.begin() + static_cast<std::ptrdiff_t>(std::min(full.size(), at + 250)));
            apply(part, false, static_cast<int>(no));
            // A failed ASSERT inside the lambda returns only from the lambda. Without this check
            // the loop would go on with a model and a table that already differ.
            if (HasFatalFailure()) return;
        }
        // Numbering from 100 keeps these chunks apart from the full scan's 0 to 2 in failure
        // messages.
        for (int no = 0; no < 40; ++no) {
            apply(history.Incremental(model, 12), true, 100 + no);
            if (HasFatalFailure()) return;
        }
    }
}

// Each value runs as a test of its own with a fresh fixture, volume and table.
INSTANTIATE_TEST_SUITE_P(Seeds, ScanHistoryTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 20270104));

}  // namespace
