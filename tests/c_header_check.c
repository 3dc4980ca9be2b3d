/* Compiled as C: the public header must be plain C, argument errors come
 * back as statuses through the shared library, and the two queries report
 * the version this header names and the level VOK_NATIVE_ISA and the
 * processor allow. */
#define _POSIX_C_SOURCE 200112L /* setenv */

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vok_native.h"

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* The level the library must choose here: the processor's best, lowered by
 * the two words the variable accepts. */
static int32_t expected_level(void) {
  __builtin_cpu_init();
  const int avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const int avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                     __builtin_cpu_supports("avx512bw");
  const char* env = getenv("VOK_NATIVE_ISA");
  if (env && strcmp(env, "scalar") == 0) return 3;
  if (env && strcmp(env, "avx2") == 0) return avx2 ? 1 : 3;
  return avx512 ? 0 : avx2 ? 1 : 3;
}

int main(void) {
  float y[4];
  expect(vok_gemv_bf16_rows(NULL, 4, 4, NULL, 1, y, 1) == VOK_ERR_NULL, "null weights give -1");
  expect(vok_close(-5) == VOK_ERR_INVALID, "close of an unknown handle gives -6");
  expect(vok_read_direct(NULL, 0, 0, NULL, 0) == VOK_OK, "a zero-length read succeeds");

  char want[32];
  snprintf(want, sizeof want, "%d.%d.%d", VOK_NATIVE_VERSION_MAJOR, VOK_NATIVE_VERSION_MINOR,
           VOK_NATIVE_VERSION_PATCH);
  const char* v = vok_native_version();
  expect(v != NULL && strcmp(v, want) == 0, "vok_native_version matches the header's numbers");
  expect(strcmp(VOK_NATIVE_VERSION_STRING, want) == 0, "VOK_NATIVE_VERSION_STRING");
  expect(vok_native_version() == v, "the version string is one static string");

  const int32_t level = vok_native_isa();
  if (level != expected_level()) {
    printf("vok_native_isa() = %d, expected %d (VOK_NATIVE_ISA=%s)\n", (int)level,
           (int)expected_level(), getenv("VOK_NATIVE_ISA") ? getenv("VOK_NATIVE_ISA") : "unset");
  }
  expect(level == expected_level(), "vok_native_isa reports the level of the processor and VOK_NATIVE_ISA");
  /* Chosen once: a later change of the variable changes nothing. */
  setenv("VOK_NATIVE_ISA", level == 3 ? "avx2" : "scalar", 1);
  expect(vok_native_isa() == level, "the level stays fixed for the process");

  if (failures) return 1;
  puts("ok");
  return 0;
}
