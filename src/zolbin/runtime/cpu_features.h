// The vector instruction sets of the processor the library runs on, asked
// once: kernels compiled for wider vectors than the build's baseline check
// here before they run and fall back to their plain loops otherwise.
#pragma once

namespace zolbin {

#if defined(__GNUC__) && defined(__x86_64__)
// AVX: 256-bit vectors of doubles.
inline bool cpu_has_avx() {
    static const bool has = __builtin_cpu_supports("avx") != 0;
    return has;
}

// AVX-512 F and VL: 512-bit vectors, and the masked and compressing forms of
// the 256-bit ones.
inline bool cpu_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
    return has;
}
#endif

}  // namespace zolbin
