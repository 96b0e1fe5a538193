// Modules loaded from files or images, their kernel functions and variables,
// and the legacy parameter block.
#include "simcuda/driver.h"
#include "simcuda/module_file.h"

#include <algorithm>
#include <cstdint>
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

bool is_binary_image(std::string_view text)
{
    static constexpr char elf[] = {0x7f, 'E', 'L', 'F'};
    static constexpr unsigned char fatbin[] = {0x50, 0xed, 0x55, 0xba};
    return (text.size() >= 4 && std::memcmp(text.data(), elf, 4) == 0) ||
           (text.size() >= 4 && std::memcmp(text.data(), fatbin, 4) == 0);
}

// `.version 7.8` as 78, as the driver reports it; 0 when it cannot be read.
int ptx_version(std::string_view text)
{
    const std::size_t at = text.find(".version");
    if (at == std::string_view::npos) return 0;
    std::size_t i = at + 8;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    int major = 0, minor = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && major < 1000; ++i, digits = true)
        major = major * 10 + (text[i] - '0');
    if (!digits || i >= text.size() || text[i] != '.' || i + 1 >= text.size()) return 0;
    const char m = text[i + 1];
    if (m < '0' || m > '9') return 0;
    minor = m - '0';
    return major * 10 + minor;
}

std::string too_large(std::uint64_t max_bytes)
{
    return "larger than " + std::to_string(max_bytes) + " bytes (SIMCUDA_MAX_MODULE_BYTES)";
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
    if (CUresult e = usable_current(&context)) return e;
    std::string text;
    switch (read_module_file(path, settings_.max_module_bytes, text)) {
    case FileStatus::missing: note = "cannot open the file"; return CUDA_ERROR_FILE_NOT_FOUND;
    case FileStatus::not_regular: note = "not a regular file"; return CUDA_ERROR_FILE_NOT_FOUND;
    case FileStatus::unreadable: note = "cannot read the file"; return CUDA_ERROR_FILE_NOT_FOUND;
    case FileStatus::too_large: note = too_large(settings_.max_module_bytes); return CUDA_ERROR_INVALID_IMAGE;
    case FileStatus::ok: break;
    }
    return load_module(module, context, text, path);
}

CUresult Driver::module_load_data(CUmodule* module, const void* image)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
    Id context;
    if (CUresult e = usable_current(&context)) return e;
    // A text image ends at its NUL; looking no further than the limit keeps
    // an image without one from being read to the end of memory.
    const char* text = static_cast<const char*>(image);
    const std::uint64_t max = settings_.max_module_bytes;
    std::uint64_t size = 0;
    while (size <= max && text[size] != '\0') ++size;
    if (size > max) {
        note = too_large(max);
        return CUDA_ERROR_INVALID_IMAGE;
    }
    return load_module(module, context, std::string_view(text, static_cast<std::size_t>(size)), "");
}

CUresult Driver::module_load_data_ex(CUmodule* module, const void* image, unsigned count, CUjit_option* options,
                                     void** values)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (count != 0 && (!options || !values)) return CUDA_ERROR_INVALID_VALUE;
    // A log is a buffer and its size; the size option is written back with
    // the bytes the log holds, its terminating NUL not counted.
    struct Log {
        char* buffer = nullptr;
        void** size = nullptr;
    } info, error;
    for (unsigned i = 0; i < count; ++i) {
        switch (options[i]) {
        case CU_JIT_INFO_LOG_BUFFER: info.buffer = static_cast<char*>(values[i]); break;
        case CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES: info.size = &values[i]; break;
        case CU_JIT_ERROR_LOG_BUFFER: error.buffer = static_cast<char*>(values[i]); break;
        case CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES: error.size = &values[i]; break;
        default: break; // tuning options change nothing for the interpreter
        }
    }
    note.clear();
    const CUresult result = module_load_data(module, image);
    const auto write = [](Log& log, const std::string& text) {
        if (!log.size) return;
        const std::size_t room = reinterpret_cast<std::uintptr_t>(*log.size);
        std::size_t n = 0;
        if (log.buffer && room > 0) {
            n = std::min(text.size(), room - 1);
            std::memcpy(log.buffer, text.data(), n);
            log.buffer[n] = '\0';
        }
        *log.size = reinterpret_cast<void*>(static_cast<std::uintptr_t>(n));
    };
    write(info, "");
    write(error, result == CUDA_SUCCESS ? std::string() : note);
    return result;
}

CUresult Driver::load_module(CUmodule* module, Id context, std::string_view text, std::string origin)
{
    if (is_binary_image(text)) {
        note = "binary modules are not supported, only PTX text";
        return CUDA_ERROR_NOT_SUPPORTED;
    }
    Module loaded;
    loaded.context = context;
    loaded.path = std::move(origin);
    DeviceBudget budget{device_used_[contexts_.at(context).device], settings_.total_mem};
    loaded.memory = std::make_unique<ModuleMemory>(space_, context, budget);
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
    // The device's generation: newer code it cannot run.
    const int device_arch = static_cast<int>(settings_.compute_capability);
    if (const int arch = ptx::target_arch(*result.module); arch > device_arch) {
        note = "the PTX is for sm_" + std::to_string(arch) + ", newer than the device (sm_" +
               std::to_string(device_arch) + ")";
        return CUDA_ERROR_UNSUPPORTED_PTX_VERSION;
    }
    loaded.code = std::move(result.module);
    loaded.entries = ptx::entries(*loaded.code);
    loaded.ptx_version = ptx_version(text);
    // As the device's compiler does: a kernel that cannot fit one block's
    // shared memory never loads.
    for (const ptx::Entry& entry : loaded.entries)
        if (entry.static_shared > max_shared_per_block) {
            note = "kernel '" + entry.name + "' declares " + std::to_string(entry.static_shared) +
                   " bytes of shared memory, more than 49152 per block";
            return CUDA_ERROR_INVALID_PTX;
        }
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
    auto it = modules_.find(handle_id(module));
    if (it == modules_.end() || it->second.closing) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
    // Its running launches end first; it starts none meanwhile. A context
    // destroyed meanwhile has taken it along.
    const Id id = it->first;
    it->second.closing = true;
    wait_for_launches([id](const Running& r) { return r.module == id; });
    destroy_module(id);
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
    if (it == modules_.end() || it->second.closing) return CUDA_ERROR_INVALID_HANDLE;
    Module& m = it->second;
    if (CUresult e = usable(m.context)) return e;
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

CUresult Driver::module_global(CUdeviceptr* pointer, std::size_t* bytes, CUmodule module, const char* name)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!name) return CUDA_ERROR_INVALID_VALUE;
    auto it = modules_.find(handle_id(module));
    if (it == modules_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
    std::uint64_t address = 0, size = 0;
#if SIMCUDA_HAVE_PTX
    if (!ptx::find_variable(*it->second.code, name, address, size)) return CUDA_ERROR_NOT_FOUND;
#else
    return CUDA_ERROR_NOT_FOUND;
#endif
    if (pointer) *pointer = static_cast<CUdeviceptr>(address);
    if (bytes) *bytes = static_cast<std::size_t>(size);
    return CUDA_SUCCESS;
}

CUresult Driver::param_set(CUfunction function, int offset, const void* value, std::size_t size)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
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
    if (CUresult e = usable(it->second.context)) return e;
    if (size > max_param_bytes) return CUDA_ERROR_INVALID_VALUE;
    it->second.param_size = size;
    return CUDA_SUCCESS;
}

CUresult Driver::block_shape(CUfunction function, int x, int y, int z)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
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
    if (CUresult e = usable(it->second.context)) return e;
    // Checked at launch, where the kernel's static shared memory adds to it.
    it->second.shared = bytes;
    return CUDA_SUCCESS;
}

} // namespace simcuda

namespace simcuda {

CUresult Driver::param_info(CUfunction function, std::size_t index, std::size_t* offset, std::size_t* size)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
    const ptx::Entry& entry = modules_.at(it->second.module).entries[it->second.entry];
    if (!offset || index >= entry.params.size()) {
        note = "kernel '" + entry.name + "' has " + std::to_string(entry.params.size()) + " parameters";
        return CUDA_ERROR_INVALID_VALUE;
    }
    *offset = entry.params[index].offset;
    if (size) *size = entry.params[index].size;
    return CUDA_SUCCESS;
}

CUresult Driver::function_attribute(int* value, CUfunction_attribute attribute, CUfunction function)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!value) return CUDA_ERROR_INVALID_VALUE;
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
    const Module& m = modules_.at(it->second.module);
    const ptx::Entry& entry = m.entries[it->second.entry];
#if SIMCUDA_HAVE_PTX
    const ptx::Resources r = ptx::resources(*m.code, it->second.entry);
#else
    const ptx::Resources r;
#endif
    const auto clamp = [](std::uint64_t v) { return static_cast<int>(std::min<std::uint64_t>(v, 0x7FFFFFFF)); };
    switch (attribute) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *value = max_threads_per_block; break;
    case CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES: *value = clamp(entry.static_shared); break;
    case CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES: *value = clamp(r.const_bytes); break;
    case CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES: *value = clamp(r.local_bytes); break;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *value = clamp(r.registers); break;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION: *value = m.ptx_version; break;
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *value = 75; break; // the device's compute capability
    case CU_FUNC_ATTRIBUTE_CACHE_MODE_CA: *value = 0; break;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
        *value = clamp(max_shared_per_block - std::min(entry.static_shared, max_shared_per_block));
        break;
    default: return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

} // namespace simcuda
