# Common compile settings for every target of the project.
add_library(talvex_options INTERFACE)
target_compile_options(talvex_options INTERFACE -Wall -Wextra -Wpedantic)
if(TALVEX_WERROR)
  target_compile_options(talvex_options INTERFACE -Werror)
endif()
target_include_directories(talvex_options INTERFACE "${PROJECT_SOURCE_DIR}")
target_link_libraries(talvex_options INTERFACE talvex_deps Threads::Threads)
if(WIN32)
  # Static runtime: the programs then import only system DLLs.
  target_link_options(talvex_options INTERFACE -static -static-libgcc -static-libstdc++)
  target_compile_definitions(talvex_options INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

# An empty translation unit lets a module exist before its first source.
set(TALVEX_EMPTY_SRC "${CMAKE_BINARY_DIR}/talvex_empty.cpp")
if(NOT EXISTS "${TALVEX_EMPTY_SRC}")
  file(WRITE "${TALVEX_EMPTY_SRC}" "// intentionally empty\n")
endif()

# talvex_module(NAME [DEPS ...]): a static library from every .cpp in the
# calling folder (new files need no CMake edit).
function(talvex_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(APPEND srcs ${M_SOURCES} "${TALVEX_EMPTY_SRC}")
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC talvex_options ${M_DEPS})
endfunction()

# talvex_test(NAME DIR [DEPS ...]): one test binary from every .cpp in
# tests/DIR. Native builds register each case with ctest; the Windows build
# registers the binary once and runs it through the emulator (Wine), since
# starting Wine per test case costs seconds.
function(talvex_test name dir)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE talvex_options talvex_gtest ${T_DEPS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
