// Modules loaded from files, their kernel functions, the legacy parameter
// block and the launch.
#include "simcuda/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace simcuda {
namespace {

template <class T>
Id handle_id(T* handle)
{
    return reinterpret_cast<Id>(handle);
}

enum class ReadStatus { ok, missing, unreadable };

ReadStatus read_file(const char* path, std::string& text)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return ReadStatus::missing;
    char buffer[65536];
    bool failed = false;
    while (true) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        text.append(buffer, n);
        if (n < sizeof buffer) {
            failed = std::ferror(file) != 0; // a directory opens, but does not read
            break;
        }
    }
    std::fclose(file);
    return failed ? ReadStatus::unreadable : ReadStatus::ok;
}

bool is_binary_image(std::string_view text)
{
    static constexpr char elf[] = {0x7f, 'E', 'L', 'F'};
    static constexpr unsigned char fatbin[] = {0x50, 0xed, 0x55, 0xba};
    return (text.size() >= 4 && std::memcmp(text.data(), elf, 4) == 0) ||
           (text.size() >= 4 && std::memcmp(text.data(), fatbin, 4) == 0);
}

} // namespace

const Function* Driver::find_function(CUfunction function) const
{
    auto it = functions_.find(handle_id(function));
    return it == functions_.end() ? nullptr : &it->second;
}

CUresult Driver::module_load(CUmodule* module, const char* path)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!module || !path) return CUDA_ERROR_INVALID_VALUE;
    Id context;
    if (!current(&context)) return CUDA_ERROR_INVALID_CONTEXT;
    std::string text;
    switch (read_file(path, text)) {
    case ReadStatus::missing: note = "cannot open the file"; return CUDA_ERROR_FILE_NOT_FOUND;
    case ReadStatus::unreadable: note = "cannot read the file"; return CUDA_ERROR_FILE_NOT_FOUND;
    case ReadStatus::ok: break;
    }
    if (is_binary_image(text)) {
        note = "binary modules are not supported, only PTX text";
        return CUDA_ERROR_NOT_SUPPORTED;
    }
    Module loaded;
    loaded.context = context;
    loaded.path = path;
    loaded.memory = std::make_unique<ModuleMemory>(space_, context);
#if SIMCUDA_HAVE_PTX
    if (!ptx::looks_like_ptx(text)) {
        note = "not a module";
        return CUDA_ERROR_INVALID_IMAGE;
    }
    ptx::LoadResult result = ptx::load(text, *loaded.memory);
    if (!result.module) {
        note = result.message;
        return result.code != CUDA_SUCCESS ? result.code : CUDA_ERROR_INVALID_PTX;
    }
    loaded.code = std::move(result.module);
    loaded.entries = ptx::entries(*loaded.code);
#else
    note = "built without the PTX interpreter: no module can be loaded";
    return CUDA_ERROR_INVALID_IMAGE;
#endif
    Id id = new_id();
    modules_.emplace(id, std::move(loaded));
    created(Kind::module);
    *module = reinterpret_cast<CUmodule>(id);
    return CUDA_SUCCESS;
}

CUresult Driver::module_unload(CUmodule module)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!modules_.count(handle_id(module))) return CUDA_ERROR_INVALID_HANDLE;
    destroy_module(handle_id(module));
    return CUDA_SUCCESS;
}

void Driver::destroy_module(Id id)
{
    auto it = modules_.find(id);
    if (it == modules_.end()) return;
    for (const auto& [name, function] : it->second.functions) functions_.erase(function);
    modules_.erase(it); // its variables go back to the address space here
    destroyed(Kind::module);
}

CUresult Driver::module_function(CUfunction* function, CUmodule module, const char* name)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!function || !name) return CUDA_ERROR_INVALID_VALUE;
    auto it = modules_.find(handle_id(module));
    if (it == modules_.end()) return CUDA_ERROR_INVALID_HANDLE;
    Module& m = it->second;
    if (auto known = m.functions.find(std::string_view(name)); known != m.functions.end()) {
        *function = reinterpret_cast<CUfunction>(known->second);
        return CUDA_SUCCESS;
    }
    for (std::size_t i = 0; i < m.entries.size(); ++i)
        if (m.entries[i].name == name) {
            Id id = new_id();
            Function f;
            f.module = it->first;
            f.context = m.context;
            f.entry = i;
            functions_.emplace(id, f);
            m.functions.emplace(name, id);
            *function = reinterpret_cast<CUfunction>(id);
            return CUDA_SUCCESS;
        }
    return CUDA_ERROR_NOT_FOUND;
}

CUresult Driver::param_set(CUfunction function, int offset, const void* value, std::size_t size)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (offset < 0 || size > max_param_bytes || static_cast<std::size_t>(offset) > max_param_bytes - size ||
        (!value && size != 0)) {
        note = "outside the parameter block of 4096 bytes";
        return CUDA_ERROR_INVALID_VALUE;
    }
    if (size != 0) std::memcpy(it->second.params.data() + offset, value, size);
    return CUDA_SUCCESS;
}

CUresult Driver::param_size(CUfunction function, unsigned size)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (size > max_param_bytes) return CUDA_ERROR_INVALID_VALUE;
    it->second.param_size = size;
    return CUDA_SUCCESS;
}

CUresult Driver::block_shape(CUfunction function, int x, int y, int z)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    const int dims[3] = {x, y, z};
    long long threads = 1;
    for (int i = 0; i < 3; ++i) {
        if (dims[i] < 1 || dims[i] > max_block_dim[i]) return CUDA_ERROR_INVALID_VALUE;
        threads *= dims[i];
    }
    if (threads > max_threads_per_block) return CUDA_ERROR_INVALID_VALUE;
    for (int i = 0; i < 3; ++i) it->second.block[i] = static_cast<std::uint32_t>(dims[i]);
    return CUDA_SUCCESS;
}

CUresult Driver::shared_size(CUfunction function, unsigned bytes)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    // Checked at launch, where the kernel's static shared memory adds to it.
    it->second.shared = bytes;
    return CUDA_SUCCESS;
}

CUresult Driver::launch(CUfunction function, int grid_width, int grid_height, CUstream stream)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    Function& f = it->second;
    Id context;
    if (!current(&context)) return CUDA_ERROR_INVALID_CONTEXT;
    if (f.context != context) {
        note = "the function's context is not current";
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    if (stream) {
        auto s = streams_.find(handle_id(stream));
        if (s == streams_.end() || s->second.context != context) return CUDA_ERROR_INVALID_HANDLE;
    }
    if (grid_width < 1 || grid_height < 1 || grid_height > max_grid_dim[1]) {
        note = "grid outside the device's limits";
        return CUDA_ERROR_INVALID_VALUE;
    }
    Module& m = modules_.at(f.module);
    const ptx::Entry& entry = m.entries[f.entry];
    if (static_cast<std::uint64_t>(f.shared) + entry.static_shared > max_shared_per_block) {
        note = "shared memory above 49152 bytes per block";
        return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
    }
    ++launches_;
#if SIMCUDA_HAVE_PTX
    ptx::Launch launch;
    launch.grid[0] = static_cast<std::uint32_t>(grid_width);
    launch.grid[1] = static_cast<std::uint32_t>(grid_height);
    for (int i = 0; i < 3; ++i) launch.block[i] = f.block[i];
    launch.dynamic_shared = f.shared;
    launch.params = f.params.data();
    launch.param_size = f.param_size;
    launch.workers = settings_.threads;
    ptx::LaunchResult result = ptx::run(*m.code, entry, launch, *m.memory);
    note = result.message;
    return result.code;
#else
    note = "built without the PTX interpreter: launch checked, not run";
    return CUDA_SUCCESS;
#endif
}

} // namespace simcuda
