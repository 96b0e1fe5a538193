# xlAutoOpen of 100 descriptions against 100 bare xlfRegister calls.
add_library(registration_bench_addin MODULE ${CMAKE_CURRENT_LIST_DIR}/registration_bench_addin.cpp)
target_link_libraries(registration_bench_addin PRIVATE xll_registration xll_core xll_win32)
set_target_properties(registration_bench_addin PROPERTIES PREFIX "" SUFFIX ".xll"
  BUILD_RPATH "$ORIGIN")
add_executable(registration_bench ${CMAKE_CURRENT_LIST_DIR}/registration_bench.cpp)
target_link_libraries(registration_bench PRIVATE xlhost_core xlcall32_import benchmark::benchmark)
xlhost_exports(registration_bench)
target_compile_definitions(registration_bench PRIVATE
  XLL_BENCH_ADDIN="$<TARGET_FILE:registration_bench_addin>")
add_dependencies(registration_bench registration_bench_addin)
