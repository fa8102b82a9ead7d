# Qt's headers dominate compile time. One small target precompiles them and every other target reuses that
# one file: a copy per target weighed over 200 MB each, 13 GB for the whole tree, and filled build machines.
add_library(quendel_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(quendel_pch PRIVATE Qt6::Core)
# GCC refuses the shared header where _REENTRANT differs, and the map layer's libraries bring -pthread to
# everything above them: every target compiles with it.
target_compile_options(quendel_pch PRIVATE -pthread)
target_precompile_headers(quendel_pch PRIVATE
    <QtCore/QtCore> <memory> <functional> <vector> <string> <optional> <mutex> <atomic>)

function(quendel_use_pch target)
    target_precompile_headers(${target} REUSE_FROM quendel_pch)
    target_compile_options(${target} PRIVATE -pthread)
endfunction()

function(quendel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# A layer's sources are whatever .cpp files its folder holds, so a new class is just a new file pair.
function(quendel_glob_sources out dir)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
    set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# One test program; every test of it is discovered into CTest and runs in its own process.
function(quendel_add_test name srcs)
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE quendel_test_support ${ARGN} GTest::gtest GTest::gmock)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    quendel_warnings(${name})
    quendel_use_pch(${name})
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUENDEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data"
        TIMEOUT 300)
endfunction()
