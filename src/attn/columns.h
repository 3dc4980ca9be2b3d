// The softmax column operations of a vector level's narrow units (see
// slot.inc): one SSE register (PFX empty, four columns) or one AVX register
// (PFX 256, eight). Masks are all ones or zero per column and move through
// memory as the floats of the same bits. The level defines
// VOK_ATTN_NARROW_LOAD_SCORES(p), the load of a row of raw scores.
#pragma once

#define VOK_ATTN_NARROW_COLUMNS_STRUCT(Type, cols, PFX)                                       \
  struct NarrowColumns {                                                                     \
    using T = Type;                                                                          \
    static constexpr uint64_t kCols = cols;                                                  \
    static VOK_ATTN_INLINE T load(const float* p) { return _mm##PFX##_loadu_ps(p); }         \
    static VOK_ATTN_INLINE T load_scores(const float* p) { return VOK_ATTN_NARROW_LOAD_SCORES(p); } \
    static VOK_ATTN_INLINE void store(float* p, T v) { _mm##PFX##_storeu_ps(p, v); }         \
    static VOK_ATTN_INLINE T set1(float x) { return _mm##PFX##_set1_ps(x); }                 \
    static VOK_ATTN_INLINE T mul(T a, T b) { return _mm##PFX##_mul_ps(a, b); }               \
    static VOK_ATTN_INLINE T add(T a, T b) { return _mm##PFX##_add_ps(a, b); }               \
    static VOK_ATTN_INLINE T sub(T a, T b) { return _mm##PFX##_sub_ps(a, b); }               \
    static VOK_ATTN_INLINE T greater(T a, T b) { return _mm##PFX##_cmp_ps(a, b, _CMP_GT_OQ); } \
    static VOK_ATTN_INLINE T max_first(T a, T b) { return _mm##PFX##_max_ps(a, b); }         \
    static VOK_ATTN_INLINE T select(T m, T a, T b) { return _mm##PFX##_blendv_ps(b, a, m); } \
    static VOK_ATTN_INLINE int32_t any(T m) { return _mm##PFX##_movemask_ps(m) != 0; }       \
    static VOK_ATTN_INLINE T load_mask(const int32_t* p) {                                   \
      return _mm##PFX##_loadu_ps(reinterpret_cast<const float*>(p));                         \
    }                                                                                        \
    static VOK_ATTN_INLINE void store_mask(int32_t* p, T m) {                                \
      _mm##PFX##_storeu_ps(reinterpret_cast<float*>(p), m);                                  \
    }                                                                                        \
  }
