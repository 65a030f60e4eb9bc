// Per-volume file tables: creation, the chunk upsert with its renames and recursive deletes, and
// the bulk statements.

#include "db/fileinfo.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "json/json.h"
#include "logging/logging.h"

namespace db {

namespace {

// The stat record kept as JSON text in `statinfo`. Its texts are the record's own, not copies.
struct Blob {
    uint64_t DeviceID = 0;
    uint64_t Inode = 0;
    uint64_t NumLink = 0;
    uint32_t Mode = 0;
    std::string_view UID;
    std::string_view UserName;
    uint32_t GID = 0;
    uint64_t RDeviceID = 0;
    int64_t BlockSize = 0;
    int64_t Blocks = 0;
    std::string_view Type;
    int64_t AccessTime = 0;
    int64_t ModifiedTime = 0;
    int64_t CTime = 0;

    // These keys are the format of the stored text. Renaming one leaves the rows already written
    // with the old key.
    JSON_FIELDS(Blob, JSON_FIELD(DeviceID, "dev"), JSON_FIELD(Inode, "inode"),
                JSON_FIELD(NumLink, "num_link"), JSON_FIELD(Mode, "filemode"), JSON_FIELD(UID, "uid"),
                JSON_FIELD(UserName, "user_name"), JSON_FIELD(GID, "gid"), JSON_FIELD(RDeviceID, "rdev"),
                JSON_FIELD(BlockSize, "blksize"), JSON_FIELD(Blocks, "blocks"), JSON_FIELD(Type, "fileType"),
                JSON_FIELD(AccessTime, "accessTime"), JSON_FIELD(ModifiedTime, "modifiedTime"),
                JSON_FIELD(CTime, "ctime"))
};

constexpr size_t kColumns = 10;
constexpr char kInsertColumns[] =
    " (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, action, size, statinfo) "
    "VALUES ";
constexpr char kGroup[] = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The columns of a volume's table, after its name.
constexpr DialectText kFileTableColumns{
    " (fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) NOT NULL, filename VARCHAR(255) NOT "
    "NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128) NOT NULL, runid INT UNSIGNED NOT NULL, "
    "scannerrunid INT UNSIGNED NOT NULL, action VARCHAR(32) DEFAULT NULL, size BIGINT NOT NULL, statinfo "
    "BLOB, INDEX name_index (filename), INDEX parent_index (parentid)) DEFAULT CHARSET=utf8mb4 "
    "COLLATE=utf8mb4_bin",
    " (fileid VARCHAR(36) COLLATE Latin1_General_100_BIN2 PRIMARY KEY NOT NULL, parentid VARCHAR(36) "
    "COLLATE Latin1_General_100_BIN2 NOT NULL, filename NVARCHAR(255) COLLATE Latin1_General_100_BIN2 NOT "
    "NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128) NOT NULL, runid INT NOT NULL, scannerrunid "
    "INT NOT NULL, action VARCHAR(32) DEFAULT NULL, size BIGINT NOT NULL, statinfo TEXT)"};
// SQL Server's indexes are made by statements of their own; MySQL's are in the table's.
constexpr DialectText kIndexHead{"", "IF NOT EXISTS (SELECT * FROM sys.indexes WHERE name = '"};
// Pages of the previous shared layout by offset.
constexpr DialectText kFileInfoV2Page{
    "SELECT * FROM fileinfo WHERE volumeid = ? ORDER BY fileid LIMIT ?, ?",
    "SELECT * FROM fileinfo WHERE volumeid = ? ORDER BY fileid OFFSET ? ROWS FETCH NEXT ? ROWS ONLY"};

const logging::LogFields kCreateLog{"COLLECTOR", "CREATE", {}};
// A stat text with short owner names and every number of ten digits or fewer; longer ones only
// make the chunk's buffer grow once or twice.
constexpr size_t kStatTextGuess = 256;

// path.Base and path.Dir of slash-separated paths.
std::string PathClean(std::string_view p) {
    // The cleaning works on the text alone and looks nothing up. "a/./b//../c" keeps "a", skips
    // ".", adds "b", skips the empty part, drops "b" again at ".." and ends as "a/c".
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        // Without a further slash the part runs to the end; i then becomes size + 1 and the loop
        // stops.
        if (j == std::string_view::npos) j = p.size();
        const std::string_view part = p.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." cancels the name before it, but not an earlier ".." that had to be kept, so
            // "../.." stays as it is.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                // Above the root there is nothing to go up to, so a rooted path drops the part:
                // "/../a" becomes "/a", while "../a" keeps it.
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    // A relative path whose parts all cancel, such as "a/..", comes out as "." and not as an empty
    // text.
    return out.empty() ? "." : out;
}

// Gives the last name of a path, ignoring trailing slashes: "a/b/" gives "b", "///" gives "/" and
// an empty path gives ".". Rename compares the result with the full name to see whether the name
// holds a path.
std::string PathBase(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return "/";
    const size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Gives everything before the last name, cleaned: "a/b/c.txt" gives "a/b" and a bare "c.txt" gives
// ".".
std::string PathDir(std::string_view p) {
    const size_t slash = p.rfind('/');
    // The slash itself stays in the piece handed on, so that "/a" yields "/" and does not turn
    // into the empty relative path.
    return PathClean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

// Reads a column text as an unsigned number of the target's width. NULL, a sign, a blank or
// trailing characters make it fail, and `out` is then left as it was.
template <class T>
bool UintText(const std::optional<std::string>& text, T& out) {
    if (!text) return false;
    uint64_t v = 0;
    const auto r = std::from_chars(text->data(), text->data() + text->size(), v);
    // The parse is done in 64 bits and the range checked afterwards: "4294967296" parses, but is
    // refused for a 32-bit target. Comparing r.ptr with the end refuses texts like "12x", which
    // from_chars would accept as 12.
    if (r.ec != std::errc() || r.ptr != text->data() + text->size() || v > std::numeric_limits<T>::max()) {
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

// The columns of a row as texts; the first read failure stops.
template <size_t N>
errs::Error RowTexts(Rows& rows, std::optional<std::string> (&v)[N]) {
    // Columns are taken by position, so the SELECT list must match the order the decoder expects.
    // A NULL is no failure: it leaves the text empty for the decoder to judge.
    for (size_t c = 0; c < N; ++c) {
        auto [text, e] = rows.Text(static_cast<int>(c));
        if (e) return e;
        v[c] = std::move(text);
    }
    return {};
}

// The error lines of one chunk's records: the first hundred are written, the rest only counted and
// reported in one line when the chunk is done, so that one request cannot flood the log.
class RecordFailures {
  public:
    static constexpr size_t kMaxLines = 100;
    RecordFailures() = default;
    // A copy would carry the count with it and report the same suppressed lines a second time when
    // destroyed.
    RecordFailures(const RecordFailures&) = delete;
    RecordFailures& operator=(const RecordFailures&) = delete;
    // Runs when the Upsert that holds this goes out of scope, on error returns too. With 130
    // failures, 100 lines were written and this one reports 30 more.
    ~RecordFailures() {
        if (count_ > kMaxLines) {
            kCreateLog.Errorf("%d more errors of records of this chunk were not logged", count_ - kMaxLines);
        }
    }
    // Whether the next error line of a record is written.
    bool Allow() { return ++count_ <= kMaxLines; }

  private:
    // Counts refused lines as well, which is what lets the destructor work out how many were left
    // out.
    size_t count_ = 0;
};

// Runs batches on a transaction's connection: nothing is committed until the transaction is. An
// array batch whose rows are in `laidOut` (by its place) runs those; any other is laid out here.
errs::Error RunBatchesOn(PooledConnection& conn, const std::vector<Batch>& batches,
                         std::span<const ArrayRows> laidOut = {}) {
    for (size_t i = 0; i < batches.size(); ++i) {
        const Batch& b = batches[i];
        errs::Error err;
        if (b.arrayColumns == 0) {
            err = conn->Exec(b.sql, b.args).err;
        } else if (i < laidOut.size()) {
            err = conn->ExecArrayInTransaction(b.sql, laidOut[i]).err;
        } else {
            ArrayRows rows;
            rows.LayOut(b.args, b.arrayColumns);
            err = conn->ExecArrayInTransaction(b.sql, rows).err;
        }
        if (err) return err;
    }
    return {};
}

// A result set read on a transaction's connection, which goes back to the transaction when the
// set is closed, never to the pool with the transaction half done.
class TxRows {
  public:
    TxRows(PooledConnection& home, std::unique_ptr<Rows> rows) : home_(home), rows_(std::move(rows)) {}
    ~TxRows() {
        if (rows_) home_ = rows_->Detach();
    }
    TxRows(const TxRows&) = delete;
    TxRows& operator=(const TxRows&) = delete;
    Rows* operator->() const { return rows_.get(); }

  private:
    PooledConnection& home_;
    std::unique_ptr<Rows> rows_;
};

// The working state of one chunk. Its records are applied as if one by one in chunk order: rows
// are still written in bulk, but what a record looks up in the table reflects every record before
// it. Rows waiting to be inserted are written before a lookup, and rows waiting to be deleted are
// passed over by it.
struct Upsert {
    FileStore& store;
    std::string name;                  // the table's, unquoted
    std::string table;                 // quoted
    PooledConnection* conn = nullptr;  // the chunk's transaction
    // Removed at the next write of the waiting rows: the ids marked deleted and the ids whose rows
    // an incremental chunk replaces.
    std::vector<std::string> deleteList{};
    // The ids of deleteList marked deleted, which lookups no longer find.
    std::unordered_set<std::string> waitingDeletion{};
    // The ids whose rows the chunk removed and did not write again, reported as "Delete" records,
    // in the order they were marked.
    std::unordered_set<std::string> deleteSet{};
    std::vector<std::string> marked{};
    std::vector<Value> insertValues{};
    // Keyed by the ids of the chunk's own records, which outlive the call and do not change in it.
    std::unordered_map<std::string_view, size_t> insertIndex{};
    RecordFailures failures{};
    logging::LineBlock recordLines{logging::Level::Info};
    // Every row's stat text, one after another, so that a chunk's texts cost no allocation each.
    // A row holds its text's place here until the chunk is built (the buffer moves as it grows),
    // and a view of it from then on.
    std::string statTexts{};
    std::vector<std::pair<size_t, size_t>> statPlaces{};
    // A failure that may pass, met in a record's own step: the chunk fails as a whole and is tried
    // again, rather than being applied without that record.
    errs::Error fatal{};

    // Points each row's stat value at its text, once no more text is added.
    void PlaceStatTexts() {
        for (size_t row = 0; row < statPlaces.size(); ++row) {
            const auto [at, size] = statPlaces[row];
            insertValues[row * kColumns + kColumns - 1] = std::string_view(statTexts).substr(at, size);
        }
    }

    void MarkDeleted(const std::string& id) {
        deleteList.push_back(id);
        waitingDeletion.insert(id);
        if (deleteSet.insert(id).second) marked.push_back(id);
    }

    // A failure of a record's step: one that may pass stops the chunk; any other is the record's.
    bool Stops(const errs::Error& err) {
        if (err && !fatal && Transient(err)) fatal = err;
        return static_cast<bool>(fatal);
    }

    // The ids marked deleted whose rows are gone, in marking order. An id written again and marked
    // once more is in `marked` twice.
    std::vector<std::string> Removed() const {
        std::vector<std::string> out;
        out.reserve(deleteSet.size());
        std::unordered_set<std::string_view> listed;
        for (const auto& id : marked) {
            if (deleteSet.count(id) != 0 && listed.insert(id).second) out.push_back(id);
        }
        return out;
    }

    // Writes the waiting deletes and then the waiting inserts.
    errs::Error WriteWaiting() {
        if (!deleteList.empty()) {
            if (errs::Error err = RunBatchesOn(*conn, store.BulkDeleteBatches(name, deleteList))) {
                kCreateLog.WithStatus(err).Errorf("Bulk Delete in file info table failed");
                return errs::New(errs::ErrDBAccessFailed, "Bulk Delete in file info table failed", err);
            }
            deleteList.clear();
            waitingDeletion.clear();
        }
        if (!insertValues.empty()) {
            PlaceStatTexts();
            if (errs::Error err =
                    RunBatchesOn(*conn, store.BulkInsertBatches(name, std::move(insertValues)))) {
                kCreateLog.WithStatus(err).Errorf("Bulk Insert into file info table failed");
                return errs::New(errs::ErrDBAccessFailed, "Bulk Insert into file info table failed", err);
            }
            insertValues.clear();
            insertIndex.clear();
            statTexts.clear();
            statPlaces.clear();
        }
        return {};
    }

    errs::Result<std::unique_ptr<Rows>> Query(const std::string& sql, std::span<const Value> args) {
        return Pool::QueryOn(*conn, sql, args);
    }

    // The result of a path walk. On success `id` and `isDir` describe the last name. On failure
    // they describe the last name that was found, or are empty if the first one failed, and `rest`
    // holds the names still open.
    struct Lookup {
        std::string id;
        bool isDir = false;
        std::string rest;
        errs::Error err;
    };

    // Walks `path` from `parent`, one name at a time. A row waiting to be deleted is not found.
    Lookup GetFileID(const std::string& parent, std::string_view path) {
        Lookup out;
        if (path.empty()) return out;
        std::vector<std::string_view> names;
        for (size_t i = 0;;) {
            const size_t j = path.find('/', i);
            names.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
        const std::string sql =
            "SELECT fileid, isdirectory FROM " + table + " WHERE parentid = ? AND filename = ?";
        std::string current = parent;
        for (size_t k = 0; k < names.size(); ++k) {
            auto unresolved = [&] {
                std::string rest;
                for (size_t m = k; m < names.size(); ++m) {
                    if (m > k) rest += '/';
                    rest += names[m];
                }
                return rest;
            };
            const Value args[] = {current, std::string(names[k])};
            auto [found, err] = Query(sql, args);
            if (err) {
                out.rest = unresolved();
                out.err = err;
                return out;
            }
            const TxRows rows(*conn, std::move(found));
            bool hit = false;
            while (!hit && rows->Next()) {
                auto [id, idErr] = rows->Text(0);
                auto [dir, dirErr] = rows->Text(1);
                int64_t isDir = 0;
                if (idErr || dirErr || !id || !ColumnNumber(dir, isDir)) {
                    out.rest = unresolved();
                    out.err = idErr    ? idErr
                              : dirErr ? dirErr
                                       : errs::NewText("sql: Scan error on a file row");
                    return out;
                }
                if (waitingDeletion.count(*id) != 0) continue;
                out.id = *id;
                out.isDir = isDir != 0;
                hit = true;
            }
            if (!hit) {
                out.rest = unresolved();
                out.err = rows->Err() ? rows->Err() : ErrNoRows();
                return out;
            }
            current = out.id;
        }
        return out;
    }

    // Marks the subtree under a directory for deletion, depth first, one result set at a time.
    errs::Error AddAllChildren(const std::string& dirID) {
        const std::string sql = "SELECT fileid, isdirectory FROM " + table + " WHERE parentid = ?";
        struct Frame {
            std::vector<std::string> dirs;
            size_t next = 0;
        };
        std::vector<Frame> stack;
        auto visit = [&](const std::string& id) -> errs::Error {
            const Value args[] = {id};
            auto [found, err] = Query(sql, args);
            if (err) {
                if (failures.Allow())
                    kCreateLog.WithStatus(err).Errorf("%s",
                                                      "children with parentid " + id + "could not be found");
                return errs::New(errs::ErrDBAccessFailed,
                                 "children with parentid " + id + "could not be found", err);
            }
            const TxRows rows(*conn, std::move(found));
            Frame frame;
            while (rows->Next()) {
                auto [child, childErr] = rows->Text(0);
                auto [dir, dirErr] = rows->Text(1);
                int64_t isDir = 0;
                // A row that cannot be read counts as a file with an empty id.
                const bool readable = !childErr && !dirErr && child && ColumnNumber(dir, isDir);
                const std::string childID = readable ? *child : std::string();
                if (deleteSet.count(childID) != 0) continue;
                MarkDeleted(childID);
                if (readable && isDir != 0) frame.dirs.push_back(childID);
            }
            if (rows->Err()) {
                if (failures.Allow())
                    kCreateLog.WithStatus(rows->Err()).Errorf("error while scanning from row");
                return errs::New(errs::ErrDBAccessFailed, "error while scanning from row", rows->Err());
            }
            stack.push_back(std::move(frame));
            return {};
        };
        if (errs::Error err = visit(dirID)) return err;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.dirs.size()) {
                stack.pop_back();
                continue;
            }
            const std::string id = top.dirs[top.next++];
            if (errs::Error err = visit(id)) return err;
        }
        return {};
    }

    // Resolves the old name below OldParentID and marks the entry with all it contains. Nothing is
    // deleted here; the rows go when UpsertFileInfoInPlace runs the collected list.
    errs::Error DeleteFilesRecursive(const model::FileJSON& r) {
        Lookup found = GetFileID(r.OldParentID, r.OldName);
        // An entry that is not in the table counts as deleted already, so a repeated delete is no
        // error.
        if (found.err == ErrNoRows()) return {};
        if (found.err) {
            const std::string message =
                "Update to file info table failed as " + r.OldName + " could not be checked";
            if (failures.Allow()) kCreateLog.WithStatus(found.err).Errorf("%s", message);
            return errs::New(errs::ErrDBAccessFailed, message, found.err);
        }
        errs::Error err;
        if (found.isDir) err = AddAllChildren(found.id);
        // The entry is marked even if the walk below it failed. The error is returned afterwards
        // for the caller to log, and the children found so far are deleted along with it.
        MarkDeleted(found.id);
        return err;
    }

    void Rename(model::FileJSON& r) {
        Lookup found = GetFileID(r.OldParentID, r.OldName);
        if (found.err == ErrNoRows()) return;
        if (found.err) {
            if (Stops(found.err)) return;
            if (failures.Allow())
                kCreateLog.WithStatus(found.err).Errorf(
                    "%s", "Update to file info table failed as fileID for" + r.OldName + " with parentID " +
                              r.ParentID + " could not be checked");
            return;
        }
        r.FileID = found.id;
        r.IsDir = found.isDir;
        std::string newParent = r.ParentID;
        std::string newName = r.Name;
        const std::string base = PathBase(r.Name);
        if (r.Name != base) {
            Lookup dir = GetFileID(r.ParentID, PathDir(r.Name));
            const std::string& parent = dir.id;
            if (dir.err == ErrNoRows()) {
                // Moved into a directory we do not have: the entry leaves this volume's tree.
                if (r.IsDir) {
                    if (errs::Error err = AddAllChildren(r.FileID)) {
                        if (Stops(err)) return;
                        if (failures.Allow())
                            kCreateLog.WithStatus(err).Errorf("%s", "Recursive deletion of file with FileID" +
                                                                        r.FileID + " with parentID " +
                                                                        parent + " failed");
                        return;
                    }
                }
                MarkDeleted(r.FileID);
                return;
            }
            if (dir.err) {
                if (Stops(dir.err)) return;
                if (failures.Allow())
                    kCreateLog.WithStatus(dir.err).Errorf(
                        "%s", "Update to file info table failed as fileID for" + r.Name + " with parentID " +
                                  parent + " could not be checked");
                return;
            }
            newParent = dir.id;
            newName = base;
        }
        const Value args[] = {newParent, newName, r.Action, r.FileID};
        auto [res, err] = (*conn)->Exec(
            "UPDATE " + table + " SET parentid = ?, filename = ?, action = ? WHERE fileid = ?", args);
        if (err) {
            if (Stops(err)) return;
            if (failures.Allow())
                kCreateLog.WithStatus(err).Errorf("%s", "Update to file info table failed as " + r.OldName +
                                                            " could not be renamed to " + newName);
        }
    }

    void Write(const model::FileJSON& r, bool incremental) {
        if (r.FileID.empty()) {
            if (failures.Allow())
                kCreateLog.Errorf("%s", "Update of file " + (r.OldName.empty() ? r.Name : r.OldName) +
                                            " failed: FileID can't be empty");
            return;
        }
        const Blob blob{r.DeviceID,  r.Inode,     r.NumLink, r.Mode, r.UID,        r.UserName,     r.GID,
                        r.RDeviceID, r.BlockSize, r.Blocks,  r.Type, r.AccessTime, r.ModifiedTime, r.CTime};
        const size_t statAt = statTexts.size();
        json::MarshalTo(statTexts, blob);
        const std::pair<size_t, size_t> statPlace{statAt, statTexts.size() - statAt};
        // The record's own texts are bound where they lie: the chunk outlives its statements.
        Value row[kColumns] = {std::string_view(r.FileID),
                               std::string_view(r.ParentID),
                               std::string_view(r.Name),
                               int64_t{r.IsDir ? 1 : 0},
                               std::string_view(r.VolumeID),
                               int64_t{r.RunID},
                               int64_t{r.ScannerRunID},
                               std::string_view(r.Action),
                               r.Size,
                               nullptr};
        // Whatever the action, the row is there again once the chunk is applied: its deletion is not
        // reported. Its old row stays in the delete list, so it is removed before the new one lands.
        if (!deleteSet.empty() && deleteSet.count(r.FileID) != 0) {
            if (failures.Allow()) kCreateLog.Errorf("found fileID: %s, undoing delete...", r.FileID);
            deleteSet.erase(r.FileID);
        }
        const auto [it, added] = insertIndex.try_emplace(std::string_view(r.FileID), insertValues.size());
        if (!added) {
            kCreateLog.Debugf("found fileID: %s in index %d, replacing...", r.FileID, it->second);
            std::move(std::begin(row), std::end(row),
                      insertValues.begin() + static_cast<std::ptrdiff_t>(it->second));
            statPlaces[it->second / kColumns] = statPlace;
            return;
        }
        // The records' own lines name their files, unless the store is told to log no file names.
        const bool logRecord = store.LogsChunkFiles();
        if (incremental) {
            if (logRecord) recordLines.Add({"Will delete File Info with records ", r.Name});
            deleteList.push_back(r.FileID);
        }
        std::move(std::begin(row), std::end(row), std::back_inserter(insertValues));
        statPlaces.push_back(statPlace);
        if (logRecord) recordLines.Add({"Added File Info with records ", r.Name});
    }
};

}  // namespace

std::vector<Batch> FileStore::BulkInsertBatches(std::string_view table, std::vector<Value> values) const {
    return b_.dialect.RowBatches("INSERT INTO " + b_.dialect.Quote(table) + kInsertColumns, kGroup, kColumns,
                                 std::move(values));
}

std::vector<Batch> FileStore::BulkDeleteBatches(std::string_view table,
                                                const std::vector<std::string>& ids) const {
    // An IN list: array-bound deletes run one row at a time in MariaDB's driver, many times slower.
    return b_.dialect.InListBatches("DELETE FROM " + b_.dialect.Quote(table) + " WHERE fileid IN (", ids);
}

errs::Error FileStore::RunBatches(const std::vector<Batch>& batches, std::span<const ArrayRows> laidOut) {
    for (size_t i = 0; i < batches.size(); ++i) {
        const Batch& b = batches[i];
        auto [r, err] = b.arrayColumns == 0  ? b_.pool->Exec(b.sql, b.args)
                        : i < laidOut.size() ? b_.pool->ExecArray(b.sql, laidOut[i])
                                             : b_.pool->ExecArray(b.sql, b.arrayColumns, b.args);
        if (err) return err;
    }
    return {};
}

std::vector<ArrayRows> FileStore::TakeSpareRows() {
    std::lock_guard lock(spareRowsMu_);
    if (spareRows_.empty()) return {};
    std::vector<ArrayRows> rows = std::move(spareRows_.back());
    spareRows_.pop_back();
    return rows;
}

void FileStore::KeepSpareRows(std::vector<ArrayRows> rows) {
    for (auto& r : rows) r.TrimIfLarge();
    std::lock_guard lock(spareRowsMu_);
    spareRows_.push_back(std::move(rows));
}

namespace {

void AppendDeleteRecords(model::FilesBulkDataJSON& chunk, const std::vector<std::string>& removed) {
    chunk.Files.reserve(chunk.Files.size() + removed.size());
    for (const auto& id : removed) {
        model::FileJSON deleted;
        deleted.FileID = id;
        deleted.Action = "Delete";
        chunk.Files.push_back(std::move(deleted));
    }
}

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::vector<Statement> FileStore::AppliedChunkRecord(const ChunkOrigin& origin,
                                                     const model::FilesBulkDataJSON& chunk,
                                                     const std::vector<std::string>& removed) const {
    std::vector<Value> args = {static_cast<int64_t>(origin.journalID),
                               chunk.VolID,
                               int64_t{chunk.RunID},
                               chunk.ChunkNo,
                               origin.digest,
                               json::Marshal(removed),
                               UnixNow()};
    const std::string insert =
        "INSERT INTO appliedchunks (journalid, volumeid, runid, chunkno, digest, deleted, appliedat) VALUES "
        "(?, ?, ?, ?, ?, ?, ?)";
    // A journal directory emptied by hand gives its ids again: the newer chunk's record wins.
    if (b_.dialect.UpsertsByKey()) {
        return {{insert +
                     " ON DUPLICATE KEY UPDATE volumeid = VALUES(volumeid), runid = VALUES(runid), chunkno = "
                     "VALUES(chunkno), digest = VALUES(digest), deleted = VALUES(deleted), appliedat = "
                     "VALUES(appliedat)",
                 std::move(args)}};
    }
    return {{"DELETE FROM appliedchunks WHERE journalid = ?", {args.front()}}, {insert, std::move(args)}};
}

errs::Result<std::optional<std::vector<std::string>>> FileStore::AppliedBefore(PooledConnection& conn,
                                                                               const ChunkOrigin& origin) {
    const Value args[] = {static_cast<int64_t>(origin.journalID), origin.digest};
    auto [found, err] =
        Pool::QueryOn(conn, "SELECT deleted FROM appliedchunks WHERE journalid = ? AND digest = ?", args);
    if (err) return {std::nullopt, err};
    const TxRows rows(conn, std::move(found));
    if (!rows->Next()) return {std::nullopt, rows->Err()};
    auto [text, textErr] = rows->Text(0);
    if (textErr) return {std::nullopt, textErr};
    std::vector<std::string> removed;
    if (text && !text->empty()) {
        if (errs::Error decodeErr = json::Unmarshal(*text, removed)) return {std::nullopt, decodeErr};
    }
    return {std::move(removed), {}};
}

errs::Error FileStore::ForgetAppliedChunks(uint64_t belowJournalID, int64_t appliedBefore) {
    const Value args[] = {static_cast<int64_t>(belowJournalID), appliedBefore};
    if (auto [r, err] =
            b_.pool->Exec("DELETE FROM appliedchunks WHERE journalid < ? AND appliedat < ?", args);
        err) {
        return errs::New(errs::ErrDBAccessFailed, "Forgetting applied chunks failed", err);
    }
    return {};
}

errs::Result<std::vector<FileStore::AppliedChunkKey>> FileStore::AppliedChunkKeys(int64_t since) {
    std::vector<AppliedChunkKey> out;
    const Value args[] = {since};
    auto [rows, err] = b_.pool->Query(
        "SELECT volumeid, runid, chunkno, digest, appliedat, journalid FROM appliedchunks WHERE appliedat >= "
        "? ORDER BY journalid",
        args);
    if (err) return {{}, errs::New(errs::ErrDBAccessFailed, "Reading applied chunks failed", err)};
    while (rows->Next()) {
        std::optional<std::string> v[6];
        if (errs::Error readErr = RowTexts(*rows, v)) {
            return {{}, errs::New(errs::ErrDBAccessFailed, "Reading applied chunks failed", readErr)};
        }
        AppliedChunkKey k;
        if (!v[0] || !v[3] || !UintText(v[1], k.runID) || !ColumnNumber(v[2], k.chunkNo) ||
            !ColumnNumber(v[4], k.appliedAt) || !UintText(v[5], k.journalID)) {
            continue;
        }
        k.volumeID = std::move(*v[0]);
        k.digest = std::move(*v[3]);
        out.push_back(std::move(k));
    }
    if (rows->Err())
        return {{}, errs::New(errs::ErrDBAccessFailed, "Reading applied chunks failed", rows->Err())};
    return {std::move(out), {}};
}

errs::Result<std::vector<model::FileJSON>> FileStore::UpsertFileInfo(const model::FilesBulkDataJSON& chunk,
                                                                     bool again) {
    model::FilesBulkDataJSON applied = chunk;
    errs::Error err = UpsertFileInfoInPlace(applied, again);
    return {std::move(applied.Files), err};
}

namespace {

// Deletes and renames by name look the entry up by its old name, which defaults to the name.
bool LooksUp(const model::FileJSON& r) {
    const std::string_view action = r.Action;
    return action == "Delete" || (action == "Rename" && r.FileID.empty());
}

}  // namespace

struct PreparedUpsert::State {
    State(FileStore& store, model::FilesBulkDataJSON& chunk, bool again, std::string name, std::string quoted)
        : store(store), chunk(chunk), again(again), u{store, std::move(name), std::move(quoted)} {}
    // The bind buffers go back to the store for later chunks.
    ~State() {
        if (!laidOut.empty()) store.KeepSpareRows(std::move(laidOut));
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The chunk's records in order, into the waiting rows and the statements of its lookups.
    errs::Error Build();

    FileStore& store;
    model::FilesBulkDataJSON& chunk;
    const bool again;
    Upsert u;
    // A chunk that reads the table must see the rows of the chunks before it, so it is built in its
    // turn; any other is built before.
    bool reads = false;
    std::vector<Batch> inserts;
    // The inserts laid out for the driver (MySQL).
    std::vector<ArrayRows> laidOut;
};

errs::Error PreparedUpsert::State::Build() {
    for (const auto& received : chunk.Files) {
        if (LooksUp(received)) {
            // What it looks up must include the rows of the records before it. Written ahead of
            // their turn, they replace stored rows of their ids as they would in chunk order, where
            // the lookup could then remove them again.
            if (!u.insertValues.empty()) {
                if (!chunk.IsInc && !again) {
                    for (const auto& [id, at] : u.insertIndex) u.deleteList.emplace_back(id);
                }
                if (errs::Error err = u.WriteWaiting()) return err;
            }
            model::FileJSON r = received;
            if (r.OldName.empty()) r.OldName = r.Name;
            if (r.Action != "Delete") {
                u.Rename(r);
            } else if (errs::Error err = u.DeleteFilesRecursive(r);
                       err && !u.Stops(err) && u.failures.Allow()) {
                kCreateLog.WithStatus(err).Errorf("%s", "Deletion of file " + r.OldName + " failed");
            }
            if (u.fatal) return u.fatal;
        } else {
            u.Write(received, chunk.IsInc || again);
        }
    }
    u.recordLines.Flush();
    return {};
}

PreparedUpsert::PreparedUpsert() = default;
PreparedUpsert::PreparedUpsert(std::unique_ptr<State> s) : s_(std::move(s)) {}
PreparedUpsert::PreparedUpsert(PreparedUpsert&&) noexcept = default;
PreparedUpsert& PreparedUpsert::operator=(PreparedUpsert&&) noexcept = default;
PreparedUpsert::~PreparedUpsert() = default;

errs::Result<PreparedUpsert> FileStore::PrepareUpsert(model::FilesBulkDataJSON& chunk, bool again) {
    const std::vector<model::FileJSON>& files = chunk.Files;
    std::string name = FileTableName(chunk.VolID);
    if (!ValidTableName(name)) return {{}, BadTableNameError(name)};
    std::string quoted = b_.dialect.Quote(name);
    auto s = std::make_unique<PreparedUpsert::State>(*this, chunk, again, std::move(name), std::move(quoted));
    Upsert& u = s->u;
    u.insertValues.reserve(files.size() * kColumns);
    u.insertIndex.reserve(files.size());
    u.statPlaces.reserve(files.size());
    u.statTexts.reserve(files.size() * kStatTextGuess);
    s->reads = std::any_of(files.begin(), files.end(), LooksUp);
    if (s->reads) return {PreparedUpsert(std::move(s)), {}};
    // Nothing looked up: the build writes no statement.
    s->Build();
    if (u.insertValues.empty()) return {PreparedUpsert(std::move(s)), {}};
    u.PlaceStatTexts();
    s->inserts = BulkInsertBatches(u.name, std::move(u.insertValues));
    u.insertValues.clear();
    if (!b_.dialect.ArrayBatches()) return {PreparedUpsert(std::move(s)), {}};
    // On MySQL the inserts are laid out for the driver here. The laid-out rows keep nothing of the
    // values, which are freed at once: a turn then holds little but the database's own time.
    s->laidOut = TakeSpareRows();
    s->laidOut.resize(s->inserts.size());
    for (size_t i = 0; i < s->inserts.size(); ++i) {
        s->laidOut[i].LayOut(s->inserts[i].args, s->inserts[i].arrayColumns);
        s->inserts[i].args = {};
    }
    u.insertIndex = {};
    u.statTexts = {};
    u.statPlaces = {};
    return {PreparedUpsert(std::move(s)), {}};
}

errs::Error FileStore::ApplyUpsert(PreparedUpsert& prepared, ChunkOrigin* origin) {
    if (!prepared.s_) return errs::NewText("no chunk was prepared");
    PreparedUpsert::State& s = *prepared.s_;
    Upsert& u = s.u;
    model::FilesBulkDataJSON& chunk = s.chunk;
    std::shared_lock applying(VolumeLock(u.name));

    // The chunk's renames, deletes and inserts, and the record that it was applied, commit together:
    // a crash or a lost connection leaves it applied whole or not at all.
    auto [tx, txErr] = Transaction::Begin(*b_.pool);
    if (txErr) return errs::New(errs::ErrDBAccessFailed, "Beginning the chunk's transaction failed", txErr);
    u.conn = &tx->Conn();
    if (origin != nullptr && s.again) {
        auto [before, beforeErr] = AppliedBefore(*u.conn, *origin);
        if (beforeErr) {
            return errs::New(errs::ErrDBAccessFailed, "Checking whether the chunk was applied failed",
                             beforeErr);
        }
        if (before) {
            origin->appliedBefore = true;
            AppendDeleteRecords(chunk, *before);
            return {};
        }
    }
    if (s.reads) {
        if (errs::Error err = s.Build()) return err;
    }
    if (errs::Error err = u.WriteWaiting()) return err;
    if (!s.inserts.empty()) {
        if (errs::Error err = RunBatchesOn(*u.conn, s.inserts, s.laidOut)) {
            kCreateLog.WithStatus(err).Errorf("Bulk Insert into file info table failed");
            return errs::New(errs::ErrDBAccessFailed, "Bulk Insert into file info table failed", err);
        }
    }
    const std::vector<std::string> removed = u.Removed();
    if (origin != nullptr) {
        for (const auto& st : AppliedChunkRecord(*origin, chunk, removed)) {
            // On MySQL as a one-row array execution: its statement stays prepared on the
            // connection, where a plain one is prepared again for every chunk.
            std::vector<Batch> record(1);
            record[0].sql = st.sql;
            record[0].args = st.args;
            if (b_.dialect.ArrayBatches()) record[0].arrayColumns = st.args.size();
            if (errs::Error err = RunBatchesOn(*u.conn, record)) {
                return errs::New(errs::ErrDBAccessFailed, "Recording the applied chunk failed", err);
            }
        }
    }
    if (errs::Error err = tx->Commit()) {
        return errs::New(errs::ErrDBAccessFailed, "Committing the chunk failed", err);
    }
    AppendDeleteRecords(chunk, removed);
    return {};
}

errs::Error FileStore::UpsertFileInfoInPlace(model::FilesBulkDataJSON& chunk, bool again,
                                             ChunkOrigin* origin) {
    auto [prepared, err] = PrepareUpsert(chunk, again);
    if (err) return err;
    return ApplyUpsert(prepared, origin);
}

errs::Error FileStore::InsertFileInfoByVolume(const std::vector<model::FileInfoJSON>& rows) {
    if (rows.empty()) return {};
    const std::string name = FileTableName(rows.front().VolumeID);
    if (!ValidTableName(name)) return BadTableNameError(name);
    std::shared_lock applying(VolumeLock(name));
    std::vector<Value> values;
    values.reserve(rows.size() * kColumns);
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (const auto& r : rows) {
        values.emplace_back(r.FileID);
        values.emplace_back(r.ParentID);
        values.emplace_back(r.Filename);
        values.emplace_back(int64_t{r.IsDir ? 1 : 0});
        values.emplace_back(r.VolumeID);
        values.emplace_back(int64_t{r.RunID});
        values.emplace_back(int64_t{r.ScannerRunId});
        values.emplace_back(r.NullAction ? Value(nullptr) : Value(r.Action));
        values.emplace_back(r.Size);
        values.emplace_back(r.NullStatInfo ? Value(nullptr) : Value(r.StatInfo));
        names.push_back(r.Filename);
    }
    logging::LogFields{"COLLECTOR", "INIT", {}}.Debugf(
        "Query for insert is %s", "INSERT INTO " + b_.dialect.Quote(name) + kInsertColumns + kGroup);
    const errs::Error err = RunBatches(BulkInsertBatches(name, std::move(values)));
    kCreateLog.Debugf("Added File Info with records %v", names);
    return err;
}

std::shared_mutex& FileStore::VolumeLock(std::string_view table) const {
    return volumeLocks_[std::hash<std::string_view>{}(table) % volumeLocks_.size()];
}

errs::Error FileStore::CheckFileTableName(std::string_view volumeID) const {
    // An empty id would give every such volume the one table "v2_vol_".
    if (volumeID.empty()) return errs::New(errs::ErrDBAccessFailed, "Invalid table name: empty volume id");
    const std::string name = FileTableName(volumeID);
    if (!ValidTableName(name)) return BadTableNameError(name);
    const size_t limit = b_.dialect.MaxTableNameLength();
    if (name.size() > limit) {
        return errs::New(errs::ErrDBAccessFailed,
                         gofmt::Sprintf("Invalid table name %q: longer than %d characters", name, limit));
    }
    return {};
}

errs::Error FileStore::DropAndCreateFileInfoV2ByVolumeId(std::string_view volumeID) {
    if (errs::Error err = CheckFileTableName(volumeID)) return err;
    const std::string name = FileTableName(volumeID);
    std::unique_lock resetting(VolumeLock(name));
    if (errs::Error err = DropFileInfoByVolumeId(name)) {
        const std::string message =
            gofmt::Sprintf("Error while trying to delete old data from file info Table %v\n", err);
        logging::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf("%s", message);
        return errs::New(errs::ErrDBAccessFailed, message, err);
    }
    if (errs::Error err = CreateFileInfoTableByVolumeId(name)) {
        kCreateLog.WithStatus(err).Errorf("%s", "Error while creating table for Individual volume " + name);
        return err;
    }
    return {};
}

errs::Error FileStore::ResetFileTable(std::string_view volumeID, ChunkOrigin* origin, bool again) {
    if (origin != nullptr && again) {
        auto [conn, connErr] = b_.pool->Get();
        if (connErr) return connErr;
        auto [before, beforeErr] = AppliedBefore(conn, *origin);
        if (beforeErr) return beforeErr;
        if (before) {
            origin->appliedBefore = true;
            return {};
        }
    }
    // The drop and the create commit by themselves; the record comes after them, so a crash in
    // between runs the reset again, before any chunk after it has been applied.
    if (errs::Error err = DropAndCreateFileInfoV2ByVolumeId(volumeID)) return err;
    if (origin == nullptr) return {};
    model::FilesBulkDataJSON reset;
    reset.VolID = std::string(volumeID);
    reset.ChunkNo = -1;
    for (const auto& st : AppliedChunkRecord(*origin, reset, {})) {
        if (auto [r, err] = b_.pool->Exec(st.sql, st.args); err) {
            return errs::New(errs::ErrDBAccessFailed, "Recording the table's reset failed", err);
        }
    }
    return {};
}

errs::Error FileStore::DropFileInfoByVolumeId(std::string_view table) {
    if (table.empty()) {
        return errs::New(errs::ErrDBAccessFailed, "Insufficient information provided. Table Name empty.");
    }
    if (!ValidTableName(table)) return BadTableNameError(table);
    const Statement drop = b_.dialect.DropTableIfExists(table);
    logging::Debugf("Query to delete table is %s", drop.sql);
    if (auto [r, err] = b_.pool->Exec(drop.sql, drop.args); err) {
        return errs::New(errs::ErrDBAccessFailed,
                         "DB Table deletion failed . Unable to delete table " + std::string(table), err);
    }
    logging::Infof("Table %v deleted successfully.", table);
    return {};
}

errs::Error FileStore::CreateFileInfoTableByVolumeId(std::string_view table) {
    if (table.empty()) {
        return errs::New(errs::ErrDBAccessFailed, "Insufficient information provided. Table Name empty.");
    }
    if (!ValidTableName(table)) return BadTableNameError(table);
    const std::string q = b_.dialect.Quote(table);
    Statement create = b_.dialect.CreateTableIfMissing(table);
    create.sql += b_.dialect.Text(kFileTableColumns);
    if (auto [r, err] = b_.pool->Exec(create.sql, create.args); err) {
        return errs::New(errs::ErrDBAccessFailed,
                         "DB Table Creation failed . Unable to create table " + std::string(table), err);
    }
    logging::Infof("Table %v created successfully.", table);
    if (!b_.dialect.Text(kIndexHead).empty()) {
        // Index names are per table, so every volume's table gets both.
        const struct {
            const char* index;
            const char* column;
            const char* failure;
        } indexes[] = {{"name_index", "filename", "Error while indexing file info table. %v\n"},
                       {"parent_index", "parentid", "Error while creating file info table. %v\n"}};
        for (const auto& ix : indexes) {
            const std::string index = std::string(b_.dialect.Text(kIndexHead)) + ix.index +
                                      "' AND object_id = OBJECT_ID(?)) CREATE INDEX " + ix.index + " ON " +
                                      q + " (" + ix.column + ")";
            const Value indexArgs[] = {std::string(table)};
            if (auto [r, err] = b_.pool->Exec(index, indexArgs); err) {
                return errs::New(errs::ErrDBAccessFailed, gofmt::Sprintf(ix.failure, err), err);
            }
        }
    }
    logging::Infof("Created/Updated File info DB tables.");
    return {};
}

namespace {

// The page size of all the readers below. GetFileInfoV1 also compares with it to see whether a
// page was full.
constexpr int64_t kReadPage = 1000;

// A row of the oldest layout. The inode is taken apart from the rest, so that a row whose other
// columns do not convert still moves the page on.
bool DecodeV1(std::optional<std::string> (&v)[7], model::FileJSON& f) {
    // The texts follow the SELECT list of GetFileInfoV1, and v[6], the inode, has been read by the
    // caller. On failure `f` may be partly filled, so the caller must not use more than its inode.
    int64_t isDir = 0;
    if (!v[0] || !ColumnNumber(v[1], f.AccessTime) || !ColumnNumber(v[2], f.ModifiedTime) ||
        !ColumnNumber(v[3], f.Size) || !v[4] || !ColumnNumber(v[5], isDir)) {
        return false;
    }
    f.Name = *v[0];
    f.Type = *v[4];
    f.IsDir = isDir != 0;
    return true;
}

// A row of the previous shared layout, all ten columns in declaration order.
bool DecodeV2(std::optional<std::string> (&v)[kColumns], model::FileInfoJSON& r) {
    // A NULL is accepted for action and statinfo alone, the two columns that may hold one in the
    // new tables as well; elsewhere it makes the row unreadable. On failure `r` may be partly
    // filled and is to be dropped.
    int64_t isDir = 0;
    if (!v[0] || !v[1] || !v[2] || !ColumnNumber(v[3], isDir) || !v[4] || !UintText(v[5], r.RunID) ||
        !UintText(v[6], r.ScannerRunId) || !ColumnNumber(v[8], r.Size)) {
        return false;
    }
    r.FileID = *v[0];
    r.ParentID = *v[1];
    r.Filename = *v[2];
    r.IsDir = isDir != 0;
    r.VolumeID = *v[4];
    // Noted separately, because the text below is empty both for NULL and for an empty value.
    // InsertFileInfoByVolume writes the NULL back.
    r.NullAction = !v[7];
    r.Action = v[7].value_or("");
    r.NullStatInfo = !v[9];
    r.StatInfo = v[9].value_or("");
    return true;
}

}  // namespace

errs::Result<FileStore::FileInfoV1Page> FileStore::GetFileInfoV1(std::string_view table,
                                                                 std::optional<uint64_t> afterInode) {
    FileInfoV1Page page;
    auto fail = [&](const char* message, const errs::Error& cause) {
        kCreateLog.WithStatus(cause).Errorf("%s", message);
        return errs::New(errs::ErrDBAccessFailed, message, cause);
    };
    if (!ValidTableName(table)) return {page, BadTableNameError(table)};
    const std::string cols = "filename, accesstime, modifiedtime, size, filetype, isdirectory, inode";
    const std::string from = " FROM " + b_.dialect.Quote(table);
    const std::string after = afterInode ? " WHERE inode > ?" : " WHERE inode IS NOT NULL";
    std::vector<Value> afterArgs;
    if (afterInode) afterArgs.emplace_back(*afterInode);
    const Statement first =
        b_.dialect.Page(cols, from + after + " ORDER BY inode", std::move(afterArgs), kReadPage);
    struct Read {
        model::FileJSON file;
        bool ok = false;
    };
    std::vector<Read> read;
    auto readAll = [&](const std::string& query, std::span<const Value> queryArgs) -> errs::Error {
        auto [rows, err] = b_.pool->Query(query, queryArgs);
        if (err) return fail("Getting existing file info from sp1 DB failed", err);
        while (rows->Next()) {
            std::optional<std::string> v[7];
            Read r;
            errs::Error readErr = RowTexts(*rows, v);
            if (readErr || !UintText(v[6], r.file.Inode)) {
                // Without its inode the row cannot even be placed; the server's order still holds.
                kCreateLog.WithStatus(readErr ? readErr : errs::NewText("sql: Scan error on a file row"))
                    .Errorf("Error scanning fileinfo rows in sp1 DB");
                ++page.unreadable;
                ++page.rowsRead;
                continue;
            }
            r.ok = DecodeV1(v, r.file);
            if (!r.ok) {
                kCreateLog.WithStatus(errs::NewText("sql: Scan error on a file row"))
                    .Errorf("Error scanning fileinfo rows in sp1 DB");
            }
            read.push_back(std::move(r));
        }
        if (rows->Err()) return fail("Error consuming fileinfo from sp1 DB", rows->Err());
        return {};
    };
    if (errs::Error err = readAll(first.sql, first.args)) return {std::move(page), err};
    if (read.size() + page.unreadable == static_cast<size_t>(kReadPage) && !read.empty()) {
        // A full page may have cut the rows of its last inode: they are read again, all of them.
        const uint64_t last = read.back().file.Inode;
        while (!read.empty() && read.back().file.Inode == last) read.pop_back();
        const Value lastArgs[] = {last};
        if (errs::Error err = readAll("SELECT " + cols + from + " WHERE inode = ?", lastArgs)) {
            return {std::move(page), err};
        }
    }
    for (auto& r : read) {
        ++page.rowsRead;
        page.lastInode = std::max(page.lastInode, r.file.Inode);
        if (!r.ok) {
            ++page.unreadable;
            continue;
        }
        page.data.Files.push_back(std::move(r.file));
    }
    return {std::move(page), {}};
}

errs::Result<std::vector<model::FileInfoJSON>> FileStore::GetFileInfoV2(std::string_view volumeID,
                                                                        int64_t page) {
    std::vector<model::FileInfoJSON> out;
    auto fail = [&](const char* message, const errs::Error& cause) {
        kCreateLog.WithStatus(cause).Errorf("%s", message);
        return errs::New(errs::ErrDBAccessFailed, message, cause);
    };
    const std::string sql(b_.dialect.Text(kFileInfoV2Page));
    const Value args[] = {std::string(volumeID), page * kReadPage, kReadPage};
    auto [rows, err] = b_.pool->Query(sql, args);
    if (err) return {{}, fail("Getting existing file info from sp2 db failed", err)};
    while (rows->Next()) {
        std::optional<std::string> v[kColumns];
        model::FileInfoJSON r;
        errs::Error readErr = RowTexts(*rows, v);
        if (readErr || !DecodeV2(v, r)) {
            if (!readErr) readErr = errs::NewText("sql: Scan error on a file row");
            kCreateLog.WithStatus(readErr).Errorf("Error scanning fileinfo rows in sp2 DB");
            continue;
        }
        logging::LogFields{"COLLECTOR", "INIT", {}}.Debugf("Getting file inf %v", r);
        out.push_back(std::move(r));
    }
    if (rows->Err()) return {std::move(out), fail("Error consuming fileinfo from sp2 DB", rows->Err())};
    return {std::move(out), {}};
}

errs::Result<FileStore::FileInfoV2Page> FileStore::GetFileInfoV2After(
    std::string_view volumeID, const std::optional<std::string>& afterFileID) {
    FileInfoV2Page page;
    auto fail = [&](const char* message, const errs::Error& cause) {
        kCreateLog.WithStatus(cause).Errorf("%s", message);
        return errs::New(errs::ErrDBAccessFailed, message, cause);
    };
    const std::string cols =
        "fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, action, size, statinfo";
    const std::string where = std::string(" FROM fileinfo WHERE volumeid = ?") +
                              (afterFileID ? " AND fileid > ?" : "") + " ORDER BY fileid";
    std::vector<Value> args;
    args.emplace_back(std::string(volumeID));
    if (afterFileID) args.emplace_back(*afterFileID);
    const Statement st = b_.dialect.Page(cols, where, std::move(args), kReadPage);
    auto [rows, err] = b_.pool->Query(st.sql, st.args);
    if (err) return {{}, fail("Getting existing file info from sp2 db failed", err)};
    while (rows->Next()) {
        std::optional<std::string> v[kColumns];
        model::FileInfoJSON r;
        errs::Error readErr = RowTexts(*rows, v);
        ++page.rowsRead;
        // The key moves on over a row that does not read, or the next page would start with it.
        if (!readErr && v[0]) page.lastFileID = *v[0];
        if (readErr || !DecodeV2(v, r)) {
            if (!readErr) readErr = errs::NewText("sql: Scan error on a file row");
            kCreateLog.WithStatus(readErr).Errorf("Error scanning fileinfo rows in sp2 DB");
            ++page.unreadable;
            continue;
        }
        page.rows.push_back(std::move(r));
    }
    if (rows->Err()) return {std::move(page), fail("Error consuming fileinfo from sp2 DB", rows->Err())};
    return {std::move(page), {}};
}

errs::Result<std::vector<std::string>> FileStore::GetFileInfoV2Volumes() {
    std::vector<std::string> out;
    auto [rows, err] = b_.pool->Query("SELECT DISTINCT volumeid FROM fileinfo ORDER BY volumeid");
    if (err) {
        kCreateLog.WithStatus(err).Errorf("Getting distinct volumes from fileinfo failed");
        return {{}, errs::New(errs::ErrDBAccessFailed, "Getting distinct volumes from fileinfo failed", err)};
    }
    while (rows->Next()) {
        auto [text, readErr] = rows->Text(0);
        if (readErr)
            return {{}, errs::New(errs::ErrDBAccessFailed, "Error getting volumes from fileinfo", readErr)};
        // A row without a volume belongs to no table; it keeps "fileinfo" through the count check.
        if (text) out.push_back(std::move(*text));
    }
    if (rows->Err()) {
        return {{}, errs::New(errs::ErrDBAccessFailed, "Error fetching volumes from fileinfo", rows->Err())};
    }
    return {std::move(out), {}};
}

}  // namespace db
