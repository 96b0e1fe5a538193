# The emulated host: recalculating a sheet of procedure calls, one procedure
# call, and one host function round trip.
add_executable(host_bench ${CMAKE_CURRENT_LIST_DIR}/host_bench.cpp)
target_link_libraries(host_bench PRIVATE xlhost_core benchmark::benchmark_main)
xlhost_exports(host_bench)
add_dependencies(host_bench host_fixture)
