#include "cli/result_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

namespace video_repair_cli {
namespace {

using Json = nlohmann::ordered_json;

Json contract_object(bool repaired, const Json& output_path, const std::vector<std::string>& notes,
                     std::uint64_t leading_bytes_patched) {
    Json doc;
    doc["repaired"] = repaired;
    doc["output_path"] = output_path;
    doc["notes"] = notes;
    doc["leading_bytes_patched"] = leading_bytes_patched;
    return doc;
}

std::string json_line(const Json& doc) {
    // File names need not be valid UTF-8 on POSIX; never fail over one.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

}  // namespace

std::string render_outcome(const FileOutcome& outcome, bool json) {
    const video_repair::RepairResult& result = outcome.result;
    if (json) {
        Json doc = contract_object(result.repaired, result.repaired ? Json(outcome.output_path) : Json(nullptr),
                                   result.notes, result.leading_bytes_patched);
        if (outcome.input) doc["input"] = *outcome.input;
        doc["index_rebuilt"] = result.index_rebuilt;
        if (result.index_rebuilt && result.recovered) {
            doc["recovered"] = {{"video_frames", result.recovered->video_frames},
                                {"audio_frames", result.recovered->audio_frames},
                                {"seconds", result.recovered->seconds}};
        }
        if (outcome.check) doc["check"] = outcome.check->json;
        return json_line(doc);
    }
    std::string text;
    for (const std::string& note : result.notes) text += "- " + note + '\n';
    if (outcome.check) text += outcome.check->line + '\n';
    text += '\n';
    if (result.repaired)
        text += "Done. Repaired copy saved to: " + outcome.output_path + '\n';
    else
        text += "Could not repair this file.\n";
    return text;
}

std::string render_error_json(const std::string& input, const std::string& message) {
    Json doc = contract_object(false, nullptr, {}, 0);
    doc["input"] = input;
    doc["error"] = message;
    return json_line(doc);
}

bool print_report(const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (written && std::fflush(stdout) == 0) return true;
    const int error = errno;
    std::cerr << "error: Could not print the result to standard output: "
              << (error != 0 ? std::strerror(error) : "the write failed") << '\n';
    return false;
}

void explain_the_reach(const video_repair::RepairResult& result, const video_repair::RepairOptions& options) {
    if (result.repaired || !result.leading_search_cut_short) return;
    const bool ransomware = options.mode == video_repair::RepairMode::Ransomware;
    std::cerr << "The search for the real start stopped after the first " << video_repair::leading_search_cap_for(options)
              << " bytes (" << (options.leading_search_cap ? "--leading-search-cap" : "the default reach")
              << "); the damage may reach further than the search did. "
              << (ransomware ? "Without --leading-search-cap, --ransomware" : "--ransomware")
              << " searches the whole file.\n";
}

}  // namespace video_repair_cli
