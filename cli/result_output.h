// How video_repair_cli prints one file's result, as text or as one JSON
// object a line; both forms of the program print through here.
#pragma once

#include <optional>
#include <string>

#include "cli/copy_check.h"
#include "engine/video_repair.h"

namespace video_repair_cli {

struct FileOutcome {
    const video_repair::RepairResult& result;
    std::string output_path;              // the copy's path as the user reads it
    std::optional<CopyCheckReport> check;  // when the copy was checked
    std::optional<std::string> input;      // the batch names each input
};

// Text: each note behind "- ", the check's line, an empty line, then the
// closing line. JSON: {"repaired", "output_path", "notes",
// "leading_bytes_patched"[, "input"][, "check"]} on one line. A path that
// is not valid UTF-8 (a name's bytes on Linux may be anything) is shown with
// its odd bytes replaced, and given exactly beside it under the same key
// with "_escaped" appended, percent-encoded.
std::string render_outcome(const FileOutcome& outcome, bool json);

// A file that could not be read or written, in its JSON form: not repaired,
// with the batch's "input" and the message under "error". (The text form
// prints the message on standard error only.)
std::string render_error_json(const std::optional<std::string>& input, const std::string& message);

// `path`'s bytes percent-encoded: '%' and every byte that is not printable
// ASCII as %HH, so that any URL decoder gives the bytes back.
std::string percent_encoded(const std::string& path);

// Whether `text` is valid UTF-8.
bool valid_utf8(const std::string& text);

// Writes the whole of `text` to standard output, or says on standard error
// why it could not (a full disk, a closed pipe) and returns false: a script
// must not take a missing report for success.
bool print_report(const std::string& text);

inline bool print_outcome(const FileOutcome& outcome, bool json) { return print_report(render_outcome(outcome, json)); }

// Where the search's reach, not the file, is why nothing was found, tells
// the user how to search further. On standard error, so that the notes and
// the JSON stay what they always are.
void explain_the_reach(const video_repair::RepairResult& result, const video_repair::RepairOptions& options);

}  // namespace video_repair_cli
