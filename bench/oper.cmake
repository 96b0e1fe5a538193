# OPER deep copy and push_back growth.
if(TARGET xll_core AND TARGET xll_win32)
  add_executable(oper_bench ${CMAKE_CURRENT_LIST_DIR}/oper_bench.cpp)
  target_link_libraries(oper_bench PRIVATE xll_core xll_win32 benchmark::benchmark_main)
endif()
