// Contexts, streams, events and modules created from cells and kept in the
// object graph; the functions that use them; kernel lookup.
#include "addin/boundary.h"
#include "addin/cancel.h"
#include "addin/convert.h"
#include "addin/graph.h"
#include "cuda/failure.h"
#include "platform/export.h"
#include "xll/procedure.h"
#include "xll/ensure.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

XLL_FUNCTION(double(unsigned short, double), xll_cuCtx, "?xll_cuCtx",
    Function("B", "cuCtx")
        .Arg("H", "Flags", "Create an event. using flags from the CU_CTX_SCHED_* enumeration. ")
        .Arg("B#", "Handle", "Handle to device returned by cuDeviceGet. ")
        .Category("CUDA")
        .FunctionHelp("Creates a new CUDA context and associates it with the calling thread.")
        .Documentation("The <codeInline>CU_CTX_SCHED_*</codeInline> flags are bit masks that can be "
                       "added. They come before the handle in the argument list just like the call "
                       "to <codeInline>cuCtxCreate</codeInline>.",
                       ""));

XLL_FUNCTION(double(), xll_cuStream, "?xll_cuStream",
    Function("B#", "cuStream")
        .Category("CUDA")
        .FunctionHelp("Creates a stream.")
        .Documentation());

XLL_FUNCTION(double(double), xll_cuStreamSynchronize, "?xll_cuStreamSynchronize",
    Function("B", "cuStreamSynchronize")
        .Arg("B", "Stream", "is a handle to a stream. ")
        .Category("CUDA")
        .FunctionHelp("Waits until the device has completed all operations in the stream. ")
        .Documentation());

XLL_FUNCTION(double(unsigned short), xll_cuEvent, "?xll_cuEvent",
    Function("B#", "cuEvent")
        .Arg("H", "Flags", "are flags from the CU_EVENT_* enumeration. ")
        .Category("CUDA")
        .FunctionHelp("Creates an event with specified Flags.")
        .Documentation("A CPU thread that uses <codeInline>cuEventSynchronize</codeInline> to wait on "
                       "an event created with this flag will block until the event has actually "
                       "been recorded.",
                       ""));

XLL_FUNCTION(double(double, double), xll_cuEventElapsedTime, "?xll_cuEventElapsedTime",
    Function("B", "cuEventElapsedTime")
        .Arg("B", "Start", "is a handle to the starting event. ")
        .Arg("B", "End", "is a handle to the ending event. ")
        .Category("CUDA")
        .FunctionHelp("Computes the elapsed time between two events in milliseconds .")
        .Documentation());

XLL_FUNCTION(double(double, double), xll_cuEventRecord, "?xll_cuEventRecord",
    Function("B", "cuEventRecord")
        .Arg("B", "Event", "is a handle to an event. ")
        .Arg("B", "Stream", "is a handle to a stream. ")
        .Category("CUDA")
        .FunctionHelp("Records an event. ")
        .Documentation("Records an event. If stream is non-zero, the event is recorded after all "
                       "preceding operations in the stream have been completed; otherwise, it is "
                       "recorded after all preceding operations in the CUDA context have been "
                       "completed. Since operation is asynchronous, "
                       "<codeInline>cuEventQuery</codeInline> and/or "
                       "<codeInline>cuEventSynchronize</codeInline> must be used to determine when "
                       "the event has actually been recorded.",
                       ""));

XLL_FUNCTION(double(double), xll_cuEventSynchronize, "?xll_cuEventSynchronize",
    Function("B", "cuEventSynchronize")
        .Arg("B", "Event", "is a handle to an event. ")
        .Category("CUDA")
        .FunctionHelp("Waits for an event to complete. ")
        .Documentation("Waits until the event has actually been recorded. If "
                       "<codeInline>cuEventRecord</codeInline> has been called on this event, the "
                       "function returns <codeInline>CUDA_ERROR_INVALID_VALUE</codeInline>. Waiting "
                       "for an event that was created with the "
                       "<codeInline>CU_EVENT_BLOCKING_SYNC</codeInline> flag will cause the calling "
                       "CPU thread to block until the event has actually been recorded.",
                       ""));

XLL_FUNCTION(double(const char*), xll_cuModuleLoad, "?xll_cuModuleLoad",
    Function("B", "cuModuleLoad")
        .Arg("C#", "Name", "is the name of the file containg the module.")
        .Category("CUDA")
        .FunctionHelp("Open file with the given Name and loads the corresponding module module into "
                      "the current context.")
        .Documentation("The CUDA driver API does not attempt to lazily allocate the resources needed "
                       "by a module; if the memory for functions and data (constant and global) "
                       "needed by the module cannot be allocated, "
                       "<codeInline>cuModuleLoad</codeInline> fails. The file should be a cubin file "
                       "as output by nvcc or a PTX file, either as output by nvcc or handwritten.",
                       ""));

XLL_FUNCTION(double(double, const char*), xll_cuModuleGetFunction, "?xll_cuModuleGetFunction",
    Function("B", "cuModuleGetFunction")
        .Arg("B", "Module", "is a handle to a module.")
        .Arg("C", "Name", "is the name of the funtion in the module.")
        .Category("CUDA")
        .FunctionHelp("Returns the handle of the function Name located in Module.")
        .Documentation("Returns 0 if no such function exists in the module.", ""));

} // namespace

XLL_PROCEDURE(double, xll_cuCtx, (unsigned short flags, double device))
{
    return addin::boundary(0.0, [&] {
        return addin::create<cu::Ctx>(0, [&] { return new cu::Ctx(flags, addin::low32(device)); });
    });
}

XLL_PROCEDURE(double, xll_cuStream, ())
{
    return addin::boundary(0.0, [&] {
        return addin::create<cu::Stream>(addin::current_context(), [] { return new cu::Stream(); });
    });
}

XLL_PROCEDURE(double, xll_cuStreamSynchronize, (double stream))
{
    return addin::boundary(0.0, [&] {
        CUstream s = addin::use_handle<cu::Stream, CUstream>(stream, "cuStreamSynchronize", "Stream");
        // The wait itself polls, so that the user can stop it; the call
        // after it then finds the stream idle and says how it ended.
        addin::wait_for_stream(s, "cuStreamSynchronize: cancelled by the user while the stream's work was still "
                                  "running; the work goes on on the device, and the cell shows 0 until it is "
                                  "calculated again.");
        CU_ENSURE_RESULT("xll_cuStreamSynchronize", cuStreamSynchronize(s),
                         "CUDA_SUCCESS == cuStreamSynchronize(*handle<cu::Stream> (stream))",
                         {{"stream", addin::shown(stream)}});
        return stream;
    });
}

XLL_PROCEDURE(double, xll_cuEvent, (unsigned short flags))
{
    return addin::boundary(0.0, [&] {
        return addin::create<cu::Event>(addin::current_context(), [&] { return new cu::Event(flags); });
    });
}

XLL_PROCEDURE(double, xll_cuEventElapsedTime, (double start, double end))
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return addin::boundary(nan, [&] {
        CUevent e = addin::use_handle<cu::Event, CUevent>(end, "cuEventElapsedTime", "End");
        CUevent s = addin::use_handle<cu::Event, CUevent>(start, "cuEventElapsedTime", "Start");
        float ms = std::numeric_limits<float>::quiet_NaN();
        CU_ENSURE_RESULT("xll_cuEventElapsedTime", cuEventElapsedTime(&ms, s, e),
                         "CUDA_SUCCESS == cuEventElapsedTime(&ms, *handle<cu::Event>(start), "
                         "*handle<cu::Event>(end))",
                         {{"start event", addin::shown(start)}, {"end event", addin::shown(end)}});
        return static_cast<double>(ms);
    });
}

XLL_PROCEDURE(double, xll_cuEventRecord, (double event, double stream))
{
    return addin::boundary(0.0, [&] {
        // 0 is the default stream.
        CUstream s = stream == 0 ? nullptr : addin::use_handle<cu::Stream, CUstream>(stream, "cuEventRecord", "Stream");
        CUevent e = addin::use_handle<cu::Event, CUevent>(event, "cuEventRecord", "Event");
        CU_ENSURE_RESULT("xll_cuEventRecord", cuEventRecord(e, s),
                         "CUDA_SUCCESS == cuEventRecord(*handle<cu::Event>(event), "
                         "*handle<cu::Stream>(stream))",
                         {{"event", addin::shown(event)}, {"stream", addin::shown(stream)}});
        return event;
    });
}

XLL_PROCEDURE(double, xll_cuEventSynchronize, (double event))
{
    return addin::boundary(0.0, [&] {
        CUevent e = addin::use_handle<cu::Event, CUevent>(event, "cuEventSynchronize", "Event");
        addin::wait_for_event(e, "cuEventSynchronize: cancelled by the user before the event was recorded; the "
                                 "work before it goes on on the device, and the cell shows 0 until it is "
                                 "calculated again.");
        CU_ENSURE_RESULT("xll_cuEventSynchronize", cuEventSynchronize(e),
                         "CUDA_SUCCESS == cuEventSynchronize(*handle<cu::Event>(event))",
                         {{"event", addin::shown(event)}});
        return event;
    });
}

XLL_PROCEDURE(double, xll_cuModuleLoad, (const char* name))
{
    return addin::boundary(0.0, [&] {
        const std::string file = name ? name : "";
        return addin::create<addin::Module>(addin::current_context(), [&] {
            addin::check_module_file("cuModuleLoad", file);
            return new addin::Module(file);
        });
    });
}

XLL_PROCEDURE(double, xll_cuModuleGetFunction, (double module, const char* name))
{
    return addin::boundary(0.0, [&] {
        return addin::create<addin::Kernel>(xll::number_of(module), [&] {
            addin::Module& m = addin::use<addin::Module>(module, "cuModuleGetFunction", "Module");
            const std::string kernel = name ? name : "";
            try {
                return new addin::Kernel{m.GetFunction(kernel.c_str()), kernel};
            }
            catch (const cu::driver_error& e) {
                if (e.result() != CUDA_ERROR_NOT_FOUND)
                    throw;
                // Say what the user could have asked for.
                throw std::runtime_error(std::string(e.what()) + "\n" + addin::kernel_offer(m.Kernels(), kernel));
            }
        });
    });
}
