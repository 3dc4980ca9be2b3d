// decode_host: a small C++ host of vok_native. It writes a file of bf16
// projection weights, loads them through the direct reader (vok_open,
// vok_read_at), then runs a few decoding steps of one attention layer with
// grouped query heads: the q, k and v projections of each token in one call
// (vok_gemv_bf16_group), the new key and value appended to an f32 cache, and
// attention over the cache (vok_attn_decode_f32). The last step is checked
// against a plain computation; any failure ends the program with status 1.
//
//   c++ -std=c++17 decode_host.cpp $(pkg-config --cflags --libs vok_native)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "vok_native.h"

namespace {

constexpr uint64_t kDim = 64, kHeads = 4, kKvHeads = 2, kHeadDim = 16, kCapacity = 8;
constexpr uint64_t kThreads = 0;  // one fixed count: the default pool

struct VokError : std::runtime_error {
  VokError(const std::string& what, int64_t status)
      : std::runtime_error(what + " failed with status " + std::to_string(status)) {}
};

void check(int32_t status, const char* what) {
  if (status != VOK_OK) throw VokError(what, status);
}

// A file opened for direct reading, closed with its owner.
class File {
 public:
  explicit File(const std::string& path) {
    std::u16string name(path.begin(), path.end());  // the example's paths are ASCII
    handle_ = vok_open(reinterpret_cast<const uint16_t*>(name.c_str()));
    if (handle_ < 1) throw VokError("vok_open(" + path + ")", handle_);
  }
  ~File() { vok_close(handle_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  template <class T>
  std::vector<T> read(uint64_t offset, uint64_t count) const {
    std::vector<T> out(count);
    check(vok_read_at(handle_, offset, count * sizeof(T), out.data(), 0, 0), "vok_read_at");
    return out;
  }

 private:
  int64_t handle_;
};

float widen(uint16_t w) {
  uint32_t u = uint32_t{w} << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

uint16_t to_bf16(float f) {  // truncation: the weights below are exact in bf16
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return static_cast<uint16_t>(u >> 16);
}

}  // namespace

int main() try {
  std::printf("vok_native %s, level %d\n", vok_native_version(), static_cast<int>(vok_native_isa()));

  // Weights file: wq (kHeads*kHeadDim x kDim), then wk and wv (kKvHeads*kHeadDim x kDim).
  const uint64_t q_rows = kHeads * kHeadDim, kv_rows = kKvHeads * kHeadDim;
  std::vector<uint16_t> all((q_rows + 2 * kv_rows) * kDim);
  for (size_t i = 0; i < all.size(); ++i) all[i] = to_bf16(static_cast<float>(i % 13) / 16 - 0.375f);
  char path[] = "/tmp/vok-decode-host-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, all.data(), all.size() * 2) != static_cast<ssize_t>(all.size() * 2))
    throw std::runtime_error("cannot write the weights file");
  close(fd);

  std::vector<uint16_t> wq, wk, wv;
  {
    File file(path);
    wq = file.read<uint16_t>(0, q_rows * kDim);
    wk = file.read<uint16_t>(q_rows * kDim * 2, kv_rows * kDim);
    wv = file.read<uint16_t>((q_rows + kv_rows) * kDim * 2, kv_rows * kDim);
  }
  unlink(path);

  // keys[g*stride + p*kHeadDim + d]: one block of kCapacity positions per key/value head.
  const uint64_t stride = kCapacity * kHeadDim;
  std::vector<float> keys(kKvHeads * stride), values(kKvHeads * stride);
  std::vector<float> x(kDim), q(q_rows), k(kv_rows), v(kv_rows), out(q_rows);
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  const uint64_t steps = 5;
  for (uint64_t pos = 0; pos < steps; ++pos) {
    for (uint64_t i = 0; i < kDim; ++i) x[i] = std::sin(0.1f * static_cast<float>(i + 7 * pos));
    const uint16_t* w[3] = {wq.data(), wk.data(), wv.data()};
    const uint64_t rows[3] = {q_rows, kv_rows, kv_rows}, cols[3] = {kDim, kDim, kDim};
    const uint64_t batch[3] = {1, 1, 1};
    const float* in[3] = {x.data(), x.data(), x.data()};  // inputs may be shared
    float* y[3] = {q.data(), k.data(), v.data()};           // outputs must not overlap
    check(vok_gemv_bf16_group(3, w, rows, cols, in, batch, y, kThreads), "vok_gemv_bf16_group");
    for (uint64_t g = 0; g < kKvHeads; ++g)
      for (uint64_t d = 0; d < kHeadDim; ++d) {
        keys[g * stride + pos * kHeadDim + d] = k[g * kHeadDim + d];
        values[g * stride + pos * kHeadDim + d] = v[g * kHeadDim + d];
      }
    check(vok_attn_decode_f32(q.data(), keys.data(), values.data(), pos + 1, kHeads, kKvHeads,
                              kHeadDim, stride, stride, scale, out.data(), kThreads),
          "vok_attn_decode_f32");
  }

  // The last step by hand: query head h reads key/value head h / (kHeads / kKvHeads).
  double worst = 0;
  for (uint64_t h = 0; h < kHeads; ++h) {
    const uint64_t g = h / (kHeads / kKvHeads);
    std::vector<double> s(steps), o(kHeadDim, 0.0);
    double m = -INFINITY, sum = 0;
    for (uint64_t p = 0; p < steps; ++p) {
      double dot = 0;
      for (uint64_t d = 0; d < kHeadDim; ++d) {
        double wqx = 0;
        for (uint64_t c = 0; c < kDim; ++c) wqx += widen(wq[(h * kHeadDim + d) * kDim + c]) * x[c];
        dot += wqx * keys[g * stride + p * kHeadDim + d];
      }
      s[p] = scale * dot;
      m = std::max(m, s[p]);
    }
    for (uint64_t p = 0; p < steps; ++p) {
      const double e = std::exp(s[p] - m);
      sum += e;
      for (uint64_t d = 0; d < kHeadDim; ++d) o[d] += e * values[g * stride + p * kHeadDim + d];
    }
    for (uint64_t d = 0; d < kHeadDim; ++d)
      worst = std::max(worst, std::fabs(o[d] / sum - out[h * kHeadDim + d]));
  }
  std::printf("%llu steps of %llu query heads over %llu key/value heads; largest difference "
              "from the plain computation %.2e\n",
              static_cast<unsigned long long>(steps), static_cast<unsigned long long>(kHeads),
              static_cast<unsigned long long>(kKvHeads), worst);
  return worst < 1e-4 ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "decode_host: %s\n", e.what());
  return 1;
}
