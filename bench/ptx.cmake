# Interpreter throughput: saxpy and the shared-memory reduction.
set(ptx_bench_kernels_cpp ${CMAKE_BINARY_DIR}/ptx_bench_kernels.cpp)
set(ptx_bench_text "// Generated from tests/ptx/kernels\n#include \"tests/ptx/kernels.h\"\nnamespace ptx_test {\n")
foreach(stem saxpy reduce)
  set(kernel ${CMAKE_SOURCE_DIR}/tests/ptx/kernels/${stem}.ptx)
  file(READ ${kernel} body)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kernel})
  string(APPEND ptx_bench_text "extern const char ${stem}_ptx[] = R\"PTX(${body})PTX\";\n")
endforeach()
string(APPEND ptx_bench_text "}\n")
file(WRITE ${ptx_bench_kernels_cpp}.new "${ptx_bench_text}")
configure_file(${ptx_bench_kernels_cpp}.new ${ptx_bench_kernels_cpp} COPYONLY)

add_executable(ptx_bench ${CMAKE_CURRENT_LIST_DIR}/ptx_bench.cpp ${ptx_bench_kernels_cpp})
target_link_libraries(ptx_bench PRIVATE simcuda_ptx benchmark::benchmark)
# The twins' loops are short: keep their speed from depending on where the
# linker happens to place them (a jump across a 32-byte line costs a lot on
# some cores).
target_compile_options(ptx_bench PRIVATE -falign-loops=32 -Wa,-mbranches-within-32B-boundaries)
