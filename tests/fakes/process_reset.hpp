#pragma once

namespace sorv_test {

// Brings every process-wide record of the core back to how a fresh process has it: stops the
// servers that the page starts, empties the shared records and the log ring, and restores every
// seam (clocks, periods, sinks, look-ups) to the product's. Every test executable calls it before
// each test, so no test depends on running in a process of its own.
void reset_process_records();

}  // namespace sorv_test
