// The machine's two limits, shared by vok-bench and vok-generate --synthetic
// so that every figure the project reports is against the same instrument:
// the read probe (as many loads in flight as the processor takes, nothing
// else) and the fused multiply-add probe (enough independent chains to hide
// the latency). Needs no part of the library: readers are plain threads.
#pragma once

#include <cstdint>

namespace vokprobe {

// One pass over [p, p + bytes) by `readers` threads, each reading a
// contiguous share with the widest loads this processor has, each thread on
// a CPU of its own (the caller's current CPU first, then the next ones of the
// process's mask; the caller's mask is given back), all started together;
// returns bytes/s from the first reader's start to the last one's
// end (as the reference probe times it). Throws std::system_error when a
// reader thread cannot start.
double read_pass(const uint8_t* p, uint64_t bytes, uint64_t readers);

// One pass over [p, p + bytes) that reads every 64-bit word and writes it
// back changed, in place, as a recurrent state is updated: `threads` threads
// each over a contiguous share, placed and started as for read_pass. Returns bytes/s
// counting each byte twice (read and written). Throws as read_pass.
double update_pass(uint8_t* p, uint64_t bytes, uint64_t threads);

// Fused multiply-add instructions per ns per thread, `threads` threads at
// once, best of `reps` passes of about 30 ms (a busy machine only ever
// lowers the figure). `lanes` picks the instruction: 16 (512-bit), 8
// (256-bit) or 1 (scalar); 0 when the processor lacks it.
double fma_per_ns(int lanes, uint64_t threads, int reps = 5);

}  // namespace vokprobe
