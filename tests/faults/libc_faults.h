// Failures of the file system on command, for the fault-injection tests.
//
// The test executable defines the libc functions the engine's platform layer
// calls (open, pread, pwrite, copy_file_range, ioctl, fsync, close, rename,
// link, linkat, renameat2, stat, fstat, mkdir, fchmod, futimens, utimensat). Each forwards to the real one and, while a
// fault is armed, makes the N-th operation of one class on a file under the
// watched folder fail: the engine's own file layer runs unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace video_repair::faults {

enum class OpClass { Open, Read, Write, Sync, Close, Rename, Stat, MakeDir };

enum class Effect {
    Error,       // the operation fails with `error`
    ShortRead,   // from this read on, every read returns half of what was asked
    Shrink,      // the input ends where this read begins: for this and every later read
                 // and for the length fstat reports
    ShrinkAfter, // this read runs in full, then the input ends where it began: for
                 // every later read and for the length fstat reports
    FillDisk,    // this write stores half its bytes; every later write fails with ENOSPC
    ShortWrite,  // from this write on, every write stores half of what was asked
};

struct Fault {
    OpClass op = OpClass::Read;
    Effect effect = Effect::Error;
    int error = 0;  // errno for Effect::Error
    int at = 1;     // the 1-based number of the operation of class `op` that fails
    int times = 1;  // how many operations from `at` on fail with `error`: many for a lasting fault
};

// What the file system under the watched folder can and cannot do.
struct Limits {
    // copy_file_range fails with EXDEV as on a kernel or file system that
    // cannot copy, so that the copy goes through read and write.
    bool no_kernel_copy = false;
    // open with O_TMPFILE fails with this errno: EOPNOTSUPP as on a file
    // system without unnamed files, EISDIR as on a kernel older than them,
    // EINVAL as where the flag is unknown; 0: it works.
    int unnamed_file_error = 0;
    // FICLONERANGE shares whole blocks, as on XFS or btrfs: the layer copies
    // and counts them, each call one operation of the Write class. Without
    // it the call fails with EOPNOTSUPP, as on ext4 and tmpfs.
    bool shares_blocks = false;
    // fchmod fails with this errno, as FAT through FUSE answers ENOSYS and a
    // file system whose files another user owns EPERM; 0: it works.
    int chmod_error = 0;
    // futimens and utimensat fail with this errno, as on a share that keeps
    // no times; 0: they work.
    int times_error = 0;
};

// Watches operations on paths under `folder` and on descriptors opened
// there, and arms `fault` (rename, renameat2, link and linkat count as Rename).
void arm(const std::filesystem::path& folder, const Fault& fault, Limits limits = {});

// Stops watching. Returns how many operations of the armed class were seen.
int disarm();

// Whether the armed fault has taken effect.
bool fired();

// The modes with which files were created under the watched folder since
// arm(), in order (the umask not yet applied).
std::vector<unsigned> created_modes();

// The bytes FICLONERANGE shared since arm() (Limits::shares_blocks).
std::uint64_t shared_bytes();

// A call that creates, names or flushes something under the watched folder.
struct Call {
    enum Kind { Create, Name, FlushFile, FlushFolder } kind;
    // Create: the new file's path (the folder for an unnamed one); Name: the
    // name given (rename's or a link's target); a flush: the path the
    // descriptor was opened by.
    std::filesystem::path path;
    bool operator==(const Call&) const = default;
};

// The calls since arm() that succeeded, in order.
std::vector<Call> calls();

}  // namespace video_repair::faults
