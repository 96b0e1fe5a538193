# Descriptions, registration with the host and the add-in's entry points.
add_library(xll_registration OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/register.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auto.cpp)
target_link_libraries(xll_registration PUBLIC xll_core)
