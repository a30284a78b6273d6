#include "app/release_copy.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace video_repair_ui {
namespace fs = std::filesystem;

namespace {

// Progress goes out a few times a second at most, plus once at the end.
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};

std::string display(const fs::path& path) {
    const auto text = path.u8string();
    std::string quoted(1, '\'');
    quoted.append(text.begin(), text.end());
    quoted += '\'';
    return quoted;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& error) {
    std::string message = what;
    message += ' ';
    message += display(path);
    message += ": ";
    message += error.message();
    throw ReleaseError(message);
}

class ProgressReporter {
public:
    ProgressReporter(const video_repair::RepairControl& control, std::uint64_t total)
        : control_(control), total_(total) {}

    void check_cancel() const {
        if (control_.cancel != nullptr && control_.cancel->load()) throw video_repair::RepairCancelled();
    }

    // Called after each block; throws when the copy is to stop.
    void advance(std::uint64_t done) {
        check_cancel();
        if (!control_.progress || final_sent_) return;
        const auto now = std::chrono::steady_clock::now();
        if (done == total_ || now - last_ >= PROGRESS_INTERVAL) {
            last_ = now;
            final_sent_ = done == total_;
            control_.progress(done, total_);
        }
    }

private:
    const video_repair::RepairControl& control_;
    std::uint64_t total_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    bool final_sent_ = false;
};

fs::path temporary_name_beside(const fs::path& target, unsigned attempt) {
    const auto stamp = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    fs::path name = target.filename();
    std::string suffix(1, '.');
    suffix += std::to_string(stamp % 1000000007ULL);
    suffix += '-';
    suffix += std::to_string(attempt);
    suffix += ".partial";
    name += fs::path(suffix);
    return target.parent_path() / (fs::path(".") += name);
}

#ifdef _WIN32

struct CopyContext {
    ProgressReporter* reporter;
    bool cancelled = false;
};

DWORD CALLBACK on_copy_progress(LARGE_INTEGER, LARGE_INTEGER transferred, LARGE_INTEGER,
                                LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE, LPVOID data) {
    auto* context = static_cast<CopyContext*>(data);
    try {
        context->reporter->advance(static_cast<std::uint64_t>(transferred.QuadPart));
    } catch (const video_repair::RepairCancelled&) {
        context->cancelled = true;
        return PROGRESS_CANCEL;
    }
    return PROGRESS_CONTINUE;
}

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// False when the two lie on different volumes.
bool rename_onto(const fs::path& staged, const fs::path& target) {
    if (MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_SAME_DEVICE) return false;
    fail("Could not save the repaired copy as", target, {static_cast<int>(error), std::system_category()});
}

void copy_file_to(const fs::path& staged, const fs::path& target,
                  const video_repair::RepairControl& control) {
    WIN32_FILE_ATTRIBUTE_DATA source{};
    if (!GetFileAttributesExW(staged.c_str(), GetFileExInfoStandard, &source))
        fail("Could not read the repaired copy", staged, last_error());
    const std::uint64_t total =
        (static_cast<std::uint64_t>(source.nFileSizeHigh) << 32) | source.nFileSizeLow;
    ProgressReporter reporter(control, total);
    CopyContext context{&reporter};

    fs::path partial;
    for (unsigned attempt = 0;; ++attempt) {
        partial = temporary_name_beside(target, attempt);
        // CopyFileEx carries the content, the attributes (read-only among
        // them) and the modification time.
        if (CopyFileExW(staged.c_str(), partial.c_str(), on_copy_progress, &context, nullptr,
                        COPY_FILE_FAIL_IF_EXISTS))
            break;
        const DWORD error = GetLastError();
        if (context.cancelled) {
            DeleteFileW(partial.c_str());
            throw video_repair::RepairCancelled();
        }
        if (error == ERROR_FILE_EXISTS && attempt < 100) continue;
        DeleteFileW(partial.c_str());
        fail("Could not write the repaired copy to", target,
             {static_cast<int>(error), std::system_category()});
    }
    reporter.advance(total);

    HANDLE handle = CreateFileW(partial.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool times_set = handle != INVALID_HANDLE_VALUE &&
                           SetFileTime(handle, nullptr, &source.ftLastAccessTime,
                                       &source.ftLastWriteTime);
    const std::error_code times_error = times_set ? std::error_code() : last_error();
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (!times_set) {
        DeleteFileW(partial.c_str());
        fail("Could not set the times of the repaired copy at", target, times_error);
    }
    try {
        reporter.check_cancel();
    } catch (...) {
        DeleteFileW(partial.c_str());
        throw;
    }
    if (!MoveFileExW(partial.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::error_code error = last_error();
        DeleteFileW(partial.c_str());
        fail("Could not save the repaired copy as", target, error);
    }
}

#else

std::error_code errno_error() { return {errno, std::generic_category()}; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close is seen.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// The half-written copy beside the target goes unless it was moved onto it.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    ~PartialFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

constexpr std::size_t COPY_BLOCK = 4 * 1024 * 1024;

void copy_content(int from, int to, const fs::path& staged, const fs::path& target,
                  ProgressReporter& reporter) {
    std::vector<char> block(COPY_BLOCK);
    std::uint64_t done = 0;
    for (;;) {
        const ssize_t got = ::read(from, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("Could not read the repaired copy", staged, errno_error());
        }
        if (got == 0) break;
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            const ssize_t put = ::write(to, block.data() + written, static_cast<std::size_t>(got) - written);
            if (put < 0) {
                if (errno == EINTR) continue;
                fail("Could not write the repaired copy to", target, errno_error());
            }
            written += static_cast<std::size_t>(put);
        }
        done += static_cast<std::uint64_t>(got);
        reporter.advance(done);
    }
}

// False when the two lie on different file systems.
bool rename_onto(const fs::path& staged, const fs::path& target) {
    if (::rename(staged.c_str(), target.c_str()) == 0) return true;
    if (errno == EXDEV) return false;
    fail("Could not save the repaired copy as", target, errno_error());
}

void copy_file_to(const fs::path& staged, const fs::path& target,
                  const video_repair::RepairControl& control) {
    FileDescriptor source(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) fail("Could not read the repaired copy", staged, errno_error());
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) fail("Could not read the repaired copy", staged, errno_error());

    // Owner-only until complete (O_EXCL, mode 0600); the staged file's bits
    // are put on it just before it is moved onto the target.
    int fd = -1;
    fs::path partial_path;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        partial_path = temporary_name_beside(target, attempt);
        fd = ::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            fail("Could not write the repaired copy to", target, errno_error());
    }
    FileDescriptor copy(fd);
    PartialFile partial(partial_path);

    ProgressReporter reporter(control, static_cast<std::uint64_t>(status.st_size));
    copy_content(source.get(), copy.get(), staged, target, reporter);
    reporter.advance(static_cast<std::uint64_t>(status.st_size));

    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::fchmod(copy.get(), status.st_mode & 07777) != 0 || ::futimens(copy.get(), times) != 0)
        fail("Could not set the times and permissions of the repaired copy at", target, errno_error());
    if (::fsync(copy.get()) != 0 || !copy.close())
        fail("Could not write the repaired copy to", target, errno_error());
    // A cancel that came while the last block was reported still counts.
    reporter.check_cancel();
    if (::rename(partial.path().c_str(), target.c_str()) != 0)
        fail("Could not save the repaired copy as", target, errno_error());
    partial.keep();
}

#endif

}  // namespace

fs::path release_target(const fs::path& staged, const fs::path& destination) {
    std::error_code ignored;
    if (fs::is_directory(destination, ignored)) return destination / staged.filename();
    return destination;
}

fs::path release_staged_file(const fs::path& staged, const fs::path& destination,
                             const video_repair::RepairControl& control, ReleaseMethod method) {
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) fail("Could not create the folder", folder, error);

    const fs::path target = release_target(staged, destination);
    if (method == ReleaseMethod::rename_or_copy) {
        std::error_code size_error;
        const std::uint64_t size = fs::file_size(staged, size_error);
        if (size_error) fail("Could not read the repaired copy", staged, size_error);
        ProgressReporter(control, size).check_cancel();
        if (rename_onto(staged, target)) {
            if (control.progress) control.progress(size, size);
            return target;
        }
    }
    copy_file_to(staged, target, control);
    return target;
}

}  // namespace video_repair_ui
