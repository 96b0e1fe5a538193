// Kernel function handles are raw driver pointers carried in cells. Only the
// ones cuModuleGetFunction handed out, whose module is still loaded, may
// reach the driver again: any other number would be dereferenced by the
// driver inside the host process.
#pragma once

#include "cuda/cu.h"

namespace addin {

void remember_function(const cu::Module* module, CUfunction function);
// A new module at `module`'s address: handles remembered for an earlier module
// there are stale.
void forget_functions(const cu::Module* module);
// The function a handle value names; throws when it names none.
CUfunction known_function(double handle, const char* function, const char* argument);

} // namespace addin
