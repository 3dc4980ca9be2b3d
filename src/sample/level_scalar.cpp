// Scalar scans of sampling: the scans' body over one plain value per lane.
// Compiled for the baseline processor.
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "sample/row.h"

namespace vok::sample {
namespace scalar {
namespace {

#include "sample/scans.inc"

}  // namespace
}  // namespace scalar

const Scans SCANS_SCALAR = scalar::Set<scalar::One>::scans("scalar");

}  // namespace vok::sample
