// The driver's result codes by name and description: what the trace shows,
// what failure rules may name, and what cuGetErrorName/cuGetErrorString answer.
#pragma once

#include "platform/cuda_driver.h"

#include <string_view>

namespace simcuda {

struct ResultText {
    CUresult code;
    const char* name;        // "CUDA_ERROR_INVALID_VALUE"
    const char* description; // "invalid argument"
};

// The entry of a result code, or null for a code the driver does not document.
const ResultText* find_result_text(CUresult code);

// The name of a result code ("CUDA_ERROR_INVALID_VALUE"), or "" for an
// unknown one; and the code of a name, false when unknown.
std::string_view result_name(CUresult code);
bool find_result(std::string_view name, CUresult& code);

} // namespace simcuda
