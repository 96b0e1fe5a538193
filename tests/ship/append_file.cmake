cmake_minimum_required(VERSION 3.25)
# Appends the file APPEND to the file LIST.
#   cmake -DLIST=... -DAPPEND=... -P append_file.cmake
file(READ ${APPEND} text)
file(APPEND ${LIST} "${text}")
