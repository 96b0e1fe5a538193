# OPER deep copy and push_back growth.
add_executable(oper_bench ${CMAKE_CURRENT_LIST_DIR}/oper_bench.cpp)
target_link_libraries(oper_bench PRIVATE xll_core xll_win32 benchmark::benchmark_main)
