// Long work the user can stop: waits for the device poll the host's abort,
// large copies go in pieces with the abort asked between them, and a cancel
// says what was left undone. The host's abort is scripted, so no case
// depends on how fast anything runs.
#include "tests/addin/gpu_fixture.h"

#include "platform/xlcall.h"

#include <cstdint>
#include <string>

namespace {

constexpr std::uint64_t chunk = 64u << 20;

class GpuCancel : public Gpu {
protected:
    void SetUp() override
    {
        Gpu::SetUp();
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    }
    std::string failure()
    {
        auto shown = boxes();
        return shown.size() == 1 ? shown[0] : "(" + std::to_string(shown.size()) + " boxes)";
    }
    // A trace line's argument, as text.
    static std::string arg(const std::string& line, const std::string& name)
    {
        const std::size_t at = line.find(name + "=");
        if (at == std::string::npos)
            return "";
        const std::size_t from = at + name.size() + 1;
        return line.substr(from, line.find_first_of(",)", from) - from);
    }
    static std::uint64_t number(const std::string& text) { return std::stoull(text, nullptr, 0); }
};

// The device never finishes (every query answers "not ready"): each wait
// polls until the host's third answer says the user cancelled, and the call
// it came before never reaches the driver.
TEST_F(GpuCancel, WaitsPollUntilTheUserCancels)
{
    const Value stream = call("cuStream");
    const Value event = call("cuEvent", {Value::number(0)});
    ASSERT_EQ(call("cuEventRecord", {event, stream}), event);
    const Value m = call("cuMem", {Value::number(64)});
    struct Case {
        const char* function;
        std::vector<Value> args;
        const char* query;   // the entry the wait polls
        const char* guarded; // the driver call the wait comes before
        std::string text;
    };
    const Case cases[] = {
        {"cuStreamSynchronize", {stream}, "cuStreamQuery", "cuStreamSynchronize",
         "cuStreamSynchronize: cancelled by the user while the stream's work was still running; the work goes on "
         "on the device, and the cell shows 0 until it is calculated again."},
        {"cuEventSynchronize", {event}, "cuEventQuery", "cuEventSynchronize",
         "cuEventSynchronize: cancelled by the user before the event was recorded; the work before it goes on on "
         "the device, and the cell shows 0 until it is calculated again."},
        {"cuMemcpyDtoH", {m, Value::number(4)}, "cuStreamQuery", "cuMemcpyDtoH_v2",
         "cuMemcpyDtoH: cancelled by the user while the device's earlier work (a launch) was still running; no "
         "values were read back."},
        {"cuMemcpyHtoD", {m, Value::array(1, 2, {Value::number(1), Value::number(2)})}, "cuStreamQuery",
         "cuMemcpyHtoD_v2",
         "cuMemcpyHtoD: cancelled by the user while the device's earlier work (a launch) was still running; "
         "nothing was written."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_EQ(simcuda_set_fail((std::string(c.query) + ":0:600").c_str()), 0);
        host->clear_faults();
        host->answer(xlAbort, 3, Value::logical(true));
        const int asked = host->calls(xlAbort);
        const std::size_t queries = trace_of(c.query).size(), guarded = trace_of(c.guarded).size();
        call(c.function, c.args);
        EXPECT_EQ(failure(), c.text);
        EXPECT_EQ(host->calls(xlAbort) - asked, 3);
        EXPECT_EQ(trace_of(c.query).size() - queries, 3u);
        EXPECT_EQ(trace_of(c.guarded).size(), guarded);
    }
    ASSERT_EQ(simcuda_set_fail(nullptr), 0);
    host->clear_faults();

    // An idle device answers the first query: the host is not asked. A query
    // that fails ends the wait, and the call after it goes ahead.
    for (const char* fail : {static_cast<const char*>(nullptr), "cuStreamQuery:0:999,cuEventQuery:0:999"}) {
        SCOPED_TRACE(fail ? fail : "idle");
        ASSERT_EQ(simcuda_set_fail(fail), 0);
        const int asked = host->calls(xlAbort);
        EXPECT_EQ(call("cuStreamSynchronize", {stream}), stream);
        EXPECT_EQ(call("cuEventSynchronize", {event}), event);
        EXPECT_EQ(host->calls(xlAbort), asked);
        EXPECT_TRUE(boxes().empty());
    }
    ASSERT_EQ(simcuda_set_fail(nullptr), 0);
}

// A read-back of more than one piece copies piece by piece, each at its
// offset, and asks between pieces; a small one is one call and asks nothing.
TEST_F(GpuCancel, LargeCopiesGoInPiecesAndStopBetweenThem)
{
    const double count = 33'300 * 256; // f64: 68,198,400 bytes, two pieces
    const std::uint64_t total = 68'198'400;
    const Value m = call("cuMem", {Value::number(static_cast<double>(total))});
    ASSERT_NE(m.num, 0);

    const int asked = host->calls(xlAbort);
    const std::size_t before = trace_of("cuMemcpyDtoH_v2").size();
    EXPECT_EQ(call("cuMemcpyDtoH", {m, Value::number(2), Value::string("f64")}),
              Value::array(2, 1, {Value::number(0), Value::number(0)}));
    EXPECT_EQ(trace_of("cuMemcpyDtoH_v2").size() - before, 1u);
    EXPECT_EQ(host->calls(xlAbort), asked);

    // The user cancels at the first question: one piece was copied.
    host->answer(xlAbort, 1, Value::logical(true));
    call("cuMemcpyDtoH", {m, Value::number(count), Value::string("f64"), Value::number(0), Value::number(256)});
    EXPECT_EQ(failure(), "cuMemcpyDtoH: cancelled by the user after 67108864 of 68198400 bytes were copied; no "
                         "values were read back.");
    auto lines = trace_of("cuMemcpyDtoH_v2");
    ASSERT_EQ(lines.size() - before, 2u);
    EXPECT_EQ(number(arg(lines.back(), "ByteCount")), chunk);
    host->clear_faults();

    // The second piece fails: both went, each at its place in the buffer and
    // in the host's copy.
    ASSERT_EQ(simcuda_set_fail("cuMemcpyDtoH_v2:2"), 0);
    call("cuMemcpyDtoH", {m, Value::number(count), Value::string("f64"), Value::number(0), Value::number(256)});
    const std::string shown = failure();
    EXPECT_NE(shown.find("CUDA_SUCCESS == result"), std::string::npos) << shown;
    EXPECT_NE(shown.find("bytes: " + std::to_string(total - chunk)), std::string::npos) << shown;
    ASSERT_EQ(simcuda_set_fail(nullptr), 0);
    lines = trace_of("cuMemcpyDtoH_v2");
    ASSERT_GE(lines.size(), 2u);
    const std::string& first = lines[lines.size() - 2];
    const std::string& second = lines.back();
    EXPECT_EQ(number(arg(first, "ByteCount")), chunk);
    EXPECT_EQ(number(arg(second, "ByteCount")), total - chunk);
    EXPECT_EQ(number(arg(second, "srcDevice")) - number(arg(first, "srcDevice")), chunk);
    EXPECT_EQ(number(arg(second, "dstHost")) - number(arg(first, "dstHost")), chunk);
}

} // namespace
