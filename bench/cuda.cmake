# The driver layer on the software GPU: copy operators against memcpy, the
# launch object against the same driver calls made bare.
add_executable(cuda_bench ${CMAKE_CURRENT_LIST_DIR}/cuda_bench.cpp)
target_link_libraries(cuda_bench PRIVATE xll_cuda xll_core xll_win32 benchmark::benchmark)
target_compile_definitions(cuda_bench PRIVATE
  XLL_BENCH_DRIVER="$<TARGET_FILE:simcuda>"
  XLL_BENCH_KERNELS="${CMAKE_SOURCE_DIR}/tests/cuda/kernels")
add_dependencies(cuda_bench simcuda)
