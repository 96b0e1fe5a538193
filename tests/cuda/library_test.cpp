// Which paths Windows takes as they stand (the only ones the loader accepts
// there), and which compiler library the toolkit's folder offers.
#include "cuda/library.h"
#include "cuda/nvrtc.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(LibraryPath, FullWindowsPaths)
{
    struct Case {
        const char* path;
        bool full;
    };
    const Case cases[] = {
        {"C:\\Windows\\nvcuda.dll", true},
        {"z:/work/bin/simcuda.dll", true},
        {"\\\\server\\share\\simcuda.dll", true},
        {"//server/share/simcuda.dll", true},
        {"simcuda.dll", false},
        {".\\simcuda.dll", false},
        {"..\\bin\\simcuda.dll", false},
        {"bin/simcuda.dll", false},
        // The current drive's root or folder: they move with the current
        // folder's drive.
        {"\\work\\simcuda.dll", false},
        {"/work/bin/simcuda.dll", false},
        {"C:simcuda.dll", false},
        {"C:", false},
        {"1:\\x.dll", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.full, cu::library::is_full_windows_path(c.path));
    }
}

class Toolkit : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // In the build's own folder: other builds run the same cases at the
        // same time.
        root = std::filesystem::path(XLL_TEST_SCRATCH) / (std::string("toolkit_") + info->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "bin" / "x64");
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void add(const char* file) const { std::ofstream(root / file).put('x'); }

    std::filesystem::path root;
};

TEST_F(Toolkit, NewestVersionInEitherFolder)
{
    for (const char* file : {"bin/nvrtc64_112_0.dll", "bin/nvrtc64_120_0.dll", "bin/x64/nvrtc64_120_1.dll",
                             "bin/x64/nvrtc64_99_9.dll"})
        add(file);
    EXPECT_EQ(root / "bin" / "x64" / "nvrtc64_120_1.dll", cu::nvrtc::find_in_toolkit(root));
    // Compared as numbers, not as text: 130 is newer than 99.
    add("bin/nvrtc64_130_0.dll");
    EXPECT_EQ(root / "bin" / "nvrtc64_130_0.dll", cu::nvrtc::find_in_toolkit(root));
}

TEST_F(Toolkit, OnlyTheCompilerItself)
{
    for (const char* file : {"bin/nvrtc-builtins64_130.dll", "bin/nvrtc64_130_0.alt.dll", "bin/nvrtc64_.dll",
                             "bin/nvrtc64_130.dll", "bin/nvrtc32_130_0.dll", "bin/x64/nvrtc64_130_0.dll.bak"})
        add(file);
    EXPECT_EQ(std::nullopt, cu::nvrtc::find_in_toolkit(root));
    add("bin/x64/NVRTC64_112_0.DLL");
    EXPECT_EQ(root / "bin" / "x64" / "NVRTC64_112_0.DLL", cu::nvrtc::find_in_toolkit(root));
}

TEST_F(Toolkit, NoFolders)
{
    EXPECT_EQ(std::nullopt, cu::nvrtc::find_in_toolkit(root / "no-such-toolkit"));
}

} // namespace
