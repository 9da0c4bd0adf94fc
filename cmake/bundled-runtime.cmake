# What the fully static binary embeds: the C library and the C++ runtime of the toolchain that
# links it. Each archive the compiler links is traced to the Debian package that ships it: that
# package's source and exact version go into the .deb's Built-Using field (Debian policy names
# sources there), and the package's own version, which is the library's (a cross toolchain's
# sources have versions of their own), into the .rpm's bundled() provides. Off Debian (no dpkg),
# or for a dynamically linked build, which embeds none of them, nothing is declared.
#
# Sets QUILLFEN_BUILT_USING ("glibc (= 2.36-9+deb12u10), gcc-12 (= 12.2.0-14)") and
# QUILLFEN_BUNDLED_PROVIDES ("bundled(glibc) = 2.36-9+deb12u10, bundled(libstdc++) = ...").

set(QUILLFEN_BUILT_USING "")
set(QUILLFEN_BUNDLED_PROVIDES "")

# The source package and version, and the version, of the Debian package that ships the archive
# `library`, as the compiler finds it.
function(quillfen_source_of library out_source out_source_version out_version)
  set(${out_source} "" PARENT_SCOPE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT IS_ABSOLUTE "${path}")
    return()
  endif()
  # dpkg knows the path as the package installed it, without the compiler's "../" steps.
  file(REAL_PATH "${path}" path)
  execute_process(COMMAND dpkg-query --search "${path}"
    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    return()
  endif()
  # "libc6-dev:amd64: /usr/lib/x86_64-linux-gnu/libc.a" -> "libc6-dev:amd64"
  string(REGEX REPLACE ": .*$" "" owner "${owner}")
  execute_process(COMMAND dpkg-query --show
      "--showformat=\${source:Package} \${source:Version} \${Version}" "${owner}"
    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT source MATCHES "^([^ ]+) ([^ ]+) ([^ ]+)$")
    return()
  endif()
  set(${out_source} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(${out_source_version} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  set(${out_version} "${CMAKE_MATCH_3}" PARENT_SCOPE)
endfunction()

find_program(QUILLFEN_DPKG_QUERY dpkg-query)
if(QUILLFEN_DPKG_QUERY AND QUILLFEN_LINK_STATIC)
  set(built_using "")
  set(provides "")
  # The archive, and the name the RPM world gives what it holds.
  foreach(pair "libc.a=glibc" "libstdc++.a=libstdc++" "libgcc.a=libgcc")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 archive)
    list(GET pair 1 bundled)
    quillfen_source_of(${archive} source source_version version)
    if(source)
      list(APPEND built_using "${source} (= ${source_version})")
      list(APPEND provides "bundled(${bundled}) = ${version}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES built_using)
  list(JOIN built_using ", " QUILLFEN_BUILT_USING)
  list(JOIN provides ", " QUILLFEN_BUNDLED_PROVIDES)
endif()
