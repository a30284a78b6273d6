// The engine's only contact with the operating system: files by path.
//
// Everything platform-specific lives behind this header, with one
// implementation for POSIX (file_io_posix.cpp) and one for Windows
// (file_io_win32.cpp). Offsets are 64-bit on every platform. Every failure
// throws FileError whose message names the file and carries the platform's
// own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "engine/reader.h"
#include "engine/video_repair.h"

namespace video_repair::platform {

// The FileError of this layer, with its parts kept for a caller that words
// its own message: what failed ("Could not save"), the file it concerns and
// the platform's words for why.
class PathError : public FileError {
public:
    PathError(const std::string& message, std::string action, std::filesystem::path path, std::string reason)
        : FileError(message), action_(std::move(action)), path_(std::move(path)), reason_(std::move(reason)) {}

    const std::string& action() const { return action_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string action_;
    std::filesystem::path path_;
    std::string reason_;
};

// What a copy keeps of its original besides the bytes, in the platform's own
// form: on POSIX seconds and nanoseconds and the permission bits, on Windows
// FILETIME ticks and the read-only attribute.
struct FileAttributes {
    std::int64_t access_time[2]{};
    std::int64_t modification_time[2]{};
    std::uint32_t permissions = 0;
};

// A file opened for reading only, with positioned reads.
class InputFile final : public Reader {
public:
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to `length` bytes at `offset`; fewer only where the file ends.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override;
    // The file's length now, as the open handle sees it.
    std::uint64_t current_size() const;
    // Its times and permissions now; read before the copy that reads it.
    FileAttributes attributes() const;

    const std::filesystem::path& path() const { return path_; }
    std::intptr_t native_handle() const { return handle_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// A new file written next to its final destination and moved onto it only
// when complete. Until commit() succeeds the destination is untouched; a
// file that is never committed is removed by the destructor.
class StagedOutputFile {
public:
    explicit StagedOutputFile(const std::filesystem::path& destination);
    ~StagedOutputFile();
    StagedOutputFile(const StagedOutputFile&) = delete;
    StagedOutputFile& operator=(const StagedOutputFile&) = delete;

    void write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t length);
    // Copies [offset, offset + length) of `source` to the same offset here:
    // shared with the source where the file system can (a reflink), else
    // inside the kernel where the platform allows it, else through memory.
    // Returns the bytes copied, fewer only where `source` ended.
    std::uint64_t copy_range_from(InputFile& source, std::uint64_t offset, std::uint64_t length);
    // Makes the file `length` bytes long.
    void set_length(std::uint64_t length);
    // Gives the file these times and permissions; they travel with commit().
    void set_attributes(const FileAttributes& attributes);
    // Flushes to disk, closes, and moves the file onto the destination,
    // replacing any file there.
    void commit();

    const std::filesystem::path& temporary_path() const { return temp_path_; }

private:
    void close_handle() noexcept;
    std::uint64_t copy_bytes(InputFile& source, std::uint64_t offset, std::uint64_t length);
    std::uint64_t block_size() const;
    bool clone_blocks(InputFile& source, std::uint64_t offset, std::uint64_t length);

    std::filesystem::path destination_;
    std::filesystem::path temp_path_;
    std::intptr_t handle_;
    bool committed_ = false;
    // Cleared once the file system refuses to share blocks, or to copy in the kernel.
    bool share_blocks_ = true;
    bool copy_in_kernel_ = true;
};

// Moves the file at `from` onto `to`, replacing any file there, keeping its
// content, times and permissions. False when the two lie on different file
// systems (volumes), where only a copy can do it.
bool move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// `path` as UTF-8 text, for messages.
std::string display_path(const std::filesystem::path& path);

// The length in bytes of the file at `path`.
std::uint64_t file_size(const std::filesystem::path& path);

// Creates `folder` and any missing folders above it; an existing folder is
// no error.
void create_folders(const std::filesystem::path& folder);

// Throws FileError for `path` with the platform's text for `error_code`
// (errno on POSIX, GetLastError() on Windows).
[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path,
                                   int error_code);

}  // namespace video_repair::platform
