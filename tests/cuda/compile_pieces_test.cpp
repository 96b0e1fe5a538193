// The parts of compiling that need no compiler: the options' words, the
// architecture chosen for a device, the log's cut and places, and where the
// toolkit's headers are.
#include "cuda/compile.h"
#include "cuda/compile_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using cu::compiling::cut_log;
using cu::compiling::split_options;
using cu::compiling::target_architecture;

TEST(CompileOptions, SplitAtWhiteSpace)
{
    using words = std::vector<std::string>;
    EXPECT_EQ(words{}, split_options(""));
    EXPECT_EQ(words{}, split_options(" \t\n "));
    EXPECT_EQ((words{"-DN=4", "--use_fast_math"}), split_options("-DN=4 --use_fast_math"));
    EXPECT_EQ((words{"-DA", "-DB=2", "-lineinfo"}), split_options("  -DA\t\t-DB=2 \r\n -lineinfo  "));
}

// Options come from cells: those that change the code pass, those that make
// the compiler write files (or anything unknown) are refused by name.
TEST(CompileOptions, OnlyThoseThatChangeTheCodePass)
{
    for (const char* ok : {"-DN=4", "-DFAST", "--define-macro=N", "-UN", "-I/usr/include", "--include-path=inc",
                           "-std=c++17", "--std=c++20", "-arch=compute_75", "--gpu-architecture=sm_80",
                           "--use_fast_math", "-fmad=false", "--ftz=true", "-lineinfo", "--generate-line-info", "-G",
                           "-maxrregcount=32", "-w", "--diag-suppress=177"}) {
        SCOPED_TRACE(ok);
        EXPECT_NO_THROW(cu::compiling::check_options({ok}));
    }
    for (const char* refused : {"--create-pch=/tmp/x", "-pch", "--use-pch=f", "--pch-dir=d", "--time=/tmp/t.csv",
                                "-time=t", "--fdevice-time-trace=t.json", "--split-compile=0", "-dlto", "-D", "-I",
                                "-std", "-arch", "-fmad=", "-Gx", "--use_fast_mathx", "-lineinfo=1", "compute_75",
                                "-arch compute_75"}) {
        SCOPED_TRACE(refused);
        try {
            cu::compiling::check_options({"-DOK", refused});
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("the compiler option \"") + refused + "\" is not accepted.", 0), 0u)
                << e.what();
        }
    }
}

TEST(CompileTarget, FollowsTheDeviceWithinTheSupportedOnes)
{
    const int supported[] = {75, 80, 86, 89, 90, 100, 120};
    struct Case {
        int major, minor, target;
    };
    const Case cases[] = {
        {7, 5, 75},   {8, 6, 86},   {12, 0, 120},
        // Older than the compiler knows: raised to its oldest.
        {3, 0, 75},   {7, 0, 75},   {0, 0, 75},  {-1, 0, 75},
        // Between two supported ones: the older, which the device runs.
        {8, 7, 86},   {9, 9, 90},   {11, 0, 100},
        // Newer than the compiler knows: its newest.
        {13, 0, 120}, {1000000000, 9, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        EXPECT_EQ(c.target, target_architecture(c.major, c.minor, supported));
    }
    // Without the compiler's list: the device's own.
    EXPECT_EQ(61, target_architecture(6, 1, {}));
}

TEST(CompileLog, WholeLinesUpToTheLimitAndACount)
{
    struct Case {
        const char* log;
        std::size_t chars;
        const char* shown;
    };
    const Case cases[] = {
        {"", 10, ""},
        {"\n\n", 10, ""},
        {"a\nb\n\n", 3, "a\nb"},          // trailing empty lines do not count
        {"a\nb\nc", 5, "a\nb\nc"},         // all of it fits
        {"a\nb\nc\n", 4, "a\nb\n... (1 more line)"},
        {"a\nb\ncd\n", 5, "a\nb\n... (1 more line)"}, // a line is shown whole or not at all
        {"\nb\nc\nd", 3, "\nb\n... (2 more lines)"},
        {"abcdef\nb", 3, "abc...\n... (1 more line)"}, // a first line past the limit: its start
        {"abcdef", 3, "abc..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(c.shown, cut_log(c.log, c.chars));
    }
    // The default limit shows a long log whole.
    std::string log;
    for (int i = 1; i <= 100; ++i) log += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(log.substr(0, log.size() - 1), cut_log(log));
}

TEST(CompileLog, PlacesMappedToCells)
{
    const auto where = [](std::size_t line) { return line == 3 ? std::string("A5") : std::string(); };
    EXPECT_EQ("line 3 (A5): error: x\nline 1: warning\nkernel.cu: other\nkernel.cux(3): no\nnote",
              cu::compiling::place_lines("kernel.cu(3): error: x\nkernel.cu(1): warning\nkernel.cu: other\n"
                                         "kernel.cux(3): no\nnote",
                                         "kernel.cu", where));
}

TEST(CompileLog, TheToolkitsIncludeFolderBesideTheLibrary)
{
    const auto root = std::filesystem::temp_directory_path() / ("compile_include_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root / "include");
    std::filesystem::create_directories(root / "lib");
    std::filesystem::create_directories(root / "bin" / "x64");
    EXPECT_EQ(std::nullopt, cu::compiling::include_folder_beside(root / "lib")) << "no toolkit header there";
    std::ofstream(root / "include" / "cuda_fp16.h") << "\n";
    EXPECT_EQ(root / "include", cu::compiling::include_folder_beside(root / "lib"));
    EXPECT_EQ(root / "include", cu::compiling::include_folder_beside(root / "bin" / "x64"));
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

} // namespace
