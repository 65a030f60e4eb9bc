#pragma once
// A realistic file chunk for the benchmarks: what a scanner posts.

#include <random>
#include <string>

#include "json/json.h"
#include "model/records.h"

namespace benchdata {

inline std::string Uuid(std::mt19937_64& rng) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(36, '-');
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        s[i] = kHex[rng() & 15];
    }
    return s;
}

// 1,000 entries as a scanner posts them: 36-character ids, names, owners, times and a couple of
// extended attributes each.
inline const std::string& SampleChunk() {
    static const std::string chunk = [] {
        std::mt19937_64 rng(42);
        model::FilesBulkDataJSON bulk;
        bulk.IsInc = false;
        bulk.RunID = 1234;
        bulk.VolID = Uuid(rng);
        bulk.ChunkNo = 17;
        const std::string parent = Uuid(rng);
        for (int i = 0; i < 1000; ++i) {
            model::FileJSON f;
            f.EFLID = {static_cast<int64_t>(rng() % 100000), static_cast<int64_t>(i), 3};
            f.FileID = Uuid(rng);
            f.ParentID = parent;
            f.VolumeID = bulk.VolID;
            f.RunID = bulk.RunID;
            f.ScannerRunID = 77;
            f.Name =
                "quarterly-report-" + std::to_string(i) + (i % 7 == 0 ? "-\xC3\xA9t\xC3\xA9.docx" : ".pdf");
            f.IsDir = i % 10 == 0;
            f.DeviceID = 64768;
            f.Inode = 1000000 + rng() % 1000000;
            f.NumLink = 1;
            f.Mode = 0100644;
            f.UID = "S-1-5-21-3623811015-3361044348-30300820-1013";
            f.UserName = "CORP\\jdoe";
            f.GID = 513;
            f.Size = static_cast<int64_t>(rng() % 100000000);
            f.BlockSize = 4096;
            f.Blocks = f.Size / 512 + 1;
            f.Type = f.IsDir ? "directory" : "regular";
            f.AccessTime = 1700000000 + static_cast<int64_t>(rng() % 10000000);
            f.ModifiedTime = f.AccessTime - 3600;
            f.CTime = f.ModifiedTime;
            f.EA["user.owner"] = json::Bytes{'f', 'i', 'n', 'a', 'n', 'c', 'e'};
            f.EA["security.selinux"] =
                json::Bytes{'s', 'y', 's', 't', 'e', 'm', '_', 'u', ':', 'o', 'b', 'j', 0};
            f.Action = "Add";
            bulk.Files.push_back(std::move(f));
        }
        // Held as the service holds a request body or a journaled chunk: with room past its end
        // for the parser.
        std::string text = json::Marshal(bulk);
        text.reserve(text.size() + json::kParsePadding);
        return text;
    }();
    return chunk;
}

}  // namespace benchdata
