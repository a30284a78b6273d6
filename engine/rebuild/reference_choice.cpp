/*
 * Picks a reference recording out of a folder by grouping its files and testing the groups against
 * the damaged file. Each file is summarized and put in a group by codec and decoder configuration;
 * the groups are then tried from the largest down, each through its recording with the most video
 * samples. The first group that passes prove_fit ends the search, and the rest are only counted.
 * What happened to the files on the way is collected in lists, from which the closing notes are
 * made.
 */
#include "engine/rebuild/reference_choice.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "engine/notes.h"
#include "engine/platform/file_io.h"
#include "engine/rebuild/reference_fit.h"
#include "engine/rebuild/reference_reader.h"

namespace video_repair::detail {

namespace fs = std::filesystem;

namespace {

// How many files a note names as examples.
constexpr std::size_t NAMED_EXAMPLES = 3;

struct Candidate {
    fs::path path;
    ReferenceSummary summary;
};

// Recordings made with the same settings: one decoder configuration.
struct Settings {
    // Holds at least one member, since a group comes into being when its first candidate is added;
    // best() relies on that, and on the sort in choose_reference.
    std::vector<Candidate> members;
    // The longest first: more of a recording shows more of its patterns.
    const Candidate& best() const { return members.front(); }
};

std::string name_of(const fs::path& p) { return platform::display_path(p.filename()); }

bool is_one_of(const fs::path& p, const std::vector<fs::path>& skip) {
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths, so a link to the input is
    // skipped too. An error, such as an output that does not exist yet, counts as no match.
    return std::any_of(skip.begin(), skip.end(), [&](const fs::path& s) { return fs::equivalent(p, s, ec); });
}

std::vector<fs::path> files_in(const fs::path& folder, const std::vector<fs::path>& skip) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A failed step sets `ec` and ends the loop, and the check behind it reports the failure. Each
    // entry's type has its own error code, so that one odd entry is passed over and does not end
    // the listing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error) && !is_one_of(it->path(), skip)) files.push_back(it->path());
    }
    if (ec) throw FileError("Could not read the folder '" + platform::display_path(folder) + "': " + ec.message());
    // Directory order is unspecified; sorting makes the choice repeatable, because the stable
    // sorts later keep this order among equals.
    std::sort(files.begin(), files.end());
    return files;
}

// "'a.mp4' (why), 'b.mp4' (why) and 3 more".
std::string examples(const std::vector<std::pair<std::string, std::string>>& named) {
    std::string text;
    for (std::size_t i = 0; i < named.size() && i < NAMED_EXAMPLES; ++i) {
        // Semicolons part the examples because the reasons may hold commas themselves. Five names
        // give three examples and "; and 2 more"; an empty reason leaves the bare name.
        if (i > 0) text += "; ";
        text += "'" + named[i].first + "'" + (named[i].second.empty() ? "" : ": " + named[i].second);
    }
    if (named.size() > NAMED_EXAMPLES) text += "; and " + std::to_string(named.size() - NAMED_EXAMPLES) + " more";
    return text;
}

}  // namespace

ReferenceChoice choose_reference(const fs::path& folder, Reader& input, const MediaData& mdat,
                                 const std::vector<fs::path>& skip) {
    ReferenceChoice choice;
    const std::vector<fs::path> files = files_in(folder, skip);
    std::vector<std::pair<std::string, std::string>> unusable;  // not recordings of H.264/HEVC video
    std::map<std::pair<VideoCodec, std::vector<std::uint8_t>>, Settings> by_settings;
    for (const fs::path& file : files) {
        std::optional<ReferenceSummary> summary;
        try {
            platform::InputFile candidate(file);
            summary = summarize_reference(candidate, candidate.size());
        } catch (const FileError&) {
            // A file that cannot be read is not a reference; the others may be.
        }
        // Files that could not be read and files without a usable summary end up here alike, named
        // without a reason.
        if (!summary) {
            unusable.emplace_back(name_of(file), "");
            continue;
        }
        // The configuration must match byte for byte; one differing byte makes a separate group
        // with its own proof.
        by_settings[{summary->codec, summary->decoder_config}].members.push_back({file, *summary});
    }
    std::vector<Settings> settings;
    for (auto& [key, s] : by_settings) {
        std::stable_sort(s.members.begin(), s.members.end(), [](const Candidate& a, const Candidate& b) {
            return a.summary.video_samples > b.summary.video_samples;
        });
        // Moved out of the map, which is not used again, because a map cannot be sorted by group
        // size.
        settings.push_back(std::move(s));
    }
    // The settings most of the folder's recordings share are tried first:
    // a folder of one camera's recordings holds a few strays at most.
    std::stable_sort(settings.begin(), settings.end(),
                     [](const Settings& a, const Settings& b) { return a.members.size() > b.members.size(); });

    std::vector<std::pair<std::string, std::string>> misfits;
    std::size_t untried = 0;
    for (const Settings& s : settings) {
        if (choice.chosen) {
            // The loop runs on after a choice so that the groups left over are counted for the
            // note.
            untried += s.members.size();
            continue;
        }
        ReferenceReading reading;
        {
            platform::InputFile candidate(s.best().path);
            reading = read_reference(candidate, candidate.size());
        }
        if (!reading.reference) {
            misfits.emplace_back(name_of(s.best().path), reading.problem->detail);
            // Only the best member was opened in full: in a group of four, one is listed as a
            // misfit and three count as untried.
            untried += s.members.size() - 1;
            continue;
        }
        const FitProof proof = prove_fit(*reading.reference, input, mdat.scan_from, mdat.scan_to, nullptr);
        if (proof.fits) {
            choice.chosen = s.best().path;
            std::string why = "it fits this file";
            if (s.members.size() > 1)
                why += " -- the longest of " + std::to_string(s.members.size()) + " recordings made with the same settings";
            choice.notes.push_back("Chose the reference recording '" + name_of(*choice.chosen) + "' from the folder '" +
                                   platform::display_path(folder) + "': " + why + ".");
            continue;
        }
        // The members share the configuration that failed, so the one proof speaks for them all
        // and each is listed with its reason.
        for (const Candidate& c : s.members)
            misfits.emplace_back(name_of(c.path), proof.why.empty() ? "its video doesn't match this file's" : proof.why);
    }

    const auto count = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::vector<std::string> passed;
    if (!misfits.empty())
        passed.push_back(count(misfits.size(), "recording that doesn't fit", "recordings that don't fit") + " (" + examples(misfits) + ")");
    if (untried > 0) passed.push_back(count(untried, "recording made with other settings", "recordings made with other settings"));
    if (!unusable.empty())
        passed.push_back(count(unusable.size(), "file that isn't a recording with H.264 or HEVC video",
                               "files that aren't recordings with H.264 or HEVC video") +
                         " (" + examples(unusable) + ")");
    std::string list;
    // Joins up to three parts as "a, b and c". The test for the first part comes first, so a
    // single part gets no "and".
    for (std::size_t i = 0; i < passed.size(); ++i) list += (i == 0 ? "" : i + 1 == passed.size() ? " and " : ", ") + passed[i];
    if (!choice.chosen) {
        // The count takes in every regular file that was not skipped, unusable ones too; an empty
        // folder reads "None of the 0 file(s)" with no list behind it.
        choice.notes.push_back("None of the " + format_count(files.size()) + " file(s) in the folder '" +
                               platform::display_path(folder) + "' fits this file" + (list.empty() ? "" : ": " + list) +
                               " -- nothing was rebuilt. Add a healthy recording made by the same camera or software "
                               "with the same settings.");
    } else if (!list.empty()) {
        // Other members of the chosen group are not in this list: the note on the choice has
        // counted them already.
        choice.notes.push_back("Passed over " + list + ".");
    }
    return choice;
}

}  // namespace video_repair::detail
