# Settings that differ between the package formats; CPack reads this once per generator.
# The lintian override belongs to the Debian package only.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL quillfen)
endif()

# Every time stamp in both packages is the build's SOURCE_DATE_EPOCH unless the caller set one:
# CPack's archives and rpmbuild both read it from the environment.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_QUILLFEN_SOURCE_DATE_EPOCH}")
endif()
