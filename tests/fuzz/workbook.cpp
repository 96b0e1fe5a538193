// Workbook text from bytes through the emulated host with gpu.xll loaded on
// the software GPU: read, calculated, recalculated once (so that creating
// cells release what they made before). Nothing may crash, and every host
// allocation the add-in was given must be back when the calculation ends.
//
// The add-in is loaded once per process (libFuzzer cannot follow a module
// that is unloaded); between inputs the workbook is replaced and the driver
// reset, so that no input finds another's driver objects alive. The add-in
// keeps what earlier inputs made (entries of cells that are gone, the last
// context): a finding that does not fail alone needs the inputs run before
// it.
//
// A first line "#fail RULES" sets the driver's injected failures
// (SIMCUDA_FAIL syntax) for that input.
//
// Everything the input can name on disk lies in a private folder: the
// current directory while it runs (with a few kernels) and the registry
// roots. The run-time compiler is kept out.
#include "host/xlhost.h"
#include "platform/cuda_driver.h"
#include "simcuda/simcuda.h"
#include "tests/fuzz/private_folder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

extern "C" CUresult CUDAAPI cuInit(unsigned int flags);

namespace {

namespace fs = std::filesystem;

xlhost::Host* host = nullptr; // kept to the end of the process: never unloaded
std::size_t outstanding_after_open = 0;
fs::path folder;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "workbook fuzzer: %s\n", what.c_str());
    std::abort();
}

bool reset_driver(const std::string& rules)
{
    simcuda_settings s{};
    s.devices = 1;
    s.total_mem = 64u << 20; // big copies fail quickly instead of filling memory
    // One worker and a watchdog counted in instructions: what an input does
    // never depends on the machine's load.
    s.threads = 1;
    s.launch_steps = 200'000;
    s.fail = rules.empty() ? nullptr : rules.c_str();
    if (simcuda_reset_with(&s) != 0)
        return false;
    // The add-in initialises the driver once per process; a reset driver
    // must be initialised again in its place. An injected cuInit failure
    // is for the add-in to meet.
    if (rules.find("cuInit") == std::string::npos)
        cuInit(0);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    folder = fuzz::make_private_folder("workbook");
    fs::create_directories(folder / "registry");
    fs::create_directories(folder / "volatile");
    fs::create_directories(folder / "kernels");
    for (const auto& entry : fs::directory_iterator(FUZZ_KERNELS))
        if (entry.path().extension() == ".ptx")
            fs::copy_file(entry.path(), folder / "kernels" / entry.path().filename());
    setenv("XLL_REGISTRY_DIR", (folder / "registry").c_str(), 1);
    setenv("XLL_REGISTRY_VOLATILE_DIR", (folder / "volatile").c_str(), 1);
    setenv("XLL_CUDA_DRIVER", SIMCUDA_LIB, 1);
    // No run-time compiler: cuModuleCompile fails at once with its alert
    // instead of running the toolkit's compiler, which is no code of ours.
    setenv("XLL_NVRTC", (folder / "no-compiler.so").c_str(), 1);

    if (!reset_driver(""))
        fail("the driver refused its settings");
    host = new xlhost::Host();
    if (!host->load(GPU_XLL))
        fail("cannot load " GPU_XLL ": " + host->error());
    if (host->auto_open() != 1)
        fail("xlAutoOpen failed");
    outstanding_after_open = host->outstanding();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string rules;
    if (text.rfind("#fail ", 0) == 0) {
        const std::size_t end = text.find('\n');
        rules = text.substr(6, end == std::string::npos ? std::string::npos : end - 6);
    }
    if (!reset_driver(rules))
        return -1; // malformed rules: not worth keeping
    // Only while the input runs: libFuzzer's own paths are relative to where it started.
    const fs::path started = fs::current_path();
    fs::current_path(folder);
    host->load_workbook(text);
    host->calculate();
    host->recalc(1);
    fs::current_path(started);
    if (host->bad_frees() != 0)
        fail("the add-in freed host memory it was never given");
    if (host->outstanding() != outstanding_after_open)
        fail("the add-in kept host memory past a calculation");
    // Cells that created objects go now; their objects stay in the tables.
    host->load_workbook("");
    return 0;
}
