// The engine's internals, for its tests, fuzzer and benchmarks. Nothing
// outside the engine's own tools should include this header.
//
// Names come in three tiers: the public interface in namespace video_repair
// (video_repair.h); names shared between the engine's files in
// video_repair::detail, declared in its headers; names private to one file
// in that file's anonymous namespace.
#pragma once

#include "engine/format/box_header.h"
#include "engine/notes.h"
#include "engine/placeholder.h"
#include "engine/progress.h"
#include "engine/reader.h"
#include "engine/repair_plan.h"
#include "engine/repaired_copy.h"
#include "engine/search/chain_search.h"
#include "engine/search/header_reads.h"
#include "engine/search/input_view.h"
#include "engine/video_repair.h"
