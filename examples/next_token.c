/* next_token: the last step of a decoder, in C. A bf16 output matrix turns a
 * hidden state into logits (vok_gemv_bf16_rows), then one token is chosen
 * from them, greedily and by a seeded draw (vok_sample_pick). The program
 * checks the logits against a plain loop and exits with 1 on any failure.
 *
 *   cc next_token.c $(pkg-config --cflags --libs vok_native) -o next_token
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vok_native.h"

enum { VOCAB = 1000, DIM = 256 };

/* bf16 of a float that bf16 holds exactly: its upper 16 bits. */
static uint16_t bf16(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return (uint16_t)(u >> 16);
}

/* W(r, c): small integers, so every sum below is exact in any order. */
static float weight(int r, int c) { return (float)((r * 31 + c * 17 + r * c) % 9 - 4); }

static int check(int32_t status, const char* what) {
  if (status != VOK_OK) fprintf(stderr, "%s failed with status %d\n", what, (int)status);
  return status == VOK_OK;
}

int main(void) {
  printf("vok_native %s (header %s), instruction-set level %d\n", vok_native_version(),
         VOK_NATIVE_VERSION_STRING, (int)vok_native_isa());

  /* weights[r*DIM + c] holds W(r, c) as bf16. */
  uint16_t* weights = malloc(sizeof(uint16_t) * VOCAB * DIM);
  float* hidden = malloc(sizeof(float) * DIM);
  float* logits = malloc(sizeof(float) * VOCAB);
  if (!weights || !hidden || !logits) return 1;
  for (int r = 0; r < VOCAB; ++r)
    for (int c = 0; c < DIM; ++c) weights[r * DIM + c] = bf16(weight(r, c));
  for (int c = 0; c < DIM; ++c) hidden[c] = (float)(c % 5) - 2.0f;

  /* logits = W hidden: one vector (batch 1), threads 0 = the default pool. */
  if (!check(vok_gemv_bf16_rows(weights, VOCAB, DIM, hidden, 1, logits, 0), "vok_gemv_bf16_rows"))
    return 1;
  for (int r = 0; r < VOCAB; ++r) {
    float want = 0;
    for (int c = 0; c < DIM; ++c) want += weight(r, c) * hidden[c];
    if (logits[r] != want) {
      fprintf(stderr, "logit %d is %g, expected %g\n", r, logits[r], want);
      return 1;
    }
  }

  /* Greedy (temperature 0), then a draw at temperature 0.8 with top-k 40
   * and top-p 0.9; the same seed always gives the same token. */
  uint64_t seed = 42;
  uint32_t greedy, drawn, again;
  if (!check(vok_sample_pick(logits, 1, VOCAB, &seed, 0, &greedy, 0.0f, 1.0f, 1), "greedy") ||
      !check(vok_sample_pick(logits, 1, VOCAB, &seed, 40, &drawn, 0.8f, 0.9f, 1), "draw") ||
      !check(vok_sample_pick(logits, 1, VOCAB, &seed, 40, &again, 0.8f, 0.9f, 1), "draw"))
    return 1;
  printf("greedy token %" PRIu32 " (logit %g), drawn token %" PRIu32 " (logit %g)\n", greedy,
         logits[greedy], drawn, logits[drawn]);
  if (drawn != again) return 1;

  /* Refused arguments leave the outputs untouched: 7 query heads cannot share
   * 2 key/value heads. */
  float out[7 * 4] = {0};
  int32_t s = vok_attn_decode_f32(hidden, hidden, hidden, 1, 7, 2, 4, 4, 4, 1.0f, out, 1);
  printf("attention with 7 query heads over 2 key/value heads: status %d\n", (int)s);
  free(weights);
  free(hidden);
  free(logits);
  return s == VOK_ERR_INVALID ? 0 : 1;
}
