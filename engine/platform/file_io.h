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
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/platform/text_encoding.h"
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

// Ends a repair whose input was changed by someone else while it was read:
// what was read no longer fits together, so no copy may be saved.
[[noreturn]] inline void throw_input_changed(const std::filesystem::path& path, std::string_view how) {
    throw FileError("The file '" + display_path(path) + "' changed during the repair (" + std::string(how) +
                    "); no repaired copy was written.");
}

// Refuses an input that is not a regular file; `kind` says what it is.
[[noreturn]] inline void refuse_input(const std::filesystem::path& path, const char* kind) {
    throw RepairRefused("Could not read '" + display_path(path) + "': it is not a regular file (" + kind +
                        "); choose the video file itself.");
}

// Refuses an output that cannot take the copy; `why` says what it is.
[[noreturn]] inline void refuse_output(const std::filesystem::path& output, const std::string& why) {
    throw RepairRefused("The output '" + display_path(output) + "' " + why +
                        " -- choose a file name for the repaired copy; nothing was written.");
}

// A regular file (or a link to one) opened for reading only, with
// positioned reads. Anything else (a folder, a named pipe, a device, a
// socket, a pseudo-file of the kernel) is refused at once, without waiting
// for a writer or reading from a device.
class InputFile final : public Reader {
public:
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to `length` bytes at `offset`; fewer only where the file
    // ended when it was opened. A read that comes back short before that
    // end means the file shrank: it throws the "changed during the repair"
    // error.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override;
    // The file's length when it was opened.
    std::uint64_t size() const { return size_; }
    // The file's length now, as the open handle sees it.
    std::uint64_t current_size() const;
    // Throws the "changed during the repair" error when the file's length or
    // modification time is no longer what it was when it was opened.
    void check_unchanged() const;

    const std::filesystem::path& path() const { return path_; }
    std::intptr_t native_handle() const { return handle_; }

    // What a copy takes over from its original: the permission bits (POSIX;
    // 0 on Windows) and the times, in the platform's own units.
    std::uint32_t permissions() const { return permissions_; }
    std::int64_t access_time() const { return access_time_; }
    std::int64_t modification_time() const { return modification_time_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_;
    std::uint64_t size_ = 0;
    std::uint32_t permissions_ = 0;
    std::int64_t access_time_ = 0;
    std::int64_t modification_time_ = 0;
};

// Checks an output path before anything is read or written, and returns the
// file the copy will create or replace: `output` itself, or, for a symbolic
// link, the file it points to (the link stays, as with cp). Refuses, with
// RepairRefused naming the output, a path that names no file (empty, a root,
// ".", "..", a trailing separator), an existing folder, device, named pipe
// or socket, a link to nothing, and a mount point; a folder above it that
// exists but is not a folder is refused too.
std::filesystem::path resolve_output(const std::filesystem::path& output);

// Whether `a` and `b` name one file, so that writing to one would replace
// the other: the same path once made absolute, or two spellings that lead to
// one existing file -- through links, hard links, or a file system that
// folds letter case and Unicode forms (exFAT, FAT, NTFS, APFS, ext4 with
// casefold, CIFS), even where its driver gives each spelling an identity of
// its own. Where the platform cannot tell two such files apart, the answer
// is yes.
bool names_one_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The folders above an output that do not exist yet, created by the
// constructor. Unless keep() is called, the destructor removes them again,
// deepest first, so that a failed repair leaves no empty folders behind.
class CreatedFolders {
public:
    explicit CreatedFolders(const std::filesystem::path& folder);
    ~CreatedFolders();
    CreatedFolders(const CreatedFolders&) = delete;
    CreatedFolders& operator=(const CreatedFolders&) = delete;

    void keep() { kept_ = true; }

private:
    std::vector<std::filesystem::path> created_;  // outermost first
    bool kept_ = false;
};

// Something a commit could not take over from the original because the
// file system refused it (FAT through FUSE has no chmod; some shares keep no
// times): a courtesy, as with cp, so the copy is saved without it.
struct RefusedAttribute {
    std::string what;    // "permission bits", "times"
    std::string call;    // the call that refused: "fchmod", "futimens", ...
    std::string reason;  // the platform's words
};

// A new file written next to its final destination and moved onto it only
// when complete. Until commit() succeeds the destination is untouched; a
// file that is never committed is removed by the destructor. Only its owner
// can open it until the commit. On Linux it has no name at all until then
// (O_TMPFILE), so that not even a killed process leaves it behind; where the
// file system cannot do that it has a hidden name beside the destination,
// never longer than the folder allows.
class StagedOutputFile {
public:
    // With `original`, the commit gives the copy the original's permission
    // bits (never wider than the umask allows) and times, as a user copying
    // the file expects.
    explicit StagedOutputFile(const std::filesystem::path& destination, const InputFile* original = nullptr);
    ~StagedOutputFile();
    StagedOutputFile(const StagedOutputFile&) = delete;
    StagedOutputFile& operator=(const StagedOutputFile&) = delete;

    void write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t length);
    // Copies [offset, offset + length) of `source` to the same offset here:
    // shared with the source where the file system can (a reflink), else
    // inside the kernel where the platform allows it, else through memory;
    // holes of the source stay holes. Returns the bytes copied, fewer only
    // where `source` ended.
    std::uint64_t copy_range_from(InputFile& source, std::uint64_t offset, std::uint64_t length);
    // Makes the file `length` bytes long.
    void set_length(std::uint64_t length);
    // Flushes to disk, closes, and moves the file onto the destination,
    // replacing any file there; with `replace` false, throws OutputExists
    // instead when anything is there, and the file stays uncommitted.
    void commit(bool replace = true);

    // The staged file's name; empty while it has none.
    const std::filesystem::path& temporary_path() const { return temp_path_; }
    // A path the staged file can be read through until it is committed or
    // destroyed: its name, or where it has none, the name the system gives
    // its open descriptor. (Windows: its name, which another handle cannot
    // open while the file is staged.)
    std::filesystem::path readable_path() const;
    // What the commit could not take over from the original.
    const std::vector<RefusedAttribute>& refused_attributes() const { return refused_; }

private:
    void close_handle() noexcept;
    bool open_unnamed(const std::filesystem::path& folder);
    void open_named(const std::filesystem::path& folder);
    void take_over_attributes();
    void link_into_place(bool replace);
    void rename_into_place(bool replace);
    std::uint64_t copy_data(InputFile& source, std::uint64_t offset, std::uint64_t length);
    std::uint64_t copy_bytes(InputFile& source, std::uint64_t offset, std::uint64_t length);
    void extend_to(std::uint64_t length);
    std::uint64_t block_size() const;
    bool clone_blocks(InputFile& source, std::uint64_t offset, std::uint64_t length);
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    void finish_writeback() noexcept;

    // Writes copied pieces to disk beside the copy (Linux), so that the
    // flush of the commit finds most of the copy written.
    class Writeback;

    std::filesystem::path destination_;
    std::filesystem::path temp_path_;
    std::intptr_t handle_;
    const InputFile* original_;
    bool committed_ = false;
    std::vector<RefusedAttribute> refused_;
    // Cleared once the file system refuses to share blocks, or to copy in the kernel.
    bool share_blocks_ = true;
    bool copy_in_kernel_ = true;
    std::unique_ptr<Writeback> writeback_;
};

// Moves the file at `from` onto `to`, replacing any file there, keeping its
// content, times and permissions. False when the two lie on different file
// systems (volumes), where only a copy can do it.
bool move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The length in bytes of the file at `path`.
std::uint64_t file_size(const std::filesystem::path& path);

// Creates `folder` and any missing folders above it; an existing folder is
// no error.
void create_folders(const std::filesystem::path& folder);

// Throws FileError for `path` with the platform's text for `error_code`
// (errno on POSIX, GetLastError() on Windows). With `call`, the message
// names the call that failed, for a step whose failure the words of `what`
// alone would not explain (a flush after the whole copy was written).
[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path,
                                   int error_code, const char* call = nullptr);

}  // namespace video_repair::platform
