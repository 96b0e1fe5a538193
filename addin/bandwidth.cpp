// Copy bandwidth between page-locked host memory and the device, timed with
// driver events. A unit of its own, which also starts the driver at load.
#include "addin/boundary.h"
#include "addin/order.h"
#include "cuda/failure.h"
#include "cuda/cu.h"
#include "platform/export.h"
#include "xll/procedure.h"
#include "xll/ensure.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using cu::operator<<;
using cu::operator>>;

// The module's very first static object: the driver is initialised and
// device 0 confirmed before anything else. A failure is kept, never thrown.
cu::Startup startup XLL_ORDER(XLL_ORDER_BANDWIDTH);

XLL_FUNCTION(double(std::int32_t, unsigned short), xll_d2h_bandwidth, "?xll_d2h_bandwidth",
    Function("B", "TEST.D2H.BANDWIDTH")
        .Arg("J", "Bytes", "is the number bytes to transfer. ")
        .Arg("H", "Iterations", "is the number of times to perform the transfer.")
        .Category("CUDA")
        .FunctionHelp("Return the bandwith in MB/s of device to host data copy.")
        .Documentation());

XLL_FUNCTION(double(std::int32_t, unsigned short), xll_h2d_bandwidth, "?xll_h2d_bandwidth",
    Function("B", "TEST.H2D.BANDWIDTH")
        .Arg("J", "Bytes", "is the number bytes to transfer. ")
        .Arg("H", "Iterations", "is the number of times to perform the transfer.")
        .Category("CUDA")
        .FunctionHelp("Return the bandwith in MB/s of host to device data copy.")
        .Documentation());

enum class direction { d2h, h2d };

// Megabytes (2^20 bytes) per second of `iterations` synchronous copies (0
// means 10). Only the copies are timed. The objects go in reverse order.
// The most one measurement copies: a few seconds of a fast bus.
constexpr std::uint64_t max_copied_bytes = 64ull << 30;

float bandwidth(direction dir, const char* function, std::uint32_t bytes, unsigned short iterations)
{
    const char* name = dir == direction::d2h ? "TEST.D2H.BANDWIDTH" : "TEST.H2D.BANDWIDTH";
    const unsigned n = iterations ? iterations : 10;
    if (static_cast<std::uint64_t>(bytes) * n > max_copied_bytes)
        throw std::runtime_error(std::string(name) + ": " + std::to_string(n) + " copies of " + std::to_string(bytes) +
                                 " bytes are " + std::to_string(static_cast<std::uint64_t>(bytes) * n) +
                                 " bytes, more than the " + std::to_string(max_copied_bytes) +
                                 " one measurement copies; give fewer Bytes or Iterations.");
    cu::Ctx ctx(0, 0);
    cu::Event start(0);
    cu::Event stop(0);
    cu::Mem::Host<unsigned char> h(bytes);
    cu::Mem::Device<unsigned char> d(bytes);

    cuStreamQuery(0);
    cuEventRecord(start, 0);
    for (unsigned i = 0; i < n; ++i) {
        if (i && addin::cancelled())
            throw std::runtime_error(std::string(name) + ": cancelled by the user after " + std::to_string(i) + " of " +
                                     std::to_string(n) + " copies; nothing was measured.");
        if (dir == direction::d2h)
            h << d;
        else
            h >> d;
    }
    cuEventRecord(stop, 0);
    // Without these two the elapsed time is unknown: no rate can be computed.
    CU_ENSURE_RESULT(function, cuEventSynchronize(stop), "CUDA_SUCCESS == cuEventSynchronize(stop)");
    float elapsed = 0;
    CU_ENSURE_RESULT(function, cuEventElapsedTime(&elapsed, start, stop),
                     "CUDA_SUCCESS == cuEventElapsedTime(&elapsed, start, stop)");

    return static_cast<float>(static_cast<double>(bytes) * 1000.0 * n /
                              (static_cast<double>(elapsed) * 1048576.0));
}

} // namespace

XLL_PROCEDURE(double, xll_d2h_bandwidth, (std::int32_t bytes, unsigned short iterations))
{
    return addin::boundary(0.0, [&] {
        return static_cast<double>(bandwidth(direction::d2h, "xll_d2h_bandwidth",
                                             static_cast<std::uint32_t>(bytes), iterations));
    });
}

XLL_PROCEDURE(double, xll_h2d_bandwidth, (std::int32_t bytes, unsigned short iterations))
{
    return addin::boundary(0.0, [&] {
        return static_cast<double>(bandwidth(direction::h2d, "xll_h2d_bandwidth",
                                             static_cast<std::uint32_t>(bytes), iterations));
    });
}
