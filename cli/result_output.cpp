/*
 * Turns the outcome of one file's repair into text or a line of JSON, writes it to standard
 * output, and reports write failures and search hints on standard error. Both JSON renderers start
 * from the same base object, add their own keys and finish in one serializer, so a result and an
 * error share their leading keys. Rendering only builds strings; the write happens separately and
 * tells its caller whether it succeeded. No state is kept between calls.
 */
#include "cli/result_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

namespace video_repair_cli {
namespace {

using Json = nlohmann::ordered_json;

// `doc[key]` = `path`, with the exact bytes beside it where JSON cannot carry them.
void put_path(Json& doc, const std::string& key, const std::string& path) {
    doc[key] = path;
    // The test runs on the original bytes, because the serializer later replaces invalid ones and
    // the plain value alone could no longer name the file.
    if (!valid_utf8(path)) doc[key + "_escaped"] = percent_encoded(path);
}

// Keys appear in the order they are assigned, since ordered_json keeps insertion order. Without a
// path, "output_path" is still present, as null, so readers can rely on the key.
Json contract_object(bool repaired, const std::optional<std::string>& output_path,
                     const std::vector<std::string>& notes, std::uint64_t leading_bytes_patched) {
    Json doc;
    doc["repaired"] = repaired;
    if (output_path)
        put_path(doc, "output_path", *output_path);
    else
        doc["output_path"] = nullptr;
    doc["notes"] = notes;
    doc["leading_bytes_patched"] = leading_bytes_patched;
    return doc;
}

// Indent -1 gives compact output, and JSON escapes line breaks inside strings, so the newline
// added here is the only one and output can be split by line.
std::string json_line(const Json& doc) {
    // File names need not be valid UTF-8 on POSIX; never fail over one.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

}  // namespace

bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        const unsigned char lead = byte(i);
        std::size_t length = 1;
        std::uint32_t code = lead;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else if (lead >= 0xE0) {
            // Leads 0xF5 to 0xFF land here too and are refused below, before any further byte is
            // read.
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0x80) {
            return false;  // a continuation byte, an overlong lead, or no lead at all
        }
        // The length check must come before the loop: a sequence cut off at the end of the text
        // would otherwise be read past its end.
        if (lead >= 0xF5 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (byte(i + k) & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string percent_encoded(const std::string& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        // Where char is signed, bytes from 0x80 up are negative, and the shift below would give a
        // negative index into HEX.
        const auto b = static_cast<unsigned char>(c);
        // '%' is encoded as well, so a literal "%41" in a name becomes "%2541" and decodes back to
        // itself. Spaces stay as they are.
        if (b >= 0x20 && b < 0x7F && b != '%') {
            out += c;
            continue;
        }
        out += '%';
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
    }
    return out;
}

std::string render_outcome(const FileOutcome& outcome, bool json) {
    const video_repair::RepairResult& result = outcome.result;
    if (json) {
        // The output path is passed on only for a repaired file; otherwise whatever
        // outcome.output_path holds is ignored.
        Json doc = contract_object(result.repaired,
                                   result.repaired ? std::optional<std::string>(outcome.output_path) : std::nullopt,
                                   result.notes, result.leading_bytes_patched);
        if (outcome.input) put_path(doc, "input", *outcome.input);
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
    else if (result.not_a_video)
        text += "Nothing to repair: this file is not a video.\n";
    else
        text += "Could not repair this file.\n";
    return text;
}

std::string render_error_json(const std::optional<std::string>& input, const std::string& message) {
    Json doc = contract_object(false, std::nullopt, {}, 0);
    if (input) put_path(doc, "input", *input);
    doc["error"] = message;
    return json_line(doc);
}

bool print_report(const std::string& text) {
    // Successful calls need not reset errno, so an older value could otherwise be printed as the
    // reason.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // Output may sit in the stdio buffer after fwrite, so a full disk can show up only at the
    // flush.
    if (written && std::fflush(stdout) == 0) return true;
    // Saved before anything goes to std::cerr, which may itself change errno.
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
