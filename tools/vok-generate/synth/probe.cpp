// The read-bandwidth probe a run's roofline is measured against: the one
// vok-bench uses (tools/probe), over a buffer far beyond the caches in huge
// pages, so a decode step and a kernel row are judged by one instrument.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "probe.h"

namespace synth {

Probe::Probe(uint64_t bytes) {
  bytes_ = std::max<uint64_t>(bytes & ~uint64_t{4095}, 4096);
  mapping_ = std::make_unique<detail::Mapping>(bytes_);
  data_ = mapping_->data();
  std::memset(data_, 1, bytes_);  // every page faulted in before the first pass
}

Probe::~Probe() = default;

double Probe::sample(uint64_t readers) {
  return vokprobe::read_pass(data_, bytes_, std::max<uint64_t>(1, readers));
}

}  // namespace synth
