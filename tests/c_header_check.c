/* Compiled as C: the public header must be plain C, and argument errors come
 * back as statuses through the shared library. */
#include <stdio.h>
#include <stddef.h>

#include "vok_native.h"

int main(void) {
  float y[4];
  int32_t s = vok_gemv_bf16_rows(NULL, 4, 4, NULL, 1, y, 1);
  if (s != VOK_ERR_NULL) { printf("expected -1, got %d\n", (int)s); return 1; }
  if (vok_close(-5) != VOK_ERR_INVALID) { printf("close of unknown handle\n"); return 1; }
  if (vok_read_direct(NULL, 0, 0, NULL, 0) != VOK_OK) { printf("zero-length read\n"); return 1; }
  puts("ok");
  return 0;
}
