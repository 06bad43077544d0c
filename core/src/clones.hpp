#pragma once
// QUORBELIN_CLONES compiles a hot builder function for AVX-512F, for AVX2 and
// for the baseline, and the loader picks one copy for the process from what
// the processor supports. The copies run the same source, so they take the
// same decisions on the same values. The portable build keeps the baseline
// alone: no vector code, no processor probe.

#if !defined(QUORBELIN_PORTABLE) && defined(__x86_64__) && defined(__GNUC__)
#define QUORBELIN_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QUORBELIN_CLONES
#endif
