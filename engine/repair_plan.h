// The analysis of one repair: what the copy will change, and the notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/copy_pieces.h"
#include "engine/progress.h"
#include "engine/reader.h"
#include "engine/search/chain_verdicts.h"
#include "engine/video_repair.h"

namespace video_repair::detail {

class InputView;

struct RepairPlan {
    // NoIndex and IndexCutOff are the two outcomes in which the index is lost;
    // IntactStart: ransomware mode turned the file away, its start already
    // intact; IndexCannotMove: stray bytes in front of the file, but a chunk
    // offset cannot move past them within its table.
    enum class Outcome { NoStructure, NoIndex, IndexCutOff, IntactStart, IndexCannotMove, Repaired };

    Outcome outcome = Outcome::NoStructure;
    std::vector<std::string> notes;
    std::uint64_t leading_patch = 0;  // length of the replaced leading region, 0 for none
    // The copy, piece by piece: the input's first `copy_length` bytes at
    // their own offsets, the overlays (in increasing offset order, never
    // overlapping) written over them, then the tail from `copy_length` on.
    std::vector<Overlay> overlays;
    std::uint64_t copy_length = 0;
    CopyTail tail;
    // No structure was found, and the search for the real start stopped at
    // its cap before the end of the file.
    bool leading_search_cut_short = false;
};

// The ransomware trailer: 334 bytes appended behind the file, ending in this
// marker. The analysis judges the file as if it ended where they begin.
inline constexpr std::uint64_t RANSOMWARE_TRAILER_LEN = 334;
inline constexpr std::string_view RANSOMWARE_TRAILER_MARKER = "{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}";

bool has_ransomware_trailer(Reader& input, std::uint64_t size_on_disk);

// The length the analysis treats as the end of the file.
std::uint64_t analysed_size(Reader& input, std::uint64_t size_on_disk);

// Whether the start of the file is already an intact top-level chain.
bool start_is_intact(Reader& input, std::uint64_t size_on_disk);

// Judges the input and plans its repair. Reads headers and search windows
// only; writes nothing. `limits` sizes the verdict memory (tests shrink it).
RepairPlan plan_repair(Reader& input, std::uint64_t size_on_disk, const LogCallback& log,
                        std::uint64_t leading_search_cap, Progress& progress, VerdictLimits limits = {});

// Ransomware mode's plan: a file whose start is already intact is turned away
// with its own note; any other gets the normal plan, with the mode's note in
// front when a leading region was replaced.
RepairPlan plan_ransomware_repair(Reader& input, std::uint64_t size_on_disk, const LogCallback& log,
                                   std::uint64_t leading_search_cap, Progress& progress, VerdictLimits limits = {});

}  // namespace video_repair::detail
