// ggml's CPU backend for the CPU at hand: the self-contained x86-64 build
// links it twice, for x86-64-v2 (SSE4.2) and for AVX2 with FMA, F16C and
// BMI2, and ggml asks here for the one to use. A CPU without AVX2 would
// stop at the first AVX2 instruction with SIGILL.
// VELLANE_SPEECH_CPU=baseline takes the x86-64-v2 path on any CPU.
#include <cpuid.h>
#include <ggml-backend.h>
#include <stdlib.h>
#include <string.h>

ggml_backend_reg_t vellane_ggml_cpu_reg_baseline(void);
ggml_backend_reg_t vellane_ggml_cpu_reg_avx2(void);

static int has_avx2_path(void) {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  const unsigned fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28, f16c = 1u << 29;
  if ((ecx & (fma | osxsave | avx | f16c)) != (fma | osxsave | avx | f16c)) return 0;
  // The system saves the AVX registers (XMM and YMM state) on a switch.
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) return 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return 0;
  const unsigned avx2 = 1u << 5, bmi2 = 1u << 8;
  return (ebx & (avx2 | bmi2)) == (avx2 | bmi2);
}

ggml_backend_reg_t ggml_backend_cpu_reg(void) {
  const char* forced = getenv("VELLANE_SPEECH_CPU");
  if (forced != NULL && strcmp(forced, "baseline") == 0) return vellane_ggml_cpu_reg_baseline();
  return has_avx2_path() ? vellane_ggml_cpu_reg_avx2() : vellane_ggml_cpu_reg_baseline();
}
