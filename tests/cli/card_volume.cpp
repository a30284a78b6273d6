#include "tests/cli/card_volume.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace video_repair::cli_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Room for a few small clips; FAT32 takes no less than about 33 MiB.
constexpr std::uintmax_t IMAGE_SIZE = 64ULL << 20;
// How long a driver may take to mount, or to end once asked.
constexpr auto DRIVER_TIME = 10s;

// The tools live in sbin folders, which a CI user's PATH may lack.
std::optional<std::string> tool(const std::string& name) {
    if (const auto found = test_support::find_on_path(name)) return found->string();
    for (const char* folder : {"/usr/sbin", "/sbin"}) {
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// Runs a tool to its end, within 30 seconds; empty when it succeeded, else
// what went wrong.
std::string run_tool(const std::vector<std::string>& args, const fs::path& scratch, std::string* out = nullptr) {
    std::vector<std::string> limited{"timeout", "30"};
    limited.insert(limited.end(), args.begin(), args.end());
    const test_support::ProcessResult r = test_support::run_program(limited, scratch);
    if (out) *out = r.out;
    if (r.exit_code == 0) return {};
    return args[0] + " failed (" + std::to_string(r.exit_code) + "): " + r.err + r.out;
}

// A mount namespace of this process's own, made once: the mounts of every
// volume live and die with the test process.
const std::string& private_mounts() {
    static const std::string problem = []() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts not private: ") + std::strerror(errno);
        return {};
    }();
    return problem;
}

std::uint64_t device_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

const char* card_kind_name(CardKind kind) {
    switch (kind) {
        case CardKind::PlainFolder: return "plain_folder";
        case CardKind::Exfat: return "exfat_through_fuse";
        case CardKind::Fat32: return "fat32_through_fuse";
    }
    return "?";
}

CardVolume::CardVolume(CardKind kind, const fs::path& scratch)
    : kind_(kind), scratch_(scratch), mount_point_(scratch / "card") {
    fs::create_directories(mount_point_);
    refused_ = mount();
}

CardVolume::~CardVolume() { unmount(); }

std::string CardVolume::mount() {
    if (kind_ == CardKind::PlainFolder) return {};
    if (::geteuid() != 0) return "mounting a card image needs root";
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return std::string("no /dev/fuse: ") + std::strerror(errno);
    ::close(fuse);
    const bool exfat = kind_ == CardKind::Exfat;
    const auto mkfs = tool(exfat ? "mkfs.exfat" : "mkfs.vfat");
    const auto driver = tool(exfat ? "mount.exfat-fuse" : "fusefat");
    const auto losetup = tool("losetup");
    if (!mkfs) return exfat ? "no mkfs.exfat (Debian package exfatprogs)" : "no mkfs.vfat (Debian package dosfstools)";
    if (!driver) return exfat ? "no mount.exfat-fuse (Debian package exfat-fuse)" : "no fusefat (Debian package fusefat)";
    if (exfat && !losetup) return "no losetup (Debian package mount)";
    if (!private_mounts().empty()) return private_mounts();

    const fs::path image = scratch_ / "card.img";
    fixtures::write_file(image, {});
    fs::resize_file(image, IMAGE_SIZE);
    if (std::string problem = exfat ? run_tool({*mkfs, image.string()}, scratch_)
                                    : run_tool({*mkfs, "-F", "32", image.string()}, scratch_);
        !problem.empty())
        return problem;
    std::string device = image.string();
    if (exfat) {
        // exfat-fuse run as root mounts block devices only.
        std::string shown;
        if (std::string problem = run_tool({*losetup, "--find", "--show", image.string()}, scratch_, &shown);
            !problem.empty())
            return problem;
        loop_device_ = trimmed(shown);
        device = loop_device_;
    }
    if (std::string problem = start_driver(device); !problem.empty()) return problem;
    if (exfat) {
        // Detached as soon as the mount lets go of it, however the test ends.
        run_tool({*losetup, "--detach", loop_device_}, scratch_);
        loop_device_.clear();
    }
    return {};
}

// Starts the driver in the foreground as a child that dies with this
// process, and waits for its mount.
std::string CardVolume::start_driver(const std::string& device) {
    const bool exfat = kind_ == CardKind::Exfat;
    const std::vector<std::string> args =
        exfat ? std::vector<std::string>{*tool("mount.exfat-fuse"), "-d", device, mount_point_.string()}
              : std::vector<std::string>{*tool("fusefat"), "-f", "-o", "rw+", device, mount_point_.string()};
    test_support::ProcessOptions options;
    options.dies_with_caller = true;
    driver_.emplace(args, scratch_ / "driver", options);
    if (driver_->id() < 0) {
        driver_.reset();
        return "the FUSE driver could not be started";
    }
    const std::uint64_t unmounted = device_of(scratch_);
    const auto give_up = std::chrono::steady_clock::now() + DRIVER_TIME;
    while (std::chrono::steady_clock::now() < give_up) {
        if (!driver_->running()) {
            const test_support::ProcessResult said = driver_->wait();
            driver_.reset();
            return "the FUSE driver ended before it mounted: " + said.out + said.err;
        }
        if (device_of(mount_point_) != unmounted) {
            mounted_ = true;
            return {};
        }
        std::this_thread::sleep_for(20ms);
    }
    return "the FUSE driver did not mount within " + std::to_string(DRIVER_TIME.count()) + " s";
}

// Asks the driver to end (it unmounts), kills it where it does not, and
// detaches whatever mount is left; never waits without a limit.
void CardVolume::unmount() noexcept {
    if (driver_) {
        driver_->send(SIGTERM);
        const auto give_up = std::chrono::steady_clock::now() + DRIVER_TIME;
        while (driver_->running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
        if (driver_->running()) driver_->send(SIGKILL);
        driver_->wait();
        driver_.reset();
    }
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    if (!loop_device_.empty()) {
        if (const auto losetup = tool("losetup")) run_tool({*losetup, "--detach", loop_device_}, scratch_);
    }
}

}  // namespace video_repair::cli_testing
