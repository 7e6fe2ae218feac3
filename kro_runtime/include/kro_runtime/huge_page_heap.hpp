// The allocator's main heap backed by transparent huge pages, asked for once at start-up.
//
// On the virtual machines these programs are measured on, the first touch of a 4 KiB page costs
// microseconds, and a scheduling run touches thousands of them: the first run of a process paid
// for that on top of what every later run pays. With the heap reserved ahead and marked for huge
// pages, the first touch of 2 MiB costs about what one small page did, and big blocks come from
// the same heap (reused by later runs) instead of mappings of their own that start cold each
// time. Best effort: where the kernel or the allocator does not offer this, nothing changes.
#pragma once

namespace kro_runtime {

// Call first thing in main, before any thread starts.
void back_heap_with_huge_pages();

}  // namespace kro_runtime
