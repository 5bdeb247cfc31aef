// What the CPU this process runs on offers, as read from the CPU itself.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace rc::cpu {

// Whether the CPU computes SHA-256 in hardware, which OpenSSL then uses: the x86 SHA extensions
// (cpuid leaf 7, EBX bit 29; "sha_ni" in /proc/cpuinfo) or ARMv8's SHA2 instructions
// (HWCAP_SHA2). False on other CPUs.
inline bool HasSha256Instructions() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1U << 29)) != 0;
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
  return false;
#endif
}

}  // namespace rc::cpu
