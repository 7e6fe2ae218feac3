// The project's source revision, embedded at build time: the git commit hash of the checkout the
// program was built from, with "-dirty" when tracked files had changes, or "unknown" when the
// sources were not a git checkout. The definition is generated (cmake/SourceRevision.cmake) into
// a translation unit of its own, so a new commit recompiles that one file only.
#pragma once

namespace exchange_schedule_bench {

const char* source_revision();

}  // namespace exchange_schedule_bench
