// VARNO_CPU_CLONES: builds a plain loop once per CPU level, for loops that the compiler vectorises. On
// x86-64 the function is built for AVX-512, AVX2 and the SSE2 baseline, and the loader picks the form the
// CPU runs best; elsewhere there is one form. A build concern only: every form computes the same values.
#pragma once

#if defined(__x86_64__)
#define VARNO_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VARNO_CPU_CLONES
#endif
