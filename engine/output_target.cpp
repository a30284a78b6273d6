#include "engine/output_target.h"

#include <string>
#include <system_error>

#include "engine/platform/file_io.h"

namespace video_repair::detail {

namespace fs = std::filesystem;

namespace {

// Writing the copy over a file while reading it would destroy that file, so
// an output that names the input is refused up front.
void refuse_onto_input(const fs::path& input, const fs::path& output) {
    if (platform::names_one_file(input, output))
        throw RepairRefused("The output '" + platform::display_path(output) +
                            "' is the input file itself -- choose a different name for the repaired copy; the "
                            "original is never overwritten.");
}

void refuse_onto_reference(const fs::path& reference, const fs::path& output) {
    if (platform::names_one_file(reference, output))
        throw RepairRefused("The output '" + platform::display_path(output) +
                            "' is the reference recording itself -- choose a different name for the repaired copy.");
}

}  // namespace

OutputTarget check_output(const fs::path& output, const fs::path& input, const std::optional<fs::path>& reference,
                          const RepairControl& control) {
    refuse_onto_input(input, output);
    // Refused before a byte is read; the commit refuses again, in one step
    // with the move, should the name be taken in the meantime.
    std::error_code ignored;
    if (control.keep_existing_output && fs::symlink_status(output, ignored).type() != fs::file_type::not_found)
        throw OutputExists("'" + platform::display_path(output) +
                           "' already exists; the repaired copy was not saved over it.");
    OutputTarget target{output, platform::resolve_output(output), control.keep_existing_output, control.check_copy};
    // A link that leads to the input is the input too.
    if (target.destination != output) refuse_onto_input(input, target.destination);
    if (reference) {
        // Refused whether or not the reference turns out to be needed.
        refuse_onto_reference(*reference, output);
        if (target.destination != output) refuse_onto_reference(*reference, target.destination);
    }
    return target;
}

}  // namespace video_repair::detail
