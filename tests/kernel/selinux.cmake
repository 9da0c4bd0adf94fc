# The SELinux test (labels kernel and selinux): Debian 12's 6.1 kernel booted with SELinux
# enforcing and Debian's reference policy, the tool run on an agent's files labelled as installed
# (tests/kernel/selinux_test.sh). Called after the kernel tier, whose drop_capabilities it uses.
# amd64 only: emulated arm64 would take several times as long, beyond the kernel tier's time.
function(quillfen_selinux_test)
  if(QUILLFEN_INSTRUMENTED OR NOT TARGET drop_capabilities
     OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    return()
  endif()
  quillfen_selinux_add_test()
endfunction()

function(quillfen_selinux_add_test)
  add_test(NAME selinux_amd64
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kernel/selinux_test.sh amd64 ${QUILLFEN_KERNEL_CACHE}
      ${CMAKE_BINARY_DIR}/selinux $<TARGET_FILE:Quillfen> $<TARGET_FILE:drop_capabilities>
      $<TARGET_FILE:syscall_probe>)
  set_tests_properties(selinux_amd64 PROPERTIES LABELS "kernel;selinux" TIMEOUT 540
    RUN_SERIAL ON)
endfunction()
