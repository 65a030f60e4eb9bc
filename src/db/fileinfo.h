#pragma once
// The per-volume file tables: the chunk upsert, the record of applied chunks, the resets, the
// reads of the older layouts for the upgrade, and the bulk statements.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/common.h"
#include "errs/errs.h"
#include "model/records.h"

namespace db {

class FileStore;

// A chunk made ready to be applied to its volume's table: a chunk that looks nothing up by name has
// its rows built and laid out for the driver. It refers to the chunk, which must stay as it is
// until the upsert is applied, once; one that is never applied writes nothing.
class PreparedUpsert {
  public:
    PreparedUpsert();
    PreparedUpsert(PreparedUpsert&&) noexcept;
    PreparedUpsert& operator=(PreparedUpsert&&) noexcept;
    ~PreparedUpsert();

  private:
    friend class FileStore;
    struct State;
    explicit PreparedUpsert(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Where a chunk the pipeline applies comes from.
struct ChunkOrigin {
    uint64_t journalID = 0;
    std::string digest;  // hex SHA-256 of the journaled bytes, which tells a reused journal id
    // Set by the upsert: the chunk had been applied before and was not applied again.
    bool appliedBefore = false;
};

class FileStore {
  public:
    explicit FileStore(Backend& backend) : b_(backend) {}
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    // Whether a chunk's upsert logs an info line for each record it writes, naming its file
    // (config::DbSettings' logChunkFiles); set when the store is set up, before any chunk.
    void LogChunkFiles(bool perRecord) { logChunkFiles_ = perRecord; }
    bool LogsChunkFiles() const { return logChunkFiles_; }

    // `again`: an earlier attempt at the same chunk may have reached the table (a chunk run again
    // after a crash or a failure), so its rows replace any already there, as an incremental chunk's
    // always do; a full scan's rows are otherwise plain inserts, and a second one would be refused.
    // Gives the records received followed by one "Delete" record per row removed, or, on failure,
    // the records received.
    errs::Result<std::vector<model::FileJSON>> UpsertFileInfo(const model::FilesBulkDataJSON& chunk,
                                                              bool again = false);
    // The same without copying the chunk: the "Delete" records are added to its own.
    //
    // With `origin`, the transaction that applies the chunk also records it in "appliedchunks"
    // with the ids it removed; a chunk met `again` that is found there is not applied a second
    // time, and the "Delete" records of its first application are added instead.
    errs::Error UpsertFileInfoInPlace(model::FilesBulkDataJSON& chunk, bool again = false,
                                      ChunkOrigin* origin = nullptr);
    // The two halves of that, for a caller that applies a volume's chunks in turn: the first
    // touches no table, so it may overlap the chunk ahead; the second is the chunk's transaction.
    // A table name the rule refuses fails the first.
    errs::Result<PreparedUpsert> PrepareUpsert(model::FilesBulkDataJSON& chunk, bool again = false);
    errs::Error ApplyUpsert(PreparedUpsert& prepared, ChunkOrigin* origin = nullptr);
    // The statements that record an applied chunk (for tests of the SQL Server texts).
    std::vector<Statement> AppliedChunkRecord(const ChunkOrigin& origin,
                                              const model::FilesBulkDataJSON& chunk,
                                              const std::vector<std::string>& removed) const;
    // Drops the records of chunks below a journal id that were applied before a time (Unix
    // seconds): chunks that can no longer be met again.
    errs::Error ForgetAppliedChunks(uint64_t belowJournalID, int64_t appliedBefore);
    // What identifies the chunks applied since a time, to know them when an agent sends one again.
    struct AppliedChunkKey {
        uint64_t journalID = 0;
        std::string volumeID;
        uint32_t runID = 0;
        int64_t chunkNo = 0;
        std::string digest;
        int64_t appliedAt = 0;
    };
    // Oldest first; a reset of a volume's table has chunk number -1.
    errs::Result<std::vector<AppliedChunkKey>> AppliedChunkKeys(int64_t since);
    errs::Error InsertFileInfoByVolume(const std::vector<model::FileInfoJSON>& rows);
    errs::Error DropAndCreateFileInfoV2ByVolumeId(std::string_view volumeID);
    // A full scan's reset of the volume's table as the pipeline runs it: with `origin` it is
    // recorded once done, and one met `again` that is recorded is not run a second time (the
    // chunks after it may have been applied already).
    errs::Error ResetFileTable(std::string_view volumeID, ChunkOrigin* origin = nullptr, bool again = false);
    errs::Error DropFileInfoByVolumeId(std::string_view table);
    errs::Error CreateFileInfoTableByVolumeId(std::string_view table);
    // Whether the volume's file table can exist: a non-empty id whose table name passes the name
    // rule and fits the dialect's identifiers.
    errs::Error CheckFileTableName(std::string_view volumeID) const;

    // Reads for the upgrade migrations.
    struct FileInfoV1Page {
        model::FilesBulkDataJSON data;
        uint64_t lastInode = 0;
        // Rows the server returned, decoded or not: the page is empty only when this is 0.
        size_t rowsRead = 0;
        size_t unreadable = 0;
    };
    // Up to about 1000 rows after `afterInode` (none: from the first row, inode 0 included). A
    // page never ends inside a group of rows sharing an inode (hard links), so continuing after
    // its last inode loses none; a group larger than a page comes whole.
    errs::Result<FileInfoV1Page> GetFileInfoV1(std::string_view table, std::optional<uint64_t> afterInode);
    errs::Result<std::vector<model::FileInfoJSON>> GetFileInfoV2(std::string_view volumeID, int64_t page);
    struct FileInfoV2Page {
        std::vector<model::FileInfoJSON> rows;
        std::string lastFileID;
        size_t rowsRead = 0;
        size_t unreadable = 0;
    };
    // Up to 1000 rows of the volume in "fileinfo" with a file id after `afterFileID` (none: from
    // the first), by key: the cost of a page does not grow with the pages before it.
    errs::Result<FileInfoV2Page> GetFileInfoV2After(std::string_view volumeID,
                                                    const std::optional<std::string>& afterFileID);
    // The volumes of "fileinfo" itself, by id.
    errs::Result<std::vector<std::string>> GetFileInfoV2Volumes();

    std::vector<Batch> BulkInsertBatches(std::string_view table, std::vector<Value> values) const;
    std::vector<Batch> BulkDeleteBatches(std::string_view table, const std::vector<std::string>& ids) const;

  private:
    // A prepared chunk gives its bind buffers back.
    friend struct PreparedUpsert::State;
    // The ids a chunk removed when it was applied, if the record of `origin` says it was.
    errs::Result<std::optional<std::vector<std::string>>> AppliedBefore(PooledConnection& conn,
                                                                        const ChunkOrigin& origin);
    // Resetting a volume's file table and applying a chunk to it exclude each other, so that a
    // full scan's reset never lands in the middle of a chunk. Striped by table name: a collision
    // only makes a reset wait for another volume's chunk.
    std::shared_mutex& VolumeLock(std::string_view table) const;
    mutable std::array<std::shared_mutex, 64> volumeLocks_;
    bool logChunkFiles_ = true;

    // Runs the batches in order; an array batch whose rows are in `laidOut` (by its place) runs
    // those instead of its values.
    errs::Error RunBatches(const std::vector<Batch>& batches, std::span<const ArrayRows> laidOut = {});

    // The bind buffers of chunks laid out before their turn, kept for later chunks: one set for
    // each chunk that is being applied. A chunk laid out in fresh memory costs more than the
    // layout itself.
    std::vector<ArrayRows> TakeSpareRows();
    void KeepSpareRows(std::vector<ArrayRows> rows);
    std::mutex spareRowsMu_;
    std::vector<std::vector<ArrayRows>> spareRows_;

    Backend& b_;
};

}  // namespace db
