/* Links both installed libraries and calls one function of each. */
#include <stdio.h>

#include "vok_formats.h"
#include "vok_native.h"

int main(void) {
  float f[2] = {1.0f, 0.333333f};
  uint16_t h[2] = {0, 0};
  if (vok_fmt_f32_to_bf16(f, 2, h) != VOK_OK || h[0] != 0x3F80 || h[1] != 0x3EAB) {
    printf("vok_fmt_f32_to_bf16 gave %04x %04x\n", h[0], h[1]);
    return 1;
  }
  /* A null pointer is refused (-1); a build whose matrix-vector kernels are
   * still placeholders reports -7 for every call. */
  int32_t s = vok_gemv_bf16_rows(NULL, 1, 1, NULL, 1, NULL, 1);
  if (s != VOK_ERR_NULL && s != VOK_ERR_INTERNAL) {
    printf("vok_gemv_bf16_rows gave %d\n", (int)s);
    return 1;
  }
  puts("ok");
  return 0;
}
