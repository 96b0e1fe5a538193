// The category, and the device queries: thin calls of the driver that report
// a failure with a fixed text and return their initial value.
#include "addin/boundary.h"
#include "addin/convert.h"
#include "addin/order.h"
#include "cuda/cu.h"
#include "cuda/driver.h"
#include "cuda/failure.h"

#include <initializer_list>
#include <string>
#include "platform/export.h"
#include "xll/procedure.h"

namespace {

cu::Startup startup XLL_ORDER(XLL_ORDER_DEVICE);

xll::AddIn xai_cuda(
    xll::XArgs<XLOPER>::Topic("CUDA").Documentation("CUDA driver API functions.", ""));

XLL_FUNCTION(std::int32_t(), xll_cuDeviceGetCount, "?xll_cuDeviceGetCount",
    Function("J", "cuDeviceGetCount")
        .Category("CUDA")
        .FunctionHelp("Returns the number of compute-capable devices.")
        .Documentation());

XLL_FUNCTION(std::int32_t(), xll_cuDriverGetVersion, "?xll_cuDriverGetVersion",
    Function("J", "cuDriverGetVersion")
        .Category("CUDA")
        .FunctionHelp("Returns the CUDA driver version.")
        .Documentation());

XLL_FUNCTION(double(short), xll_cuDeviceGet, "?xll_cuDeviceGet",
    Function("B", "cuDeviceGet")
        .Arg("I", "Ordinal", "Device number to get handle for. ")
        .Category("CUDA")
        .FunctionHelp("Returns the device handle. ")
        .Documentation());

XLL_FUNCTION(double(double), xll_cuDeviceComputeCapability, "?xll_cuDeviceComputeCapability",
    Function("B", "cuDeviceComputeCapability")
        .Arg("B", "Handle", "Handle to device returned by cuDeviceGet. ")
        .Category("CUDA")
        .FunctionHelp("Returns the major.minor capability of the device. ")
        .Documentation());

XLL_FUNCTION(const char*(double), xll_cuDeviceGetName, "?xll_cuDeviceGetName",
    Function("C", "cuDeviceGetName")
        .Arg("B", "Handle", "Handle to device returned by cuDeviceGet. ")
        .Category("CUDA")
        .FunctionHelp("Returns an identifer string for the device. ")
        .Documentation());

XLL_FUNCTION(double(double), xll_cuDeviceTotalMem, "?xll_cuDeviceTotalMem",
    Function("B", "cuDeviceTotalMem")
        .Arg("B", "Handle", "Handle to device returned by cuDeviceGet. ")
        .Category("CUDA")
        .FunctionHelp("Returns the total amount of memory in bytes on the device. ")
        .Documentation());

XLL_FUNCTION(std::int32_t(short, double), xll_cuDeviceGetAttribute, "?xll_cuDeviceGetAttribute",
    Function("J", "cuDeviceGetAttribute")
        .Arg("I", "Attribute", "Device attribute to query from the CU_DEVICE_ATTRIBUTE_* enumeration.")
        .Arg("B", "Handle", "Handle to device returned by cuDeviceGet. ")
        .Category("CUDA")
        .FunctionHelp("Returns information about the device. ")
        .Documentation());

// The driver call, and the fixed alert when it fails, followed by what the
// driver said and the argument it was given. The value is returned whatever
// the outcome.
struct argument {
    const char* name;
    int value;
};

void check(CUresult result, const char* alert, std::initializer_list<argument> arguments = {}) noexcept
{
    if (result == CUDA_SUCCESS)
        return;
    if (!cu::driver::entries().loaded) {
        try {
            addin::report_no_driver((std::string(alert) + "\n" + cu::no_driver_text()).c_str());
        }
        catch (...) {
            addin::report_no_driver(alert);
        }
        return;
    }
    try {
        std::string text = std::string(alert) + "\n" + cu::failure_details(result, {});
        for (const argument& a : arguments)
            text.append("\n").append(a.name).append(": ").append(std::to_string(a.value));
        addin::report(text.c_str());
    }
    catch (...) {
        addin::report(alert);
    }
}


// The name of the last device asked for; the host copies it on return.
char device_name[256];

} // namespace

XLL_PROCEDURE(std::int32_t, xll_cuDeviceGetCount, ())
{
    int count = -1;
    check(cuDeviceGetCount(&count), "cuDeviceGetCount failed");
    return count;
}

XLL_PROCEDURE(std::int32_t, xll_cuDriverGetVersion, ())
{
    int version = -1;
    check(cuDriverGetVersion(&version), "cuDriverGetVersion failed");
    return version;
}

XLL_PROCEDURE(double, xll_cuDeviceGet, (short ordinal))
{
    // -1 is never a device, unlike 0, should the driver write nothing.
    CUdevice device = -1;
    check(cuDeviceGet(&device, ordinal), "cuDeviceGet failed", {{"ordinal", ordinal}});
    return device;
}

XLL_PROCEDURE(double, xll_cuDeviceComputeCapability, (double handle))
{
    int major = 0, minor = 0;
    const CUdevice device = addin::low32(handle);
    check(cuDeviceComputeCapability(&major, &minor, device), "cuDeviceComputeCapability failed", {{"device", device}});
    return major + minor / 10.0;
}

XLL_PROCEDURE(const char*, xll_cuDeviceGetName, (double handle))
{
    device_name[0] = 0;
    const CUdevice device = addin::low32(handle);
    check(cuDeviceGetName(device_name, sizeof device_name, device), "cuDeviceGetName failed", {{"device", device}});
    device_name[sizeof device_name - 1] = 0;
    return device_name;
}

XLL_PROCEDURE(double, xll_cuDeviceTotalMem, (double handle))
{
    // The whole count: unsigned, and all of it on 64-bit builds.
    std::size_t bytes = 0;
    const CUdevice device = addin::low32(handle);
    check(cuDeviceTotalMem_v2(&bytes, device), "cuDeviceTotalMem failed", {{"device", device}});
    return static_cast<double>(bytes);
}

XLL_PROCEDURE(std::int32_t, xll_cuDeviceGetAttribute, (short attribute, double handle))
{
    int value = 0;
    const CUdevice device = addin::low32(handle);
    check(cuDeviceGetAttribute(&value, attribute, device), "cuDeviceGetAttribute failed",
          {{"attribute", attribute}, {"device", device}});
    return value;
}
