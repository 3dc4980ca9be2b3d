// The instruction-set level, chosen once per process from the processor's
// features and VOK_NATIVE_ISA.
#pragma once

#include <cstdint>

namespace vok {

enum class Isa : uint8_t { Avx512 = 0, Avx2 = 1, Scalar = 3 };

// The raw feature words the choice depends on.
struct CpuFeatures {
  uint32_t max_leaf = 0;   // CPUID leaf 0, EAX
  uint32_t leaf1_ecx = 0;  // CPUID leaf 1, ECX
  uint32_t leaf7_ebx = 0;  // CPUID leaf 7 sub-leaf 0, EBX (0 when max_leaf < 7)
  uint64_t xcr0 = 0;       // XGETBV(0), 0 when OSXSAVE is off
};

// The decision as a pure function of the features and the environment value
// (nullptr when the variable is unset).
Isa choose_isa(const CpuFeatures& f, const char* env);

CpuFeatures read_cpu_features();

// Whether a processor with features `f` can run the kernels of `level`,
// whatever VOK_NATIVE_ISA says: the portable level always, a vector level
// when the automatic choice would reach it. The second form asks about this
// processor. Tests, benchmarks and tools call every variant that passes.
bool level_runs(Isa level, const CpuFeatures& f);
bool level_runs(Isa level);

// The process-wide level; the first caller selects it, concurrent first
// callers wait for that one.
Isa isa();

}  // namespace vok
