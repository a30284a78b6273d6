// video_repair_cli's exit statuses, shared by the one-file and the batch form.
#pragma once

namespace video_repair_cli {

inline constexpr int EXIT_REPAIRED = 0;      // every file repaired
inline constexpr int EXIT_NOT_REPAIRED = 1;  // some file could not be repaired
inline constexpr int EXIT_ERROR = 2;         // a file could not be read or written: no copy of it
// The report could not be written (a full disk, a closed pipe); what
// happened to the files is what the copies show: a repaired file's copy is saved.
inline constexpr int EXIT_UNREPORTED = 3;
inline constexpr int EXIT_USAGE = 64;        // EX_USAGE
inline constexpr int EXIT_CANCELLED = 130;   // stopped by Ctrl+C or another signal: 128 + SIGINT

}  // namespace video_repair_cli
