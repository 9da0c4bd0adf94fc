# The SELinux test (labels kernel and selinux): Debian 12's 6.1 kernel booted with SELinux
# enforcing and Debian's reference policy, the tool run on an agent's files labelled as installed
# (tests/kernel/selinux_test.sh). Called after the kernel tier, whose drop_capabilities it uses.
function(quillfen_selinux_test)
  if(QUILLFEN_INSTRUMENTED OR NOT TARGET drop_capabilities)
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(arch amd64)
  else()
    return()
  endif()
  # The parser's capabilities are checked in the guest when the probe program exists. To check
  # them, define the target quillfen_probe before this function is called; its path is then the
  # test's last argument, and the guest runs it on both naming paths.
  set(probe "")
  if(TARGET quillfen_probe)
    set(probe $<TARGET_FILE:quillfen_probe>)
  endif()
  add_test(NAME selinux_${arch}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kernel/selinux_test.sh ${arch} ${QUILLFEN_KERNEL_CACHE}
      ${CMAKE_BINARY_DIR}/selinux $<TARGET_FILE:Quillfen> $<TARGET_FILE:drop_capabilities> ${probe})
  set_tests_properties(selinux_${arch} PROPERTIES LABELS "kernel;selinux" TIMEOUT 540
    RUN_SERIAL ON)
endfunction()
