# The kernel tier (label kernel): this build's tool and test programs, run inside Debian 12's
# own 6.1 kernel for this build's architecture, booted in QEMU without KVM (tests/kernel/vm).
# 6.1 is older than every change the tool must live without: Landlock ABI 2, coarse file times,
# no naming of an unnamed file without CAP_DAC_READ_SEARCH, no O_TMPFILE on overlayfs, no user.*
# attributes on tmpfs.
set(QUILLFEN_KERNEL_CACHE ${CMAKE_BINARY_DIR}/kernel-cache
  CACHE PATH "Where the kernel tier keeps the packages it downloads")
# The Landlock ABI that 6.1 reports; the tier fails unless the tool applies it.
set(QUILLFEN_KERNEL_LANDLOCK_ABI 2)

function(quillfen_kernel_tier)
  # The tier tests the release build, the static binary the fleet runs: not the sanitizers'
  # runtime, nor the dynamically linked build of the distributions, whose tool is the same code.
  if(QUILLFEN_INSTRUMENTED OR NOT QUILLFEN_LINK_STATIC)
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(arch amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(arch arm64)
  else()
    return()
  endif()
  add_executable(drop_capabilities ${CMAKE_CURRENT_SOURCE_DIR}/kernel/drop_capabilities.cpp)
  target_link_libraries(drop_capabilities PRIVATE quillfen_warnings)
  set(guest /opt/quillfen)
  # TCG runs arm64 several times slower than amd64.
  if(arch STREQUAL arm64)
    set(limit 900)
  else()
    set(limit 600)
  endif()
  add_test(NAME kernel_${arch}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kernel/vm --arch ${arch} --cache ${QUILLFEN_KERNEL_CACHE}
      --work ${CMAKE_BINARY_DIR}/kernel-vm --timeout ${limit} --disk 64 --mkfs ext4
      --put $<TARGET_FILE:Quillfen>:${guest}/Quillfen
      --put $<TARGET_FILE:quillfen_tests>:${guest}/quillfen_tests
      --put $<TARGET_FILE:quillfen_e2e>:${guest}/quillfen_e2e
      --put $<TARGET_FILE:drop_capabilities>:${guest}/drop_capabilities
      --put $<TARGET_FILE:syscall_probe>:${guest}/syscall_probe
      ${CMAKE_CURRENT_SOURCE_DIR}/kernel/suite.sh ${guest} ${QUILLFEN_KERNEL_LANDLOCK_ABI} tmpfs ext4)
  math(EXPR ctest_limit "${limit} + 120")
  set_tests_properties(kernel_${arch} PROPERTIES LABELS kernel TIMEOUT ${ctest_limit}
    RUN_SERIAL ON)
endfunction()
