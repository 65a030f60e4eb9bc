#pragma once
// A filesystem of a few megabytes of the test's own (a tmpfs mounted on a fresh directory, unmounted
// at the end), and a filler file to take its room away and give it back: how a full disk is met
// without filling the machine's.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace testsupport {

class SmallFilesystem {
  public:
    explicit SmallFilesystem(uint64_t bytes) {
        if (::geteuid() != 0 || dir_.Path().empty()) return;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    // False where the test cannot mount (not root): such a test is skipped.
    bool Mounted() const { return mounted_; }
    const std::filesystem::path& Path() const { return dir_.Path(); }

    uint64_t FreeBytes() const {
        struct statvfs fs {};
        if (::statvfs(dir_.Path().c_str(), &fs) != 0) return 0;
        return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    // Takes all but about `leave` bytes of what is free (tmpfs counts whole pages).
    void Fill(uint64_t leave = 0) {
        const uint64_t take = FreeBytes() > leave ? FreeBytes() - leave : 0;
        std::ofstream out(Filler(), std::ios::binary | std::ios::app);
        const std::string block(64 << 10, 'z');
        for (uint64_t done = 0; done < take && out;) {
            const uint64_t n = std::min<uint64_t>(block.size(), take - done);
            out.write(block.data(), static_cast<std::streamsize>(n));
            done += n;
        }
    }
    void Unfill() {
        std::error_code ec;
        std::filesystem::remove(Filler(), ec);
    }

  private:
    std::filesystem::path Filler() const { return dir_.Path() / "filler"; }

    TempDir dir_;
    bool mounted_ = false;
};

}  // namespace testsupport
