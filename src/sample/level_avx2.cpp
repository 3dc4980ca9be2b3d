// AVX2 scans of sampling: the scans' body over eight lanes in 256-bit vectors.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/target.h"
#include "sample/row.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)

namespace vok::sample {
namespace avx2 {
namespace {

#include "sample/scans.inc"

#include "sample/lane8.inc"

}  // namespace
}  // namespace avx2

const Scans SCANS_AVX2 = avx2::Set<avx2::V8>::scans("avx2");

}  // namespace vok::sample

VOK_TARGET_END
