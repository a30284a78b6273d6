// Uncompressed audio stored the ISO way. Debian 12's ffmpeg writes PCM only
// into QuickTime files ('sowt', 'twos', 'lpcm'); MP4 files store it in an
// 'ipcm' sample entry whose 'pcmC' box gives the byte order and sample size
// (ISO/IEC 23003-5). These rewrite a QuickTime recording into that form and
// back, for recordings whose index (moov) follows their media, so that no
// chunk offset moves.
#pragma once

#include <cstdint>
#include <vector>

namespace recording_tests {

// `mov` with every 16-bit 'sowt' or 'twos' sound entry made an 'ipcm'
// entry with a 'pcmC' box (little-endian for 'sowt'), the enclosing boxes
// grown to hold it, and the 'qt  ' brands of its ftyp made 'isom'. Throws
// when the file is not such a recording.
std::vector<std::uint8_t> with_ipcm_entries(const std::vector<std::uint8_t>& mov);

// A file written with the entries `with_ipcm_entries` makes, their type
// named again 'sowt' or 'twos' by their 'pcmC' box (which stays, unread),
// so that a player that knows no 'ipcm' plays it. Sizes and offsets stay.
std::vector<std::uint8_t> with_quicktime_pcm_names(const std::vector<std::uint8_t>& file);

}  // namespace recording_tests
