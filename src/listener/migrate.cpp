/*
 * Moves rows from old tables into the current ones through two independent entry points. The first
 * migrates volume summaries, then files volume by volume, then statuses, and sends each stored
 * result to the insights topic. It records finished steps in the database, so a later start
 * resumes after them. The second splits one shared file table into per-volume tables, sends
 * nothing and keeps no step record, so after a failure it begins again with the first volume. In
 * both, an old table still being there tells the next start that work is left, which is why drops
 * come after the error checks.
 */
#include "listener/migrate.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "listener/errors.h"
#include "listener/metadata.h"
#include "listener/statuses.h"
#include "logging/logging.h"

namespace listener {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
const logging::LogFields kInit{"COLLECTOR", "INIT", {}};
const logging::LogFields kExecute{"COLLECTOR", "EXECUTE", {}};

constexpr char kKeyVolumeSummary[] = "volumeSummary";
constexpr char kKeyStatus[] = "status";

// The steps recorded as done. A volume's files are a step of their own.
constexpr char kStepSummaries[] = "summaries";
constexpr char kStepStatuses[] = "statuses";
// Not a unit of work but a marker: Finish reads it to decide whether the old status table is
// renamed or dropped.
constexpr char kStepUnmatched[] = "statuses-unmatched";
std::string FilesStep(std::string_view volumeID) { return "files:" + std::string(volumeID); }

// Where the statuses go when some of them match no summary: kept for the operator, out of the way
// of the next start.
constexpr char kUnmatchedStatuses[] = "v1statussummary";

// Table names carry the volume id without dashes: "ab-12" gives "vol_ab12". Step names keep the id
// as it is.
std::string WithoutDashes(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (c != '-') out += c;
    }
    return out;
}

// Searches depth first, because a cause may be wrapped several times. For an ErrorT holding A and
// another ErrorT that holds B, a search for B fails on the outer error and on A, then matches
// inside the inner one. An error that is not an ErrorT matches by equality alone.
bool CausedBy(const errs::Error& err, const errs::Error& cause) {
    if (err == cause) return true;
    if (const auto* coded = err.As<errs::ErrorT>()) {
        for (const auto& orig : coded->OrigErrs()) {
            if (CausedBy(orig, cause)) return true;
        }
    }
    return false;
}

// Hands back the publisher's error without retrying. Callers record it, which keeps the step or
// the volume unfinished so that a later start sends it again.
errs::Error Send(const Publish& producer, const char* key, std::string value) {
    mq::Message m;
    m.Topic = mq::kInsightsTopic;
    m.Key = key;
    m.Value = std::move(value);
    return producer(m);
}

// Rows copied of rows to copy, logged at most every `progressEvery`, and the total at the end.
class Progress {
  public:
    // A total of -1 means the rows could not be counted; it affects nothing but the log line. The
    // options are held by reference and must outlive this object.
    Progress(const MigrationOptions& options, std::string what, int64_t total)
        : options_(options), what_(std::move(what)), total_(total), start_(options.now()), last_(start_) {}

    void Add(size_t rows) {
        done_ += static_cast<int64_t>(rows);
        const auto now = options_.now();
        // With an interval of 10 s and pages ending at 4, 9 and 12 s, the first line appears at 12
        // s and the next no earlier than 22 s. The rows are added before this check, so quiet
        // pages still count.
        if (now - last_ < options_.progressEvery) return;
        last_ = now;
        kExecute.Infof("%s: %d of %d rows, %d rows/s", what_, done_, total_, Rate(now));
    }
    void End() const {
        const auto now = options_.now();
        kExecute.Infof("%s: %d rows in %.1f s, %d rows/s", what_, done_,
                       std::chrono::duration<double>(now - start_).count(), Rate(now));
    }
    int64_t Done() const { return done_; }

  private:
    // The average since the start, not since the last log line: 5000 rows after 2.5 s give 2000.
    // With no time elapsed it is 0, which avoids a division by zero.
    int64_t Rate(std::chrono::steady_clock::time_point now) const {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        return seconds > 0 ? static_cast<int64_t>(static_cast<double>(done_) / seconds) : 0;
    }

    const MigrationOptions& options_;
    std::string what_;
    int64_t total_;
    int64_t done_ = 0;
    // Must stay declared before last_, which is initialized from it.
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// Serves a single Run. An error that a step returns ends the start at once, while one passed to
// Record lets the other volumes go on and makes Run fail at the end, before any table is dropped
// by Finish.
class Sp1Migration {
  public:
    Sp1Migration(db::SqlDb& store, const AgentIDLookup& agentID, const Publish& producer,
                 const MigrationOptions& options)
        : store_(store), agentID_(agentID), producer_(producer), options_(options) {}

    errs::Error Run() {
        // This table's name is the sign that a migration is pending. Finish removes it after
        // volumesummary, so a start cut off between the two still gets past this check.
        auto [hasStatuses, statusErr] = store_.Schema().TableExists("statussummary");
        if (statusErr) return statusErr;
        if (!hasStatuses) {
            kInit.Debugf("statussummary table not found, migration is not neccessary");
            return {};
        }
        auto [steps, stepsErr] = store_.Schema().GetMigrationSteps();
        if (stepsErr) return stepsErr;
        // Read once per start. Steps finished later in the same start are not added, apart from
        // the unmatched marker, which Finish looks up.
        done_.insert(steps.begin(), steps.end());
        if (!done_.empty())
            kExecute.Infof("Resuming the migration from sp1 after %d finished steps", done_.size());

        auto [hasSummaries, summaryErr] = store_.Schema().TableExists("volumesummary");
        if (summaryErr) return summaryErr;
        // The summaries may already be gone when an earlier start was cut off inside Finish. The
        // run then carries on with the statuses and the remaining cleanup.
        if (hasSummaries) {
            if (!Done(kStepSummaries)) {
                if (errs::Error err = MigrateSummaries()) return err;
                // The files take the run ids of these rows: none moves before all of them are in.
                if (!errors_.empty()) return Failed();
                // Once this is recorded, later starts leave volumeinfo, volumescansummary and
                // runhistory alone. Until then each attempt empties and refills them.
                if (errs::Error err = store_.Schema().AddMigrationStep(kStepSummaries)) return err;
            }
            // Returns an error when the volumes cannot be listed. Failures of single volumes are
            // recorded instead, so the statuses are still migrated after them.
            if (errs::Error err = MigrateFiles()) return err;
        } else {
            kInit.Debugf("volumesummary table not found, migration is not neccessary");
        }
        if (!Done(kStepStatuses)) {
            if (errs::Error err = MigrateStatuses()) return err;
        }
        if (!errors_.empty()) return Failed();
        return Finish();
    }

  private:
    bool Done(const std::string& step) const { return done_.count(step) != 0; }

    // The map groups errors by volume for the final message. The running count lets a step tell
    // its own failures from those of earlier steps.
    void Record(const std::string& volumeID, const errs::Error& err) {
        errors_[volumeID].push_back(err);
        ++recorded_;
    }

    errs::Error MigrateSummaries() {
        auto [summaries, err] = store_.Scans().GetVolSummaryV1();
        if (err) return err;
        // Oldest scan first, so a volume's later summary is stored after its earlier one. The id
        // breaks ties and keeps the order the same on every start: (5,b), (5,a), (3,c) becomes
        // (3,c), (5,a), (5,b).
        std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
            return std::tie(a.LastScannedTime, a.VolumeID) < std::tie(b.LastScannedTime, b.VolumeID);
        });
        // Clears what an unfinished attempt left, so that repeating the step does not add to it.
        for (const char* table : {"volumeinfo", "volumescansummary", "runhistory"}) {
            if (errs::Error truncErr = store_.Schema().TruncateTable(table)) return truncErr;
        }
        for (const auto& summary : summaries) {
            auto [stored, storeErr] = UpdateVolSummaryV1(store_, agentID_, summary);
            if (storeErr) {
                kHandler.WithStatus(storeErr).Errorf("Error while inserting volume summary in DB: %v",
                                                     storeErr);
                // An unknown agent is logged but not recorded, so it does not hold up the
                // migration. Its volume then gets no stored summary, and MigrateFiles warns about
                // it.
                if (storeErr != ErrUnknownAgent) Record(summary.VolumeID, storeErr);
                continue;
            }
            // The row is already stored at this point. The recorded failure keeps the step open,
            // so the next start stores and sends all summaries again, including those that went
            // out this time.
            if (errs::Error sendErr = Send(producer_, kKeyVolumeSummary, json::Marshal(stored))) {
                kHandler.WithStatus(sendErr).Errorf("Error while sending volume summary to aggregator: %v",
                                                    sendErr);
                Record(summary.VolumeID, sendErr);
                continue;
            }
            ++summaries_;
        }
        return {};
    }

    // The volumes whose summaries are stored are those of volumeinfo, emptied and refilled by the
    // summaries step before anything else could write to it.
    errs::Error MigrateFiles() {
        auto [volumes, err] = store_.Scans().GetAllVolumes();
        if (err) return err;
        // unique removes adjacent duplicates only, so it needs the sort, as does the binary search
        // below.
        std::sort(volumes.begin(), volumes.end());
        volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());
        // This read serves the warning alone, so its failure is ignored. The set names a volume
        // once even if it has several old summaries.
        if (auto [summaries, readErr] = store_.Scans().GetVolSummaryV1(); !readErr) {
            std::set<std::string> left;
            for (const auto& s : summaries) {
                if (!std::binary_search(volumes.begin(), volumes.end(), s.VolumeID)) left.insert(s.VolumeID);
            }
            for (const auto& id : left) {
                kHandler.Warnf(
                    "Volume %s has no stored summary (its agent is unknown): its old table %s is kept "
                    "and its files are not migrated",
                    id, "vol_" + WithoutDashes(id));
            }
        }
        for (const auto& id : volumes) MigrateVolumeFiles(id);
        return {};
    }

    // The two table names show how far an earlier start came. Just vol_ means not begun, just
    // v1vol_ means renamed but not finished, and neither means there is nothing to copy. Both
    // together are ambiguous, so neither is touched.
    void MigrateVolumeFiles(const std::string& id) {
        const std::string t1 = "vol_" + WithoutDashes(id);
        const std::string t2 = "v1vol_" + WithoutDashes(id);
        // Must return before the new table is recreated, which would wipe files already migrated.
        // What may remain is the old table, if an earlier start stopped between recording the step
        // and the drop.
        if (Done(FilesStep(id))) {
            DropOld(t2);
            return;
        }
        auto [has1, err1] = store_.Schema().TableExists(t1);
        if (err1) {
            kHandler.WithStatus(err1).Errorf("Error while checking fileinfo of %s in DB: %v", t1, err1);
            Record(id, err1);
            return;
        }
        auto [has2, err2] = store_.Schema().TableExists(t2);
        if (err2) {
            kHandler.WithStatus(err2).Errorf("Error while checking fileinfo of %s in DB: %v", t2, err2);
            Record(id, err2);
            return;
        }
        if (has1 && has2) {
            const errs::Error err = errs::New(
                errs::ErrDBAccessFailed,
                gofmt::Sprintf("both %s and %s exist; which holds the volume's files is not known", t1, t2));
            kHandler.WithStatus(err).Errorf("Error while trying to rename %s to %s: %v\n", t1, t2, err);
            Record(id, err);
            return;
        }
        if (has1) {
            // Moves the old rows aside before the volume's table is created. If this start fails
            // later, the next one finds t2 alone and continues from there.
            if (errs::Error err = store_.Schema().RenameV1Table(t1, t2)) {
                kHandler.WithStatus(err).Errorf("Error while trying to rename %s to %s: %v\n", t1, t2, err);
                Record(id, err);
                return;
            }
        } else if (!has2) {
            kInit.Debugf("%s or %s table not found, skipping fileinfo migration for %s", t1, t2, id);
            return;
        }
        // Starts from an empty table on each attempt. Copied rows get new random file ids every
        // time, so rows of a broken-off attempt could not be recognized as the same files.
        if (errs::Error err = store_.Files().DropAndCreateFileInfoV2ByVolumeId(id)) {
            kHandler.WithStatus(err).Errorf(
                "Error while trying to drop and create file info by volume id Table %v\n", err);
            Record(id, err);
            return;
        }
        CopyFiles(id, t1, t2);
        // Any entry here comes from this copy: Run stops before the files when a summary failed,
        // and the volume list has no duplicates. The old table then stays for the next start.
        if (errors_.count(id) != 0) return;
        // Recorded before the drop, so a start cut off between the two does not copy the volume
        // again but just drops the old table.
        if (errs::Error err = store_.Schema().AddMigrationStep(FilesStep(id))) {
            Record(id, err);
            return;
        }
        DropOld(t2);
    }

    // Reads t2 page by page in inode order, stores each page and forwards it. t1 appears in log
    // messages only. Failures are recorded under the volume id, which the caller checks
    // afterwards.
    void CopyFiles(const std::string& id, const std::string& t1, const std::string& t2) {
        auto [total, countErr] = store_.Schema().CountRows(t2);
        Progress progress(options_, "Migrating files of volume " + id, countErr ? -1 : total);
        // From the very first row: inode 0 is a file like any other.
        std::optional<uint64_t> after;
        size_t unreadable = 0;
        for (;;) {
            auto [page, readErr] = store_.Files().GetFileInfoV1(t2, after);
            if (readErr) {
                kHandler.WithStatus(readErr).Errorf("Error while getting fileinfo of %s in DB: %v", t1,
                                                    readErr);
                Record(id, readErr);
                break;
            }
            if (page.rowsRead == 0) break;
            // Moved on before anything below can skip to the next round; otherwise a page without
            // readable files, or one that failed to store, would be read again forever.
            after = page.lastInode;
            unreadable += page.unreadable;
            progress.Add(page.rowsRead);
            if (page.data.Files.empty()) continue;
            // The old table's rows carry no volume: without it they would land in "v2_vol_".
            page.data.VolID = id;
            auto [applied, applyErr] = PopulateFileInfoV1(store_, std::move(page.data));
            if (applyErr) {
                kHandler.WithStatus(applyErr).Errorf("Error while sending fileinfo of %s in DB: %v", t1,
                                                     applyErr);
                // The remaining pages are still tried, so the log shows every failing one. The
                // volume as a whole counts as failed and is copied afresh next time.
                Record(id, applyErr);
                continue;
            }
            if (errs::Error sendErr = Send(producer_, mq::kKeyFileInfo, json::Marshal(applied))) {
                kHandler.WithStatus(sendErr).Errorf("Error while sending file info to aggregator: %v",
                                                    sendErr);
                Record(id, sendErr);
            }
        }
        progress.End();
        // Counts rows read, including unreadable ones and those of pages that failed.
        files_ += progress.Done();
        if (unreadable > 0) {
            const errs::Error err = errs::New(
                errs::ErrDBAccessFailed, gofmt::Sprintf("%d rows of %s could not be read", unreadable, t2));
            kHandler.WithStatus(err).Errorf("Error while getting fileinfo of %s in DB: %v", t1, err);
            Record(id, err);
        }
        // Rows without an inode are never in a page; the count shows them.
        if (!countErr && progress.Done() < total) {
            // With 1000 rows counted and 990 read, 10 are reported here. A read error that ended
            // the loop early also leads here, so the volume may get two errors.
            const errs::Error err =
                errs::New(errs::ErrDBAccessFailed,
                          gofmt::Sprintf("%d rows of %s were not read", total - progress.Done(), t2));
            kHandler.WithStatus(err).Errorf("Error while getting fileinfo of %s in DB: %v", t1, err);
            Record(id, err);
        }
    }

    // A failed drop is logged and not recorded, since the volume's rows are already in the new
    // table.
    void DropOld(const std::string& table) {
        if (errs::Error err = store_.Schema().DropTable(table)) {
            kHandler.WithStatus(err).Errorf("Error while deleting %s from DB: %v", table, err);
        }
    }

    errs::Error MigrateStatuses() {
        auto [statuses, err] = store_.Scans().GetVolScanSummaryV1();
        if (err) return err;
        std::stable_sort(statuses.begin(), statuses.end(), [](const auto& a, const auto& b) {
            return std::tie(a.LastScannedTime, a.VolumeID) < std::tie(b.LastScannedTime, b.VolumeID);
        });
        if (errs::Error truncErr = store_.Schema().TruncateTable("volumescansummary")) return truncErr;
        // Earlier file failures may already be counted. Comparing with this value lets the
        // statuses be marked done even when some volume's files failed, so the next start need not
        // repeat them.
        const size_t recordedBefore = recorded_;
        size_t unmatched = 0;
        for (const auto& status : statuses) {
            auto [stored, storeErr] = InsertStatusSummaryV1(store_, agentID_, status);
            if (storeErr == ErrUnknownAgent) {
                kHandler.WithStatus(storeErr).Errorf("%v", storeErr);
                continue;
            }
            // Checked through the wrapping errors. A status without a matching summary would fail
            // the same way on every start, so it is set aside rather than recorded as a failure.
            if (storeErr && CausedBy(storeErr, db::ErrNoRows())) {
                ++unmatched;
                kHandler.Warnf(
                    "The status of volume %s scanned at %d has no matching volume summary; it is kept "
                    "in %s",
                    status.VolumeID, status.LastScannedTime, kUnmatchedStatuses);
                continue;
            }
            if (storeErr) {
                kHandler.WithStatus(storeErr).Errorf("Error while getting status summary from DB : %v",
                                                     storeErr);
                Record(status.VolumeID, storeErr);
                continue;
            }
            if (errs::Error sendErr = Send(producer_, kKeyStatus, json::Marshal(stored))) {
                kHandler.WithStatus(sendErr).Errorf("Error while sending status summary to aggregator: %v",
                                                    sendErr);
                Record(status.VolumeID, sendErr);
                continue;
            }
            ++statuses_;
        }
        // Returning no error is enough: the recorded failures make Run end in Failed, and the step
        // stays open.
        if (recorded_ != recordedBefore) return {};
        if (unmatched > 0) {
            // The marker must be stored before the step itself. In the reverse order, a cut
            // between them would skip this function next time and let Finish drop the unmatched
            // statuses. It also goes into done_, because Finish may run in this same start.
            if (errs::Error err = store_.Schema().AddMigrationStep(kStepUnmatched)) return err;
            done_.insert(kStepUnmatched);
        }
        return store_.Schema().AddMigrationStep(kStepStatuses);
    }

    // Called only when errors_ has entries. Record is the one place that creates a list and it
    // adds an error at once, so front() always has something to return.
    errs::Error Failed() const {
        std::string ids;
        for (const auto& [id, list] : errors_) ids += (ids.empty() ? "" : ", ") + id;
        std::vector<errs::Error> causes;
        // The first error of each volume: the others are in the log, and one volume can have one
        // for every page of its files.
        for (const auto& [id, list] : errors_) causes.push_back(list.front());
        return errs::ErrorT(
            errs::ErrDBAccessFailed,
            gofmt::Sprintf("migration failed for volumes %s; their old tables are kept for the "
                           "next start",
                           ids),
            std::move(causes));
    }

    // Everything is in the current tables: the old ones go, the progress record last, so that a
    // start cut off in between still finds what it needs.
    errs::Error Finish() {
        if (errs::Error err = store_.Schema().DropTable("volumesummary")) return err;
        // Renaming also frees the name Run checks first, so the kept table does not trigger
        // another migration.
        if (Done(kStepUnmatched)) {
            if (errs::Error err = store_.Schema().RenameV1Table("statussummary", kUnmatchedStatuses))
                return err;
            kHandler.Warnf("statussummary is kept as %s: some of its statuses match no volume summary",
                           kUnmatchedStatuses);
        } else if (errs::Error err = store_.Schema().DropTable("statussummary")) {
            return err;
        }
        if (errs::Error err = store_.Schema().DropTable("migrationprogress")) return err;
        kExecute.Infof("Migration from sp1 done: %d volume summaries, %d files, %d statuses forwarded",
                       summaries_, files_, statuses_);
        return {};
    }

    db::SqlDb& store_;
    const AgentIDLookup& agentID_;
    const Publish& producer_;
    const MigrationOptions& options_;
    std::set<std::string> done_;
    // By volume id, so that the error names the volumes in a stable order.
    std::map<std::string, std::vector<errs::Error>> errors_;
    // All errors recorded so far, over all volumes and steps.
    size_t recorded_ = 0;
    // These totals cover the current start; volumes and steps finished by earlier ones are not in
    // them.
    int64_t summaries_ = 0;
    int64_t files_ = 0;
    int64_t statuses_ = 0;
};

}  // namespace

errs::Error MigrateSP1toSP2(db::SqlDb& store, const AgentIDLookup& agentID, const Publish& producer,
                            const MigrationOptions& options) {
    return Sp1Migration(store, agentID, producer, options).Run();
}

// Stops at the first error, unlike the migration above. Since fileinfo is dropped at the very end,
// the next start finds it and moves every volume again into freshly created tables.
errs::Error UpdateSP2(db::SqlDb& store, const MigrationOptions& options) {
    auto [exists, existsErr] = store.Schema().TableExists("fileinfo");
    if (existsErr) return existsErr;
    if (!exists) {
        kInit.Debugf("fileinfo table not found, update is not neccessary");
        return {};
    }
    kInit.Debugf("Updating SP2 to SP2 Update 1");
    // From "fileinfo" itself: a volume that volumeinfo does not know still has its rows moved.
    auto [volumes, listErr] = store.Files().GetFileInfoV2Volumes();
    if (listErr) return listErr;
    int64_t rows = 0;
    for (const auto& id : volumes) {
        kInit.Debugf("Volume is %s", id);
        if (errs::Error err = store.Files().DropAndCreateFileInfoV2ByVolumeId(id)) {
            const std::string message = gofmt::Sprintf(
                "Error while trying to drop and create file info by volume id Table %v\n", err);
            kExecute.WithStatus(err).Errorf("%s", message);
            return errs::New(errs::ErrDBAccessFailed, message, err);
        }
        // A failed count matters only to the progress log here. The count after the loop decides
        // about the drop, so its failure ends the update.
        auto [total, countErr] = store.Schema().CountRows("fileinfo", id);
        Progress progress(options, "Moving files of volume " + id, countErr ? -1 : total);
        const auto readAfter = [&store, &id](std::optional<std::string> after) {
            return store.Files().GetFileInfoV2After(id, after);
        };
        // The next page is read on a connection of its own while this one is written, so the
        // server's read and its insert overlap instead of taking turns.
        auto next = std::async(std::launch::async, readAfter, std::optional<std::string>{});
        size_t unreadable = 0;
        for (;;) {
            // get() leaves the future empty, so it must be refilled before the next round. On the
            // empty last page no new read is started and none is left running.
            auto [page, readErr] = next.get();
            if (readErr) {
                kHandler.WithStatus(readErr).Errorf("Error while getting fileinfo of %s in DB: %v", id,
                                                    readErr);
                return readErr;
            }
            if (page.rowsRead == 0) break;
            // Started before the insert so that the two overlap. If the insert fails and the
            // function returns, the future's destructor waits for this read, so the references to
            // store and id that it uses stay valid.
            next = std::async(std::launch::async, readAfter, std::optional<std::string>{page.lastFileID});
            unreadable += page.unreadable;
            if (errs::Error err = store.Files().InsertFileInfoByVolume(page.rows)) {
                kHandler.WithStatus(err).Errorf("Error while sending fileinfo of %s in DB: %v", id, err);
                return err;
            }
            progress.Add(page.rowsRead);
        }
        progress.End();
        rows += progress.Done();
        // Checked after the whole volume has been copied, so the message gives the full number.
        // Returning here leaves fileinfo in place.
        if (unreadable > 0) {
            const errs::Error err = errs::New(
                errs::ErrDBAccessFailed,
                gofmt::Sprintf("%d rows of volume %s in fileinfo could not be read; fileinfo is kept",
                               unreadable, id));
            kHandler.WithStatus(err).Errorf("Error while getting fileinfo of %s in DB: %v", id, err);
            return err;
        }
        kExecute.Infof("Moved data from fileinfo to new table for %s", id);
    }
    // Rows without a volume belong to no table: "fileinfo" stays for them.
    auto [all, countErr] = store.Schema().CountRows("fileinfo");
    if (countErr) return countErr;
    // Rows were read by volume, so what the total has beyond them belongs to none. With 1000 rows
    // in the table and 990 read, 10 are reported and the table stays.
    if (rows < all) {
        const errs::Error err =
            errs::New(errs::ErrDBAccessFailed,
                      gofmt::Sprintf("%d rows of fileinfo have no volume; fileinfo is kept", all - rows));
        kHandler.WithStatus(err).Errorf("%v", err);
        return err;
    }
    if (errs::Error err = store.Schema().DropTable("fileinfo")) return err;
    kExecute.Infof("Update of fileinfo done: %d rows of %d volumes moved", rows, volumes.size());
    return {};
}

}  // namespace listener
