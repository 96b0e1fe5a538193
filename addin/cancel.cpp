#include "addin/cancel.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace addin {
namespace {

template <class Query> void poll(Query&& query, const std::string& cancelled_text)
{
    using std::chrono::microseconds;
    constexpr microseconds first{50}, longest{20000};
    for (microseconds pause = first;; pause = std::min(pause * 2, longest)) {
        if (query() != CUDA_ERROR_NOT_READY)
            return;
        if (cancelled())
            throw std::runtime_error(cancelled_text);
        std::this_thread::sleep_for(pause);
    }
}

} // namespace

void wait_for_stream(CUstream stream, const std::string& cancelled_text)
{
    poll([&] { return cuStreamQuery(stream); }, cancelled_text);
}

void wait_for_event(CUevent event, const std::string& cancelled_text)
{
    poll([&] { return cuEventQuery(event); }, cancelled_text);
}

} // namespace addin
