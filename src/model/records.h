#pragma once
// The records that cross the REST API, the aggregator's messages and the SQL store. Keys are the
// ones peers use, odd ones included ("IsIncremental", "scannerrunID" beside "scannerrunid",
// "volumeID" beside "volid"); field order is encoding order.

#include <array>
#include <cstdint>
#include <string>

#include "errs/errs.h"
#include "json/json.h"
#include "schedule/schedule.h"
#include "timeutil/timeutil.h"

namespace model {

// One file or directory as a scanner reports it.
struct FileJSON {
    std::array<int64_t, 3> EFLID{};
    std::string FileID;
    std::string ParentID;
    std::string OldParentID;
    std::string VolumeID;
    uint32_t RunID = 0;
    uint32_t LastFullRunID = 0;
    uint32_t ScannerRunID = 0;
    std::string Name;
    std::string OldName;
    bool IsDir = false;
    uint64_t DeviceID = 0;
    uint64_t Inode = 0;
    uint64_t NumLink = 0;
    uint32_t Mode = 0;
    std::string UID;
    std::string UserName;
    uint32_t GID = 0;
    uint64_t RDeviceID = 0;
    int64_t Size = 0;
    int64_t BlockSize = 0;
    int64_t Blocks = 0;
    std::string Type;
    int64_t AccessTime = 0;
    int64_t ModifiedTime = 0;
    int64_t CTime = 0;
    json::Map<json::Bytes> EA;
    std::string Action;

    JSON_FIELDS(FileJSON, JSON_FIELD(EFLID, "efl_id"), JSON_FIELD(FileID, "fileid"),
                JSON_FIELD(ParentID, "parentid"), JSON_FIELD_OMITEMPTY(OldParentID, "old_parentid"),
                JSON_FIELD(VolumeID, "volid"), JSON_FIELD(RunID, "runid"),
                JSON_FIELD_OMITEMPTY(LastFullRunID, "lastfullrunid"),
                JSON_FIELD(ScannerRunID, "scannerrunid"), JSON_FIELD(Name, "fileName"),
                JSON_FIELD(OldName, "old_name"), JSON_FIELD(IsDir, "isDir"), JSON_FIELD(DeviceID, "dev"),
                JSON_FIELD(Inode, "inode"), JSON_FIELD(NumLink, "num_link"), JSON_FIELD(Mode, "filemode"),
                JSON_FIELD(UID, "uid"), JSON_FIELD(UserName, "user_name"), JSON_FIELD(GID, "gid"),
                JSON_FIELD(RDeviceID, "rdev"), JSON_FIELD(Size, "size"), JSON_FIELD(BlockSize, "blksize"),
                JSON_FIELD(Blocks, "blocks"), JSON_FIELD(Type, "fileType"),
                JSON_FIELD(AccessTime, "accessTime"), JSON_FIELD(ModifiedTime, "modifiedTime"),
                JSON_FIELD(CTime, "ctime"), JSON_FIELD(EA, "xattr"), JSON_FIELD(Action, "action"))
};

// One chunk of file records posted by a scanner.
struct FilesBulkDataJSON {
    bool IsInc = false;
    uint32_t RunID = 0;
    std::string VolID;
    int64_t ChunkNo = 0;
    json::Slice<FileJSON> Files;

    JSON_FIELDS(FilesBulkDataJSON, JSON_FIELD(IsInc, "isinc"), JSON_FIELD(RunID, "runID"),
                JSON_FIELD(VolID, "volumeID"), JSON_FIELD(ChunkNo, "chunkNo"), JSON_FIELD(Files, "files"))
};

// One row of a volume's file table as written and read back.
struct FileInfoJSON {
    std::string FileID;
    std::string ParentID;
    std::string Filename;
    bool IsDir = false;
    std::string VolumeID;
    uint32_t RunID = 0;
    uint32_t ScannerRunId = 0;
    std::string Action;
    int64_t Size = 0;
    std::string StatInfo;
    // NULL in the row read; written back as NULL rather than as an empty text.
    bool NullAction = false;
    bool NullStatInfo = false;

    JSON_FIELDS(FileInfoJSON, JSON_FIELD_OMITEMPTY(FileID, "fileID"),
                JSON_FIELD_OMITEMPTY(ParentID, "parentID"), JSON_FIELD(Filename, "fileName"),
                JSON_FIELD(IsDir, "isDir"), JSON_FIELD(VolumeID, "volumeID"),
                JSON_FIELD_OMITEMPTY(RunID, "runid"), JSON_FIELD(ScannerRunId, "scannerrunid"),
                JSON_FIELD(Action, "action"), JSON_FIELD(Size, "size"), JSON_FIELD(StatInfo, "stat"))
};

// The summary of one volume at the start of its scan.
struct VolMetadataJSON {
    std::string FileID;
    std::string VolumeID;
    std::string VolumeName;
    std::string ServerName;
    std::string PoolName;
    uint64_t FilesCount = 0;
    uint64_t Size = 0;
    uint64_t NotInUseSize = 0;
    uint64_t UsedSize = 0;
    int64_t LastScannedTime = 0;
    bool IsIncr = false;
    uint32_t ScannerRunId = 0;
    uint32_t RunID = 0;

    JSON_FIELDS(VolMetadataJSON, JSON_FIELD_OMITEMPTY(FileID, "fileID"), JSON_FIELD(VolumeID, "volumeID"),
                JSON_FIELD(VolumeName, "volumeName"), JSON_FIELD(ServerName, "serverName"),
                JSON_FIELD(PoolName, "poolName"), JSON_FIELD(FilesCount, "files"), JSON_FIELD(Size, "size"),
                JSON_FIELD(NotInUseSize, "notInUseSize"), JSON_FIELD(UsedSize, "usedSize"),
                JSON_FIELD(LastScannedTime, "lastScannedTime"),
                JSON_FIELD_OMITEMPTY(IsIncr, "is_incremental"), JSON_FIELD(ScannerRunId, "scannerrunid"),
                JSON_FIELD_OMITEMPTY(RunID, "runid"))
};

// The scan status of one volume within one run.
struct VolumeScanStatus {
    std::string AgentName;
    std::string VolumeID;
    std::string VolumeName;
    int64_t LastScannedTime = 0;
    uint32_t RunID = 0;
    uint32_t ScannerRunID = 0;
    int64_t StartTime = 0;
    int64_t EndTime = 0;
    std::string Status;
    std::string Description;

    JSON_FIELDS(VolumeScanStatus, JSON_FIELD(AgentName, "agentName"), JSON_FIELD(VolumeID, "volumeID"),
                JSON_FIELD(VolumeName, "volumeName"), JSON_FIELD(LastScannedTime, "lastScannedTime"),
                JSON_FIELD_OMITEMPTY(RunID, "runid"), JSON_FIELD_OMITEMPTY(ScannerRunID, "scannerrunid"),
                JSON_FIELD(StartTime, "startTime"), JSON_FIELD(EndTime, "endTime"),
                JSON_FIELD(Status, "status"), JSON_FIELD(Description, "description"))
};

// A run's status change sent to the aggregator.
struct VolumeScanStatusUpdate {
    std::string AgentName;
    uint32_t ScannerRunID = 0;
    int64_t EndTime = 0;
    std::string Status;
    std::string Description;

    JSON_FIELDS(VolumeScanStatusUpdate, JSON_FIELD(AgentName, "agentName"),
                JSON_FIELD(ScannerRunID, "scannerrunid"), JSON_FIELD(EndTime, "endTime"),
                JSON_FIELD(Status, "status"), JSON_FIELD(Description, "description"))
};

// One scanner agent, a row of the agent table.
struct ServerMetadataJSON {
    uint32_t ID = 0;
    std::string Name;
    std::string Port;
    std::string Host;
    std::string FDN;
    bool IsCluster = false;
    bool IsServer = false;
    schedule::ScheduleT Schedule;
    timeutil::Time NextRunTime;
    timeutil::Time NextStopTime;
    bool IsIncremental = false;

    JSON_FIELDS(ServerMetadataJSON, JSON_FIELD(ID, "resid"), JSON_FIELD(Name, "servername"),
                JSON_FIELD(Port, "port"), JSON_FIELD(Host, "host_uri"), JSON_FIELD(FDN, "fqdn"),
                JSON_FIELD(IsCluster, "iscluster"), JSON_FIELD(IsServer, "isserver"),
                JSON_FIELD(Schedule, "schedule"), JSON_FIELD(NextRunTime, "nextrun"),
                JSON_FIELD(NextStopTime, "nextstoprun"), JSON_FIELD(IsIncremental, "IsIncremental"))
};

// An agent's report on its run.
struct ScannerRun {
    uint32_t ScannerRunID = 0;
    int64_t EndTime = 0;
    std::string Status;
    std::string Description;

    JSON_FIELDS(ScannerRun, JSON_FIELD(ScannerRunID, "scannerrunID"), JSON_FIELD(EndTime, "endtime"),
                JSON_FIELD(Status, "status"), JSON_FIELD(Description, "description"))
};

// A partial update of a run-history row: only the columns whose flag is set are written. Never
// sent as JSON; the table names its fields for printing.
struct ScannerRunUpdate {
    uint32_t ScannerRunID = 0;
    bool EndTimeRequiresModification = false;
    bool LastUpdateTimeRequiresModification = false;
    bool DescriptionRequiresModification = false;
    bool StatusRequiresModification = false;
    int64_t EndTime = 0;
    int64_t LastUpdatedTime = 0;
    std::string Description;
    std::string Status;

    JSON_FIELDS(ScannerRunUpdate, JSON_FIELD(ScannerRunID, "ScannerRunID"),
                JSON_FIELD(EndTimeRequiresModification, "EndTimeRequiresModification"),
                JSON_FIELD(LastUpdateTimeRequiresModification, "LastUpdateTimeRequiresModification"),
                JSON_FIELD(DescriptionRequiresModification, "DescriptionRequiresModification"),
                JSON_FIELD(StatusRequiresModification, "StatusRequiresModification"),
                JSON_FIELD(EndTime, "EndTime"), JSON_FIELD(LastUpdatedTime, "LastUpdatedTime"),
                JSON_FIELD(Description, "Description"), JSON_FIELD(Status, "Status"))
};

struct ScannerRunStatusReq {
    uint32_t ScannerRunID = 0;

    JSON_FIELDS(ScannerRunStatusReq, JSON_FIELD(ScannerRunID, "scannerrunID"))
};

struct ScannerRunStatusResp {
    std::string AgentName;
    int64_t StartTime = 0;
    int64_t EndTime = 0;
    std::string Status;
    std::string Description;

    JSON_FIELDS(ScannerRunStatusResp, JSON_FIELD(AgentName, "agentName"), JSON_FIELD(StartTime, "starttime"),
                JSON_FIELD(EndTime, "endtime"), JSON_FIELD(Status, "status"),
                JSON_FIELD(Description, "description"))
};

// A run joined with its agent, as the job manager reads it. Never sent as JSON.
struct ScannerJobStatusReq {
    std::string AgentName;
    std::string AgentHost;
    uint32_t RunID = 0;
    int64_t StartTime = 0;
    uint32_t ResID = 0;
    std::string Status;
    int64_t LastUpdatedTime = 0;
    // The agent's registered port: the agent is polled where it was registered, as runs are
    // started and stopped there.
    std::string AgentPort{};

    JSON_FIELDS(ScannerJobStatusReq, JSON_FIELD(AgentName, "AgentName"), JSON_FIELD(AgentHost, "AgentHost"),
                JSON_FIELD(RunID, "RunID"), JSON_FIELD(StartTime, "StartTime"), JSON_FIELD(ResID, "ResID"),
                JSON_FIELD(Status, "Status"), JSON_FIELD(LastUpdatedTime, "LastUpdatedTime"),
                JSON_FIELD(AgentPort, "AgentPort"))
};

struct AgentReq {
    std::string HostName;

    JSON_FIELDS(AgentReq, JSON_FIELD(HostName, "hostname"))
};

struct EpochInfo {
    std::string Active;
    std::string Inactive;

    JSON_FIELDS(EpochInfo, JSON_FIELD(Active, "active"), JSON_FIELD(Inactive, "inactive"))
};

struct EpochReq {
    EpochInfo Epoch;
    std::string VolID;

    JSON_FIELDS(EpochReq, JSON_FIELD(Epoch, "epoch"), JSON_FIELD(VolID, "volid"))
};

// The answer to a volume summary.
struct CheckPointEFLInfo {
    uint32_t RunID = 0;
    std::string LastRunStatus;
    EpochInfo Epoch;

    JSON_FIELDS(CheckPointEFLInfo, JSON_FIELD(RunID, "runid"), JSON_FIELD(LastRunStatus, "lastrunstatus"),
                JSON_FIELD(Epoch, "epoch_info"))
};

struct SkipVolume {
    VolMetadataJSON VolumeMetaData;
    VolumeScanStatus VolScanStatus;

    JSON_FIELDS(SkipVolume, JSON_FIELD(VolumeMetaData, "volmetadata"),
                JSON_FIELD(VolScanStatus, "volscanstatus"))
};

// One volume of an agent's previous run, as a run start hands it back to the agent.
struct VolumeScanInfoRequestT {
    std::string VolumeId;
    std::string AgentName;
    std::string LastScanStatus;
    std::string VolumeName;

    JSON_FIELDS(VolumeScanInfoRequestT, JSON_FIELD(VolumeId, "volumeid"), JSON_FIELD(AgentName, "agentname"),
                JSON_FIELD(LastScanStatus, "lastscanstatus"), JSON_FIELD(VolumeName, "volumename"))
};

// One set of scanner settings: the default, or one agent's own. Stored in the configuration tree as
// this JSON, and exchanged with the UI in the same form.
struct AgtScanInfo {
    int64_t Version = 0;
    std::string Fdn;
    std::string IncrementalScan;
    schedule::ScheduleT Schedule;

    JSON_FIELDS(AgtScanInfo, JSON_FIELD(Version, "version"), JSON_FIELD(Fdn, "fdn"),
                JSON_FIELD(IncrementalScan, "is_incremental"), JSON_FIELD(Schedule, "schedule"))
};

// The request body that names one agent.
struct AgentFdnInfo {
    std::string AgtFdn;

    JSON_FIELDS(AgentFdnInfo, JSON_FIELD(AgtFdn, "fdn"))
};

// Registration of an agent whose name is taken; callers compare by identity.
extern const errs::Error ErrAgentAlreadyRegistered;

}  // namespace model
