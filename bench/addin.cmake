# gpu.xll's worksheet procedures in the emulated host on the software GPU,
# against the bare driver calls they make: per call, handle lookup with many
# live objects, and recalculation of a cell that creates a stream.
add_executable(addin_bench ${CMAKE_CURRENT_LIST_DIR}/addin_bench.cpp)
target_link_libraries(addin_bench PRIVATE xlhost_core simcuda benchmark::benchmark ${CMAKE_DL_LIBS})
# The handle table's own instance, for the lookup alone.
target_sources(addin_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/addin_lookup.cpp)
target_link_libraries(addin_bench PRIVATE xll_core xll_win32)
xlhost_exports(addin_bench)
target_compile_definitions(addin_bench PRIVATE
  GPU_XLL="$<TARGET_FILE:gpu>"
  SIMCUDA_LIB="$<TARGET_FILE:simcuda>"
  LAUNCH_PTX="${CMAKE_SOURCE_DIR}/tests/cuda/kernels/launch.ptx")
add_dependencies(addin_bench gpu)
