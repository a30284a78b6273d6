// Every four-character code the engine names, and the lists of box types its
// rules work with. Types are compared byte for byte: the same letters in
// upper case are another type.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace video_repair::detail {

using FourCC = std::array<char, 4>;

constexpr FourCC fourcc(const char (&text)[5]) { return {text[0], text[1], text[2], text[3]}; }

// Boxes at the top level of a file.
inline constexpr FourCC FTYP = fourcc("ftyp");
inline constexpr FourCC MOOV = fourcc("moov");
inline constexpr FourCC MDAT = fourcc("mdat");
inline constexpr FourCC FREE = fourcc("free");
inline constexpr FourCC SKIP = fourcc("skip");
inline constexpr FourCC WIDE = fourcc("wide");
inline constexpr FourCC PNOT = fourcc("pnot");
inline constexpr FourCC UDTA = fourcc("udta");
inline constexpr FourCC UUID = fourcc("uuid");
inline constexpr FourCC META = fourcc("meta");
inline constexpr FourCC JUNK = fourcc("junk");
inline constexpr FourCC MOOF = fourcc("moof");
inline constexpr FourCC MFRA = fourcc("mfra");
inline constexpr FourCC STYP = fourcc("styp");
inline constexpr FourCC SIDX = fourcc("sidx");
// The signature box a Motion JPEG 2000 file opens with, before its `ftyp`.
inline constexpr FourCC JP2_SIGNATURE = fourcc("jP  ");

// Boxes of the index (`moov`): the movie, its tracks and their sample tables.
inline constexpr FourCC MVHD = fourcc("mvhd");
inline constexpr FourCC TRAK = fourcc("trak");
inline constexpr FourCC TKHD = fourcc("tkhd");
inline constexpr FourCC EDTS = fourcc("edts");
inline constexpr FourCC ELST = fourcc("elst");
inline constexpr FourCC MDIA = fourcc("mdia");
inline constexpr FourCC MDHD = fourcc("mdhd");
inline constexpr FourCC HDLR = fourcc("hdlr");
inline constexpr FourCC MINF = fourcc("minf");
inline constexpr FourCC VMHD = fourcc("vmhd");
inline constexpr FourCC SMHD = fourcc("smhd");
inline constexpr FourCC DINF = fourcc("dinf");
inline constexpr FourCC DREF = fourcc("dref");
inline constexpr FourCC URL_ = fourcc("url ");
inline constexpr FourCC STBL = fourcc("stbl");
inline constexpr FourCC STSD = fourcc("stsd");
inline constexpr FourCC STTS = fourcc("stts");
inline constexpr FourCC CTTS = fourcc("ctts");
inline constexpr FourCC STSS = fourcc("stss");
inline constexpr FourCC STSC = fourcc("stsc");
inline constexpr FourCC STSZ = fourcc("stsz");
inline constexpr FourCC STZ2 = fourcc("stz2");
inline constexpr FourCC STCO = fourcc("stco");
inline constexpr FourCC CO64 = fourcc("co64");
inline constexpr FourCC SDTP = fourcc("sdtp");

// Boxes of a fragmented recording: `mvex` in the index, and the fragments.
inline constexpr FourCC MVEX = fourcc("mvex");
inline constexpr FourCC MEHD = fourcc("mehd");
inline constexpr FourCC TREX = fourcc("trex");
inline constexpr FourCC MFHD = fourcc("mfhd");
inline constexpr FourCC TRAF = fourcc("traf");
inline constexpr FourCC TFHD = fourcc("tfhd");
inline constexpr FourCC TFDT = fourcc("tfdt");
inline constexpr FourCC TRUN = fourcc("trun");

// Sample descriptions (the entries of `stsd`) and the boxes inside them.
inline constexpr FourCC AVC1 = fourcc("avc1");
inline constexpr FourCC AVC3 = fourcc("avc3");
inline constexpr FourCC HVC1 = fourcc("hvc1");
inline constexpr FourCC HEV1 = fourcc("hev1");
inline constexpr FourCC AVCC = fourcc("avcC");
inline constexpr FourCC HVCC = fourcc("hvcC");
inline constexpr FourCC MP4A = fourcc("mp4a");
inline constexpr FourCC ESDS = fourcc("esds");
inline constexpr FourCC WAVE = fourcc("wave");
inline constexpr FourCC SOWT = fourcc("sowt");
inline constexpr FourCC TWOS = fourcc("twos");
inline constexpr FourCC LPCM = fourcc("lpcm");
inline constexpr FourCC IPCM = fourcc("ipcm");
inline constexpr std::array<FourCC, 4> PCM_SAMPLE_ENTRIES = {SOWT, TWOS, LPCM, IPCM};

// Not boxes: the handler types an `hdlr` names, and the brands of an `ftyp`.
inline constexpr FourCC VIDE = fourcc("vide");
inline constexpr FourCC SOUN = fourcc("soun");
inline constexpr FourCC ISOM = fourcc("isom");
inline constexpr FourCC MP42 = fourcc("mp42");

// Types accepted for the first box of a file.
inline constexpr std::array<FourCC, 16> KNOWN_BOX_TYPES = {
    FTYP, MOOV, MDAT, FREE, SKIP, WIDE, PNOT, UDTA, UUID, META, JUNK, MOOF, MFRA, STYP, SIDX, JP2_SIGNATURE,
};

// Types whose occurrences the search tries as the start of a top-level box.
inline constexpr std::array<FourCC, 9> TOP_LEVEL_SEARCH_TYPES = {
    FTYP, MOOV, MDAT, FREE, SKIP, WIDE, MOOF, STYP, SIDX,
};

// Types that only ever live inside another box (an index, a track, a
// fragment): one of them read at the top level is a child's header met out
// of place, not the start of a top-level box.
inline constexpr std::array<FourCC, 30> NESTED_ONLY_TYPES = {
    MVHD, TKHD, MDHD, HDLR, MINF, VMHD, SMHD, DINF, DREF, STBL, STSD, STTS, CTTS, STSS, STSC,
    STSZ, STZ2, STCO, CO64, ELST, TRAK, MDIA, EDTS, MEHD, TREX, TFHD, TFDT, TRUN, TRAF, MFHD,
};

template <std::size_t N>
constexpr bool is_one_of(const std::array<FourCC, N>& types, const FourCC& box_type) {
    return std::find(types.begin(), types.end(), box_type) != types.end();
}

constexpr bool is_known_type(const FourCC& box_type) { return is_one_of(KNOWN_BOX_TYPES, box_type); }
constexpr bool is_search_type(const FourCC& box_type) { return is_one_of(TOP_LEVEL_SEARCH_TYPES, box_type); }
constexpr bool is_nested_only_type(const FourCC& box_type) { return is_one_of(NESTED_ONLY_TYPES, box_type); }

// Brands of still images in the ISO format (HEIF, HEIC, AVIF): their boxes
// look like a recording's, but they hold pictures, not a video.
inline constexpr std::array<FourCC, 9> STILL_IMAGE_BRANDS = {
    fourcc("mif1"), fourcc("msf1"), fourcc("heic"), fourcc("heix"), fourcc("heim"),
    fourcc("heis"), fourcc("avif"), fourcc("avis"), fourcc("jpeg"),
};

// Whether an ftyp box's payload (major brand, minor version, compatible
// brands) names a still image's brand.
inline bool names_a_still_image(std::span<const std::uint8_t> ftyp_payload) {
    for (std::size_t at = 0; at + 4 <= ftyp_payload.size(); at += at == 0 ? 8 : 4) {
        const FourCC brand{static_cast<char>(ftyp_payload[at]), static_cast<char>(ftyp_payload[at + 1]),
                           static_cast<char>(ftyp_payload[at + 2]), static_cast<char>(ftyp_payload[at + 3])};
        if (std::find(STILL_IMAGE_BRANDS.begin(), STILL_IMAGE_BRANDS.end(), brand) != STILL_IMAGE_BRANDS.end()) return true;
    }
    return false;
}

}  // namespace video_repair::detail
