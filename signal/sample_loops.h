// SPDX-License-Identifier: GPL-3.0-or-later
// Loops that touch every sample of a buffer are built twice, for the
// baseline x86-64 that the package must run on (SSE2) and for AVX2, and the
// loader picks one for the processor at start: the wider vectors halve their
// time (what they call is built into each). The work is integer arithmetic,
// so both give the same results.
// Sanitizer builds keep one version, since the loader's choice runs before
// the sanitizer's own start-up; so does Clang, which builds no clone that
// also takes in what it calls.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define TESSALY_SAMPLE_LOOP __attribute__((target_clones("avx2", "default"), flatten))
#else
#define TESSALY_SAMPLE_LOOP
#endif
