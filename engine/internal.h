// The engine's internals, for its tests, fuzzer and benchmarks. Nothing
// outside the engine's own tools should include this header.
#pragma once

#include "engine/box_header.h"
#include "engine/chain_search.h"
#include "engine/header_reads.h"
#include "engine/input_view.h"
#include "engine/notes.h"
#include "engine/placeholder.h"
#include "engine/progress.h"
#include "engine/reader.h"
#include "engine/repair_plan.h"
#include "engine/repaired_copy.h"
#include "engine/video_repair.h"
