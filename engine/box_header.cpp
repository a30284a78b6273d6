/*
 * A linear search that compares all four bytes, so upper and lower case differ.
 */
#include "engine/box_header.h"

#include <algorithm>


namespace video_repair::detail {

bool is_known_type(const FourCC& box_type) {
    return std::find(KNOWN_BOX_TYPES.begin(), KNOWN_BOX_TYPES.end(), box_type) != KNOWN_BOX_TYPES.end();
}

}  // namespace video_repair::detail
