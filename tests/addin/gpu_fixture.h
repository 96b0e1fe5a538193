// gpu.xll loaded into the emulated host in-process, on the software GPU with
// a fresh driver and a trace of its calls, and a private registry.
#pragma once

#include "host/xlhost.h"
#include "platform/xlcall.h"
#include "simcuda/simcuda.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "platform/win32.h"
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

inline void set_env(const char* name, const std::string& value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

class Gpu : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::string trace_path;
    std::unique_ptr<xlhost::Host> host;

    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process's number too: several builds may run the same test at once.
#if defined(_WIN32)
        const unsigned long process = GetCurrentProcessId();
#else
        const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
        dir = std::filesystem::temp_directory_path() / (std::string("gpu_test_") + info->test_suite_name() + "_" +
                                                        info->name() + "_" + std::to_string(process));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "registry");
        std::filesystem::create_directories(dir / "volatile");
        set_env("XLL_REGISTRY_DIR", (dir / "registry").string());
        set_env("XLL_REGISTRY_VOLATILE_DIR", (dir / "volatile").string());
        set_env("XLL_CUDA_DRIVER", SIMCUDA_LIB);
        trace_path = (dir / "trace.txt").string();
#if defined(_WIN32)
        // Under Wine the mask lives in the prefix's registry, shared with
        // other tests: start every test with error alerts on.
        HKEY key;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Orvane\\xll", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
            const DWORD mask = 3;
            RegSetValueExA(key, "xll_alert_level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mask), 4);
            RegCloseKey(key);
        }
#endif
        start(1);
    }

    // A fresh driver with `devices` devices of 3 GiB, then the module opened
    // by a host that runs its calculation events, or one that refuses them.
    void start(int devices, const char* fail = nullptr, bool events = true)
    {
        host.reset();
        seen_boxes_ = 0;
        simcuda_settings s{};
        s.devices = devices;
        s.total_mem = 3ull << 30;
        s.threads = 1;
        // The interpreter's own limit in place of the clock: no launch ends
        // differently on a loaded machine.
        s.launch_steps = 100'000'000;
        s.fail = fail;
        s.trace = trace_path.c_str();
        ASSERT_EQ(simcuda_reset_with(&s), 0);
        host = std::make_unique<xlhost::Host>();
        if (!events)
            host->fail(xlEventRegister, 0, xlretFailed);
        ASSERT_TRUE(host->load(GPU_XLL)) << host->error();
        ASSERT_EQ(host->auto_open(), 1);
    }

    void TearDown() override
    {
        host.reset();
        simcuda_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    xlhost::Value call(const std::string& f, std::vector<xlhost::Value> args = {})
    {
        return host->call(f, args);
    }
    double num(const std::string& f, std::vector<xlhost::Value> args = {})
    {
        xlhost::Value v = call(f, args);
        EXPECT_TRUE(v.is(xlhost::Type::num)) << f << " gave " << xlhost::display(v);
        return v.num;
    }

    // The texts of the message boxes shown since the last call.
    std::vector<std::string> boxes()
    {
        std::vector<std::string> texts;
        for (std::size_t i = seen_boxes_; i < host->boxes().size(); ++i)
            texts.push_back(host->boxes()[i].text);
        seen_boxes_ = host->boxes().size();
        return texts;
    }

    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        std::ifstream in(trace_path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Trace lines of one entry point.
    std::vector<std::string> trace_of(const std::string& entry) const
    {
        std::vector<std::string> lines;
        for (auto& line : trace())
            if (line.rfind(entry + "(", 0) == 0)
                lines.push_back(line);
        return lines;
    }

private:
    std::size_t seen_boxes_ = 0;
};

using xlhost::Value;
