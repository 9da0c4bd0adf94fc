# The SELinux test (labels kernel and selinux): Debian 12's 6.1 kernel booted with SELinux
# enforcing and Debian's reference policy, the tool run on an agent's files labelled as installed
# (tests/kernel/selinux_test.sh). Called after the kernel tier, whose drop_capabilities it uses.
# amd64 only: emulated arm64 would take several times as long, beyond the kernel tier's time.
function(quillfen_selinux_test)
  if(QUILLFEN_INSTRUMENTED OR NOT TARGET drop_capabilities
     OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    return()
  endif()
  # Added once the whole folder is read, so that the probe is seen wherever it is defined.
  cmake_language(DEFER CALL quillfen_selinux_add_test)
endfunction()

function(quillfen_selinux_add_test)
  # The parser's capabilities are checked in the guest when the probe program (target
  # quillfen_probe) is built: its path is then the test's last argument, and the guest runs it
  # on both naming paths. Without it the guest says that it did not check them.
  set(probe "")
  if(TARGET quillfen_probe)
    set(probe $<TARGET_FILE:quillfen_probe>)
  endif()
  add_test(NAME selinux_amd64
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kernel/selinux_test.sh amd64 ${QUILLFEN_KERNEL_CACHE}
      ${CMAKE_BINARY_DIR}/selinux $<TARGET_FILE:Quillfen> $<TARGET_FILE:drop_capabilities> ${probe})
  set_tests_properties(selinux_amd64 PROPERTIES LABELS "kernel;selinux" TIMEOUT 540
    RUN_SERIAL ON)
endfunction()
