# Fails when a Windows program links the C++ runtime's thread-exit
# destructors (__cxa_thread_atexit), that is, holds a thread_local object
# with a destructor. Under emulated TLS (mingw) such an object's storage is
# freed before its destructor runs at the thread's end; the fault there leaves
# the threads library's key lock held, and the process hangs in exit.
#   cmake -DNM=... -DMODULES=a.exe;b.exe -P check_thread_exit.cmake
cmake_minimum_required(VERSION 3.25)
foreach(module IN LISTS MODULES)
  execute_process(COMMAND ${NM} ${module} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT symbols MATCHES "[ \t]_?main\n")
    message(FATAL_ERROR "cannot read the symbols of ${module}")
  endif()
  if(symbols MATCHES "__cxa_thread_atexit")
    message(FATAL_ERROR "${module} holds a thread_local object with a destructor")
  endif()
endforeach()
