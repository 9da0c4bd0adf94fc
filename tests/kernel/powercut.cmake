# The power-cut test (label powercut): every write of a real run of the tool, recorded in Debian
# 12's 6.1 kernel by dm-log-writes on ext4, xfs and btrfs, replayed up to every point a power
# cut could leave on disk (tests/kernel/powercut_test.sh). amd64 only: the file systems' ordering
# is the same code on arm64, and TCG runs arm64 several times slower.
function(quillfen_powercut_test)
  if(QUILLFEN_INSTRUMENTED OR NOT TARGET drop_capabilities
     OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    return()
  endif()
  add_executable(dm_log_writes ${CMAKE_CURRENT_SOURCE_DIR}/kernel/dm_log_writes.cpp)
  target_link_libraries(dm_log_writes PRIVATE quillfen_warnings)
  add_test(NAME powercut_amd64
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kernel/powercut_test.sh amd64 ${QUILLFEN_KERNEL_CACHE}
      ${CMAKE_BINARY_DIR}/powercut $<TARGET_FILE:Quillfen> $<TARGET_FILE:drop_capabilities>
      $<TARGET_FILE:dm_log_writes>)
  set_tests_properties(powercut_amd64 PROPERTIES LABELS "kernel;powercut" TIMEOUT 600
    RUN_SERIAL ON SKIP_RETURN_CODE 77)
endfunction()
