# Host values and host calls.
target_sources(xll_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/traits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xloper.cpp)
