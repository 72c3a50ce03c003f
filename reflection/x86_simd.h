// The x86-64 intrinsics for the files that hold hand-written kernels, and VARNO_X86_KERNELS, defined when
// those kernels are built (x86-64 only: elsewhere the table has the plain and portable kernels alone).
#pragma once

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start some conversions from a deliberately undefined register, which its
// flow analysis then reports as maybe-uninitialized inside the header; the report is about the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define VARNO_X86_KERNELS 1
#endif
