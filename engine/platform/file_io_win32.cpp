// Windows implementation of the engine's file layer, on the Win32 API.
//
// Paths reach Windows as UTF-16 (std::filesystem::path is wide there), so
// any name the user can type works; messages are UTF-8, the engine's text
// encoding, and carry Windows' own sentence for what went wrong. Every
// Windows call the engine makes is in this file.
#include "engine/platform/windows_api.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/file_io.h"
#include "engine/video_repair.h"

namespace video_repair::platform {

namespace fs = std::filesystem;

namespace {

// ReadFile and WriteFile take a 32-bit length; larger requests go in pieces.
constexpr std::size_t MAX_IO_CHUNK = std::size_t{1} << 30;
// Reads and writes in blocks of this size: Windows has no general in-kernel
// copy between two open files.
constexpr std::size_t COPY_BLOCK = 4 * 1024 * 1024;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
const std::intptr_t NO_HANDLE = from_handle(INVALID_HANDLE_VALUE);

}  // namespace

std::string utf8_from_native(std::wstring_view text) {
    if (text.empty()) return {};
    const int wide_length = static_cast<int>(
        std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::numeric_limits<int>::max())));
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide_length, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide_length, out.data(), length, nullptr, nullptr);
    return out;
}

namespace {

// Windows' own sentence for `error_code`, without the line break it ends in.
std::string system_message(DWORD error_code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error_code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = (length > 0 && buffer != nullptr) ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(error_code);
    return utf8_from_native(text);
}

[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path, const char* call = nullptr) {
    throw_file_error(what, path, static_cast<int>(GetLastError()), call);
}

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFF'FFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

std::wstring random_suffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring s(8, L'0');
    for (wchar_t& c : s) c = digits[generator() % (std::size(digits) - 1)];
    return s;
}

// NTFS, exFAT and FAT32's long names all take 255 UTF-16 units per name.
constexpr std::size_t LONGEST_NAME = 255;

// A staged file's name: hidden, naming the copy it will become, and never
// longer than any name the folder takes; the output's name is shortened,
// never inside a surrogate pair, where the whole would not fit.
std::wstring staged_name(const std::wstring& file_name) {
    const std::wstring random = random_suffix();
    static constexpr std::wstring_view ENDING = L".partial";
    const std::size_t overhead = 2 + random.size() + ENDING.size();  // the two dots
    std::size_t keep = std::min(file_name.size(), LONGEST_NAME - overhead);
    if (keep > 0 && keep < file_name.size() && IS_LOW_SURROGATE(file_name[keep])) --keep;
    std::wstring name = L".";
    name.append(file_name, 0, keep);
    name.push_back(L'.');
    name.append(random);
    name.append(ENDING);
    return name;
}

std::int64_t as_ticks(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

bool not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A handle for looking at what `path` is (following links), or
// INVALID_HANDLE_VALUE with GetLastError() set.
HANDLE open_for_attributes(const fs::path& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The file a link leads to, through its open handle.
fs::path final_path(HANDLE handle, const fs::path& output) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
        if (length == 0) throw_last_error("Could not use the output", output);
        if (length < path.size()) {
            path.resize(length);
            return fs::path(path);
        }
        path.resize(length + 1);
    }
}

}  // namespace

void throw_file_error(const std::string& what, const fs::path& path, int error_code, const char* call) {
    const std::string reason = system_message(static_cast<DWORD>(error_code));
    const std::string step = call ? std::string(" (") + call + ")" : std::string();
    throw PathError(what + " '" + display_path(path) + "'" + step + ": " + reason, what, path, reason);
}

std::uint64_t file_size(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) throw_last_error("Could not read", path);
    // Windows refuses to open a folder as a file with exactly this error.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw_file_error("Could not read", path, ERROR_ACCESS_DENIED);
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void create_folders(const fs::path& folder) {
    if (folder.empty()) return;
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
        throw_file_error("Could not create the folder", folder, ERROR_ALREADY_EXISTS);
    }
    // A root ("C:\", "\\server\share\") is its own parent.
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) create_folders(parent);
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        const DWORD now = GetFileAttributesW(folder.c_str());
        // Someone else made it in the meantime.
        if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
        throw_file_error("Could not create the folder", folder, static_cast<int>(error));
    }
}

namespace {

// The identity Windows gives the file at `path` (links followed): its
// volume and its file id, in 128 bits where the file system has them
// (ReFS), else the 64-bit file index. Windows resolves every spelling that
// its file system folds to the one file, so the identity settles it. None
// where the path leads nowhere, or where the file system gives no id (some
// network shares answer 0); `final_path` is then the file's path in the
// spelling the volume stores.
struct Identity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    std::wstring final_path;
};

std::optional<Identity> identity_of(const fs::path& path) {
    const HANDLE handle = open_for_attributes(path);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    Identity identity;
    FILE_ID_INFO info{};
    BY_HANDLE_FILE_INFORMATION basic{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
        identity.volume = info.VolumeSerialNumber;
        std::copy(std::begin(info.FileId.Identifier), std::end(info.FileId.Identifier), identity.id.begin());
    } else if (GetFileInformationByHandle(handle, &basic)) {
        identity.volume = basic.dwVolumeSerialNumber;
        const std::uint64_t index = (static_cast<std::uint64_t>(basic.nFileIndexHigh) << 32) | basic.nFileIndexLow;
        for (int i = 0; i < 8; ++i) identity.id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    if (identity.id == std::array<std::uint8_t, 16>{}) {
        std::wstring final_path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length =
                GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
            if (length == 0) {
                final_path.clear();
                break;
            }
            if (length < final_path.size()) {
                final_path.resize(length);
                break;
            }
            final_path.resize(length + 1);
        }
        identity.final_path = std::move(final_path);
    }
    CloseHandle(handle);
    return identity;
}

}  // namespace

bool names_one_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal()) return true;
    const std::optional<Identity> ia = identity_of(a);
    const std::optional<Identity> ib = identity_of(b);
    if (!ia || !ib) return false;
    const std::array<std::uint8_t, 16> none{};
    if (ia->id != none && ib->id != none) return ia->volume == ib->volume && ia->id == ib->id;
    // Without ids, one file only where both lead to one stored path; where
    // even that is unknown, taken as one, so that nothing is overwritten.
    return ia->final_path.empty() || ib->final_path.empty() || ia->final_path == ib->final_path;
}

InputFile::InputFile(const fs::path& path) : path_(path), handle_(NO_HANDLE) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error("Could not read", path);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) refuse_input(path, "a folder");
    // Sharing everything lets the user keep the file open in a player, or
    // even rename it, while it is read; this handle only ever reads.
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_last_error("Could not open", path);
    handle_ = from_handle(handle);
    // Devices (NUL, CON, COM1) and pipes open like files but have no length.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        handle_ = NO_HANDLE;
        refuse_input(path, "a device or a pipe");
    }
    LARGE_INTEGER size{};
    FILETIME accessed{};
    FILETIME modified{};
    if (!GetFileSizeEx(handle, &size) || !GetFileTime(handle, nullptr, &accessed, &modified)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        handle_ = NO_HANDLE;
        throw_file_error("Could not read", path, static_cast<int>(error));
    }
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    access_time_ = as_ticks(accessed);
    modification_time_ = as_ticks(modified);
}

InputFile::~InputFile() {
    if (handle_ != NO_HANDLE) CloseHandle(as_handle(handle_));
}

std::size_t InputFile::read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const auto chunk = static_cast<DWORD>(std::min(length - done, MAX_IO_CHUNK));
        OVERLAPPED overlapped = at_offset(offset + done);
        DWORD got = 0;
        if (!ReadFile(as_handle(handle_), buffer + done, chunk, &got, &overlapped)) {
            // A positioned read at or past the end reports the end this way.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            throw_last_error("Could not read", path_);
        }
        if (got == 0) break;  // end of file
        done += got;
    }
    if (done < length && offset + done < size_) throw_input_changed(path_, "it became shorter");
    return done;
}

std::uint64_t InputFile::current_size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(as_handle(handle_), &size)) throw_last_error("Could not read", path_);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void InputFile::check_unchanged() const {
    FILETIME modified{};
    if (!GetFileTime(as_handle(handle_), nullptr, nullptr, &modified)) throw_last_error("Could not read", path_);
    const std::uint64_t size = current_size();
    if (size < size_) throw_input_changed(path_, "it became shorter");
    if (size > size_) throw_input_changed(path_, "it became longer");
    if (as_ticks(modified) != modification_time_) throw_input_changed(path_, "it was written to");
}

fs::path resolve_output(const fs::path& output) {
    const fs::path name = output.filename();
    if (output.empty()) refuse_output(output, "names no file");
    if (name.empty() || name == L"." || name == L"..") refuse_output(output, "names a folder, not a file");
    const DWORD attributes = GetFileAttributesW(output.c_str());
    const HANDLE handle = open_for_attributes(output);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (!not_found(error)) throw_file_error("Could not use the output", output, static_cast<int>(error));
        if (attributes != INVALID_FILE_ATTRIBUTES) refuse_output(output, "is a link to nothing");
        // The nearest folder above that exists must be a folder.
        for (fs::path above = output.parent_path(); !above.empty(); above = above.parent_path()) {
            const DWORD found = GetFileAttributesW(above.c_str());
            if (found != INVALID_FILE_ATTRIBUTES) {
                // Named as Windows names it: a file of that name already exists.
                if ((found & FILE_ATTRIBUTE_DIRECTORY) == 0)
                    throw_file_error("Could not create the folder", above, ERROR_ALREADY_EXISTS);
                break;
            }
            if (above == above.parent_path()) break;
        }
        return output;
    }
    const DWORD type = GetFileType(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool have_info = type == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info);
    const bool is_link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    fs::path target = output;
    try {
        if (type != FILE_TYPE_DISK) refuse_output(output, "is a device, not a regular file");
        if (have_info && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            refuse_output(output, "is a folder, not a regular file");
        if (is_link) target = final_path(handle, output);
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
    CloseHandle(handle);
    return target;
}

CreatedFolders::CreatedFolders(const fs::path& folder) {
    std::vector<fs::path> missing;  // deepest first
    // A root ("C:\", "\\server\share\") is its own parent.
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        const DWORD attributes = GetFileAttributesW(at.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                throw_file_error("Could not create the folder", folder, ERROR_ALREADY_EXISTS);
            break;
        }
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (CreateDirectoryW(it->c_str(), nullptr)) {
            created_.push_back(*it);
            continue;
        }
        const DWORD error = GetLastError();
        const DWORD now = GetFileAttributesW(it->c_str());
        // Someone else made it in the meantime.
        if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        for (auto made = created_.rbegin(); made != created_.rend(); ++made) RemoveDirectoryW(made->c_str());
        created_.clear();
        throw_file_error("Could not create the folder", folder, static_cast<int>(error));
    }
}

CreatedFolders::~CreatedFolders() {
    if (kept_) return;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) RemoveDirectoryW(it->c_str());
}

// Windows writes a copy back to disk in its own time; the commit's flush
// waits for what is left.
class StagedOutputFile::Writeback {};

StagedOutputFile::StagedOutputFile(const fs::path& destination, const InputFile* original)
    : destination_(destination), handle_(NO_HANDLE), original_(original) {
    // A hidden name beside the destination, so that the final move stays on
    // one volume and a user never mistakes it for the finished copy. Opened
    // without sharing, no other program can open it until the commit.
    const fs::path folder = destination.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path_ = folder / staged_name(destination.filename().native());
        // CREATE_NEW never opens a file that is already there.
        const HANDLE handle = CreateFileW(temp_path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = from_handle(handle);
            return;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            temp_path_.clear();
            throw_file_error("Could not create", destination, static_cast<int>(error));
        }
    }
    temp_path_.clear();
    throw_file_error("Could not create", destination, ERROR_FILE_EXISTS);
}

std::filesystem::path StagedOutputFile::readable_path() const { return temp_path_; }

StagedOutputFile::~StagedOutputFile() {
    close_handle();
    if (!committed_ && !temp_path_.empty()) DeleteFileW(temp_path_.c_str());
}

void StagedOutputFile::close_handle() noexcept {
    if (handle_ != NO_HANDLE) CloseHandle(as_handle(handle_));
    handle_ = NO_HANDLE;
}

void StagedOutputFile::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const auto chunk = static_cast<DWORD>(std::min(length - done, MAX_IO_CHUNK));
        OVERLAPPED overlapped = at_offset(offset + done);
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), data + done, chunk, &written, &overlapped))
            throw_last_error("Could not write", destination_);
        // A synchronous WriteFile writes all or fails; nothing written and no
        // error would loop forever, and only a full volume does that.
        if (written == 0) throw_file_error("Could not write", destination_, ERROR_DISK_FULL);
        done += written;
    }
}

std::uint64_t StagedOutputFile::copy_range_from(InputFile& source, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t done = 0;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BLOCK, length)));
    while (done < length) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
        const std::size_t got = source.read_at(offset + done, block.data(), want);
        write_at(offset + done, block.data(), got);
        done += got;
        if (got < want) break;
    }
    return done;
}

void StagedOutputFile::set_length(std::uint64_t length) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(as_handle(handle_), position, nullptr, FILE_BEGIN) || !SetEndOfFile(as_handle(handle_)))
        throw_last_error("Could not write", destination_);
}

void StagedOutputFile::commit(bool replace) {
    const HANDLE handle = as_handle(handle_);
    refused_.clear();
    if (!FlushFileBuffers(handle)) throw_last_error("Could not write", destination_, "FlushFileBuffers");
    // The staged file was hidden while incomplete, and the attribute would
    // travel with it onto the user's name. Zero times leave the times alone;
    // a copy of a recording keeps the recording's times, where the file
    // system lets it (a courtesy: the refusal is told, the copy kept).
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        throw_last_error("Could not write", destination_, "GetFileInformationByHandleEx");
    basic.CreationTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    basic.LastAccessTime.QuadPart = original_ ? original_->access_time() : 0;
    basic.LastWriteTime.QuadPart = original_ ? original_->modification_time() : 0;
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
        const std::string reason = system_message(GetLastError());
        if (original_ == nullptr) throw_last_error("Could not write", destination_, "SetFileInformationByHandle");
        basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart = 0;
        if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic))
            throw_last_error("Could not write", destination_, "SetFileInformationByHandle");
        refused_.push_back({"times", "SetFileInformationByHandle", reason});
    }
    handle_ = NO_HANDLE;
    if (!CloseHandle(handle)) throw_last_error("Could not write", destination_, "CloseHandle");
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(temp_path_.c_str(), destination_.c_str(), flags)) {
        const DWORD error = GetLastError();
        if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
            throw OutputExists("'" + display_path(destination_) + "' already exists; the repaired copy was not saved over it.");
        throw_file_error("Could not save", destination_, static_cast<int>(error));
    }
    committed_ = true;
}

bool move_file(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_SAME_DEVICE) return false;
    throw_file_error("Could not save", to, static_cast<int>(error));
}

}  // namespace video_repair::platform
