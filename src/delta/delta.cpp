// vok_delta_step: argument checks, then one task per key head, on the calling
// thread or as a parallel loop over runs of consecutive key heads.
//
// Key head h owns q channels [h*key_dim, (h+1)*key_dim), k channels
// key_span + the same, v channels 2*key_span + [h*hpk*value_dim,
// (h+1)*hpk*value_dim) and value heads [h*hpk, (h+1)*hpk) with their state
// matrices, gates and output slices (hpk = heads_per_key). No element of any
// buffer is touched by two key heads, so tasks run concurrently without locks.
#include "delta/delta.h"

#include "delta/kernels.h"
#include "frame/pool.h"
#include "frame/status.h"

namespace vok::delta {

// Runs of consecutive key heads per thread of a parallel call. Within a run
// the head updates request the state matrices as one stream (see the head
// update); several runs per thread let a thread that the host slows down
// take fewer of them.
constexpr uint64_t kRunsPerThread = 2;

// Key heads per run of a parallel call over `threads` (at least 2) threads.
// Each thread takes the next free run, so the busiest thread does ceil(runs /
// threads) runs; with m = ceil(key_heads / threads), the most key heads any
// thread does when they are handed out one by one, a run length that divides
// m keeps the busiest thread at m. The length is the largest such divisor up
// to m / kRunsPerThread, looked for among the 64 below it; else runs of one.
static uint64_t keys_per_run(uint64_t key_heads, uint64_t threads) {
  const uint64_t m = key_heads / threads + (key_heads % threads != 0);
  const uint64_t top = m / kRunsPerThread;
  for (uint64_t r = top; r > 1 && top - r < 64; --r)
    if (m % r == 0) return r;
  return 1;
}

const DeltaForm& form_for(Isa level) {
  const DeltaForm* best = &kForms[0];
  for (const DeltaForm& f : kForms)
    if (runs_form(level, f.needs) && runs_form(f.needs, best->needs)) best = &f;
  return *best;
}

void key_head_task(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t key_head,
                   const DeltaForm& form) {
  const uint64_t q0 = key_head * d.key_dim;
  const uint64_t k0 = d.key_span + q0;
  const uint64_t e0 = key_head * d.heads_per_key;
  // The first lines of the first value head's state are requested now, so
  // that they arrive while the convolutions run; the head update requests
  // the rest as it goes.
  const char* first = reinterpret_cast<const char*>(head_view(b, d, row, e0).state);
  const uint64_t bytes = d.key_dim * d.value_dim * sizeof(float);
  for (uint64_t off = 0; off < first_state_bytes(bytes); off += 64)
    __builtin_prefetch(first + off);
  // Every q and k channel of the key head is activated before any of its
  // value heads reads them; each value head's own v channels are activated
  // right before its update (the channels are independent of each other).
  form.conv(b, d, row, q0, q0 + d.key_dim);
  form.conv(b, d, row, k0, k0 + d.key_dim);
  for (uint64_t e = e0; e < e0 + d.heads_per_key; ++e) {
    const uint64_t v0 = 2 * d.key_span + e * d.value_dim;
    form.conv(b, d, row, v0, v0 + d.value_dim);
    form.head(b, d, row, e);
  }
}

int32_t step(float* qkv, float* conv_state, const float* conv_weight,
             const float* conv_bias, uint64_t channels, uint64_t kernel, float eps,
             const float* out_gate, const float* alpha, const float* beta,
             const float* a_log, const float* dt_bias, float* state, uint64_t key_heads,
             uint64_t value_heads, uint64_t key_dim, uint64_t value_dim,
             const float* norm_weight, float* out, uint64_t threads) {
  if (!qkv || !conv_state || !conv_weight || !out_gate || !alpha || !beta || !a_log ||
      !dt_bias || !state || !norm_weight || !out)
    return ERR_NULL;

  if (channels == 0 || kernel == 0 || key_heads == 0 || value_heads == 0 || key_dim == 0 ||
      value_dim == 0)
    return ERR_INVALID;
  if (key_dim > kMaxDim || value_dim > kMaxDim) return ERR_INVALID;
  const void* typed[] = {qkv,   conv_state, conv_weight, conv_bias, out_gate,    alpha,
                         beta,  a_log,      dt_bias,     state,     norm_weight, out};
  for (const void* p : typed)
    if (p && !aligned(p, 4)) return ERR_INVALID;
  if (value_heads % key_heads != 0) return ERR_INVALID;
  uint64_t key_span, value_span, key_twice, total, conv_len, vk;
  if (__builtin_mul_overflow(key_heads, key_dim, &key_span) || key_span >= (uint64_t{1} << 63))
    return ERR_INVALID;
  if (__builtin_mul_overflow(value_heads, value_dim, &value_span)) return ERR_INVALID;
  if (!(eps >= 0.0f)) return ERR_INVALID;  // negative or NaN
  key_twice = 2 * key_span;  // below 2^64 since key_span < 2^63
  if (__builtin_add_overflow(key_twice, value_span, &total) || total != channels)
    return ERR_INVALID;
  if (!mul_checked(channels, kernel, &conv_len)) return ERR_INVALID;
  if (!mul_checked(value_span, key_dim, &vk)) return ERR_INVALID;

  uint64_t n_threads;
  if (int32_t st = resolve_threads(threads, &n_threads); st != OK) return st;
  const DeltaForm& form = form_for(isa());

  const uint64_t hpk = value_heads / key_heads;
  const bool one_thread = n_threads < 2 || key_heads == 1;
  const uint64_t run_keys = one_thread ? key_heads : keys_per_run(key_heads, n_threads);
  const DeltaDims dims{channels, kernel, value_heads, key_dim, value_dim, hpk, key_span,
                       run_keys * hpk};
  const DeltaBufs bufs{qkv,     conv_state, conv_weight, conv_bias,   out_gate, alpha, beta,
                       a_log,   dt_bias,    state,       norm_weight, out,      eps};

  if (one_thread) {
    for (uint64_t h = 0; h < key_heads; ++h) key_head_task(bufs, dims, 0, h, form);
    return OK;
  }
  // One item per run of key heads of token row 0.
  const uint64_t runs = (key_heads + run_keys - 1) / run_keys;
  run_items(runs, n_threads, [&](uint64_t r) {
    const uint64_t end = (r + 1) * run_keys < key_heads ? (r + 1) * run_keys : key_heads;
    for (uint64_t h = r * run_keys; h < end; ++h) key_head_task(bufs, dims, 0, h, form);
  });
  return OK;
}

}  // namespace vok::delta
