// Modules loaded from cells: the file checks made before the driver is
// given a path, and the kernel names a failed lookup can offer instead.
#pragma once

#include "cuda/cu.h"
#include "cuda/ptx_text.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace addin {

// The largest module file handed to the driver.
inline constexpr std::uintmax_t max_module_file_bytes = 256ull << 20;

// Refuses a path the driver must not be given: missing, not a regular file
// (a folder, a device, a pipe: reading one may never end), or larger than
// max_module_file_bytes. The text names the file and the reason.
void check_module_file(const char* function, const std::string& path);

// One parameter of a kernel as PTX declares it: where it lies in the
// parameter block and its bytes.
struct ptx_param {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The parameters of kernel `name` as the PTX text declares them; none when
// the text has no such kernel or a declaration this reading does not know.
std::optional<std::vector<ptx_param>> ptx_kernel_params(std::string_view text, std::string_view name);

// The text that ends the list of kernels a failed lookup offers: when the
// name was found only inside a mangled one, how to find it by its own.
std::string kernel_offer(const std::vector<std::string>& kernels, std::string_view wanted);

class Module : public cu::Module {
public:
    explicit Module(const std::string& file) : cu::Module(file.c_str()), file_(file) {}

    // A module from PTX text held in cells (no file): its kernels are taken
    // from the text now, as nothing keeps the text afterwards.
    struct Text {
        const std::string& ptx;
    };
    explicit Module(Text text)
        : cu::Module(cu::Module::Image{text.ptx.c_str(), text.ptx.size() + 1}), kernels_(cu::ptx_entry_names(text.ptx)),
          from_text_(true)
    {
        for (const std::string& k : kernels_)
            params_.emplace_back(k, ptx_kernel_params(text.ptx, k));
    }

    // The kernels the module offers, as far as its text tells: empty for a
    // binary module.
    std::vector<std::string> Kernels() const;

    // Empty for a module made from text.
    const std::string& File() const noexcept { return file_; }

    // The parameters kernel `name` declares, as far as the module's PTX text
    // tells: none for a binary module or one this reading cannot follow.
    std::optional<std::vector<ptx_param>> KernelParams(const std::string& name) const;

private:
    std::string file_;
    std::vector<std::string> kernels_;
    // Each kernel's parameters: from the text at load; from a file at the
    // first question (the module is what was loaded, not what the file
    // says later), kernel by kernel.
    mutable std::vector<std::pair<std::string, std::optional<std::vector<ptx_param>>>> params_;
    bool from_text_ = false;
};

} // namespace addin
