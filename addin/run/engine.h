// One cuRun call on the device: compile (or find in the cache), check the
// Signature against the kernel, copy in, launch on a stream of its own in
// the primary context, copy out, give everything back.
#pragma once

#include "addin/run/request.h"

#include <atomic>

namespace run {

// Runs the request; its out and inout arrays hold the results afterwards.
// Throws failure: argument (the signature or the arguments do not fit the
// kernel), device (driver or compiler failure) or missing (no driver, no
// compiler). A set `cancelled` stops the call at its next step, with a
// device failure; everything is given back either way.
void execute(request& r, const std::atomic<bool>* cancelled = nullptr);

} // namespace run
