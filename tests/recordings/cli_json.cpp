/*
 * Turns the printed text into a CliReport in two steps: the text must parse as one JSON object,
 * then each field is read out with its expected type. The library's exceptions from both steps
 * leave as std::runtime_error, whose opening words tell malformed text from a missing or mistyped
 * field.
 */
#include "cli_json.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace recording_tests {

CliReport parse_cli_report(const std::string& text) {
    // ordered_json keeps the keys in the order the program printed them.
    nlohmann::ordered_json doc;
    try {
        // Text left after the value makes parse throw too, so a stray line printed behind the
        // object is an error.
        doc = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("not one JSON value: ") + e.what());
    }
    if (!doc.is_object()) throw std::runtime_error("not a JSON object");

    CliReport report;
    for (const auto& item : doc.items()) report.keys.push_back(item.key());
    try {
        report.repaired = doc.at("repaired").get<bool>();
        // The key must be there even without a path: at() throws when it is missing, while null
        // leaves output_path empty.
        if (!doc.at("output_path").is_null()) report.output_path = doc.at("output_path").get<std::string>();
        report.notes = doc.at("notes").get<std::vector<std::string>>();
        report.leading_bytes_patched = doc.at("leading_bytes_patched").get<std::uint64_t>();
        if (doc.contains("index_rebuilt")) report.index_rebuilt = doc.at("index_rebuilt").get<bool>();
        if (doc.contains("recovered")) {
            const auto& recovered = doc.at("recovered");
            report.recovered = CliReport::Recovered{recovered.at("video_frames").get<std::uint64_t>(),
                                                    recovered.at("audio_frames").get<std::uint64_t>(),
                                                    recovered.at("seconds").get<double>()};
        }
        if (doc.contains("check")) {
            report.check_verdict = doc.at("check").at("verdict").get<std::string>();
            report.check_message = doc.at("check").at("message").get<std::string>();
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("unexpected report: ") + e.what());
    }
    return report;
}

}  // namespace recording_tests
