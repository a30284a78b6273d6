// The Win32 API as the platform layer includes it: without the rarely used
// parts of <windows.h> and without its min and max macros, which would
// break std::min and std::numeric_limits<>::max.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
