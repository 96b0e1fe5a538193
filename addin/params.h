// Kernel parameters from cells for the driver's cuLaunchKernel: each cell's
// number in the type the kernel declares, named by a text of type names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace addin {

enum class param_type { i32, u32, i64, u64, f32, f64, ptr };

// The space-separated names "i32 u32 i64 u64 f32 f64 ptr", in order.
std::vector<param_type> param_types(std::string_view names, const char* function);

// The values in their types, one slot each, with the array of pointers to
// them that cuLaunchKernel takes. A ptr value is a buffer handle (from cuMem)
// or an address from cuMemPtr (a half fraction); the kernel gets the device
// address, pointer-sized. Throws, naming the value and why, when a value
// does not fit its type or names no live buffer.
class kernel_params {
public:
    kernel_params(const std::vector<double>& values, const std::vector<param_type>& types, const char* function,
                  const char* argument);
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
