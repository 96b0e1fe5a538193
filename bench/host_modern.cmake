# The modern host: threaded recalculation, the cost of an asynchronous call,
# a cluster call's round trip (against the test add-in of tests/modern).
if(TARGET xlhost_core AND TARGET modern_addin AND TARGET xlhost)
  add_executable(host_modern_bench ${CMAKE_CURRENT_LIST_DIR}/host_modern_bench.cpp)
  target_link_libraries(host_modern_bench PRIVATE xlhost_core benchmark::benchmark_main)
  xlhost_exports(host_modern_bench)
  add_dependencies(host_modern_bench modern_addin xlhost)
endif()
