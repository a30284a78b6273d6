// The playback check as a module that a program loads only when it checks
// a copy: FFmpeg's libraries, which the module brings, take longer to load
// than many repairs take.
#pragma once

extern "C" {

// Receives the check's result: its line in the user's words and the same
// result as one JSON object, both UTF-8. When the check could not run,
// `json` is empty and `line` says why.
typedef void (*VideoRepairCheckReceiver)(void* context, const char* line, const char* json);

// The module's one function, found by this name.
#define VIDEO_REPAIR_CHECK_FUNCTION "video_repair_check_copy"
typedef void (*VideoRepairCheckFunction)(const char* path, VideoRepairCheckReceiver receive, void* context);

// Readies the decoders ahead of the first check; may run while a repair does.
#define VIDEO_REPAIR_CHECK_PREPARE_FUNCTION "video_repair_check_prepare"
typedef void (*VideoRepairCheckPrepareFunction)();

}
