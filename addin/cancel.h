// Long work the user can stop (Esc): waits for the device that poll instead
// of blocking in one driver call, and large copies that go in pieces, both
// asking the host between steps whether the user cancelled.
#pragma once

#include "addin/boundary.h"
#include "cuda/driver.h"

#include <cstddef>
#include <string>

namespace addin {

// The largest piece one copy call moves; a copy of up to this much is one
// call, with no question to the host.
inline constexpr std::size_t copy_chunk_bytes = std::size_t(64) << 20;

// Waits until the stream's work is done (0: the default stream, where
// cuLaunch launches) by querying it, with a pause that grows from 50 us to
// 20 ms: a short wait costs little, a long one little CPU. A stream already
// idle answers at once, without asking the host. A failed query ends the
// wait: the driver call it comes before says the failure again, with its
// own text. Throws `cancelled` when the user stops it.
void wait_for_stream(CUstream stream, const std::string& cancelled);

// The same for an event: until the work before its last record is done. A
// driver without cuEventQuery ends the wait at once, and the call after it
// blocks as before.
void wait_for_event(CUevent event, const std::string& cancelled);

// Runs copy(offset, bytes) over [0, total) in pieces of copy_chunk_bytes,
// asking between pieces; throws cancelled_after(bytes done) when the user
// stops it.
template <class Copy, class Cancelled>
void copy_in_chunks(std::size_t total, Copy&& copy, Cancelled&& cancelled_after)
{
    for (std::size_t done = 0; done < total;) {
        if (done && cancelled())
            throw cancelled_after(done);
        const std::size_t n = total - done < copy_chunk_bytes ? total - done : copy_chunk_bytes;
        copy(done, n);
        done += n;
    }
}

} // namespace addin
