// Device memory made from a cell, kept in a handle table like the driver
// objects.
#pragma once

#include "cuda/cu.h"

namespace addin {

class Buffer {
public:
    explicit Buffer(unsigned bytes) : memory_(bytes) {}
    unsigned Size() const { return memory_.Size(); }
    CUdeviceptr Address() const { return memory_; }
    // The driver freed it with its context.
    void Abandon() noexcept { memory_.Abandon(); }

private:
    cu::Mem::Device<unsigned char> memory_;
};

} // namespace addin
