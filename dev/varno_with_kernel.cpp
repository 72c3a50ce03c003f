// varno_with_kernel: the varno program with its filter kernel chosen by hand, for timing one kernel
// against another. The program itself always takes the fastest kernel the CPU supports.
//
//   varno_with_kernel sequential|portable|sse2|avx2|avx512 input.wav output.wav gain
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "reflection/reflection.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: varno_with_kernel KERNEL input.wav output.wav gain\n");
        return 2;
    }
    for (const varno::Kernel kernel : varno::ALL_KERNELS) {
        if (std::strcmp(argv[1], varno::kernel_name(kernel)) != 0) continue;
        if (!varno::use_kernel(kernel)) {
            std::fprintf(stderr, "varno_with_kernel: this CPU has no %s kernel\n", argv[1]);
            return 2;
        }
        argv[1] = argv[0];
        return varno::run_command_line(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "varno_with_kernel: unknown kernel %s\n", argv[1]);
    return 2;
}
