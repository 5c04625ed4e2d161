# Windows, for now: the platform tests that need no network, in a target of their own and run
# under Wine (tools/windows/wine-run), until the network side builds for Windows and the
# project's own tests take them in. GoogleTest is built from Debian's sources for the target.
#     cmake ... -DFTP_WINDOWS_PLATFORM_TESTS=ON && cmake --build DIR --target platform_fs_tests
#     FTPSERV_WINDOWS_PREFIX=<prefix> ctest --test-dir DIR -R windows.platform_fs_tests
set(FTP_WINDOWS_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${FTP_WINDOWS_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_executable(platform_fs_tests
    ${FTP_PLATFORM_LOCAL_SOURCES}
    ${PROJECT_SOURCE_DIR}/tests/support/core_test_main.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/event_loop.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/test_datetime.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/test_file_lock.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/test_stop_signals.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/test_win_fs.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/test_win_fs_win32.cpp
)
target_include_directories(platform_fs_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_fs_tests PRIVATE Qt6::Core gtest)

enable_testing()
add_test(NAME windows.platform_fs_tests
         COMMAND ${PROJECT_SOURCE_DIR}/tools/windows/wine-run $<TARGET_FILE:platform_fs_tests>)
set_tests_properties(windows.platform_fs_tests PROPERTIES TIMEOUT 600)
