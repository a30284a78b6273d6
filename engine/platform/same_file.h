// Whether two spellings of a path lead to one file, where the file system
// folds names (letter case, Unicode forms) and its driver may give each
// spelling an identity of its own: exFAT and FAT through FUSE answer
// "in.mp4" and "IN.MP4" with two inode numbers for one file, so comparing
// (device, inode) alone would let a copy saved as "IN.MP4" replace its own
// input. The decision is kept apart from the calls that ask the file
// system (file_io_posix.cpp gives it the real ones), so that a made-up
// folding rule can test it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace video_repair::platform {

// What a path leads to, as far as telling two files apart needs.
struct FileFacts {
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;  // the inode number
    std::uint32_t type = 0;     // the kind of file (S_IFMT's bits on POSIX)
    std::uint64_t size = 0;
    std::int64_t modification_time = 0;  // nanoseconds
};

// The questions the decision asks the file system.
class NameLookup {
public:
    virtual ~NameLookup() = default;
    // What `path` leads to, links followed; none when it leads nowhere.
    virtual std::optional<FileFacts> facts(const std::filesystem::path& path) = 0;
    // The names `folder` holds, each as stored; none when it cannot be listed.
    virtual std::optional<std::vector<std::filesystem::path>> names_in(const std::filesystem::path& folder) = 0;
};

// Whether the absolute paths `a` and `b`, links already resolved, lead to
// one existing file: by its identity, or as two spellings that the file
// system folds into one name of one folder. Where that cannot be told
// apart from two files (in a folder that cannot be listed, two names equal
// but for ASCII case or two files of one length and time; two entries alike
// in every way the lookup sees), the answer is yes: wrongly refusing an
// output costs a new name, wrongly accepting it costs the input.
bool one_file(const std::filesystem::path& a, const std::filesystem::path& b, NameLookup& lookup);

}  // namespace video_repair::platform
