// Compiling with the real run-time compiler: the PTX it returns, the target
// chosen for a device, the options passed on, and the log in a failure.
#include "cuda/compile.h"
#include "cuda/nvrtc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

std::string read(const char* file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The architecture of ".target sm_NN" in the PTX; 0 without one.
int ptx_target(const std::string& ptx)
{
    std::smatch m;
    return std::regex_search(ptx, m, std::regex(R"(\n\.target sm_(\d+)\b)")) ? std::stoi(m[1]) : 0;
}

// The failure's text of a compile that must fail.
std::string failure(std::string_view source, std::string_view options = "")
{
    try {
        cu::compile(source, options, 7, 5);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "compiled";
    return {};
}

TEST(Compile, TheCompilerIsLoaded)
{
    EXPECT_STREQ("", cu::nvrtc::load_failure());
    EXPECT_STREQ("libnvrtc.so.13", cu::nvrtc::library_name());
    EXPECT_EQ(13, cu::CompilerVersion().major);
    EXPECT_FALSE(cu::CompilerArchitectures().empty());
}

TEST(Compile, PtxHasTheKernelsEntry)
{
    const std::string ptx = cu::compile(read(XLL_TEST_EXAMPLES "/saxpy.cu"), "", 7, 5);
    EXPECT_NE(std::string::npos, ptx.find(".visible .entry saxpy(")) << ptx;
    EXPECT_NE(std::string::npos, ptx.find(".address_size 64"));
    EXPECT_EQ(std::string::npos, ptx.find('\0'));
}

TEST(Compile, TargetFollowsTheDevice)
{
    const std::vector<int> archs = cu::CompilerArchitectures();
    const std::string source = "extern \"C\" __global__ void k() {}";
    struct Case {
        int major, minor, target;
    };
    const Case cases[] = {
        {archs.front() / 10, archs.front() % 10, archs.front()},
        {archs.back() / 10, archs.back() % 10, archs.back()},
        // Older than the compiler's oldest: raised to it.
        {3, 0, archs.front()},
        // Newer than its newest: its newest, which the device runs.
        {99, 9, archs.back()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        EXPECT_EQ(c.target, ptx_target(cu::compile(source, "", c.major, c.minor)));
    }
}

TEST(Compile, OptionsReachTheCompiler)
{
    const std::string source = "#if !defined(FAST) || WIDTH != 4\n#error options lost\n#endif\n"
                               "extern \"C\" __global__ void k(float* x) { x[0] = WIDTH; }";
    EXPECT_NE("", cu::compile(source, "  -DFAST\t-DWIDTH=4 ", 7, 5));
    EXPECT_NE(std::string::npos, failure(source, "-DWIDTH=4").find("options lost"));
    // An architecture among the options replaces the device's.
    const int newest = cu::CompilerArchitectures().back();
    EXPECT_EQ(newest, ptx_target(cu::compile(source, "-DFAST -DWIDTH=4 -arch=compute_" + std::to_string(newest),
                                             7, 5)));
}

TEST(Compile, SyntaxErrorGivesTheLog)
{
    const std::string text = failure("extern \"C\" __global__ void k(float* x)\n{\n    x[0] = ;\n}\n");
    const std::string head = "Compiling kernel.cu for compute_75 failed (NVRTC_ERROR_COMPILATION):\n";
    EXPECT_EQ(head, text.substr(0, head.size())) << text;
    EXPECT_NE(std::string::npos, text.find("kernel.cu(3): error")) << text;
    EXPECT_EQ(std::string::npos, text.find("more line")) << text;
}

TEST(Compile, TheWholeLogUpToTheLimit)
{
    // 30 errors fit whole; 300 are cut at the limit, counting what is left.
    std::string source;
    for (int i = 0; i < 30; ++i) source += "__device__ int v" + std::to_string(i) + " = undeclared" + std::to_string(i) + ";\n";
    std::string text = failure(source);
    EXPECT_NE(std::string::npos, text.find("kernel.cu(30): error")) << text;
    EXPECT_EQ(std::string::npos, text.find("more line")) << text;
    for (int i = 30; i < 300; ++i) source += "__device__ int v" + std::to_string(i) + " = undeclared" + std::to_string(i) + ";\n";
    text = failure(source);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(std::string::npos, lines[1].find("kernel.cu(1): error")) << text;
    EXPECT_LE(text.size() - lines[0].size() - lines.back().size(), cu::shown_log_chars + 2);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, std::regex(R"(\.\.\. \((\d+) more lines\))"))) << text;
    EXPECT_GE(std::stoi(m[1]), 100);
}

TEST(Compile, TheToolkitsHeadersAreFoundWithoutOptions)
{
    ASSERT_TRUE(cu::CompilerIncludeFolder().has_value()) << "the compiler library lies beside its toolkit's headers";
    const std::string source = "#include <cuda_fp16.h>\n"
                               "extern \"C\" __global__ void h(__half* x) { x[0] = __float2half(1.5f); }";
    EXPECT_NE(std::string::npos, cu::compile(source, "", 7, 5).find(".entry h")) << "compiled";
}

TEST(Compile, UnknownOptionIsNamed)
{
    // Refused before the compiler sees it.
    const std::string text = failure("extern \"C\" __global__ void k() {}", "--no-such-option");
    EXPECT_EQ(0u, text.rfind("the compiler option \"--no-such-option\" is not accepted.", 0)) << text;
}

} // namespace
