#include "pcm_entries.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "media.h"

namespace recording_tests {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t HEADER = 8;
// A sound sample entry: its header, 6 reserved bytes and the data reference
// index, then the version (2 bytes), revision (2), vendor (4), channel count
// (2) and sample size (2), 28 bytes in all for version 0.
constexpr std::size_t ENTRY_VERSION = HEADER + 8;
constexpr std::size_t ENTRY_SAMPLE_SIZE = HEADER + 18;
constexpr std::size_t ENTRY_V0_FIELDS = HEADER + 28;
// The sample description box: its header, version and flags, entry count.
constexpr std::size_t STSD_ENTRIES = HEADER + 8;
// The 'pcmC' box: its header, version and flags, format flags (bit 0: little
// endian), sample size in bits.
constexpr std::size_t PCMC_SIZE = HEADER + 4 + 2;
constexpr std::size_t PCMC_FORMAT_FLAGS = HEADER + 4;

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

void put_be32(Bytes& b, std::size_t at, std::size_t value) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::string type_at(const Bytes& b, std::size_t at) {
    return {b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 8)};
}

void set_type(Bytes& b, const char* type) { std::copy_n(type, 4, b.begin() + 4); }

Bytes slice(const Bytes& b, std::size_t from, std::size_t size) {
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + size)};
}

// The boxes on the way from the moov to the sample descriptions.
bool leads_to_entries(const std::string& type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

// `box` with every sample entry inside it passed through `entry`, each box
// on the way resized to what it then holds.
template <class EntryMap>
Bytes with_entries(const Bytes& box, const EntryMap& entry) {
    const std::string type = type_at(box, 0);
    const bool descriptions = type == "stsd";
    if (!descriptions && !leads_to_entries(type)) return box;
    const std::size_t first = descriptions ? STSD_ENTRIES : HEADER;
    Bytes out = slice(box, 0, first);
    for (std::size_t at = first; at + HEADER <= box.size();) {
        const std::size_t size = be32(box, at);
        if (size < HEADER || size > box.size() - at) throw std::runtime_error("a box inside the index is broken");
        const Bytes mapped = descriptions ? entry(slice(box, at, size)) : with_entries(slice(box, at, size), entry);
        out.insert(out.end(), mapped.begin(), mapped.end());
        at += size;
    }
    put_be32(out, 0, out.size());
    return out;
}

// The file with its index passed through `map_moov` and its ftyp through
// `map_ftyp`; the index must follow the media, so that no offset moves.
template <class MoovMap, class FtypMap>
Bytes with_boxes(const Bytes& file, const MoovMap& map_moov, const FtypMap& map_ftyp) {
    const std::vector<TopLevelBox> boxes = list_top_level_boxes(file);
    if (boxes.empty()) throw std::runtime_error("not an intact recording");
    bool media_seen = false;
    Bytes out;
    for (const TopLevelBox& b : boxes) {
        Bytes bytes = slice(file, static_cast<std::size_t>(b.offset), static_cast<std::size_t>(b.size));
        if (b.type == "mdat") media_seen = true;
        if (b.type == "moov") {
            if (!media_seen) throw std::runtime_error("the index must follow the media");
            bytes = map_moov(bytes);
        }
        if (b.type == "ftyp") bytes = map_ftyp(bytes);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

Bytes ipcm_entry(const Bytes& entry) {
    const std::string type = type_at(entry, 0);
    if (type != "sowt" && type != "twos") return entry;
    if (entry.size() < ENTRY_V0_FIELDS || be16(entry, ENTRY_VERSION) != 0)
        throw std::runtime_error("only version 0 sound entries are rewritten");
    Bytes out = entry;
    set_type(out, "ipcm");
    Bytes pcmc = {0, 0, 0, 0, 'p', 'c', 'm', 'C', 0, 0, 0, 0,
                  static_cast<std::uint8_t>(type == "sowt" ? 1 : 0),
                  static_cast<std::uint8_t>(be16(entry, ENTRY_SAMPLE_SIZE))};
    put_be32(pcmc, 0, PCMC_SIZE);
    out.insert(out.end(), pcmc.begin(), pcmc.end());
    put_be32(out, 0, out.size());
    return out;
}

Bytes quicktime_entry(const Bytes& entry) {
    if (type_at(entry, 0) != "ipcm") return entry;
    Bytes out = entry;
    for (std::size_t at = ENTRY_V0_FIELDS; at + HEADER <= entry.size();) {
        const std::size_t size = be32(entry, at);
        if (size < HEADER || size > entry.size() - at) break;
        if (type_at(entry, at) == "pcmC" && size >= PCMC_SIZE) {
            set_type(out, (entry[at + PCMC_FORMAT_FLAGS] & 1) != 0 ? "sowt" : "twos");
            return out;
        }
        at += size;
    }
    throw std::runtime_error("an 'ipcm' entry without its 'pcmC' box");
}

Bytes isom_brands(const Bytes& ftyp) {
    Bytes out = ftyp;
    for (std::size_t at = HEADER; at + 4 <= out.size(); at += 4)
        if (type_at(out, at - 4) == "qt  ") std::copy_n("isom", 4, out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

}  // namespace

std::vector<std::uint8_t> with_ipcm_entries(const std::vector<std::uint8_t>& mov) {
    return with_boxes(mov, [](const Bytes& moov) { return with_entries(moov, ipcm_entry); }, isom_brands);
}

std::vector<std::uint8_t> with_quicktime_pcm_names(const std::vector<std::uint8_t>& file) {
    return with_boxes(file, [](const Bytes& moov) { return with_entries(moov, quicktime_entry); },
                      [](const Bytes& ftyp) { return ftyp; });
}

}  // namespace recording_tests
