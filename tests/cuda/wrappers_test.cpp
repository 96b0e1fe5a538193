// The driver object wrappers against the software GPU: what each acquires
// and releases, the copies, and every failure text.
#include "cuda/cu.h"
#include "tests/cuda/ensure_match.h"
#include "tests/cuda/simcuda_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using cutest::fail;
using cutest::live_objects;
using cutest::throws_ensure;

using Bytes = unsigned char;
using HostBuffer = cu::Mem::Host<Bytes>;
using DeviceBuffer = cu::Mem::Device<Bytes>;

constexpr const char* result_failed = "CUDA_SUCCESS == result";

using CuWrappers = cutest::SimcudaContext;
using CuNoContext = cutest::Simcuda;

TEST_F(CuNoContext, DeviceCountAndOrdinalsFollowTheDriver)
{
    simcuda_settings settings{};
    settings.devices = 3;
    ASSERT_EQ(0, simcuda_reset_with(&settings));
    ASSERT_EQ(CUDA_SUCCESS, cuInit(0));

    EXPECT_EQ(3, cu::Device::Count());
    CUdevice expected = -1;
    ASSERT_EQ(CUDA_SUCCESS, cuDeviceGet(&expected, 2));
    EXPECT_EQ(expected, cu::Device(2));

    // The ordinal check comes before the driver is asked.
    const long long gets = simcuda_calls("cuDeviceGet");
    EXPECT_TRUE(throws_ensure([] { cu::Device d(3); }, "cu::Device::Device", "ordinal < Count()"));
    EXPECT_EQ(gets, simcuda_calls("cuDeviceGet"));
    // A negative ordinal passes the check and is refused by the driver.
    EXPECT_TRUE(throws_ensure([] { cu::Device d(-1); }, "cu::Device::Device", result_failed));
    EXPECT_EQ(gets + 1, simcuda_calls("cuDeviceGet"));
}

// Each wrapper makes its driver object and gives it back, exactly once.
TEST_F(CuWrappers, EachObjectIsCreatedAndDestroyedOnce)
{
    struct Case {
        const char* name;
        int kind;
        std::function<void()> use;
    };
    const Case cases[] = {
        {"context", SIMCUDA_CONTEXT, [] { cu::Ctx c(0, cu::Device(0)); }},
        {"stream", SIMCUDA_STREAM,
         [] {
             cu::Stream s;
             EXPECT_EQ(CUDA_SUCCESS, cuStreamSynchronize(s));
         }},
        {"event", SIMCUDA_EVENT,
         [] {
             cu::Event e(CU_EVENT_DEFAULT);
             EXPECT_EQ(CUDA_SUCCESS, cuEventRecord(e, nullptr));
             EXPECT_EQ(CUDA_SUCCESS, cuEventSynchronize(e));
         }},
        {"module", SIMCUDA_MODULE,
         [] {
             cu::Module m(cutest::launch_kernels());
             EXPECT_NE(nullptr, m.GetFunction("store"));
         }},
        {"host buffer", SIMCUDA_HOST_BUFFER,
         [] {
             HostBuffer h(64);
             EXPECT_NE(nullptr, h.Data());
             EXPECT_EQ(64u, h.Size());
         }},
        {"device buffer", SIMCUDA_DEVICE_BUFFER,
         [] {
             DeviceBuffer d(64);
             EXPECT_NE(CUdeviceptr(0), CUdeviceptr(d));
             EXPECT_EQ(64u, d.Size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long created = simcuda_created(c.kind);
        const long long destroyed = simcuda_destroyed(c.kind);
        c.use();
        EXPECT_EQ(created + 1, simcuda_created(c.kind));
        EXPECT_EQ(destroyed + 1, simcuda_destroyed(c.kind));
    }
}

// Objects need a current context; a new context becomes the current one.
TEST_F(CuNoContext, NewContextBecomesCurrent)
{
    EXPECT_TRUE(throws_ensure([] { cu::Stream s; }, "cu::Stream::Stream", result_failed));
    cu::Ctx c(CU_CTX_SCHED_AUTO, cu::Device(0));
    cu::Stream s;
    EXPECT_EQ(CUDA_SUCCESS, cuStreamQuery(s));
}

void fill(HostBuffer& h, Bytes first)
{
    for (unsigned i = 0; i < h.Size(); ++i) h.Data()[i] = static_cast<Bytes>(first + i);
}

std::vector<Bytes> bytes_of(const HostBuffer& h)
{
    return std::vector<Bytes>(h.Data(), h.Data() + h.Size());
}

// The device buffer's contents, through a fresh host buffer of its size.
std::vector<Bytes> contents(const DeviceBuffer& d)
{
    HostBuffer h(d.Size());
    h << d;
    return bytes_of(h);
}

TEST_F(CuWrappers, EqualSizesCopyEverythingBothWays)
{
    HostBuffer out(256), back(256);
    DeviceBuffer d(256);
    fill(out, 7);
    out >> d;
    back << d;
    EXPECT_EQ(bytes_of(out), bytes_of(back));
}

TEST_F(CuWrappers, HostToDeviceCopiesOnlyTheHostsSize)
{
    DeviceBuffer d(8);
    HostBuffer before(8);
    fill(before, 100);
    before >> d;

    HostBuffer small(3);
    fill(small, 1);
    small >> d;
    EXPECT_EQ((std::vector<Bytes>{1, 2, 3, 103, 104, 105, 106, 107}), contents(d));
}

TEST_F(CuWrappers, DeviceToHostCopiesOnlyTheDevicesSize)
{
    DeviceBuffer d(3);
    HostBuffer source(3);
    fill(source, 1);
    source >> d;

    HostBuffer large(6);
    fill(large, 50);
    large << d;
    EXPECT_EQ((std::vector<Bytes>{1, 2, 3, 53, 54, 55}), bytes_of(large));
}

// A failed size check makes no driver call and leaves the target as it was.
TEST_F(CuWrappers, FailedSizeCheckCopiesNothing)
{
    DeviceBuffer d(4);
    HostBuffer seed(4);
    fill(seed, 10);
    seed >> d;

    HostBuffer small(3);
    fill(small, 60);
    const long long to_host = simcuda_calls("cuMemcpyDtoH");
    EXPECT_TRUE(throws_ensure([&] { small << d; }, "cu::operator <<", "h.Size() >= d.Size()"));
    EXPECT_EQ(to_host, simcuda_calls("cuMemcpyDtoH"));
    EXPECT_EQ((std::vector<Bytes>{60, 61, 62}), bytes_of(small));

    HostBuffer large(5);
    fill(large, 90);
    const long long to_device = simcuda_calls("cuMemcpyHtoD");
    EXPECT_TRUE(throws_ensure([&] { large >> d; }, "cu::operator >>", "h.Size() <= d.Size()"));
    EXPECT_EQ(to_device, simcuda_calls("cuMemcpyHtoD"));
    EXPECT_EQ((std::vector<Bytes>{10, 11, 12, 13}), contents(d));
}

// Every check of the wrappers, reached through the driver failure that
// raises it. A failed constructor leaves nothing acquired.
TEST_F(CuWrappers, EveryDriverFailureRaisesItsText)
{
    struct Case {
        const char* name;
        const char* fail; // SIMCUDA_FAIL rules, applied just before `action`
        std::function<void()> prepare;
        std::function<void()> action;
        const char* function;
        const char* expression;
    };
    // Objects the release rows destroy; made before their failure is set.
    // Raw pointers: a smart pointer's reset is noexcept and would end the
    // process on the destructor's failure.
    cu::Ctx* ctx = nullptr;
    cu::Stream* stream = nullptr;
    cu::Event* event = nullptr;
    std::unique_ptr<cu::Module> module;
    auto destroy = [](auto*& object) { delete std::exchange(object, nullptr); };
    std::unique_ptr<HostBuffer> host;
    std::unique_ptr<DeviceBuffer> device;
    auto buffers = [&](unsigned h, unsigned d) {
        return [&, h, d] {
            host = std::make_unique<HostBuffer>(h);
            device = std::make_unique<DeviceBuffer>(d);
        };
    };
    auto nothing = [] {};

    const Case cases[] = {
        {"cuInit", "cuInit:1", nothing, [] { cu::Init init; }, "cu::Init::Init",
         "CUDA_SUCCESS == cuInit(0)"},
        {"cuDeviceGetCount", "cuDeviceGetCount:1", nothing, [] { cu::Device::Count(); },
         "cu::Device::Count", result_failed},
        {"count inside Device", "cuDeviceGetCount:1", nothing, [] { cu::Device d(0); },
         "cu::Device::Count", result_failed},
        {"cuDeviceGet", "cuDeviceGet:1", nothing, [] { cu::Device d(0); }, "cu::Device::Device",
         result_failed},
        {"cuCtxCreate", "cuCtxCreate:1", nothing, [] { cu::Ctx c(0, 0); }, "cu::Ctx::Ctx",
         result_failed},
        {"cuCtxDestroy", "cuCtxDestroy:1", [&] { ctx = new cu::Ctx(0, 0); },
         [&] { destroy(ctx); }, "cu::Ctx::~Ctx", result_failed},
        {"cuStreamCreate", "cuStreamCreate:1", nothing, [] { cu::Stream s; }, "cu::Stream::Stream",
         result_failed},
        {"cuStreamDestroy", "cuStreamDestroy:1", [&] { stream = new cu::Stream; },
         [&] { destroy(stream); }, "cu::Stream::~Stream", result_failed},
        {"cuEventCreate", "cuEventCreate:1", nothing, [] { cu::Event e(0); }, "cu::Event::Event",
         result_failed},
        {"cuEventDestroy", "cuEventDestroy:1", [&] { event = new cu::Event(0); },
         [&] { destroy(event); }, "cu::Event::~Event", result_failed},
        {"cuModuleLoad", "cuModuleLoad:1", nothing, [] { cu::Module m(cutest::launch_kernels()); },
         "cu::Module::Module", result_failed},
        {"module file missing", "", nothing, [] { cu::Module m(XLL_TEST_KERNELS "/no-such.ptx"); },
         "cu::Module::Module", result_failed},
        {"cuModuleUnload", "cuModuleUnload:1",
         [&] { module = std::make_unique<cu::Module>(cutest::launch_kernels()); },
         [&] {
             cu::Module* m = module.release();
             delete m;
         },
         "cu::Module::~Module", result_failed},
        {"cuModuleGetFunction", "cuModuleGetFunction:1",
         [&] { module = std::make_unique<cu::Module>(cutest::launch_kernels()); },
         [&] { module->GetFunction("store"); }, "cu::Module::GetFunction", result_failed},
        {"kernel name missing", "",
         [&] { module = std::make_unique<cu::Module>(cutest::launch_kernels()); },
         [&] { module->GetFunction("no_such_kernel"); }, "cu::Module::GetFunction", result_failed},
        {"cuMemHostAlloc", "cuMemHostAlloc:1", nothing, [] { HostBuffer h(16); },
         "cu::Mem::Host<unsigned char>::Host", result_failed},
        {"cuMemAlloc", "cuMemAlloc:1", nothing, [] { DeviceBuffer d(16); },
         "cu::Mem::Device<unsigned char>::Device", result_failed},
        {"device memory exhausted", "", nothing, [] { DeviceBuffer d(0xFFFFFFFFu); },
         "cu::Mem::Device<unsigned char>::Device", result_failed},
        {"host larger than device", "", buffers(5, 4), [&] { *host >> *device; }, "cu::operator >>",
         "h.Size() <= d.Size()"},
        {"cuMemcpyHtoD", "cuMemcpyHtoD:1", buffers(4, 4), [&] { *host >> *device; },
         "cu::operator >>", result_failed},
        {"host smaller than device", "", buffers(3, 4), [&] { *host << *device; },
         "cu::operator <<", "h.Size() >= d.Size()"},
        {"cuMemcpyDtoH", "cuMemcpyDtoH:1", buffers(4, 4), [&] { *host << *device; },
         "cu::operator <<", result_failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto live = live_objects();
        fail(c.fail);
        EXPECT_TRUE(throws_ensure(c.action, c.function, c.expression));
        fail("");
        // Nothing new was acquired (a failed release keeps its object).
        EXPECT_EQ(live, live_objects());
        module.reset();
        host.reset();
        device.reset();
    }
}

TEST_F(CuWrappers, FailedFreeRaisesNothing)
{
    EXPECT_NO_THROW({
        HostBuffer h(16);
        fail("cuMemFreeHost:1");
    });
    EXPECT_NO_THROW({
        DeviceBuffer d(16);
        fail("cuMemFree:1");
    });
    EXPECT_EQ(1, simcuda_calls("cuMemFreeHost"));
    EXPECT_EQ(1, simcuda_calls("cuMemFree"));
}

std::vector<std::string>& dropped()
{
    static std::vector<std::string> texts;
    return texts;
}

void keep_dropped(const char* text)
{
    dropped().emplace_back(text);
}

void throw_dropped(const char*)
{
    throw std::runtime_error("from the handler");
}

// A release that fails while another failure leaves the scope: the first
// failure goes on, the second reaches the handler and is not thrown.
TEST_F(CuWrappers, ReleaseFailureDuringUnwindingGoesToTheHandler)
{
    struct Case {
        const char* name;
        const char* fail;
        std::function<void()> scope; // makes its object, then throws "first"
        const char* function;
    };
    auto first = [] { throw std::runtime_error("first"); };
    const Case cases[] = {
        {"context", "cuCtxDestroy:1",
         [&] {
             cu::Ctx c(0, 0);
             first();
         },
         "cu::Ctx::~Ctx"},
        {"stream", "cuStreamDestroy:1",
         [&] {
             cu::Stream s;
             first();
         },
         "cu::Stream::~Stream"},
        {"event", "cuEventDestroy:1",
         [&] {
             cu::Event e(0);
             first();
         },
         "cu::Event::~Event"},
        {"module", "cuModuleUnload:1",
         [&] {
             cu::Module m(cutest::launch_kernels());
             first();
         },
         "cu::Module::~Module"},
    };
    const cu::dropped_failure_handler before = cu::set_dropped_failure_handler(keep_dropped);
    EXPECT_EQ(nullptr, before); // dropping is the default
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropped().clear();
        // The failure is set to hit the object's release, which is its
        // kind's first destroy call after the scope starts.
        fail(c.fail);
        try {
            c.scope();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("first", e.what());
        }
        fail("");
        ASSERT_EQ(1u, dropped().size());
        EXPECT_TRUE(cutest::is_ensure_text(dropped()[0], c.function, result_failed));
    }

    // Without a handler, and with one that throws, the first failure still
    // arrives intact.
    for (cu::dropped_failure_handler handler :
         std::initializer_list<cu::dropped_failure_handler>{nullptr, throw_dropped}) {
        cu::set_dropped_failure_handler(handler);
        fail("cuCtxDestroy:1");
        try {
            cu::Ctx c(0, 0);
            first();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("first", e.what());
        }
        fail("");
    }
    cu::set_dropped_failure_handler(before);
}

// An object made during one failure's unwinding still reports its own
// release failure by throwing when its scope ends normally.
TEST_F(CuWrappers, ObjectMadeDuringUnwindingStillThrows)
{
    struct Cleanup {
        ~Cleanup()
        {
            fail("cuStreamDestroy:1");
            EXPECT_TRUE(throws_ensure([] { cu::Stream s; }, "cu::Stream::~Stream", result_failed));
            fail("");
        }
    };
    try {
        Cleanup cleanup;
        throw std::runtime_error("first");
    } catch (const std::runtime_error&) {
    }
}

} // namespace
