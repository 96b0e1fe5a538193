# cuRun's engine on the software GPU: a cached saxpy over 1,000 cells
# against the object functions' path (copy in, launch, copy out), 64 calls on
# 8 threads against 1, 16 long calls serially against cuRunAsync's workers,
# and a compile (cache miss) against a cache hit.
if(TARGET gpu_run AND TARGET simcuda)
  add_executable(run_bench ${CMAKE_CURRENT_LIST_DIR}/run_bench.cpp)
  target_link_libraries(run_bench PRIVATE gpu_run xll_cuda xll_core xll_win32 simcuda benchmark::benchmark)
  target_compile_definitions(run_bench PRIVATE
    SIMCUDA_LIB="$<TARGET_FILE:simcuda>"
    SAXPY_PTX="${CMAKE_SOURCE_DIR}/examples/kernels/saxpy.ptx"
    SAXPY_CU="${CMAKE_SOURCE_DIR}/examples/kernels/saxpy.cu")
endif()
