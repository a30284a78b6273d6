#include "cli/result_output.h"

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

void print_json_line(const Json& doc) {
    // File names need not be valid UTF-8 on POSIX; never fail over one.
    std::cout << doc.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace

void print_outcome(const FileOutcome& outcome, bool json) {
    const video_repair::RepairResult& result = outcome.result;
    if (json) {
        Json doc = contract_object(result.repaired, result.repaired ? Json(outcome.output_path) : Json(nullptr),
                                   result.notes, result.leading_bytes_patched);
        if (outcome.input) doc["input"] = *outcome.input;
        if (outcome.check) doc["check"] = outcome.check->json;
        print_json_line(doc);
        return;
    }
    for (const std::string& note : result.notes) std::cout << "- " << note << '\n';
    if (outcome.check) std::cout << outcome.check->line << '\n';
    std::cout << '\n';
    if (result.repaired)
        std::cout << "Done. Repaired copy saved to: " << outcome.output_path << '\n';
    else
        std::cout << "Could not repair this file.\n";
}

void print_error_json(const std::string& input, const std::string& message) {
    Json doc = contract_object(false, nullptr, {}, 0);
    doc["input"] = input;
    doc["error"] = message;
    print_json_line(doc);
}

}  // namespace video_repair_cli
