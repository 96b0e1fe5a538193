// Copies of registers that never change: a `mov` from a special register
// (thread and block indices, sizes) or from an immediate value, as nvcc puts
// before nearly every use of them. Their readers read the source itself, and
// a copy nothing reads any more becomes a nop, which straight runs pass over.
#pragma once

#include "simcuda/ptx/module.h"

namespace simcuda::ptx {

void forward_copies(Kernel& kernel);

} // namespace simcuda::ptx
