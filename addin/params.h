// Kernel parameters from cells for the driver's cuLaunchKernel: each cell's
// number in the type the kernel declares, named by a text of type names.
#pragma once

#include "addin/module.h"
#include "xll/handle.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace addin {

struct Kernel;

enum class param_type { i32, u32, i64, u64, f32, f64, ptr };

// The space-separated names "i32 u32 i64 u64 f32 f64 ptr", in order.
std::vector<param_type> param_types(std::string_view names, const char* function);

// Bytes a value of the type takes in the kernel's parameters.
std::size_t param_bytes(param_type t) noexcept;

// A kernel function named by a cell, with what is known of it: its name,
// the parameters it declares (from the driver's cuFuncGetParamInfo where it
// has it, else from its module's PTX text; none when neither tells) and the
// context its module was made in (0: not one a cell made).
struct kernel_info {
    CUfunction function = nullptr;
    std::string name;
    std::optional<std::vector<ptx_param>> params;
    xll::number context = 0;
};

kernel_info kernel_of(double function, const char* function_name, const char* argument);

// Refuses types that do not match the parameters the kernel declares, in
// number or in size, naming the kernel, the parameter and both sizes.
void check_params(const kernel_info& k, const std::vector<param_type>& types, const char* function_name);

// Bytes of the parameter block the kernel declares: the end of its last
// parameter.
std::size_t declared_bytes(const std::vector<ptx_param>& params) noexcept;

// The values in their types, one slot each, with the array of pointers to
// them that cuLaunchKernel takes. A ptr value is a buffer handle (from cuMem)
// or an address from cuMemPtr (a half fraction); the kernel gets the device
// address, pointer-sized. Throws, naming the value and why, when a value
// does not fit its type or names no live buffer.
class kernel_params {
public:
    // kernel_context: a ptr value must be a buffer of this context (0: any).
    kernel_params(const std::vector<double>& values, const std::vector<param_type>& types, const char* function,
                  const char* argument, xll::number kernel_context = 0);
    kernel_params(const kernel_params&) = delete;
    kernel_params& operator=(const kernel_params&) = delete;

    // Null when there are none. One null pointer follows the last, so that
    // a driver reading more parameters than were given stops there.
    void** pointers() noexcept { return slots_.empty() ? nullptr : pointers_.data(); }
    std::size_t size() const noexcept { return slots_.size(); }

private:
    std::vector<std::uint64_t> slots_; // 8 bytes, aligned for every type
    std::vector<void*> pointers_;
};

} // namespace addin
