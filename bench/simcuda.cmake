# The software GPU's per-call costs: copies (what the bandwidth worksheet
# functions measure), event records and a trivial kernel launch.
add_executable(simcuda_bench ${CMAKE_CURRENT_LIST_DIR}/simcuda_bench.cpp)
target_link_libraries(simcuda_bench PRIVATE simcuda benchmark::benchmark ${CMAKE_DL_LIBS})
target_compile_definitions(simcuda_bench PRIVATE SIMCUDA_BENCH_LIBRARY="$<TARGET_FILE:simcuda>")
