// A camera card for the tests: an exFAT or FAT32 file system in an image
// file, made with Debian's mkfs.exfat or mkfs.vfat and mounted through FUSE
// (exfat-fuse, fusefat), so that no kernel driver is needed; or, as the row
// every machine has, a plain folder of the machine's temporary file system.
//
// The mounts live in a mount namespace of the test process's own, so that
// no other program on the machine ever sees them, and the FUSE driver runs
// as this process's child, killed with it: a test that dies or is killed
// leaves no mount, no driver and no loop device behind. Every step has a
// time limit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace video_repair::cli_testing {

enum class CardKind { PlainFolder, Exfat, Fat32 };

const char* card_kind_name(CardKind kind);

class CardVolume {
public:
    // Mounts a fresh, empty volume of `kind` under `scratch`.
    CardVolume(CardKind kind, const std::filesystem::path& scratch);
    ~CardVolume();
    CardVolume(const CardVolume&) = delete;
    CardVolume& operator=(const CardVolume&) = delete;

    // Why the volume could not be mounted; empty when it is.
    const std::string& refused() const { return refused_; }
    // The volume's top folder.
    const std::filesystem::path& path() const { return mount_point_; }
    // Whether its names are looked up regardless of letter case.
    bool folds_names() const { return kind_ != CardKind::PlainFolder; }
    // Whether it keeps permission bits (fusefat answers chmod with ENOSYS).
    bool keeps_permission_bits() const { return kind_ != CardKind::Fat32; }

private:
    std::string mount();
    std::string start_driver(const std::string& device);
    void unmount() noexcept;

    CardKind kind_;
    std::filesystem::path scratch_;
    std::filesystem::path mount_point_;
    std::string loop_device_;
    std::optional<test_support::Process> driver_;
    bool mounted_ = false;
    std::string refused_;
};

}  // namespace video_repair::cli_testing
