// The playback check as a module that a program loads only when it checks
// a copy: FFmpeg's libraries, which the module brings, take longer to load
// than many repairs take.
#pragma once

extern "C" {

// The check's result, its texts UTF-8. When the check could not run, `json`
// is empty and `line` says why.
struct VideoRepairCheckAnswer {
    const char* line;     // the result in the user's words
    const char* json;     // the same result as one JSON object
    const char* problem;  // why the copy may not play, as the end of a sentence; empty when it plays
    int plays;            // 1 when the copy plays
    int opens;            // 1 unless the copy does not open at all
};

// Receives the check's result.
typedef void (*VideoRepairCheckReceiver)(void* context, const VideoRepairCheckAnswer* answer);

// The module's one function, found by this name.
#define VIDEO_REPAIR_CHECK_FUNCTION "video_repair_check_copy"
typedef void (*VideoRepairCheckFunction)(const char* path, VideoRepairCheckReceiver receive, void* context);

// Readies the decoders ahead of the first check; may run while a repair does.
#define VIDEO_REPAIR_CHECK_PREPARE_FUNCTION "video_repair_check_prepare"
typedef void (*VideoRepairCheckPrepareFunction)();

}
